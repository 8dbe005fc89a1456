## What readqvk and readqvt (and imread and imfinfo through it) make of a
## file event during a read: run in octave-cli with the file-events library
## (tests/support/file_events.c) preloaded, which makes the event before the
## first read of the file in an offset window the test chooses, once per
## serial of QVT_EVENT.  With no event every entry reads the file; with
## any, readqvk prints the line of code 4 and returns nothing, and every
## other entry raises readqvt:fileChanged.  Run through run_octave_tests.m,
## with the readers' folder on the path and the package's format registered.

## The verdict of one entry: "read", readqvk's line, or the identifier.
%!function verdict = verdict_of (entry, file)
%!  if (strcmp (entry, "readqvk"))
%!    ## with nothing returned the assignment fails, after the line
%!    given = false;
%!    printed = evalc ("s = readqvk (file); given = isstruct (s);", "");
%!    verdict = "read";
%!    if (! isempty (printed) || ! given)
%!      verdict = printed;
%!    endif
%!    return;
%!  endif
%!  verdict = "read";
%!  try
%!    switch (entry)
%!      case "readqvt"
%!        readqvt (file);
%!      case "readqvt native"
%!        readqvt (file, "Class", "native");
%!      case "readqvt planes"
%!        readqvt (file, "Planes", [2 1]);
%!      case "readqvt header"
%!        readqvt (file, "Pixels", false);
%!      case "imread"
%!        imread (file, 2);
%!      case "imfinfo"
%!        imfinfo (file);
%!    endswitch
%!  catch failure
%!    verdict = failure.identifier;
%!  end_try_catch
%!endfunction

%!test
%! files = getenv ("QVT_TEST_FILES");
%! log = [tempname() ".log"];
%! setenv ("QVT_EVENT_LOG", log);
%! setenv ("QVT_EVENT_AFTER_READ", "");
%! entries = {"readqvk", "readqvt", "readqvt native", "readqvt planes", "readqvt header", ...
%!            "imread", "imfinfo"};
%! readsNoPixel = {"readqvt header", "imfinfo"};
%! ## a rewrite of the same size with mtime moved (rewrite_now) or kept (rewrite)
%! events = {"none", "chmod", "touch", "append", "rewrite_now", "rewrite", "rename", "truncate"};
%! file = [tempname() ".qvt"];
%! serial = 0;
%! unwind_protect
%!   for name = {"events_raw.qvt", "events_packed.qvt", "events_compressed.qvt"}
%!     fid = fopen (fullfile (files, name{1}));
%!     content = fread (fid, Inf, "uint8=>uint8");
%!     fclose (fid);
%!     ## The first read past the header's, and the first within the pixel
%!     ## data (the file ends in a block of 16 bytes), which a read of the
%!     ## header and blocks alone makes only of packed code.
%!     moments = {"past the header", "1", ""; "in the pixel data", "256", num2str(numel(content) - 16)};
%!     for m = 1:rows (moments)
%!       setenv ("QVT_EVENT_FROM", moments{m, 2});
%!       setenv ("QVT_EVENT_BEFORE", moments{m, 3});
%!       for entry = entries
%!         for event = events
%!           where = sprintf ("%s, %s, %s, %s", name{1}, moments{m, 1}, entry{1}, event{1});
%!           fid = fopen (file, "w");
%!           fwrite (fid, content, "uint8");
%!           fclose (fid);
%!           ## old times, so that an event within the clock's resolution
%!           ## still moves them
%!           assert (system (sprintf ("chmod 600 '%s' && touch -d @946684800 '%s'", file, file)), 0);
%!           if (isfile (log))
%!             delete (log);
%!           endif
%!           serial += 1;
%!           setenv ("QVT_EVENT_FILE", file);
%!           setenv ("QVT_EVENT", sprintf ("%s:%d", event{1}, serial));
%!           verdict = verdict_of (entry{1}, file);
%!           setenv ("QVT_EVENT", "none");
%!           made = isfile (log) && any (strcmp (strsplit (fileread (log), "\n"), ...
%!                                               sprintf ("event %s:%d", event{1}, serial)));
%!           seen = ! (m == 2 && any (strcmp (entry{1}, readsNoPixel)) && ! strcmp (name{1}, "events_packed.qvt"));
%!           if (strcmp (event{1}, "none") || ! seen)
%!             expected = "read";
%!           elseif (strcmp (entry{1}, "readqvk"))
%!             expected = "ReadQVT (lib) error #4: Invalid data!";
%!           else
%!             expected = "readqvt:fileChanged";
%!           endif
%!           assert (made, seen && ! strcmp (event{1}, "none"), where);
%!           assert (verdict, expected, where);
%!         endfor
%!       endfor
%!     endfor
%!   endfor
%! unwind_protect_cleanup
%!   setenv ("QVT_EVENT", "none");
%!   delete (file);
%!   if (isfile (log))
%!     delete (log);
%!   endif
%! end_unwind_protect
