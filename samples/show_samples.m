function show_samples(sampleFolder, pictureFolder)
% Reads every QVT file in SAMPLEFOLDER with readqvt, prints its structure
% (the pixel matrix as its size and range) and draws its first plane into
% PICTUREFOLDER/<name>.png: the intensity (ScaleI applied) in a colour map,
% the axes in the file's units (ScaleX and ScaleY applied, labelled with
% LabelX/UnitX and LabelY/UnitY), a colour bar labelled LabelI/UnitI, and
% the file, its Date and its Time as the title; 800 by 560 pixels, the lines
% of the file from top to bottom.  It draws without a display, through
% gnuplot's cairo terminal.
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
plane = s.Data(:, 1:s.Ny);
x = s.ScaleX(1) * (0:s.Nx - 1) + s.ScaleX(2);
y = s.ScaleY(1) * (0:s.Ny - 1) + s.ScaleY(2);
intensity = s.ScaleI(1) * plane' + s.ScaleI(2);

figureHandle = figure('visible', 'off', 'paperunits', 'inches', 'paperposition', [0 0 8 5.6]);
axesHandle = axes('parent', figureHandle, 'fontname', 'DejaVu Sans', 'fontsize', 9);
imagesc(x, y, intensity);
colormap(axesHandle, viridis(256));
if strcmp(s.UnitX, s.UnitY)
  axis image;
else
  axis tight;
end
xlabel(axisText(s.LabelX, s.UnitX), 'interpreter', 'none');
% gnuplot sets a y label over the minus signs of the tick texts: the label
% is a text of its own, left of the widest tick text.
text(-0.17, 0.5, axisText(s.LabelY, s.UnitY), 'units', 'normalized', 'rotation', 90, ...
     'horizontalalignment', 'center', 'interpreter', 'none', 'fontname', 'DejaVu Sans', 'fontsize', 10);
colorbar('eastoutside');
% The colour bar's own label is not drawn by gnuplot: a text right of it.
text(1.37, 0.5, axisText(s.LabelI, s.UnitI), 'parent', axesHandle, 'units', 'normalized', 'rotation', 90, ...
     'horizontalalignment', 'center', 'interpreter', 'none', 'fontname', 'DejaVu Sans', 'fontsize', 10);
title(sprintf('%s   %s   %s', fileName, s.Date, s.Time), 'interpreter', 'none');
print(figureHandle, png, '-dpngcairo', '-S800,560', '-FDejaVu Sans:9');
close(figureHandle);
info = imfinfo(png);
if info.Width < 640 || info.Height < 400
  error('show_samples:small', '%s is only %d by %d pixels', png, info.Width, info.Height);
end
end

function text = axisText(label, unit)
if isempty(label)
  text = sprintf('[%s]', unit);
else
  text = sprintf('%s [%s]', label, unit);
end
end
