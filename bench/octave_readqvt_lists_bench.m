% octave_readqvt_lists_bench(moduleDir, sampleFile, count, repeats)
%
% What the form of readqvt's file list costs: one call over `count` copies
% of sampleFile given as a cell list of names, as the output of dir, and as
% a wildcard pattern, with the forms taking turns in every round and the
% medians over `repeats` rounds.  The output of dir is timed with the call
% of dir and without it, and dir alone too: its listing is the host's cost,
% which a pattern pays as well.  The copies are made in a scratch
% folder and removed at the end.  sampleFile is one of qvt_bench_files, such
% as raw16_64.qvt.
function octave_readqvt_lists_bench(moduleDir, sampleFile, count, repeats)
  addpath(moduleDir);
  folder = tempname();
  mkdir(folder);
  fid = fopen(sampleFile, 'r');
  bytes = fread(fid, Inf, 'uint8=>uint8');
  fclose(fid);
  names = cell(1, count);
  for k = 1:count
    names{k} = fullfile(folder, sprintf('f%06d.qvt', k));
    fid = fopen(names{k}, 'w');
    fwrite(fid, bytes, 'uint8');
    fclose(fid);
  end
  pattern = fullfile(folder, '*.qvt');
  headers = readqvt(dir(pattern), 'Pixels', false);
  if ~isequal({headers.Source}, names)
    error('the forms name the files differently');
  end

  times = zeros(repeats, 5);
  for round = 1:repeats
    tic; s = readqvt(names, 'Progress', false); times(round, 1) = toc; clear s;
    tic; s = readqvt(dir(pattern), 'Progress', false); times(round, 2) = toc; clear s;
    listing = dir(pattern);
    tic; s = readqvt(listing, 'Progress', false); times(round, 3) = toc; clear s listing;
    tic; s = readqvt(pattern, 'Progress', false); times(round, 4) = toc; clear s;
    tic; listing = dir(pattern); times(round, 5) = toc; clear listing;
  end
  t = median(times, 1);
  fprintf('median of %d rounds, %d files of %s\n', repeats, count, sampleFile);
  fprintf('  cell list               %8.3f s\n', t(1));
  fprintf('  dir(), with its listing %8.3f s   /cell %.3f\n', t(2), t(2) / t(1));
  fprintf('  dir(), listed before    %8.3f s   /cell %.3f\n', t(3), t(3) / t(1));
  fprintf('  pattern                 %8.3f s   /cell %.3f\n', t(4), t(4) / t(1));
  fprintf('  dir alone (the host''s)  %8.3f s\n', t(5));
  delete(fullfile(folder, '*.qvt'));
  rmdir(folder);
end
