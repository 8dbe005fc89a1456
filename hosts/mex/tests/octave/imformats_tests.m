## imread, imfinfo and imformats on QVT files, with the package installed
## by pkg install -local and loaded (imformats_test.sh), on the files that
## make_octave_test_files writes into $QVT_TEST_FILES.  Run through
## run_octave_tests.m.  The blocks run in order: the last ones unload the
## package and load it again.

%!shared files, readable
%! files = getenv ("QVT_TEST_FILES");
%! readable = {"words_raw.qvt", "words_packed.qvt", "words_compressed.qvt", "floats.qvt", ...
%!             "planes_raw.qvt", "planes_packed.qvt", "planes_compressed.qvt", "float_planes.qvt"};

## Plane K (from 1) of a read of every plane, as imread lays it out.
%!function img = plane_of (s, k)
%!  img = s.Data(:, (k - 1) * s.Ny + (1:s.Ny)).';
%!endfunction

## The error that running CODE raises, as a structure.
%!function failure = error_of (code)
%!  failure = struct ("identifier", "", "message", "none raised");
%!  try
%!    code ();
%!  catch raised
%!    failure = struct ("identifier", raised.identifier, "message", raised.message);
%!  end_try_catch
%!endfunction

%!test
%! ## pkg load registered one entry, the package's own, which writes nothing
%! packages = pkg ("list");
%! loaded = packages(cellfun (@(p) strcmp (p.name, "readqvk"), packages));
%! assert (numel (loaded), 1);
%! assert (loaded{1}.loaded);
%! assert (strncmp (which ("readqvk_imformats"), loaded{1}.dir, numel (loaded{1}.dir)));
%! registry = imformats ();
%! assert (sum (cellfun (@(ext) any (strcmp (ext, "qvt")), {registry.ext})), 1);
%! format = imformats ("qvt");
%! assert (format.ext, {"qvt"});
%! assert (! isempty (strfind (format.description, "QVT")));
%! assert (format.multipage);
%! assert (! isempty (strfind (evalc ("imformats ()"), "QVT image")));
%! target = [tempname() ".qvt"];
%! failure = error_of (@() imwrite (uint16 (magic (4)), target));
%! assert (failure.identifier, "readqvk:cannotWrite");
%! assert (! isfile (target));

