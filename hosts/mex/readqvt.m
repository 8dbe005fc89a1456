function [s, failed] = readqvt(files, varargin)
%READQVT  Read a QVT image file into a structure.
%   S = READQVT(FILES) reads QVT image files, with pixels stored raw, packed
%   or zlib-compressed, into a structure array with one element per file,
%   in the order given.  FILES is
%     - a file name: a character row vector or a string scalar;
%     - a wildcard pattern such as 'run7/*.qvt' (in the order dir gives);
%     - a cell array or string array of file names;
%     - the structure array that DIR returns (folders in it are passed over).
%
%   S = READQVT(FILES, NAME, VALUE, ...) takes these options (names in any
%   case):
%     'Pixels'   true (default), or false: the header and the attribute
%                blocks only.  Data is then empty (0-by-0 of the class it
%                would have), and no pixel buffer is allocated.  A zlib
%                stream is then not inflated, so its errors go unseen.
%     'Class'    'double' (default), or 'native': Data is uint16 for 16-bit
%                pixels and single for float pixels, with the same values,
%                decoded straight into the array returned.
%     'Planes'   a vector of plane numbers (whole, real, not sparse) from 1
%                to Nz*Nf: only those planes, in that order, repeats
%                allowed.  At least one: without the option every plane is
%                read, and [] is refused (readqvt:badOption), as imread
%                refuses it.  Plane k is lines (k-1)*Ny+1 to k*Ny of Data,
%                which is then Nx-by-(Ny*count).  Raw planes are read
%                alone, and packed planes decoded alone (the packed code
%                is passed over to its end, no pixel kept, each time a
%                file is opened), but a zlib stream is inflated to its end
%                whichever planes are kept: a call per plane over a zlib
%                file of P planes inflates the stream P times.  To go
%                through every plane, read them all in one call and take
%                each from the result:
%                  s = readqvt(FILE, 'Shape', 'planes');
%                  for k = 1:size(s.Data, 3), plane = s.Data(:, :, k); end
%     'Shape'    'lines' (default), or 'planes': Data is Nx-by-Ny-by-planes.
%     'OnError'  'error' (default): the first failure raises its error.
%                'skip': every file is tried; a failed file keeps its
%                element in S, with Source set and the other fields empty,
%                and [S, FAILED] = READQVT(...) gives the failures.
%                'warn': as 'skip', and each failure is also a warning with
%                its identifier.
%     'Progress' true or false: a line in the command window with the count,
%                files per second and time left (default: true for more
%                than 20 files in an interactive session: the desktop or
%                Octave's window, or commands typed at a terminal; never
%                for a script file, --eval, -batch, piped commands or
%                output to a file).
%
%   Each element of S has these 24 fields, in this order:
%     Korvo       always empty
%     Source      the file name as given
%     Data        the pixels, an Nx-by-(Ny*Nz*Nf) matrix: column k is line k
%                 of the file, row x is pixel x of every line; 16-bit pixels
%                 are 0 to 65535
%     IsFloat     1 for 32-bit float pixels, 0 for 16-bit unsigned pixels
%     IType       the image type of the file (-4: 16-bit pixels)
%     Grid        the grid value of the file
%     Nx          pixels per line
%     Ny          lines per plane (image types 1 to 5 multiply the stored
%                 count by 9, 2, 10, 3 and 14)
%     Nz, Nf      the third and fourth sizes: Nz*Nf planes
%     ScaleX      [factor; offset] of the X axis, [1; 0] by default
%     ScaleY      [factor; offset] of the Y axis, [1; 0] by default
%     ScaleI      [factor; offset] of the intensity, [1; 0] by default
%     UnitX, UnitY, UnitI     units, 'pixel', 'pixel', 'counts' by default
%     LabelX, LabelY, LabelI  labels of the axes
%     Comment1, Comment2      always empty
%     Date, Time  the date and the time stored in the file, or empty
%     Attributes  every attribute of the file as text, one name=value line
%                 each, the last one of the file first; line breaks inside
%                 a value are shown as ';'
%
%   The physical axes: pixel i (from 0) of a line is at
%   x = ScaleX(2) + ScaleX(1) * i, line j (from 0) of a plane at
%   y = ScaleY(2) + ScaleY(1) * j, in UnitX and UnitY, and a pixel value p
%   stands for ScaleI(2) + ScaleI(1) * p in UnitI.  Plane k (from 0) holds
%   z = mod(k, Nz) and frame floor(k / Nz): the Nz planes of one frame
%   follow each other.
%
%   FAILED is a structure array with the fields File, Identifier, Message
%   and Code, one element per failed file, in the order given.  Every
%   failure has an identifier by its cause, and its message starts with the
%   module's text and names the file:
%     readqvt:cannotOpen     code 1  Can't open file! (also a folder, a FIFO
%                                    or a device)
%     readqvt:invalidHeader  code 2  Invalid header!
%     readqvt:notSupported   code 3  File format not supported!
%     readqvt:invalidData    code 4  Invalid data! (also pixel data that
%                                    the file's bytes could never fill)
%     readqvt:fileChanged    code 4  File changed while it was read!  Its
%                                    size, time or inode changed during the
%                                    read: read it again once it is written.
%     readqvt:noMemory       code 5  Out of memory!  The message gives the
%                                    bytes asked for and those available
%                                    when the read would take more than the
%                                    machine's memory.
%     readqvt:truncatedData  code 5  a compressed stream that ends before
%                                    the image is full
%     readqvt:tooMuchData    code 5  a compressed stream that holds more
%                                    pixels than the image
%     readqvt:badPlanes              a plane number the file does not have
%   Arguments are checked first: readqvt:badArgument (FILES not as above,
%   such as a character array of several rows, a number or an empty name),
%   readqvt:badOption (an unknown option or a wrong value) and
%   readqvt:noFiles (a pattern that matches no file).
%
%   When the attribute blocks of a file end in a block that cannot be read,
%   or the Attributes text cannot be had, the structure is still returned,
%   and the warning readqvt:attributesIncomplete names the file.
%
%   READQVK(FILENAME) is the module itself.  It returns the same structure
%   for one file, or prints the error line "ReadQVT (lib) error #N: " and
%   the message of code N (without a line end) and returns nothing; READQVK
%   without an argument shows this help.
%
%   Examples:
%       s = readqvt('image.qvt');
%       imagesc(s.Data');  axis image;  colorbar;
%       title(sprintf('%s  %s %s', s.Source, s.Date, s.Time));
%
%       [s, failed] = readqvt('run7/*.qvt', 'Class', 'native', 'OnError', 'skip');
%       fprintf('%d files, %d failed\n', numel(s), numel(failed));
%
%       headers = readqvt(dir('run7/*.qvt'), 'Pixels', false);
%       firstPlanes = readqvt('stack.qvt', 'Planes', 1, 'Shape', 'planes');
%
%   readqvk version @QVT_VERSION@
%
%   See also READQVK, DIR, IMAGESC, IMWRITE.

% What every call needs is made once per session and checked without the
% general helpers (narginchk, repmat): for a small file they cost more than
% the read.
persistent blank
if nargin < 1
  narginchk(1, Inf);
end
options = parseOptions(varargin);
names = fileList(files);

if isempty(blank)
  fieldOrder = {'Korvo', 'Source', 'Data', 'IsFloat', 'IType', 'Grid', 'Nx', 'Ny', 'Nz', 'Nf', ...
                'ScaleX', 'ScaleY', 'ScaleI', 'UnitX', 'UnitY', 'UnitI', 'LabelX', 'LabelY', ...
                'LabelI', 'Comment1', 'Comment2', 'Date', 'Time', 'Attributes'};
  blank = cell2struct(cell(numel(fieldOrder), 1), fieldOrder, 1);
end
if numel(names) == 1
  s = blank;
else
  s = repmat(blank, 1, numel(names));
end
failed = struct('File', {}, 'Identifier', {}, 'Message', {}, 'Code', {});
progress = startProgress(options.Progress, numel(names));

for k = 1:numel(names)
  % A failure of the read comes back with its code; the host's own errors
  % (such as Octave's when memory runs out) come as failures of code 0.
  [element, complete, failure] = readqvt_call(names{k}, options.Pixels, options.native, options.Planes);
  if ~isempty(failure)
    if strcmp(options.OnError, 'error')
      error(struct('identifier', failure.identifier, 'message', failure.message));
    end
    s(k).Source = names{k};
    failed(end + 1) = struct('File', names{k}, 'Identifier', failure.identifier, ...
                             'Message', failure.message, 'Code', failure.code); %#ok<AGROW>
    if strcmp(options.OnError, 'warn')
      warning(failure.identifier, '%s', failure.message);
    end
    progress = showProgress(progress, k);
    continue;
  end
  if ~complete
    warning('readqvt:attributesIncomplete', ...
            'The attribute blocks of %s end in one that cannot be read or stored; the pairs before it are kept.', ...
            names{k});
  end
  if strcmp(options.Shape, 'planes') && options.Pixels
    element.Data = reshape(element.Data, element.Nx, element.Ny, []);
  end
  s(k) = element;
  progress = showProgress(progress, k);
end
endProgress(progress);
end

function options = parseOptions(pairs)
% The options, checked; readqvt:badOption for anything else.  The parser is
% made once per session, and only for options that plainOptions leaves to
% it: making it and parsing cost more than reading a header.
persistent parser
if isempty(pairs)
  options = struct('Pixels', true, 'Class', 'double', 'Planes', [], 'Shape', 'lines', ...
                   'OnError', 'error', 'Progress', [], 'native', false);
  return;
end
for k = 1:2:numel(pairs)
  if isa(pairs{k}, 'string')
    pairs{k} = char(pairs{k});
  end
  if k + 1 <= numel(pairs) && isa(pairs{k + 1}, 'string')
    pairs{k + 1} = char(pairs{k + 1});
  end
end
if mod(numel(pairs), 2) ~= 0
  error('readqvt:badOption', 'readqvt: options come in NAME, VALUE pairs.');
end
% No plane at all is refused, as imread refuses it: every plane is what
% leaving the option out gives.
for k = 1:2:numel(pairs)
  if ischar(pairs{k}) && strcmpi(pairs{k}, 'Planes') && isempty(pairs{k + 1})
    error('readqvt:badOption', ['readqvt: ''Planes'' takes one plane number or more, from 1 to Nz*Nf; ' ...
           'leave it out to read every plane.']);
  end
end
options = plainOptions(pairs);
if isempty(options)
  if isempty(parser)
    parser = inputParser();
    parser.FunctionName = 'readqvt';
    parser.addParameter('Pixels', true, @isFlag);
    parser.addParameter('Class', 'double', @(value) isChoice(value, {'double', 'native'}));
    parser.addParameter('Planes', [], @isPlaneList);
    parser.addParameter('Shape', 'lines', @(value) isChoice(value, {'lines', 'planes'}));
    parser.addParameter('OnError', 'error', @(value) isChoice(value, {'error', 'skip', 'warn'}));
    parser.addParameter('Progress', [], @isFlag);
  end
  try
    parser.parse(pairs{:});
  catch failure
    % Octave's parser puts the function's name before its message already.
    error('readqvt:badOption', ['readqvt: %s\nOptions: ''Pixels'' true/false, ''Class'' ''double''/''native'', ' ...
          '''Planes'' plane numbers, ''Shape'' ''lines''/''planes'', ''OnError'' ''error''/''skip''/''warn'', ' ...
          '''Progress'' true/false.'], regexprep(failure.message, '^readqvt: ', ''));
  end
  options = parser.Results;
end
options.Pixels = logical(options.Pixels);
options.Class = lower(options.Class);
options.Shape = lower(options.Shape);
options.OnError = lower(options.OnError);
options.native = strcmp(options.Class, 'native');
options.Planes = double(options.Planes(:)');
if isempty(options.Progress)
  options.Progress = [];
end
end

function options = plainOptions(pairs)
% The options of NAME, VALUE pairs whose names are the options' own (in any
% case) and whose values pass the same checks as in the parser, without
% calling it: parsing costs more than reading a small file.  Empty for
% anything else, which the parser then decides and words, as it always has.
names = {'Pixels', 'Class', 'Planes', 'Shape', 'OnError', 'Progress'};
options = struct('Pixels', true, 'Class', 'double', 'Planes', [], 'Shape', 'lines', 'OnError', 'error', ...
                 'Progress', []);
for k = 1:2:numel(pairs)
  name = pairs{k};
  value = pairs{k + 1};
  which = [];
  if ischar(name) && size(name, 1) == 1
    which = find(strcmpi(name, names));
  end
  if isempty(which)
    options = [];
    return;
  end
  switch which
    case {1, 6}
      ok = isFlag(value);
    case 2
      ok = isChoice(value, {'double', 'native'});
    case 3
      ok = isPlaneList(value);
    case 4
      ok = isChoice(value, {'lines', 'planes'});
    otherwise
      ok = isChoice(value, {'error', 'skip', 'warn'});
  end
  if ~ok
    options = [];
    return;
  end
  options.(names{which}) = value;
end
end

function ok = isFlag(value)
ok = (islogical(value) || isnumeric(value)) && isscalar(value) && isreal(value) && ~isnan(double(value));
end

function ok = isChoice(value, choices)
ok = ischar(value) && size(value, 1) == 1 && any(strcmpi(value, choices));
end

function ok = isPlaneList(value)
% One whole number or more from 1 to 2^32, the most planes a file can be
% asked for, so that a value no file could have is refused before any file
% is read.  Compared as doubles: an integer class beyond 2^53 rounds to one
% that is still too large.
ok = isnumeric(value) && isreal(value) && ~issparse(value) && isvector(value) && ~isempty(value);
if ok
  numbers = double(value(:));
  ok = all(numbers >= 1 & numbers <= 4294967296 & numbers == floor(numbers));
end
end

function names = fileList(files)
% The file names to read, in order, as character rows.
accepted = ['FILES is a file name (a character row or a string scalar), a wildcard pattern, ' ...
            'a cell or string array of file names, or the structure array that dir returns.'];
if isa(files, 'string')
  files = cellstr(files);
  if numel(files) == 1
    files = files{1};
  end
end
if ischar(files)
  if size(files, 1) ~= 1 || isempty(files)
    error('readqvt:badArgument', 'readqvt: %s', accepted);
  end
  if any(files == '*') || any(files == '?')
    names = matching(files);
  else
    names = {files};
  end
elseif iscell(files)
  names = files(:)';
  for k = 1:numel(names)
    if isa(names{k}, 'string') && isscalar(names{k})
      names{k} = char(names{k});
    end
    if ~ischar(names{k}) || size(names{k}, 1) ~= 1 || isempty(names{k})
      error('readqvt:badArgument', 'readqvt: element %d is no file name. %s', k, accepted);
    end
  end
elseif isstruct(files) && all(isfield(files, {'name', 'folder', 'isdir'}))
  names = listedNames(files(~[files.isdir]));
else
  error('readqvt:badArgument', 'readqvt: %s', accepted);
end
end

function names = matching(pattern)
% The files a wildcard pattern matches, in the order dir gives them.
names = globbed(pattern);
if isempty(names)
  listing = dir(pattern);
  listing = listing(~[listing.isdir]);
  if isempty(listing)
    error('readqvt:noFiles', 'readqvt: no file matches %s', pattern);
  end
  names = listedNames(listing);
end
end

function names = globbed(pattern)
% In Octave, the names dir would give for a pattern, built from the glob
% that dir itself calls: dir then spends on every file an lstat, a date and
% a structure element that readqvt has no use for, which for thousands of
% small files costs a fifth of reading them.  The folder of each name is
% found as dir finds it (everything before the last separator, or the
% current folder; canonical), once per folder; folders and links to folders
% are passed over, as dir marks them, by the same glob with a separator
% added, which matches only them.  Empty where dir itself is wanted: in
% MATLAB, which has no such glob, on Windows, and where no file matches
% (dir lists a folder's contents when a pattern without '*' matches it
% alone).
names = {};
if ~exist('OCTAVE_VERSION', 'builtin') || exist('__wglob__') == 0 || ispc || pattern(end) == '/'
  return;
end
paths = feval('__wglob__', pattern);
if isempty(paths)
  return;
end
paths = reshape(paths, 1, []);
folders = feval('__wglob__', [pattern '/']);
if ~isempty(folders)
  paths = paths(~ismember(paths, regexprep(folders, '/$', '')));
  if isempty(paths)
    return;
  end
end
split = '(^.+)/([^/.]*)([.][^/]*)?$';
parents = regexprep(paths, split, '$1');
leaves = regexprep(paths, split, '$2$3');
parents(strcmp(parents, paths)) = {'.'};
[distinct, ~, index] = unique(parents);
absolute = cellfun(@canonicalize_file_name, distinct, 'UniformOutput', false);
names = strcat(regexprep(reshape(absolute(index), 1, []), '/+$', ''), '/', leaves);
end

function names = listedNames(listing)
% The paths of a listing of dir, as fullfile joins them, built for all the
% elements at once: a call of fullfile per element costs more than reading
% a small file's header.
if ispc
  trailing = '[\\/]+$';
else
  trailing = '/+$';
end
names = strcat(regexprep({listing.folder}, trailing, ''), filesep, {listing.name});
names = reshape(names, 1, []);
end

function progress = startProgress(wanted, total)
% A progress line for long lists, in interactive sessions unless asked.
if isempty(wanted)
  wanted = total > 20 && isInteractive();
end
if ~wanted
  progress = struct('on', false);
  return;
end
progress = struct('on', logical(wanted) && total > 0, 'total', total, 'started', tic(), 'shown', -Inf, 'width', 0);
end

function progress = showProgress(progress, done)
if ~progress.on
  return;
end
elapsed = toc(progress.started);
if done < progress.total && elapsed - progress.shown < 0.25
  return;
end
rate = done / max(elapsed, eps);
left = (progress.total - done) / max(rate, eps);
text = sprintf('readqvt: %d of %d files, %.1f files/s, %.0f s left', done, progress.total, rate, left);
fprintf('\r%s%s', text, blanks(max(0, progress.width - numel(text))));
progress.width = numel(text);
progress.shown = elapsed;
end

function endProgress(progress)
if progress.on
  fprintf('\n');
end
end

function interactive = isInteractive()
% True in a session with a person at it, in MATLAB and in Octave: not one
% started to run a command or a script, nor one whose input or output is a
% file or a pipe.  The terminal decides, since Octave's argv() is empty for
% "octave-cli script.m" and for commands piped on stdin.
if exist('OCTAVE_VERSION', 'builtin')
  if isguirunning()
    interactive = true;
    return;
  end
  startup = argv();
  scripted = any(strcmp(startup, '--eval')) || any(~cellfun(@isempty, regexp(startup, '\.m$', 'once')));
  interactive = ~scripted && readqvt_isatty();
else
  % -batch (MATLAB R2019a on) runs a script whatever the terminal.
  batch = exist('batchStartupOptionUsed') > 0 && batchStartupOptionUsed();
  interactive = usejava('desktop') || (~isdeployed() && ~batch && readqvt_isatty());
end
end

%!shared folder, raw
%! folder = tempname ();
%! mkdir (folder);
%! raw = fullfile (folder, "tiny.qvt");
%! ## 3 by 2 16-bit pixels, raw: the header field by field, then the pixels
%! header = zeros (1, 256, "uint8");
%! header(5:6) = typecast (int16 (-4), "uint8");
%! header(9:12) = typecast (int32 (3), "uint8");
%! header(13:16) = typecast (int32 (2), "uint8");
%! header(17:20) = typecast (int32 (1), "uint8");
%! header(21:24) = typecast (int32 (1), "uint8");
%! fid = fopen (raw, "w");
%! fwrite (fid, header, "uint8");
%! fwrite (fid, uint16 ([1 2 3 65535 0 40000]), "uint16", 0, "ieee-le");
%! fclose (fid);

%!test
%! s = readqvt (raw);
%! assert (s.Data, [1 65535; 2 0; 3 40000]);
%! assert (s.Source, raw);

%!test
%! s = readqvt (raw, "class", "native", "shape", "planes");
%! assert (class (s.Data), "uint16");
%! assert (s.Data, uint16 ([1 65535; 2 0; 3 40000]));

%!test
%! s = readqvt ({raw, raw}, "Pixels", false);
%! assert (size (s), [1 2]);
%! assert (size (s(2).Data), [0 0]);
%! assert (s(2).Nx, 3);

%!test
%! [s, failed] = readqvt ({raw, fullfile(folder, "missing.qvt")}, "OnError", "skip");
%! assert (s(1).Data, [1 65535; 2 0; 3 40000]);
%! assert (isempty (s(2).Data));
%! assert ({failed.Identifier, failed.Code}, {"readqvt:cannotOpen", 1});

%!error <no file matches> readqvt (fullfile (tempdir (), "no such folder", "*.qvt"))
%!error <FILES is a file name> readqvt (5)
%!error <FILES is a file name> readqvt (["ab"; "cd"])
%!error <Options> readqvt (raw, "Colour", "red")
%!error <Can't open file!> readqvt (fullfile (tempdir (), "no such file.qvt"))
