% octave_readqvt_bench(moduleDir, filesDir, repeats, tinyDir)
%
% The figures of readqvt's options, in one Octave session, with the readers
% taking turns in every round and the medians over `repeats` rounds:
%   - 'Class','native' on raw16_2048.qvt against
%     fread(fid, [n n], 'uint16=>double') after fseek(fid, 256, 'bof');
%   - 'Pixels',false on raw16_4096.qvt and zlib1_16_4096.qvt (the file in
%     the page cache);
%   - one call over a list of 200 files (raw16_512.qvt) against 200 calls of
%     one file each, keeping every result in both.
% With tinyDir (the files of qvt_bench_files for 16 x 16 pixels), also the
% fixed cost of one call: readqvk, readqvt with and without options, on
% raw16_16.qvt and zlib16_16.qvt, against an empty call of zeros(16, 16),
% each the median over `repeats` rounds of the mean of 500 calls.
% The files come from qvt_bench_files.
function octave_readqvt_bench(moduleDir, filesDir, repeats, tinyDir)
  addpath(moduleDir);
  if nargin >= 4
    fixedCosts(tinyDir, repeats);
  end
  raw2048 = fullfile(filesDir, 'raw16_2048.qvt');
  raw4096 = fullfile(filesDir, 'raw16_4096.qvt');
  zlib4096 = fullfile(filesDir, 'zlib1_16_4096.qvt');
  small = fullfile(filesDir, 'raw16_512.qvt');
  n = 2048;
  native = readqvt(raw2048, 'Class', 'native');
  if ~isequal(double(native.Data), freadData(raw2048, n))
    error('readqvt native and fread differ on %s', raw2048);
  end
  list = repmat({small}, 1, 200);

  times = zeros(repeats, 8);
  for round = 1:repeats
    tic; data = freadData(raw2048, n); times(round, 1) = toc; clear data;
    tic; s = readqvt(raw2048, 'Class', 'native'); times(round, 2) = toc; clear s;
    tic; data = zeros(n, n, 'uint16'); times(round, 7) = toc; clear data;
    tic; data = zeros(n, n); times(round, 8) = toc; clear data;
    tic; s = readqvt(raw4096, 'Pixels', false); times(round, 3) = toc; clear s;
    tic; s = readqvt(zlib4096, 'Pixels', false); times(round, 4) = toc; clear s;
    tic; s = readqvt(list); times(round, 5) = toc; clear s;
    kept = cell(1, numel(list));
    tic;
    for k = 1:numel(list)
      kept{k} = readqvt(list{k});
    end
    times(round, 6) = toc; clear kept;
  end
  t = median(times, 1);
  printf('median of %d rounds\n', repeats);
  printf('  readqvt Class native, raw16 2048^2  %8.2f ms   fread uint16=>double %8.2f ms   native/fread %.3f\n', ...
         1e3 * t(2), 1e3 * t(1), t(2) / t(1));
  printf('  readqvt Class native, raw16 2048^2 / zeros(n,n,''uint16'') %.3f (goal <= 1.2); zeros(n,n,''uint16'') %.2f ms, zeros(n,n) %.2f ms\n', ...
         median(times(:, 2) ./ times(:, 7)), 1e3 * t(7), 1e3 * t(8));
  printf('  readqvt Pixels false, raw16 4096^2  %8.3f ms\n', 1e3 * t(3));
  printf('  readqvt Pixels false, zlib1 4096^2  %8.3f ms\n', 1e3 * t(4));
  printf('  readqvt over 200 files (512^2)      %8.1f ms   200 single calls %8.1f ms   list/single %.3f\n', ...
         1e3 * t(5), 1e3 * t(6), t(5) / t(6));
end

function fixedCosts(tinyDir, repeats)
  raw = fullfile(tinyDir, 'raw16_16.qvt');
  zlib = fullfile(tinyDir, 'zlib16_16.qvt');
  calls = {@() readqvk(raw), @() readqvk(zlib), @() readqvt(raw), @() readqvt(raw, 'Class', 'native'), ...
           @() readqvt(raw, 'Pixels', false), @() zeros(16, 16)};
  names = {'readqvk raw16 16^2', 'readqvk zlib16 16^2', 'readqvt raw16 16^2', 'readqvt native raw16 16^2', ...
           'readqvt Pixels false 16^2', 'zeros(16,16)'};
  count = 500;
  times = zeros(repeats, numel(calls));
  for round = 1:repeats
    for m = randperm(numel(calls))
      call = calls{m};
      tic;
      for k = 1:count
        result = call();
      end
      times(round, m) = toc / count;
      clear result;
    end
  end
  t = median(times, 1);
  printf('fixed cost per call, median of %d rounds of %d calls (goal: under 0.3 ms)\n', repeats, count);
  for m = 1:numel(calls)
    printf('  %-28s %8.1f us\n', names{m}, 1e6 * t(m));
  end
end

function data = freadData(path, n)
  fid = fopen(path, 'r');
  fseek(fid, 256, 'bof');
  data = fread(fid, [n n], 'uint16=>double');
  fclose(fid);
end
