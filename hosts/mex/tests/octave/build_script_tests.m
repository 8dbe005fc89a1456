## build_readqvk.m builds a working module with Octave's own mex command:
## the copy in the build tree ($QVT_BUILD_SCRIPT) and the one in the
## source tree ($QVT_SOURCE_SCRIPT), each into a folder of its own under
## $QVT_SCRATCH.  Run through run_octave_tests.m.

%!test
%! scripts = {getenv("QVT_BUILD_SCRIPT"), getenv("QVT_SOURCE_SCRIPT")};
%! file = fullfile (getenv ("QVT_TEST_FILES"), "words_compressed.qvt");
%! for k = 1:numel (scripts)
%!   output = fullfile (getenv ("QVT_SCRATCH"), sprintf ("module%d", k));
%!   if (exist (output, "dir"))
%!     confirm_recursive_rmdir (false, "local");
%!     rmdir (output, "s");
%!   endif
%!   [folder, name] = fileparts (scripts{k});
%!   addpath (folder);
%!   unwind_protect
%!     evalc ("feval (name, output)");
%!   unwind_protect_cleanup
%!     rmpath (folder);
%!   end_unwind_protect
%!   assert (isfile (fullfile (output, "readqvk.mex")), scripts{k});
%!   assert (isfile (fullfile (output, "readqvt.m")), scripts{k});
%!   assert (isfile (fullfile (output, "readqvk_imformats.m")), scripts{k});
%!   assert (isfile (fullfile (output, "private", "imread_qvt.m")), scripts{k});
%!   ## the module exports its entry and nothing else
%!   [status, symbols] = system (sprintf ("nm -D --defined-only '%s'", fullfile (output, "readqvk.mex")));
%!   assert (status, 0);
%!   names = regexp (strtrim (symbols), '\S+$', 'match', 'lineanchors');
%!   assert (isequal (names, {"mexFunction"}), scripts{k});
%! endfor
%! ## the last module built is the one found first
%! addpath (output);
%! assert (fileparts (which ("readqvk")), output);
%! s = readqvt (file);
%! assert (s.Data, [1 65535; 2 0; 3 40000]);
%! assert (s.Time, "12:00:00");
%! ## the readers readqvk_imformats registers came along into private/
%! readqvk_imformats ();
%! unwind_protect
%!   assert (imread (file), uint16 ([1 2 3; 65535 0 40000]));
%! unwind_protect_cleanup
%!   readqvk_imformats ("remove");
%! end_unwind_protect
%! rmpath (output);

