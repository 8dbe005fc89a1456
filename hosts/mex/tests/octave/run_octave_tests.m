function run_octave_tests (varargin)
  ## Runs the test blocks of each file named and exits Octave: 0 when every
  ## block passed, 1 otherwise.  Octave's own test function only reports a
  ## failure, so this closes with the line "N passed, N failed".
  passed = 0;
  failed = 0;
  try
    for k = 1:numel (varargin)
      [n, nmax] = test (varargin{k}, "quiet", stdout);
      printf ("%s: %d of %d passed\n", varargin{k}, n, nmax);
      if (nmax == 0)
        nmax = 1;  # a file without tests is a fault of its own
      endif
      passed += n;
      failed += nmax - n;
    endfor
  catch failure
    printf ("run_octave_tests: %s\n", failure.message);
    failed += 1;
  end_try_catch
  printf ("%d passed, %d failed\n", passed, failed);
  exit (double (failed > 0));
endfunction
