## readqvk and readqvt in Octave, on the files make_octave_test_files writes
## into $QVT_TEST_FILES and the samples in $QVT_SAMPLES.  Run through
## run_octave_tests.m, which makes a failed block fail the run.

%!shared files, fieldOrder, wordAttributes, lines
%! files = getenv ("QVT_TEST_FILES");
%! fieldOrder = {"Korvo", "Source", "Data", "IsFloat", "IType", "Grid", "Nx", ...
%!               "Ny", "Nz", "Nf", "ScaleX", "ScaleY", "ScaleI", "UnitX", ...
%!               "UnitY", "UnitI", "LabelX", "LabelY", "LabelI", "Comment1", ...
%!               "Comment2", "Date", "Time", "Attributes"};
%! wordAttributes = ["roi=65535;7\n", "exposure=10=ms\n", ...
%!                   "_COMMENT=a;;b", repmat("c", 1, 246), "\n", ...
%!                   "_SCALE_X=0.5 -2;mm;across\n", "_TIME=12:00:00\n", ...
%!                   "_DATE=01.02.03\n"];
%! ## file, the line readqvk prints for it, readqvt's identifier
%! lines = {"no_such_file.qvt", "ReadQVT (lib) error #1: Can't open file!", "readqvt:cannotOpen";
%!          "empty.qvt",        "ReadQVT (lib) error #2: Invalid header!", "readqvt:invalidHeader";
%!          "unsupported.qvt",  "ReadQVT (lib) error #3: File format not supported!", "readqvt:notSupported";
%!          "short.qvt",        "ReadQVT (lib) error #4: Invalid data!", "readqvt:invalidData";
%!          "overfull.qvt",     "ReadQVT (lib) error #5: ", "readqvt:tooMuchData";
%!          "truncated.qvt",    "ReadQVT (lib) error #5: ", "readqvt:truncatedData";
%!          "more_than_memory.qvt", "ReadQVT (lib) error #5: ", "readqvt:noMemory";
%!          "zlib_bomb.qvt",    "ReadQVT (lib) error #4: Invalid data!", "readqvt:invalidData";
%!          "packed_bomb.qvt",  "ReadQVT (lib) error #4: Invalid data!", "readqvt:invalidData"};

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
%! ## readqvt raises an error by cause, whose message starts with the
%! ## module's text and names the file, and reads like readqvk
%! for k = 1:rows (lines)
%!   file = fullfile (files, lines{k, 1});
%!   try
%!     readqvt (file);
%!     error ("test:noError", "%s was read", lines{k, 1});
%!   catch failure
%!     assert (failure.identifier, lines{k, 3});
%!     text = regexprep (lines{k, 2}, '^ReadQVT \(lib\) error #\d: ', '');
%!     assert (isempty (text) || strncmp (failure.message, text, numel (text)), failure.message);
%!     assert (! isempty (strfind (failure.message, file)), failure.message);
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
%! samples = getenv ("QVT_SAMPLES");
%! raw = readqvt (fullfile (samples, "rings_raw.qvt"));
%! packed = readqvt (fullfile (samples, "rings_packed.qvt"));
%! assert (size (raw.Data), [96 64]);
%! assert (packed.Data, raw.Data);
%! assert ({raw.UnitX, raw.LabelX, raw.ScaleX}, {"mm", "horizontal", [0.05; -2.88]}, -1e-6);
%! waves = readqvt (fullfile (samples, "waves_compressed.qvt"));
%! assert ({waves.IsFloat, size(waves.Data)}, {1, [96 64]});
%! assert (max (abs (waves.Data(:))) <= 1);
%! ## the stack: 2 depths by 3 frames, in focus at the first depth and
%! ## blurred at the second, the beads moving from frame to frame
%! name = fullfile (samples, "beads_stack.qvt");
%! stack = readqvt (name, "Shape", "planes");
%! assert ({stack.Nz, stack.Nf, size(stack.Data)}, {2, 3, [96 64 6]});
%! assert ({stack.UnitX, stack.ScaleX, stack.ScaleY, stack.UnitI, stack.ScaleI},
%!         {"um", [0.1; -4.8], [0.1; -3.2], "photons", [0.25; -250]}, -1e-6);
%! assert (! isempty (strfind (stack.Attributes, "_SCALE_Z=0.5;1;um;depth")));
%! assert (! isempty (strfind (stack.Attributes, "_SCALE_F=2;0;s;time")));
%! peaks = squeeze (max (max (stack.Data)));
%! assert (all (peaks([1 3 5]) > 2 * peaks([2 4 6])));
%! assert (! isequal (stack.Data(:, :, 1), stack.Data(:, :, 3)));
%! picked = readqvt (name, "Planes", [4 1]);
%! assert (picked.Data, [stack.Data(:, :, 4), stack.Data(:, :, 1)]);

