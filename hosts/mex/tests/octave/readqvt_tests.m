## readqvt's options, file lists and errors, checked against plain readqvk
## on the files make_octave_test_files writes into $QVT_TEST_FILES.  Run
## through run_octave_tests.m, which makes a failed block fail the run.

%!shared files, planeFiles, fieldOrder
%! files = getenv ("QVT_TEST_FILES");
%! planeFiles = {"planes_raw.qvt", "planes_packed.qvt", "planes_compressed.qvt", ...
%!               "float_planes.qvt", "floats.qvt", "words_raw.qvt"};
%! fieldOrder = {"Korvo", "Source", "Data", "IsFloat", "IType", "Grid", "Nx", ...
%!               "Ny", "Nz", "Nf", "ScaleX", "ScaleY", "ScaleI", "UnitX", ...
%!               "UnitY", "UnitI", "LabelX", "LabelY", "LabelI", "Comment1", ...
%!               "Comment2", "Date", "Time", "Attributes"};

%!function assert_same_but_data (s, reference)
%!  assert (fieldnames (s)', fieldnames (reference)');
%!  s.Data = [];
%!  reference.Data = [];
%!  assert (s, reference);
%!endfunction

%!function name = native_class (isFloat)
%!  if (isFloat)
%!    name = "single";
%!  else
%!    name = "uint16";
%!  endif
%!endfunction

%!test
%! ## every class, choice of planes and shape, in each encoding, both pixel
%! ## kinds and with plane factors, against readqvk
%! choices = {[], 1, [2 1 2]};
%! for f = 1:numel (planeFiles)
%!   file = fullfile (files, planeFiles{f});
%!   reference = readqvk (file);
%!   planeCount = reference.Nz * reference.Nf;
%!   for c = {"double", "native"}
%!     for p = 1:numel (choices)
%!       planes = choices{p}(choices{p} <= planeCount);
%!       for shape = {"lines", "planes"}
%!         if (isempty (planes))
%!           s = readqvt (file, "Class", c{1}, "Shape", shape{1});
%!         else
%!           s = readqvt (file, "Class", c{1}, "Planes", planes, "Shape", shape{1});
%!         endif
%!         assert_same_but_data (s, reference);
%!         if (isempty (planes))
%!           kept = 1:planeCount;
%!         else
%!           kept = planes;
%!         endif
%!         columns = [];
%!         for k = kept
%!           columns = [columns, (k - 1) * reference.Ny + (1:reference.Ny)];
%!         endfor
%!         expected = reference.Data(:, columns);
%!         if (strcmp (c{1}, "native"))
%!           assert (class (s.Data), native_class (reference.IsFloat));
%!         else
%!           assert (class (s.Data), "double");
%!         endif
%!         if (strcmp (shape{1}, "planes"))
%!           expected = reshape (expected, reference.Nx, reference.Ny, []);
%!         endif
%!         assert (double (s.Data), expected, 0);
%!         assert (size (s.Data), size (expected));
%!       endfor
%!     endfor
%!   endfor
%! endfor

%!test
%! ## options in any case, repeated (the last one counts) and of any numeric
%! ## class give what the option names, alone or with the others
%! file = fullfile (files, "planes_raw.qvt");
%! reference = readqvk (file);
%! plane2 = reference.Data(:, reference.Ny + (1:reference.Ny));
%! cases = {{"CLASS", "Native"}, "uint16", reference.Data;
%!          {"class", "native", "Class", "double"}, "double", reference.Data;
%!          {"planes", uint8(2), "SHAPE", "Planes"}, "double", plane2;
%!          {"Planes", 1, "Planes", single(2), "Pixels", int8(1)}, "double", plane2;
%!          {"onerror", "WARN", "progress", false, "Shape", "lines"}, "double", reference.Data;
%!          {"Pixels", true, "pixels", 0}, "double", zeros(0, 0)};
%! for k = 1:rows (cases)
%!   s = readqvt (file, cases{k, 1}{:});
%!   assert_same_but_data (s, reference);
%!   assert (class (s.Data), cases{k, 2}, sprintf ("case %d", k));
%!   assert (double (s.Data), cases{k, 3}, 0);
%! endfor

%!test
%! ## the header and the blocks alone: Data empty of the class it would have
%! for f = 1:numel (planeFiles)
%!   file = fullfile (files, planeFiles{f});
%!   reference = readqvk (file);
%!   s = readqvt (file, "Pixels", false);
%!   assert_same_but_data (s, reference);
%!   assert (size (s.Data), [0 0]);
%!   assert (class (s.Data), "double");
%!   native = readqvt (file, "pixels", 0, "class", "NATIVE", "Shape", "planes");
%!   assert (class (native.Data), native_class (reference.IsFloat));
%!   assert (size (native.Data), [0 0]);
%! endfor

