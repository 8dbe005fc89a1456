function show_samples(sampleFolder, pictureFolder)
% Reads every QVT file in SAMPLEFOLDER with readqvt, prints its structure
% (the pixel matrix as its size and range) and draws it into
% PICTUREFOLDER/<name>.png: the intensity (ScaleI applied) in a colour map,
% the axes in the file's units (ScaleX and ScaleY applied, labelled with
% LabelX/UnitX and LabelY/UnitY), a colour bar labelled LabelI/UnitI, and
% the file, its Date and its Time as the title; 800 by 560 pixels, the lines
% of the file from top to bottom.  A file of several planes is drawn as a
% grid of them, a row per depth and a column per frame, in one colour
% scale, each titled with its z and t (from the _SCALE_Z and _SCALE_F
% attributes where the file has them, else the plane's indices).  It draws
% without a display, through gnuplot's cairo terminal.
files = dir(fullfile(sampleFolder, '*.qvt'));
if isempty(files)
  error('show_samples:none', 'no .qvt files in %s', sampleFolder);
end
if ~exist(pictureFolder, 'dir')
  mkdir(pictureFolder);
end
graphics_toolkit('gnuplot');
warning('off', 'Octave:gnuplot-graphics');
for k = 1:numel(files)
  file = fullfile(sampleFolder, files(k).name);
  s = readqvt(file);
  shown = s;
  shown.Data = sprintf('[%dx%d double, %g to %g]', size(s.Data, 1), size(s.Data, 2), ...
                       min(s.Data(:)), max(s.Data(:)));
  fprintf('\n==== %s\n', files(k).name);
  disp(shown);

  [~, name] = fileparts(files(k).name);
  png = fullfile(pictureFolder, [name '.png']);
  draw(s, files(k).name, png);
  fprintf('picture: %s\n', png);
end
end

function draw(s, fileName, png)
x = s.ScaleX(1) * (0:s.Nx - 1) + s.ScaleX(2);
y = s.ScaleY(1) * (0:s.Ny - 1) + s.ScaleY(2);
intensity = s.ScaleI(1) * s.Data' + s.ScaleI(2);
planes = s.Nz * s.Nf;
limits = [min(intensity(:)) max(intensity(:))];
if limits(2) <= limits(1)
  limits(2) = limits(1) + 1;
end
heading = sprintf('%s   %s   %s', fileName, s.Date, s.Time);
% print's font, which every text takes: smaller where the planes share the picture.
fontSize = 9;

figureHandle = figure('visible', 'off', 'paperunits', 'inches', 'paperposition', [0 0 8 5.6]);
set(figureHandle, 'colormap', viridis(256));
if planes == 1
  axesHandle = axes('parent', figureHandle, 'fontname', 'DejaVu Sans', 'fontsize', 9);
  drawPlane(axesHandle, x, y, intensity, limits, s);
  xlabel(axisText(s.LabelX, s.UnitX), 'interpreter', 'none');
  yLabel(s, -0.17);
  colourBar(axesHandle, s, 1.37);
  title(heading, 'interpreter', 'none');
else
  fontSize = 7;
  z = planeAxis(s.Attributes, '_SCALE_Z');
  t = planeAxis(s.Attributes, '_SCALE_F');
  % The grid's cells in the figure, left to right and top to bottom, with
  % room for the heading above, the tick texts and labels left and below,
  % and one colour bar right of them all.
  left = 0.1;
  right = 0.8;
  bottom = 0.12;
  top = 0.86;
  gap = 0.03;
  width = (right - left - gap * (s.Nf - 1)) / s.Nf;
  height = (top - bottom - 2.5 * gap * (s.Nz - 1)) / s.Nz;
  for k = 0:planes - 1
    depth = mod(k, s.Nz);
    frame = floor(k / s.Nz);
    position = [left + frame * (width + gap), top - (depth + 1) * height - depth * 2.5 * gap, width, height];
    axesHandle = axes('parent', figureHandle, 'position', position, 'fontname', 'DejaVu Sans', 'fontsize', 8);
    drawPlane(axesHandle, x, y, intensity(k * s.Ny + (1:s.Ny), :), limits, s);
    title(sprintf('%s, %s', planeText('z', depth, z), planeText('t', frame, t)), 'interpreter', 'none', ...
          'fontweight', 'normal', 'fontsize', 9);
    if depth == s.Nz - 1
      xlabel(axisText(s.LabelX, s.UnitX), 'interpreter', 'none', 'fontsize', 9);
    else
      set(axesHandle, 'xticklabel', {});
    end
    if frame == 0
      yLabel(s, -0.3);
    else
      set(axesHandle, 'yticklabel', {});
    end
  end
  bar = colorbar(axesHandle, 'eastoutside');
  set(axesHandle, 'position', position);
  set(bar, 'position', [right + 0.04, bottom + 0.07, 0.03, top - bottom - 0.14]);
  % The colour bar's own label is not drawn by gnuplot: a text right of it.
  labelAxes = axes('parent', figureHandle, 'position', [right + 0.14, bottom, 0.05, top - bottom], 'visible', 'off');
  text(0.5, 0.5, axisText(s.LabelI, s.UnitI), 'parent', labelAxes, 'units', 'normalized', 'rotation', 90, ...
       'horizontalalignment', 'center', 'interpreter', 'none', 'fontname', 'DejaVu Sans', 'fontsize', 10);
  % The file's heading above the grid, in an axes of its own that shows nothing else.
  headingAxes = axes('parent', figureHandle, 'position', [0 0.92 1 0.06], 'visible', 'off');
  text(0.5, 0.5, heading, 'parent', headingAxes, 'units', 'normalized', 'horizontalalignment', 'center', ...
       'interpreter', 'none', 'fontname', 'DejaVu Sans', 'fontsize', 10, 'fontweight', 'bold');
end
print(figureHandle, png, '-dpngcairo', '-S800,560', sprintf('-FDejaVu Sans:%d', fontSize));
close(figureHandle);
info = imfinfo(png);
if info.Width < 640 || info.Height < 400
  error('show_samples:small', '%s is only %d by %d pixels', png, info.Width, info.Height);
end
end

function drawPlane(axesHandle, x, y, intensity, limits, s)
imagesc(x, y, intensity, 'parent', axesHandle);
caxis(axesHandle, limits);
if strcmp(s.UnitX, s.UnitY)
  axis(axesHandle, 'image');
else
  axis(axesHandle, 'tight');
end
end

function yLabel(s, where)
% gnuplot sets a y label over the minus signs of the tick texts: the label
% is a text of its own, left of the widest tick text.
text(where, 0.5, axisText(s.LabelY, s.UnitY), 'units', 'normalized', 'rotation', 90, ...
     'horizontalalignment', 'center', 'interpreter', 'none', 'fontname', 'DejaVu Sans', 'fontsize', 10);
end

function colourBar(axesHandle, s, where)
colorbar(axesHandle, 'eastoutside');
% The colour bar's own label is not drawn by gnuplot: a text right of it.
text(where, 0.5, axisText(s.LabelI, s.UnitI), 'parent', axesHandle, 'units', 'normalized', 'rotation', 90, ...
     'horizontalalignment', 'center', 'interpreter', 'none', 'fontname', 'DejaVu Sans', 'fontsize', 10);
end

function axis = planeAxis(attributes, name)
% The factor, offset and unit of a _SCALE_Z or _SCALE_F attribute (its words
% are shown separated by ';'), or empty where the file has none.
axis = [];
found = regexp(attributes, ['(^|\n)' name '=([^\n]*)'], 'tokens', 'once');
if isempty(found)
  return;
end
words = strsplit(found{end}, ';');
if numel(words) < 2
  return;
end
axis.factor = str2double(words{1});
axis.offset = str2double(words{2});
axis.unit = '';
if numel(words) >= 3
  axis.unit = words{3};
end
end

function text = planeText(name, index, axis)
if isempty(axis)
  text = sprintf('%s %d', name, index);
else
  text = strtrim(sprintf('%s = %g %s', name, axis.offset + axis.factor * index, axis.unit));
end
end

function text = axisText(label, unit)
if isempty(label)
  text = sprintf('[%s]', unit);
else
  text = sprintf('%s [%s]', label, unit);
end
end
