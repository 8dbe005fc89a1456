function info = imfinfo_qvt(filename)
% imfinfo's reader: the header and the attribute blocks, never the pixels.
s = readqvt({filename}, 'Pixels', false);
count = s.Nz * s.Nf;
if count > maxInfoPlanes()
  error('readqvk:tooManyPlanes', ...
        ['imfinfo: %s holds %d planes; imfinfo gives one element per plane for at most %d. ' ...
         'readqvt(FILE, ''Pixels'', false) reads its header.'], filename, count, maxInfoPlanes());
end
listing = dir(filename);
bitDepth = 16;
if s.IsFloat
  bitDepth = 32;
end
plane = struct('Filename', filename, 'FileModDate', listing(1).date, 'FileSize', listing(1).bytes, ...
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

function n = maxInfoPlanes()
% imfinfo gives one element per plane, about 370 bytes each in Octave.  A
% header-only read checks the sizes against the file's bytes, but a small
% zlib stream may still claim a billion one-pixel planes; beyond this count
% imfinfo stops rather than build a structure of hundreds of gigabytes.
n = 2^20;
end