%!function kib = peak_memory_kib ()
%!  status = fileread ("/proc/self/status");
%!  kib = str2double (regexp (status, 'VmHWM:\s*(\d+)', 'tokens', 'once'){1});
%!endfunction

%!test
%! ## a few hundred bytes that declare 2^30 pixels are refused before the
%! ## buffer is allocated: the session's peak memory hardly moves
%! for name = {"zlib_bomb.qvt", "packed_bomb.qvt"}
%!   fid = fopen ("/proc/self/clear_refs", "w");
%!   fputs (fid, "5");  # start VmHWM afresh
%!   fclose (fid);
%!   before = peak_memory_kib ();
%!   printed = evalc ("readqvk (fullfile (files, name{1}));");
%!   assert (printed, "ReadQVT (lib) error #4: Invalid data!");
%!   assert (peak_memory_kib () - before < 64 * 1024, name{1});
%! endfor

%!test
%! ## a few MiB whose zlib stream declares 256 MiB of pixels (1.25 GiB with
%! ## the doubles) and is refused, at once or only once it has filled them:
%! ## neither readqvk nor readqvt has the session touch that memory
%! for name = {"zlib_junk.qvt", "zlib_refused_when_full.qvt"}
%!   file = fullfile (files, name{1});
%!   for read = {@() evalc (["readqvk ('" file "');"]), @() readqvt (file), ...
%!               @() readqvt (file, "Class", "native"), @() readqvt (file, "Planes", 2)}
%!     fid = fopen ("/proc/self/clear_refs", "w");
%!     fputs (fid, "5");
%!     fclose (fid);
%!     before = peak_memory_kib ();
%!     try
%!       printed = read{1}();
%!       assert (printed, "ReadQVT (lib) error #4: Invalid data!");
%!     catch failure
%!       assert (failure.identifier, "readqvt:invalidData");
%!     end_try_catch
%!     assert (peak_memory_kib () - before < 64 * 1024, [name{1} ", " func2str(read{1})]);
%!   endfor
%! endfor

%!test
%! ## a FIFO without a writer, a device and a folder are not files: code 1 at
%! ## once, and the session goes on
%! fifo = [tempname() ".qvt"];
%! assert (system (sprintf ("mkfifo '%s'", fifo)), 0);
%! unwind_protect
%!   for name = {fifo, "/dev/null", tempdir()}
%!     started = tic ();
%!     printed = evalc ("readqvk (name{1});");
%!     assert (strcmp (printed, "ReadQVT (lib) error #1: Can't open file!"), name{1});
%!     assert (toc (started) < 1, name{1});
%!   endfor
%! unwind_protect_cleanup
%!   unlink (fifo);
%! end_unwind_protect

%!test
%! ## a name with a NUL inside would open the file named by the part before it
%! name = [fullfile(files, "words_raw.qvt") char(0) "junk"];
%! clear ans;
%! assert (evalc ("readqvk (name);"), "Argument has to be a file name!\n");
%! assert (! exist ("ans", "var"));

%!test
%! ## a user's builtin.m earlier on the path is never trusted with Data: not
%! ## one that gives a sparse matrix, nor one that hands out a matrix the user
%! ## keeps, which stays as it was
%! global readqvk_test_kept
%! readqvk_test_kept = 42 * ones (3, 2);
%! bodies = {"varargout = {sparse(3, 2)};", ...
%!           "global readqvk_test_kept\nvarargout = {readqvk_test_kept};"};
%! folders = {tempname(), tempname()};  # one each: Octave keeps what it parsed of a file
%! warning ("off", "Octave:shadowed-function", "local");
%! unwind_protect
%!   for k = 1:numel (bodies)
%!     mkdir (folders{k});
%!     fid = fopen (fullfile (folders{k}, "builtin.m"), "w");
%!     fprintf (fid, "function varargout = builtin (varargin)\n%s\nend\n", bodies{k});
%!     fclose (fid);
%!     addpath (folders{k});
%!     unwind_protect
%!       s = readqvk (fullfile (files, "words_raw.qvt"));
%!     unwind_protect_cleanup
%!       rmpath (folders{k});
%!     end_unwind_protect
%!     assert (s.Data, [1 65535; 2 0; 3 40000]);
%!     assert (issparse (s.Data), false);
%!     assert (readqvk_test_kept, 42 * ones (3, 2));
%!   endfor
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   for k = 1:numel (folders)
%!     if (exist (folders{k}, "dir"))
%!       rmdir (folders{k}, "s");
%!     endif
%!   endfor
%!   clear -global readqvk_test_kept
%! end_unwind_protect