%!test
%! ## imread is readqvt's native read turned to rows = lines, plane by plane,
%! ## for every encoding, 16-bit and float pixels and plane factors
%! for f = 1:numel (readable)
%!   file = fullfile (files, readable{f});
%!   s = readqvt (file, "Class", "native");
%!   if (s.IsFloat)
%!     expected_class = "single";
%!   else
%!     expected_class = "uint16";
%!   endif
%!   count = s.Nz * s.Nf;
%!   if (count == 1)
%!     assert (imread (file), s.Data.');
%!   endif
%!   first = imread (file);
%!   assert (class (first), expected_class);
%!   assert (first, plane_of (s, 1), 0);
%!   for k = 1:count
%!     img = imread (file, k);
%!     assert (class (img), expected_class);
%!     assert (size (img), [s.Ny s.Nx]);
%!     assert (img, plane_of (s, k), 0);
%!   endfor
%! endfor
%! ## a relative name, found as imread finds other images
%! here = pwd ();
%! unwind_protect
%!   cd (files);
%!   assert (imread ("words_raw.qvt"), uint16 ([1 2 3; 65535 0 40000]));
%! unwind_protect_cleanup
%!   cd (here);
%! end_unwind_protect

%!test
%! ## Nz = 2, Nf = 3: plane k (from 1) holds 1000 (k - 1) + 7 i, i = 0 to 11
%! ## in file order, 4 pixels a line; the index picks each, in any order
%! expected = @(k) uint16 (reshape (1000 * (k - 1) + 7 * (0:11), 4, 3).');
%! for name = {"planes_raw.qvt", "planes_packed.qvt", "planes_compressed.qvt"}
%!   file = fullfile (files, name{1});
%!   for k = 1:6
%!     assert (imread (file, k), expected (k));
%!   endfor
%!   several = imread (file, [5 2 5]);
%!   assert (size (several), [3 4 1 3]);
%!   assert (several, cat (4, expected (5), expected (2), expected (5)));
%!   assert (imread (file, "Index", uint8 (6)), expected (6));
%!   assert (imread (file, "frames", [2; 1]), cat (4, expected (2), expected (1)));
%!   assert (imread (file, "Index", "all"), cat (4, expected (1), expected (2), expected (3), ...
%!                                               expected (4), expected (5), expected (6)));
%! endfor
%! file = fullfile (files, "planes_raw.qvt");
%! assert (error_of (@() imread (file, 7)).identifier, "readqvt:badPlanes");
%! for bad = {{0}, {1.5}, {-1}, {NaN}, {[]}, {2 + 1i}, {"Index"}, {"Colour", 1}, {"Index", "some"}, ...
%!            {1, "Frames"}, {{1}}}
%!   failure = error_of (@() imread (file, bad{1}{:}));
%!   assert (failure.identifier, "readqvt:badOption");
%!   assert (! isempty (strfind (failure.message, "Nz*Nf")));
%! endfor

%!test
%! ## imfinfo: the standard fields first, then the scales, units, labels,
%! ## date and time of the file's blocks, one element per plane
%! file = fullfile (files, "words_raw.qvt");
%! info = imfinfo (file);
%! listing = dir (file);
%! standard = {"Filename", "FileModDate", "FileSize", "Format", "FormatVersion", "Width", ...
%!             "Height", "BitDepth", "ColorType"};
%! names = fieldnames (info)';
%! assert (names(1:numel (standard)), standard);
%! assert (size (info), [1 1]);
%! assert ({info.Filename, info.FileModDate, info.FileSize, info.Format}, ...
%!         {file, listing.date, listing.bytes, "qvt"});
%! assert ({info.Width, info.Height, info.BitDepth, info.ColorType}, {3, 2, 16, "grayscale"});
%! assert ({info.ScaleX, info.UnitX, info.LabelX}, {[0.5; -2], "mm", "across"});
%! assert ({info.ScaleY, info.UnitY, info.ScaleI, info.UnitI}, {[1; 0], "pixel", [1; 0], "counts"});
%! assert ({info.Date, info.Time}, {"01.02.03", "12:00:00"});
%! assert ({info.Nz, info.Nf, info.ZIndex, info.FrameIndex}, {1, 1, 1, 1});
%! assert (! isempty (strfind (info.Attributes, "exposure=10=ms")));
%! ## float pixels of image type 2, two planes
%! s = readqvt (fullfile (files, "floats.qvt"), "Pixels", false);
%! info = imfinfo (fullfile (files, "floats.qvt"));
%! assert (size (info), [2 1]);
%! assert ([info.BitDepth], [32 32]);
%! assert ([info.Width; info.Height], [2 2; s.Ny s.Ny]);
%! ## Nz = 2, Nf = 3: where each plane sits, and imread's index of it
%! file = fullfile (files, "planes_compressed.qvt");
%! info = imfinfo (file);
%! assert (size (info), [6 1]);
%! assert ([info.ZIndex], [1 2 1 2 1 2]);
%! assert ([info.FrameIndex], [1 1 2 2 3 3]);
%! assert (unique ([info.Nz; info.Nf]', "rows"), [2 3]);
%! assert (unique ({info.Time}), {"08:09:10"});
%! k = (info(4).FrameIndex - 1) * info(4).Nz + info(4).ZIndex;
%! assert (k, 4);
%! assert (size (imread (file, k)), [info(4).Height info(4).Width]);

%!test
%! ## FileSize and FileModDate are those of the file opened, as stat tells
%! ## them, whatever its name holds: a wildcard, which dir would match
%! ## against the larger b1.qvt beside it, a backslash, brackets
%! folder = tempname ();
%! mkdir (folder);
%! unwind_protect
%!   fid = fopen (fullfile (files, "words_raw.qvt"));
%!   content = fread (fid, Inf, "uint8=>uint8");
%!   fclose (fid);
%!   copyfile (fullfile (files, "planes_raw.qvt"), fullfile (folder, "b1.qvt"));
%!   for name = {"b*.qvt", 'back\slash.qvt', "b?.qvt", "[b1].qvt"}
%!     file = fullfile (folder, name{1});
%!     fid = fopen (file, "w");
%!     fwrite (fid, content, "uint8");
%!     fclose (fid);
%!     info = imfinfo (file);
%!     status = stat (file);
%!     assert ({info.Filename, info.FileSize}, {file, numel(content)}, name{1});
%!     assert (info.FileModDate, strftime ("%d-%b-%Y %H:%M:%S", localtime (status.mtime)), name{1});
%!     assert (info.Width, 3);
%!   endfor
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (folder, "s");
%! end_unwind_protect

%!test
%! ## imfinfo reads no pixel: a cut or overfull zlib stream goes unseen,
%! ## while imread of the same file fails
%! for name = {"truncated.qvt", "overfull.qvt"}
%!   file = fullfile (files, name{1});
%!   info = imfinfo (file);
%!   assert ([info.Width info.Height], [3 2]);
%!   assert (strncmp (error_of (@() imread (file)).identifier, "readqvt:", 8));
%! endfor

%!test
%! ## a damaged file gives readqvt's own error through imread and imfinfo,
%! ## identifier and message unchanged
%! for name = {"empty.qvt", "unsupported.qvt", "short.qvt", "truncated.qvt", "overfull.qvt", ...
%!             "zlib_bomb.qvt", "packed_bomb.qvt", "more_than_memory.qvt"}
%!   file = fullfile (files, name{1});
%!   direct = error_of (@() readqvt (file, "Class", "native", "Planes", 1));
%!   assert (strncmp (direct.identifier, "readqvt:", 8), name{1});
%!   assert (error_of (@() imread (file)), direct);
%!   header = error_of (@() readqvt (file, "Pixels", false));
%!   if (! isempty (header.identifier))
%!     assert (error_of (@() imfinfo (file)), header);
%!   endif
%! endfor

%!test
%! ## 2^21 planes in a few kilobytes: imfinfo refuses to build an element per
%! ## plane, and imread still reads any plane
%! file = fullfile (files, "many_planes.qvt");
%! failure = error_of (@() imfinfo (file));
%! assert (failure.identifier, "readqvk:tooManyPlanes");
%! assert (! isempty (strfind (failure.message, "2097152")));
%! assert (imread (file, 2^21), uint16 (511));
%! assert (imread (file, [1 4097]), cat (4, uint16 (0), uint16 (1)));

%!test
%! ## the format's test, which MATLAB asks before it reads: a name ending in
%! ## .qvt, damaged or not, or a QVT header under another name
%! format = imformats ("qvt");
%! assert (format.isa (fullfile (files, "empty.qvt")));
%! assert (format.isa (fullfile (files, "words_raw.qvt")));
%! renamed = [tempname() ".dat"];
%! other = [tempname() ".dat"];
%! unwind_protect
%!   copyfile (fullfile (files, "planes_packed.qvt"), renamed);
%!   assert (format.isa (renamed));
%!   fid = fopen (other, "w");
%!   fwrite (fid, "not an image at all");
%!   fclose (fid);
%!   assert (! format.isa (other));
%! unwind_protect_cleanup
%!   delete (renamed);
%!   delete (other);
%! end_unwind_protect

%!test
%! ## readqvk_imformats again changes nothing; 'remove' twice is harmless;
%! ## anything else is refused
%! file = fullfile (files, "words_packed.qvt");
%! expected = uint16 ([1 2 3; 65535 0 40000]);
%! count = @(registry) sum (cellfun (@(ext) any (strcmp (ext, "qvt")), {registry.ext}));
%! readqvk_imformats ();
%! registry = readqvk_imformats ();
%! assert (count (registry), 1);
%! assert (count (imformats ()), 1);
%! assert (imread (file), expected);
%! readqvk_imformats ("remove");
%! assert (count (readqvk_imformats ("remove")), 0);
%! assert (isempty (fieldnames (imformats ("qvt"))));
%! assert (error_of (@() readqvk_imformats ("delete")).identifier, "readqvk:badArgument");
%! readqvk_imformats ();
%! assert (imread (file), expected);

%!test
%! ## pkg unload takes the format away, pkg load brings it back; the
%! ## readers stay callable after clear functions (last: it also clears the
%! ## helpers of these blocks)
%! file = fullfile (files, "words_compressed.qvt");
%! pkg unload readqvk
%! assert (isempty (which ("readqvk_imformats")));
%! assert (isempty (fieldnames (imformats ("qvt"))));
%! assert (! strncmp (error_of (@() imread (file)).identifier, "readqvt:", 8));
%! pkg load readqvk
%! assert (numel (imformats ("qvt")), 1);
%! assert (imread (file), uint16 ([1 2 3; 65535 0 40000]));
%! clear functions
%! assert (imread (file), uint16 ([1 2 3; 65535 0 40000]));
%! assert (imfinfo (file).Width, 3);
