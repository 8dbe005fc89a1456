function s = readqvt(fileName)
%READQVT  Read a QVT image file into a structure.
%   S = READQVT(FILENAME) reads the QVT image file FILENAME, with pixels
%   stored raw, packed or zlib-compressed, and returns a 1-by-1 structure
%   with these 24 fields, in this order:
%
%     Korvo       always empty
%     Source      the file name as given
%     Data        the pixels, an Nx-by-(Ny*Nz*Nf) double matrix: column k
%                 is line k of the file, row x is pixel x of every line;
%                 16-bit pixels are 0 to 65535
%     IsFloat     1 for 32-bit float pixels, 0 for 16-bit unsigned pixels
%     IType       the image type of the file (-4: 16-bit pixels)
%     Grid        the grid value of the file
%     Nx          pixels per line
%     Ny          lines per plane (image types 1 to 5 multiply the stored
%                 count by 9, 2, 10, 3 and 14)
%     Nz          the third size
%     Nf          the fourth size
%     ScaleX      [factor; offset] of the X axis, [1; 0] by default
%     ScaleY      [factor; offset] of the Y axis, [1; 0] by default
%     ScaleI      [factor; offset] of the intensity, [1; 0] by default
%     UnitX       unit of the X axis, 'pixel' by default
%     UnitY       unit of the Y axis, 'pixel' by default
%     UnitI       unit of the intensity, 'counts' by default
%     LabelX      label of the X axis
%     LabelY      label of the Y axis
%     LabelI      label of the intensity
%     Comment1    always empty
%     Comment2    always empty
%     Date        the date stored in the file, or empty
%     Time        the time stored in the file, or empty
%     Attributes  every attribute of the file as text, one name=value line
%                 each, the last one of the file first; line breaks inside
%                 a value are shown as ';'
%
%   When the file cannot be read, READQVT raises an error with the
%   identifier 'readqvt:readFailed'.  Its message is the error line of the
%   module, "ReadQVT (lib) error #N: " and the message of code N:
%       1  Can't open file!
%       2  Invalid header!
%       3  File format not supported!
%       4  Invalid data!
%       5  (no message) no memory, or a compressed stream that ends early
%          or holds more pixels than the image
%
%   READQVK(FILENAME) is the module itself.  It returns the same structure,
%   or prints the error line (without a line end) and returns nothing;
%   READQVK without an argument shows this help.
%
%   Example:
%       s = readqvt('image.qvt');
%       imagesc(s.Data');  axis image;  colorbar;
%       title(sprintf('%s  %s %s', s.Source, s.Date, s.Time));
%
%   See also READQVK, IMAGESC, IMWRITE.

narginchk(1, 1);
[s, line] = callReadqvk(fileName);
if isempty(s)
  message = strtrim(line);
  if isempty(message)
    message = 'readqvk returned nothing';
  end
  if ischar(fileName)
    message = sprintf('%s (%s)', message, fileName);
  end
  error('readqvt:readFailed', '%s', message);
end
end

function [result, line] = callReadqvk(fileName)
% readqvk hands its structure over even when no output is asked for, so
% called without one it sets ans only when it has read the file.  What it
% prints is kept for the error message.
result = [];
line = evalc('readqvk(fileName);');
if exist('ans', 'var')
  result = ans;
end
end
