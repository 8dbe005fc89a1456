function show_samples (sampleFolder, pictureFolder)
  ## Reads every QVT file in SAMPLEFOLDER with readqvt, prints its structure
  ## (the pixel matrix as its size and range) and writes the image as
  ## PICTUREFOLDER/<name>.png, the lines of the file from top to bottom.
  files = dir (fullfile (sampleFolder, "*.qvt"));
  if (isempty (files))
    error ("show_samples:none", "no .qvt files in %s", sampleFolder);
  endif
  if (! exist (pictureFolder, "dir"))
    mkdir (pictureFolder);
  endif
  for k = 1:numel (files)
    file = fullfile (sampleFolder, files(k).name);
    s = readqvt (file);
    shown = s;
    shown.Data = sprintf ("[%dx%d double, %g to %g]", rows (s.Data), columns (s.Data), ...
                          min (s.Data(:)), max (s.Data(:)));
    printf ("\n==== %s\n", files(k).name);
    disp (shown);

    picture = s.Data';
    low = min (picture(:));
    span = max (picture(:)) - low;
    if (span == 0)
      span = 1;
    endif
    [~, name] = fileparts (files(k).name);
    png = fullfile (pictureFolder, [name ".png"]);
    imwrite (uint8 (round (255 * (picture - low) / span)), png);
    printf ("picture: %s\n", png);
  endfor
endfunction