%!test
%! ## a pattern, the output of dir and a cell array give the same files, in
%! ## their order
%! pattern = fullfile (files, "planes_*.qvt");
%! listing = dir (pattern);
%! byPattern = readqvt (pattern);
%! byDir = readqvt (listing);
%! names = fullfile (files, {listing.name});
%! byCell = readqvt (names);
%! assert (numel (byPattern), 3);
%! assert ({byPattern.Source}, names);
%! assert (byDir, byPattern);
%! assert (byCell, byPattern);
%! for k = 1:3
%!   assert (byCell(k), readqvk (names{k}));
%! endfor
%! ## folders in a listing are passed over
%! assert (numel (readqvt (dir (fullfile (files, "planes_raw.qvt*")))), 1);
%! ## a listing's folder is joined to its names as fullfile joins them, also
%! ## where it ends in a separator (the root)
%! listing = struct ("name", {"a.qvt", "b.qvt"}, "folder", {files, [filesep() filesep()]}, ...
%!                   "isdir", false);
%! [s, failed] = readqvt (listing, "OnError", "skip");
%! assert ({s.Source}, {fullfile(files, "a.qvt"), fullfile(filesep (), "b.qvt")});
%! assert ({failed.File}, {s.Source});

%!test
%! ## a pattern names the files dir lists, as the listing names them, in its
%! ## order: relative or not, with a wildcard in a folder, a second separator,
%! ## spaces, brackets (in a pattern too, where dir takes them as they are)
%! ## and dots in names,
%! ## through a link to the folder; folders and links to folders passed over,
%! ## a broken link kept (it fails to open), but not when it is the one match,
%! ## as in dir; a single folder, which dir lists the contents of
%! root = tempname ();
%! unwind_protect
%!   mkdir (root);
%!   spaced = fullfile (root, "sub dir");
%!   mkdir (spaced);
%!   mkdir (fullfile (spaced, "inner.qvt"));
%!   mkdir (fullfile (root, "only"));
%!   mkdir (fullfile (root, "only", "lone"));
%!   good = fullfile (files, "words_raw.qvt");
%!   copyfile (good, fullfile (spaced, "a b.qvt"));
%!   copyfile (good, fullfile (spaced, "[x].qvt"));
%!   copyfile (good, fullfile (spaced, "x.y.qvt"));
%!   copyfile (good, fullfile (spaced, "xz.qvt"));
%!   copyfile (good, fullfile (root, "only", "lone", "one.qvt"));
%!   fclose (fopen (fullfile (root, "plain1.qvt"), "w"));
%!   fclose (fopen (fullfile (root, "plain2.qvt"), "w"));
%!   symlink ("inner.qvt", fullfile (spaced, "link.qvt"));
%!   symlink ("nowhere", fullfile (spaced, "broken.qvt"));
%!   symlink (spaced, fullfile (root, "via"));
%!   patterns = {fullfile(spaced, "*.qvt"), "sub dir/*", "sub*/*.qvt", "s?b dir/*.q?t", ...
%!               [root "/./sub dir//*.qvt"], "via/*.qvt", "*.qvt", "plain?.qvt", ...
%!               "only/*/*", "only/lon?", "sub dir/[x]*"};
%!   here = pwd ();
%!   cd (root);
%!   unwind_protect
%!     for k = 1:numel (patterns)
%!       listing = dir (patterns{k});
%!       listing = listing(! [listing.isdir]);
%!       expected = strcat (regexprep ({listing.folder}, '/+$', ''), filesep (), {listing.name});
%!       s = readqvt (patterns{k}, "Pixels", false, "OnError", "skip");
%!       assert ({s.Source}, expected, patterns{k});
%!     endfor
%!     s = readqvt ("sub dir/*.qvt", "Pixels", false, "OnError", "skip");
%!     [sources, order] = sort ({s.Source});
%!     assert (sources, strcat ([canonicalize_file_name(spaced) filesep()], ...
%!                              {"[x].qvt", "a b.qvt", "broken.qvt", "x.y.qvt", "xz.qvt"}));
%!     assert ([s(order([1 2 4 5])).Nx], repmat (readqvk (good).Nx, 1, 4));
%!     assert (isempty (s(order(3)).Nx));
%!     assert (numel (readqvt ("only/*/*.qvt")), 1);
%!     warning ("off", "all", "local");  # dir's own, on the broken link alone
%!     for none = {"none*", "sub dir/*.none", "only/*", "sub dir/brok*"}
%!       try
%!         readqvt (none{1});
%!         error ("test:noError", "%s matched", none{1});
%!       catch failure
%!         assert (failure.identifier, "readqvt:noFiles", none{1});
%!       end_try_catch
%!     endfor
%!   unwind_protect_cleanup
%!     cd (here);
%!   end_unwind_protect
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (root, "s");
%! end_unwind_protect

