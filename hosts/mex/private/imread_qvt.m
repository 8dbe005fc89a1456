function [img, map, alpha] = imread_qvt(filename, varargin)
% imread's reader: the planes asked for, decoded alone, as imread lays out
% an image, rows = lines.
planes = planeChoice(varargin);
if ischar(planes)
  s = readqvt({filename}, 'Class', 'native', 'Shape', 'planes');
else
  s = readqvt({filename}, 'Class', 'native', 'Shape', 'planes', 'Planes', planes);
end
% Nx-by-Ny-by-planes, stored line by line, becomes Ny-by-Nx-by-1-by-planes.
img = permute(s.Data, [2 1 4 3]);
map = [];
alpha = [];
end

function planes = planeChoice(options)
% The planes of imread's options: none (the first), an index, or the
% pairs 'Index', K and 'Frames', K; 'all' (returned as is) for every plane.
usage = ['imread: a QVT file takes a plane number from 1 to Nz*Nf, a vector of them, ' ...
         'or ''Index'' (or ''Frames''), then the numbers or ''all''.'];
for k = 1:numel(options)
  if isa(options{k}, 'string')
    options{k} = char(options{k});
  end
end
planes = 1;
if isempty(options)
  return;
end
if ~ischar(options{1})
  planes = options{1};
  options(1) = [];
end
while ~isempty(options)
  if numel(options) < 2 || ~ischar(options{1}) || ~any(strcmpi(options{1}, {'Index', 'Frames'}))
    error('readqvt:badOption', '%s', usage);
  end
  planes = options{2};
  options(1:2) = [];
end
if ischar(planes)
  if ~strcmpi(planes, 'all')
    error('readqvt:badOption', '%s', usage);
  end
  planes = 'all';
  return;
end
if ~isnumeric(planes) || isempty(planes) || ~isreal(planes) || issparse(planes) || ~isvector(planes) ...
   || any(~isfinite(double(planes(:)))) || any(double(planes(:)) < 1) ...
   || any(double(planes(:)) ~= floor(double(planes(:))))
  error('readqvt:badOption', '%s', usage);
end
planes = double(planes(:)');
end
