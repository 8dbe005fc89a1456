function ok = isqvt(filename)
% The file's format, for a host that asks before it reads (MATLAB tries
% each format's test on a file).  A QVT header has no signature, so a file
% named .qvt is taken as one: reading it then gives readqvt's own error
% for a damaged file, rather than an unknown format.  Any other file is
% one when its header and attribute blocks read.
[~, ~, extension] = fileparts(filename);
ok = strcmpi(extension, '.qvt');
if ok
  return;
end
state = warning('off', 'readqvt:attributesIncomplete');
restore = onCleanup(@() warning(state)); %#ok<NASGU> restores the warning on leaving
try
  readqvt({filename}, 'Pixels', false);
  ok = true;
catch
  ok = false;
end
end
