function info = imfinfo_qvt(filename)
% imfinfo's reader: the header and the attribute blocks, never the pixels,
% and the file's size and date as the reader found them when it opened the
% file (a listing of dir would take the name as a pattern, and could list
% another file).
if isa(filename, 'string')
  filename = char(filename);
end
[s, file] = readHeader(filename);
count = s.Nz * s.Nf;
if count > maxInfoPlanes()
  error('readqvk:tooManyPlanes', ...
        ['imfinfo: %s holds %d planes; imfinfo gives one element per plane for at most %d. ' ...
         'readqvt(FILE, ''Pixels'', false) reads its header.'], filename, count, maxInfoPlanes());
end
bitDepth = 16;
if s.IsFloat
  bitDepth = 32;
end
plane = struct('Filename', filename, 'FileModDate', file.FileModDate, 'FileSize', file.FileSize, ...
               'Format', 'qvt', 'FormatVersion', '', 'Width', s.Nx, 'Height', s.Ny, ...
               'BitDepth', bitDepth, 'ColorType', 'grayscale', 'Nz', s.Nz, 'Nf', s.Nf, ...
               'ZIndex', 1, 'FrameIndex', 1, 'ScaleX', s.ScaleX, 'ScaleY', s.ScaleY, 'ScaleI', s.ScaleI, ...
               'UnitX', s.UnitX, 'UnitY', s.UnitY, 'UnitI', s.UnitI, 'LabelX', s.LabelX, ...
               'LabelY', s.LabelY, 'LabelI', s.LabelI, 'Date', s.Date, 'Time', s.Time, ...
               'Attributes', s.Attributes);
info = repmat(plane, count, 1);
if count > 0
  numbers = (0:count - 1)';
  values = num2cell(mod(numbers, s.Nz) + 1);
  [info.ZIndex] = values{:};
  values = num2cell(floor(numbers / s.Nz) + 1);
  [info.FrameIndex] = values{:};
end
end

function [s, file] = readHeader(filename)
% readqvt(filename, 'Pixels', false) with what the module tells of the file
% besides: the same structure, the same errors and the same warning.
[s, complete, failure, file] = readqvt_call(filename, false, false, []);
if ~isempty(failure)
  error(struct('identifier', failure.identifier, 'message', failure.message));
end
if ~complete
  warning('readqvt:attributesIncomplete', ...
          'The attribute blocks of %s end in one that cannot be read or stored; the pairs before it are kept.', ...
          filename);
end
end

function n = maxInfoPlanes()
% imfinfo gives one element per plane, about 370 bytes each in Octave.  A
% header-only read checks the sizes against the file's bytes, but a small
% zlib stream may still claim a billion one-pixel planes; beyond this count
% imfinfo stops rather than build a structure of hundreds of gigabytes.
n = 2^20;
end