%!test
%! ## a mixed list under each OnError: good, missing, corrupt, good
%! good = fullfile (files, "words_raw.qvt");
%! list = {good, fullfile(files, "no_such_file.qvt"), fullfile(files, "short.qvt"), ...
%!         fullfile(files, "planes_packed.qvt")};
%! try
%!   readqvt (list);
%!   error ("test:noError", "the list was read");
%! catch failure
%!   assert (failure.identifier, "readqvt:cannotOpen");
%! end_try_catch
%! for how = {"skip", "warn"}
%!   lastwarn ("");
%!   evalc ("[s, failed] = readqvt (list, 'OnError', how{1});");  # the warnings unseen
%!   assert (size (s), [1 4]);
%!   assert (s(1), readqvk (good));
%!   assert (s(4), readqvk (list{4}));
%!   for k = 2:3
%!     assert (s(k).Source, list{k});
%!     assert (isempty (s(k).Data) && isempty (s(k).Nx) && isempty (s(k).Attributes));
%!   endfor
%!   assert ({failed.File}, list(2:3));
%!   assert ({failed.Identifier}, {"readqvt:cannotOpen", "readqvt:invalidData"});
%!   assert ([failed.Code], [1 4]);
%!   assert (strncmp (failed(1).Message, "Can't open file!", 16));
%!   assert (strncmp (failed(2).Message, "Invalid data!", 13));
%!   [message, identifier] = lastwarn ();
%!   if (strcmp (how{1}, "warn"))
%!     assert (identifier, "readqvt:invalidData");
%!     assert (message, failed(2).Message);
%!   else
%!     assert (identifier, "");
%!   endif
%! endfor
%! [s, failed] = readqvt (good, "OnError", "skip");
%! assert (size (failed), [0 0]);
%! assert (isfield (failed, "Identifier"));

%!test
%! ## errors by cause, with the sizes for a read past the machine's memory
%! causes = {"more_than_memory.qvt", "readqvt:noMemory";
%!           "truncated.qvt", "readqvt:truncatedData";
%!           "overfull.qvt", "readqvt:tooMuchData";
%!           "zlib_bomb.qvt", "readqvt:invalidData"};
%! for k = 1:rows (causes)
%!   [~, failed] = readqvt (fullfile (files, causes{k, 1}), "OnError", "skip");
%!   assert (failed.Identifier, causes{k, 2});
%!   assert (failed.Code, 5 - 1 * strcmp (causes{k, 2}, "readqvt:invalidData"));
%! endfor
%! [~, failed] = readqvt (fullfile (files, "more_than_memory.qvt"), "OnError", "skip");
%! assert (! isempty (regexp (failed.Message, '^Out of memory! .* needs \d+ bytes; \d+ are available\.$', "once")));
%! ## the header alone needs no memory for the pixels
%! s = readqvt (fullfile (files, "more_than_memory.qvt"), "Pixels", false);
%! assert (s.Nx, 65536);

%!test
%! ## planes the file does not have
%! file = fullfile (files, "planes_raw.qvt");
%! try
%!   readqvt (file, "Planes", [1 7]);
%!   error ("test:noError", "plane 7 was read");
%! catch failure
%!   assert (failure.identifier, "readqvt:badPlanes");
%!   assert (! isempty (strfind (failure.message, "from 1 to 6")));
%!   assert (! isempty (strfind (failure.message, file)));
%! end_try_catch
%! ## skipped, the same failure, without a code: readqvk reads every plane
%! [~, failed] = readqvt (file, "Planes", [1 7], "OnError", "skip");
%! assert ({failed.Identifier, failed.Message, failed.Code}, ...
%!         {"readqvt:badPlanes", failure.message, 0});

%!test
%! ## blocks that end in one that cannot be read: the structure, and a warning
%! file = fullfile (files, "attributes_cut.qvt");
%! lastwarn ("");
%! evalc ("s = readqvt (file);");  # the warning unseen
%! [message, identifier] = lastwarn ();
%! assert (identifier, "readqvt:attributesIncomplete");
%! assert (! isempty (strfind (message, file)));
%! assert (s.Date, "01.02.03");
%! lastwarn ("");
%! readqvt (fullfile (files, "words_raw.qvt"));
%! assert (lastwarn (), "");

