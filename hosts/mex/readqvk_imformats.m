function registry = readqvk_imformats(action)
%READQVK_IMFORMATS  Let imread, imfinfo and imformats open QVT files.
%   READQVK_IMFORMATS() registers the format 'qvt' with IMFORMATS for this
%   session, so that IMREAD and IMFINFO open QVT files through READQVT.
%   Calling it again replaces the entry: there is never more than one.  The
%   Octave package calls it when it is loaded (pkg load readqvk) and removes
%   the format when it is unloaded.  In MATLAB, call it once per session,
%   for example in startup.m:
%       addpath('/path/to/readqvk');  readqvk_imformats();
%
%   READQVK_IMFORMATS('remove') removes the format again; without it
%   registered, nothing happens.
%
%   REGISTRY = READQVK_IMFORMATS(...) returns the registry as IMFORMATS
%   gives it afterwards.
%
%   With the format registered:
%     IMG = IMREAD(FILE) is the first plane, Ny-by-Nx (row = line y,
%     column = pixel x), uint16 for 16-bit pixels and single for float
%     pixels, the values stored in the file (the intensity scale is in
%     imfinfo's ScaleI).
%     IMG = IMREAD(FILE, K) is plane K, from 1 to Nz*Nf; plane K holds
%     z = mod(K-1, Nz)+1 of frame floor((K-1)/Nz)+1.  K may be a vector,
%     and IMREAD(FILE, 'Index', K) and IMREAD(FILE, 'Frames', K) are the
%     same, with 'all' for every plane; several planes come as
%     Ny-by-Nx-by-1-by-numel(K).  Only the planes asked for are decoded.
%     INFO = IMFINFO(FILE) has one element per plane, without reading any
%     pixel: the fields Filename, FileModDate, FileSize, Format ('qvt'),
%     FormatVersion, Width (Nx), Height (Ny), BitDepth (16 or 32) and
%     ColorType ('grayscale'), then Nz, Nf, ZIndex and FrameIndex (where
%     the plane is, from 1), ScaleX, ScaleY and ScaleI ([factor; offset]:
%     x = offset + factor * (column - 1), and the same for y and for the
%     value of a pixel), UnitX, UnitY, UnitI, LabelX, LabelY, LabelI, Date,
%     Time and Attributes, as READQVT gives them.  For a file of more than
%     1048576 planes it stops with readqvk:tooManyPlanes; READQVT(FILE,
%     'Pixels', false) reads such a header.
%     A file that cannot be read raises READQVT's own error, with its
%     identifier (readqvt:invalidHeader, readqvt:truncatedData, ...).
%     IMWRITE refuses the format (readqvk:cannotWrite): readqvk only reads.
%
%   Example:
%       readqvk_imformats();
%       info = imfinfo('stack.qvt');
%       img = imread('stack.qvt', 3);
%       x = info(3).ScaleX(2) + info(3).ScaleX(1) * (0:info(3).Width - 1);
%       y = info(3).ScaleY(2) + info(3).ScaleY(1) * (0:info(3).Height - 1);
%       imagesc(x, y, img);  axis image;  colorbar;
%
%   readqvk version @QVT_VERSION@
%
%   See also READQVT, IMREAD, IMFINFO, IMFORMATS.

if nargin < 1
  action = 'add';
end
if isa(action, 'string')
  action = char(action);
end
if ~ischar(action) || ~any(strcmpi(action, {'add', 'remove'}))
  error('readqvk:badArgument', 'readqvk_imformats: the argument is ''remove'', or nothing to register the format.');
end

registered = ~isempty(fieldnames(imformats('qvt')));
if strcmpi(action, 'remove')
  if registered
    imformats('remove', 'qvt');
  end
elseif registered
  imformats('update', 'qvt', qvtFormat());
else
  imformats('add', qvtFormat());
end
if nargout > 0
  registry = imformats();
end
end

function entry = qvtFormat()
% The entry, with exactly the fields the registry has, in its order: an
% entry with other fields cannot join the registry's structure array, and
% the fields differ between hosts (MATLAB has seven, Octave adds coder and
% multipage).
values = struct('ext', {{'qvt'}}, 'isa', @isqvt, 'info', @imfinfo_qvt, 'read', @imread_qvt, ...
                'write', @imwrite_qvt, 'alpha', false, 'description', 'QVT image (readqvk, read only)', ...
                'multipage', true, 'coder', 'QVT');
names = fieldnames(imformats());
entry = cell2struct(cell(numel(names), 1), names, 1);
for k = 1:numel(names)
  if isfield(values, names{k})
    entry.(names{k}) = values.(names{k});
  end
end
end
