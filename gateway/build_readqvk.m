function build_readqvk(outputFolder)
%BUILD_READQVK  Build the readqvk module with this host's own mex command.
%   BUILD_READQVK() compiles the gateway and the reader of readqvk into the
%   module readqvk (readqvk.mex in GNU Octave, readqvk.<mexext> in MATLAB)
%   in the folder of this script, and puts readqvt.m beside it.
%   BUILD_READQVK(OUTPUTFOLDER) puts them in OUTPUTFOLDER instead.
%
%   It runs in GNU Octave (through mkoctfile) and in MATLAB (after
%   "mex -setup C++").  The compiler must know C++17 and GCC's or Clang's
%   overflow built-ins (GCC, MinGW-w64 or Clang), and zlib must be
%   installed where it finds headers and libraries (for example the Debian
%   package zlib1g-dev).  Add the output folder to the path afterwards:
%       build_readqvk('/tmp/readqvk');  addpath('/tmp/readqvk');
%       s = readqvt('image.qvt');
%
%   See also READQVT, MEX.

here = fileparts(mfilename('fullpath'));
if nargin < 1
  outputFolder = here;
end
root = '@READQVK_SOURCE_ROOT@';  % filled in for the copy in a build tree
if ~exist(fullfile(root, 'gateway', 'mex_entry.cpp'), 'file')
  root = fileparts(here);         % the copy in the source tree
end
gateway = fullfile(root, 'gateway');
reader = fullfile(root, 'reader');
if ~exist(fullfile(gateway, 'mex_entry.cpp'), 'file')
  error('build_readqvk:noSources', 'readqvk sources not found under %s', root);
end
if ~exist(outputFolder, 'dir')
  mkdir(outputFolder);
end

% The reader without its allocator for plain programs: inside a host the
% gateway's own (host.cpp) is used.
listing = dir(fullfile(reader, '*.cpp'));
sources = {fullfile(gateway, 'mex_entry.cpp'), fullfile(gateway, 'host.cpp')};
for k = 1:numel(listing)
  if ~strcmp(listing(k).name, 'host_std.cpp')
    sources{end + 1} = fullfile(reader, listing(k).name);  %#ok<AGROW>
  end
end
includes = {['-I' gateway], ['-I' reader]};

if exist('OCTAVE_VERSION', 'builtin')
  mex('-o', fullfile(outputFolder, 'readqvk.mex'), includes{:}, sources{:}, '-lz');
else
  mex('-outdir', outputFolder, '-output', 'readqvk', 'CXXFLAGS=$CXXFLAGS -std=c++17', ...
      includes{:}, sources{:}, '-lz');
end

helpFile = fullfile(here, 'readqvt.m');
if ~exist(helpFile, 'file')
  helpFile = fullfile(gateway, 'readqvt.m');
end
target = fullfile(outputFolder, 'readqvt.m');
if ~strcmp(helpFile, target)
  copyfile(helpFile, target);
end
fprintf('readqvk built in %s\n', outputFolder);
end
