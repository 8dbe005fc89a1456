function build_readqvk(outputFolder)
%BUILD_READQVK  Build the readqvk module with this host's own mex command.
%   BUILD_READQVK() compiles the gateway and the reader of readqvk into the
%   module readqvk (readqvk.mex in GNU Octave, readqvk.<mexext> in MATLAB)
%   in the folder of this script, and puts readqvt.m and readqvk_imformats.m
%   beside it.
%   BUILD_READQVK(OUTPUTFOLDER) puts them in OUTPUTFOLDER instead.
%
%   It runs in GNU Octave (through mkoctfile) and in MATLAB (after
%   "mex -setup C++").  The compiler must know C++17, and zlib must be
%   installed where it finds headers and libraries (for example the Debian
%   package zlib1g-dev).  The sources, definitions and flags are those of
%   build_settings.txt, which the project's CMake build uses too.  Add the
%   output folder to the path afterwards:
%       build_readqvk('/tmp/readqvk');  addpath('/tmp/readqvk');
%       s = readqvt('image.qvt');
%
%   See also READQVT, MEX.

here = fileparts(mfilename('fullpath'));
if nargin < 1
  outputFolder = here;
end
root = '@QVT_SOURCE_ROOT@';  % filled in for the copy in a build tree
if ~exist(fullfile(root, 'build_settings.txt'), 'file')
  root = fullfile(here, 'src');   % the copy in the MATLAB folder of a release
end
if ~exist(fullfile(root, 'build_settings.txt'), 'file')
  root = fileparts(fileparts(here));   % the copy in the source tree, hosts/mex
end
settingsFile = fullfile(root, 'build_settings.txt');
if ~exist(settingsFile, 'file')
  error('build_readqvk:noSources', 'readqvk sources not found under %s', root);
end
settings = readBuildSettings(settingsFile, root);
if ~exist(outputFolder, 'dir')
  mkdir(outputFolder);
end

includes = cellfun(@(folder) ['-I' folder], settings.includes, 'UniformOutput', false);
definitions = cellfun(@(name) ['-D' name], settings.definitions, 'UniformOutput', false);

for k = 1:numel(settings.modules)
  module = settings.modules{k};
  folder = fullfile(outputFolder, module.folder);
  if ~exist(folder, 'dir')
    mkdir(folder);
  end
  sources = [{module.source}, settings.gateway, settings.reader];
  if exist('OCTAVE_VERSION', 'builtin')
    % mkoctfile passes the flags to g++ or clang, and the version script
    % keeps every symbol but mexFunction inside the module.
    exports = ['-Wl,--version-script=' fullfile(root, 'hosts', 'mex', 'module_exports.map')];
    mex('-o', fullfile(folder, [module.name '.mex']), settings.flags{:}, definitions{:}, includes{:}, ...
        sources{:}, exports, '-lz');
  elseif ispc
    % MSVC or MinGW with MATLAB's own options; MATLAB's mex exports only
    % mexFunction itself.
    mex('-outdir', folder, '-output', module.name, definitions{:}, includes{:}, sources{:}, '-lz');
  else
    flags = sprintf(' %s', settings.flags{:});
    mex('-outdir', folder, '-output', module.name, ['CXXFLAGS=$CXXFLAGS' flags], ...
        definitions{:}, includes{:}, sources{:}, '-lz');
  end
end

% The M-files the modules serve: readqvt.m, and readqvk_imformats.m with
% the readers it registers, in private/ beside the module's own entries.
mfileFolder = here;
if ~exist(fullfile(mfileFolder, 'readqvt.m'), 'file')
  mfileFolder = fullfile(root, 'hosts', 'mex');
end
mfiles = {'readqvt.m', 'readqvk_imformats.m'};
privateFiles = dir(fullfile(mfileFolder, 'private', '*.m'));
for k = 1:numel(privateFiles)
  mfiles{end + 1} = fullfile('private', privateFiles(k).name); %#ok<AGROW>
end
for k = 1:numel(mfiles)
  source = fullfile(mfileFolder, mfiles{k});
  target = fullfile(outputFolder, mfiles{k});
  if exist(source, 'file') && ~strcmp(source, target)
    if ~exist(fileparts(target), 'dir')
      mkdir(fileparts(target));
    end
    copyfile(source, target);
  end
end
% The folder's listing may be cached from before the build, with readqvk.m
% (the help of the module) standing for the module.
rehash;
fprintf('readqvk built in %s\n', outputFolder);
end

function settings = readBuildSettings(settingsFile, root)
% The lines of build_settings.txt: "kind value", '#' starting a comment.
settings = struct('includes', {{}}, 'reader', {{}}, 'gateway', {{}}, 'modules', {{}}, 'definitions', {{}}, 'flags', {{}});
lines = regexp(fileread(settingsFile), '\r?\n', 'split');
for k = 1:numel(lines)
  line = strtrim(lines{k});
  if isempty(line) || line(1) == '#'
    continue;
  end
  parts = regexp(line, '\s+', 'split');
  if strcmp(parts{1}, 'module') && numel(parts) == 4
    settings.modules{end + 1} = struct('name', parts{2}, 'folder', parts{3}, ...
                                       'source', fullfile(root, parts{4}));
    continue;
  end
  if numel(parts) ~= 2
    error('build_readqvk:badSettings', 'build_settings.txt: cannot read the line "%s"', line);
  end
  switch parts{1}
    case 'include'
      settings.includes{end + 1} = fullfile(root, parts{2});
    case 'reader'
      settings.reader{end + 1} = fullfile(root, parts{2});
    case 'gateway'
      settings.gateway{end + 1} = fullfile(root, parts{2});
    case 'define'
      settings.definitions{end + 1} = parts{2};
    case 'flag'
      settings.flags{end + 1} = parts{2};
    otherwise
      error('build_readqvk:badSettings', 'build_settings.txt: unknown kind "%s"', parts{1});
  end
end
end
