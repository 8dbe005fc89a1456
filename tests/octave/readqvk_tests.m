## readqvk and readqvt in Octave, on the files make_octave_test_files writes
## into $READQVK_TEST_FILES and the samples in $READQVK_SAMPLES.  Run through
## run_octave_tests.m, which makes a failed block fail the run.

%!shared files, fieldOrder, wordAttributes, lines
%! files = getenv ("READQVK_TEST_FILES");
%! fieldOrder = {"Korvo", "Source", "Data", "IsFloat", "IType", "Grid", "Nx", ...
%!               "Ny", "Nz", "Nf", "ScaleX", "ScaleY", "ScaleI", "UnitX", ...
%!               "UnitY", "UnitI", "LabelX", "LabelY", "LabelI", "Comment1", ...
%!               "Comment2", "Date", "Time", "Attributes"};
%! wordAttributes = ["roi=65535;7\n", "exposure=10=ms\n", ...
%!                   "_COMMENT=a;;b", repmat("c", 1, 246), "\n", ...
%!                   "_SCALE_X=0.5 -2;mm;across\n", "_TIME=12:00:00\n", ...
%!                   "_DATE=01.02.03\n"];
%! ## file, the line readqvk prints for it
%! lines = {"no_such_file.qvt", "ReadQVT (lib) error #1: Can't open file!";
%!          "empty.qvt",        "ReadQVT (lib) error #2: Invalid header!";
%!          "unsupported.qvt",  "ReadQVT (lib) error #3: File format not supported!";
%!          "short.qvt",        "ReadQVT (lib) error #4: Invalid data!";
%!          "overfull.qvt",     "ReadQVT (lib) error #5: ";
%!          "no_buffer.qvt",    "ReadQVT (lib) error #5: "};

%!test
%! ## every field of a 16-bit image, in each encoding
%! for name = {"words_raw.qvt", "words_packed.qvt", "words_compressed.qvt"}
%!   file = fullfile (files, name{1});
%!   s = readqvk (file);
%!   assert (isstruct (s) && isequal (size (s), [1 1]), name{1});
%!   assert (fieldnames (s)', fieldOrder);
%!   assert (s.Korvo, []);
%!   assert (s.Comment1, []);
%!   assert (s.Comment2, []);
%!   assert (s.Source, file);
%!   assert (class (s.Data), "double");
%!   assert (s.Data, [1 65535; 2 0; 3 40000]);
%!   assert ({s.IsFloat, s.IType, s.Grid, s.Nx, s.Ny, s.Nz, s.Nf}, {0, -4, 7, 3, 2, 1, 1});
%!   assert ({s.ScaleX, s.ScaleY, s.ScaleI}, {[0.5; -2], [1; 0], [1; 0]});
%!   assert ({s.UnitX, s.UnitY, s.UnitI}, {"mm", "pixel", "counts"});
%!   assert ({s.LabelX, s.LabelY, s.LabelI}, {"across", "", ""});
%!   assert ({s.Date, s.Time}, {"01.02.03", "12:00:00"});
%!   assert (s.Attributes, wordAttributes);
%! endfor

%!test
%! ## float pixels, a plane factor, and the defaults of a file without blocks
%! s = readqvk (fullfile (files, "floats.qvt"));
%! assert (size (s.Data), [2 4]);
%! assert (s.Data, [-1.5 1e6 3 5; 0.25 0 4 -6]);
%! assert ({s.IsFloat, s.IType, s.Grid, s.Nx, s.Ny, s.Nz, s.Nf}, {1, 2, -3, 2, 2, 2, 1});
%! assert ({s.ScaleX, s.ScaleY, s.ScaleI}, {[1; 0], [1; 0], [1; 0]});
%! assert ({s.UnitX, s.UnitY, s.UnitI}, {"pixel", "pixel", "counts"});
%! assert ({s.LabelX, s.LabelY, s.LabelI, s.Date, s.Time, s.Attributes}, {"", "", "", "", "", ""});

%!test
%! ## a file that cannot be read: one line without a line end, no result
%! for k = 1:rows (lines)
%!   file = fullfile (files, lines{k, 1});
%!   clear ans;
%!   printed = evalc ("readqvk (file);");
%!   assert (printed, lines{k, 2});
%!   assert (! exist ("ans", "var"), lines{k, 1});
%! endfor

%!test
%! ## readqvt raises readqvt:readFailed with the line, and reads like readqvk
%! for k = 1:rows (lines)
%!   file = fullfile (files, lines{k, 1});
%!   try
%!     readqvt (file);
%!     error ("test:noError", "%s was read", lines{k, 1});
%!   catch failure
%!     assert (failure.identifier, "readqvt:readFailed");
%!     assert (failure.message, sprintf ("%s (%s)", strtrim (lines{k, 2}), file));
%!   end_try_catch
%! endfor
%! file = fullfile (files, "words_packed.qvt");
%! assert (readqvt (file), readqvk (file));

%!test
%! ## the arguments
%! assert (evalc ("readqvk (5)"), "Argument has to be a file name!\n");
%! ## a character matrix would be read column by column as one name
%! name = fullfile (files, "words_raw.qvt");
%! assert (evalc ("readqvk ([name; name])"), "Argument has to be a file name!\n");
%! assert (evalc ("readqvk (reshape ([name name], [1 numel(name) 2]))"), "Argument has to be a file name!\n");
%! shown = evalc ("readqvk ()");
%! assert (! isempty (strfind (shown, "READQVT  Read a QVT image file into a structure.")));
%! assert (! isempty (strfind (shown, "See also READQVK")));
%! s = readqvk (fullfile (files, "words_raw.qvt"), "ignored");
%! assert (s.Nx, 3);
%! fail ("readqvt ()", "Invalid call|not enough input");

%!test
%! ## the samples of the quick start
%! samples = getenv ("READQVK_SAMPLES");
%! raw = readqvt (fullfile (samples, "rings_raw.qvt"));
%! packed = readqvt (fullfile (samples, "rings_packed.qvt"));
%! assert (size (raw.Data), [96 64]);
%! assert (packed.Data, raw.Data);
%! assert ({raw.UnitX, raw.LabelX, raw.ScaleX}, {"mm", "horizontal", [0.05; -2.88]}, -1e-6);
%! waves = readqvt (fullfile (samples, "waves_compressed.qvt"));
%! assert ({waves.IsFloat, size(waves.Data)}, {1, [96 64]});
%! assert (max (abs (waves.Data(:))) <= 1);