%!test
%! ## progress on one line when asked for, nothing otherwise
%! list = repmat ({fullfile(files, "words_raw.qvt")}, 1, 3);
%! shown = evalc ("readqvt (list, 'Progress', true);");
%! assert (! isempty (strfind (shown, "readqvt: 3 of 3 files")));
%! assert (evalc ("readqvt (list, 'Progress', false);"), "");
%! assert (evalc ("readqvt (list);"), "");  # not interactive

%!test
%! ## 'Planes' values that no file can have are refused before any file is
%! ## read, so that 'skip' does not give them as failures of each file
%! list = {fullfile(files, "planes_raw.qvt"), fullfile(files, "no_such_file.qvt")};
%! values = {Inf, -Inf, NaN, [1 NaN], 2^32 + 1, 1e300, uint64(2^64 - 1), int64(-1), ...
%!           sparse(1), sparse([]), 1 + 2i, complex(1, 0), 1.5, [1 2.5], 0, -1, ...
%!           [1 0], true, "1", {1}};
%! for k = 1:numel (values)
%!   for how = {"error", "skip"}
%!     try
%!       [~, failed] = readqvt (list, "Planes", values{k}, "OnError", how{1});
%!       error ("test:noError", "value %d was accepted under %s", k, how{1});
%!     catch failure
%!       assert (failure.identifier, "readqvt:badOption", sprintf ("value %d, %s", k, how{1}));
%!     end_try_catch
%!   endfor
%! endfor
%! ## the largest whole numbers still go to the file, which has 6 planes
%! for value = {2^32, uint32(2^32 - 1), int64(7), single(7)}
%!   [~, failed] = readqvt (list(1), "Planes", value{1}, "OnError", "skip");
%!   assert (failed.Identifier, "readqvt:badPlanes");
%! endfor

%!test
%! ## every bad argument and option, with what is accepted
%! good = fullfile (files, "words_raw.qvt");
%! bad = {{5}, "readqvt:badArgument";
%!        {["ab"; "cd"]}, "readqvt:badArgument";
%!        {""}, "readqvt:badArgument";
%!        {{good, 5}}, "readqvt:badArgument";
%!        {{good, ""}}, "readqvt:badArgument";
%!        {struct("x", 1)}, "readqvt:badArgument";
%!        {fullfile(files, "*.nothing")}, "readqvt:noFiles";
%!        {good, "Colour", "red"}, "readqvt:badOption";
%!        {good, "Class"}, "readqvt:badOption";
%!        {good, "Class", "int8"}, "readqvt:badOption";
%!        {good, "Pixels", "yes"}, "readqvt:badOption";
%!        {good, "Planes", 0}, "readqvt:badOption";
%!        {good, "Planes", 1.5}, "readqvt:badOption";
%!        {good, "Planes", ones(2)}, "readqvt:badOption";
%!        {good, "Planes", []}, "readqvt:badOption";
%!        {good, "Planes", zeros(1, 0)}, "readqvt:badOption";
%!        {good, "planes", {}}, "readqvt:badOption";
%!        {good, "Planes", 2, "Planes", []}, "readqvt:badOption";
%!        {good, "Shape", "cube"}, "readqvt:badOption";
%!        {good, "OnError", "ignore"}, "readqvt:badOption";
%!        {good, "Progress", "x"}, "readqvt:badOption"};
%! for k = 1:rows (bad)
%!   try
%!     readqvt (bad{k, 1}{:});
%!     error ("test:noError", "case %d was accepted", k);
%!   catch failure
%!     assert (failure.identifier, bad{k, 2}, sprintf ("case %d", k));
%!     ## the function's name once, whoever words the message
%!     assert (isempty (strfind (failure.message, "readqvt: readqvt")), failure.message);
%!   end_try_catch
%! endfor
%! try
%!   readqvt (good, "Planes", []);
%! catch failure
%!   assert (! isempty (strfind (failure.message, "leave it out to read every plane")), failure.message);
%! end_try_catch
%! try
%!   readqvt (5);
%! catch failure
%!   assert (! isempty (strfind (failure.message, "wildcard pattern")));
%! end_try_catch

%!test
%! ## the help documents every option, the identifiers, a folder and the version
%! text = evalc ("help readqvt");
%! for word = {"'Pixels'", "'Class'", "'Planes'", "'Shape'", "'OnError'", "'Progress'", ...
%!             "readqvt:cannotOpen", "readqvt:noMemory", "readqvt:truncatedData", ...
%!             "readqvt:tooMuchData", "readqvt:badPlanes", "readqvt:attributesIncomplete", ...
%!             "run7/*.qvt", "dir(", "readqvk version 1."}
%!   assert (! isempty (strfind (text, word{1})), word{1});
%! endfor
%! assert (isempty (strfind (text, "@QVT_VERSION@")));
