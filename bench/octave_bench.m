% octave_bench(moduleDir, filesDir, sizes, repeats, dataFile, inflateProgram)
%
% Times readqvk against what a user would write instead, and against the
% host's own floor, in one Octave session.  For each size n, the files
% <name>_<n>.qvt in filesDir (written by qvt_bench_files) are read in
% `repeats` rounds; within every round each reader runs once, in an order
% shuffled anew each round (randperm, fixed seed), so that a busy machine or
% the memory one reader leaves behind slows all of them alike.  The readers:
%
%   readqvk on raw16, rawf32, packed16, zlib16 and zlibf32 (the zlib streams
%   at level 6), and on zlib1_16 and zlib1_f32 (level 1, extra rows)
%   fread(fid, [n n], 'uint16=>double') after fseek(fid, 256, 'bof') on
%   raw16, and 'float32=>double' on rawf32
%   fread(fid, [n n], 'uint16=>uint16') on raw16
%   zeros(n, n): the floor, since a new double array touches all its pages
%   readqvt(raw16, 'Class', 'native') against its own floor, zeros(n, n,
%   'uint16'), with the goal of their ratio
%   with inflateProgram (qvt_inflate_alone, in builds with libdeflate):
%   libdeflate alone on the streams of zlib16 and zlibf32, into new memory,
%   timed by the program itself (its start and its read of the file left
%   out), one run of it per round; the zlib reads' goal is then their ratio
%   to the larger of zeros(n, n) and libdeflate alone, of the same round
%
% Before timing, every readqvk result is checked against fread of the raw
% file of its type, and the raw files against the pixels the writer drew, so
% that a wrong reader cannot look fast.  Prints, per size and reader, the
% median and the interquartile range (25th to 75th percentile) in ms, and
% for readqvk the ratios to zeros(n, n) and to fread 'uint16=>double' (the
% median of the ratios of the same round) with the goal of each, met or not.
% Writes one line per size to dataFile: n, then the median seconds of the
% columns named in its header.
function octave_bench(moduleDir, filesDir, sizes, repeats, dataFile, inflateProgram)
  addpath(moduleDir);
  if nargin < 6
    inflateProgram = '';
  end
  files = {'raw16', 'rawf32', 'packed16', 'zlib16', 'zlibf32', 'zlib1_16', 'zlib1_f32'};
  isFloat = [false, true, false, false, true, false, true];
  columns = [cellfun(@(e) ['readqvk_' e], files, 'UniformOutput', false), ...
             {'fread_raw16_double', 'fread_rawf32_double', 'fread_raw16_uint16', 'zeros', ...
              'readqvt_native_raw16', 'zeros_uint16', 'libdeflate_zlib16', 'libdeflate_zlibf32'}];
  labels = [cellfun(@(e) ['readqvk ' e], files, 'UniformOutput', false), ...
            {'fread uint16=>double', 'fread float32=>double', 'fread uint16=>uint16', 'zeros(n,n)', ...
             'readqvt native raw16', 'zeros(n,n,''uint16'')', 'libdeflate zlib16', 'libdeflate zlibf32'}];
  freadDouble = numel(files) + 1;
  freadFloat = numel(files) + 2;
  freadNative = numel(files) + 3;
  floorColumn = numel(files) + 4;
  nativeColumn = numel(files) + 5;
  nativeFloor = numel(files) + 6;
  nativeGoal = 1.2;
  % The columns that time themselves, and the readqvk column each is the
  % floor of besides zeros(n, n).
  inflateColumns = numel(files) + [7, 8];
  inflatedFiles = [4, 5];
  inflateGoal = 1.15;
  % Goals: readqvk time / zeros(n,n) time at most, and readqvk time / fread
  % 'uint16=>double' time below (Inf: no goal).
  zerosGoal = [1.10, 1.20, 1.10, 1.15, 1.50, NaN, NaN];
  freadGoal = [1.0, Inf, 1.0, 1.0, Inf, NaN, NaN];

  rand('twister', 20261221);
  medians = NaN(numel(sizes), numel(columns));
  printf('readqvk against fread and zeros(n,n); zlib16 and zlibf32 are zlib level 6 streams, zlib1_* level 1\n');
  printf('%d rounds per size, the readers in an order shuffled anew each round\n', repeats);

  for si = 1:numel(sizes)
    n = sizes(si);
    paths = cellfun(@(e) fullfile(filesDir, sprintf('%s_%d.qvt', e, n)), files, 'UniformOutput', false);
    readers = cell(1, numel(columns));
    for k = 1:numel(files)
      readers{k} = makeReader(paths{k});
    end
    readers{freadDouble} = @() freadData(paths{1}, n, 'uint16=>double');
    readers{freadFloat} = @() freadData(paths{2}, n, 'float32=>double');
    readers{freadNative} = @() freadData(paths{1}, n, 'uint16=>uint16');
    readers{floorColumn} = @() zeros(n, n);
    readers{nativeColumn} = makeNativeReader(paths{1});
    readers{nativeFloor} = @() zeros(n, n, 'uint16');
    for k = 1:numel(inflateColumns)
      readers{inflateColumns(k)} = makeInflater(inflateProgram, paths{inflatedFiles(k)}, n, isFloat(inflatedFiles(k)));
    end
    if isempty(inflateProgram)
      active = setdiff(1:numel(readers), inflateColumns);
    else
      active = 1:numel(readers);
    end

    checkPixels(readers, files, isFloat, freadDouble, freadFloat, freadNative, floorColumn, n);
    check(isequal(readers{nativeColumn}(), readers{freadNative}()), 'readqvt native differs from fread on raw16_%d', n);

    times = NaN(repeats, numel(readers));
    for r = 1:repeats
      for m = active(randperm(numel(active)))
        tic;
        data = readers{m}();
        times(r, m) = toc;
        if any(m == inflateColumns)
          times(r, m) = data;
        end
        clear data;
      end
    end
    medians(si, :) = median(times, 1);
    report(n, times, files, labels, freadDouble, freadFloat, freadNative, floorColumn, zerosGoal, freadGoal);
    nativeRatio = quartiles(times(:, nativeColumn) ./ times(:, nativeFloor));
    printf('  %-22s / zeros(n,n,''uint16'')  %s\n', labels{nativeColumn}, ratioText(nativeRatio, nativeGoal, false));
    if ~isempty(inflateProgram)
      for k = 1:numel(inflateColumns)
        floors = max(times(:, floorColumn), times(:, inflateColumns(k)));
        printf('  readqvk %-14s / max(zeros(n,n), libdeflate alone)  %s\n', files{inflatedFiles(k)}, ...
               ratioText(quartiles(times(:, inflatedFiles(k)) ./ floors), inflateGoal, false));
      end
    end
  end

  fid = fopen(dataFile, 'w');
  if fid < 0
    error('cannot write %s', dataFile);
  end
  fprintf(fid, '# n %s (median seconds)\n', strjoin(columns, ' '));
  for si = 1:numel(sizes)
    fprintf(fid, '%d', sizes(si));
    fprintf(fid, ' %.6g', medians(si, :));
    fprintf(fid, '\n');
  end
  fclose(fid);
end

% Every reader gives the same pixels, and the raw files hold the pixels the
% writer drew (a level of 1000 counts, noise of +-20, float = counts / 3 in
% single precision).  This is also the first, untimed call of each reader.
function checkPixels(readers, files, isFloat, freadDouble, freadFloat, freadNative, floorColumn, n)
  words = readers{freadDouble}();
  floats = readers{freadFloat}();
  check(isequal(size(words), [n n]) && isa(words, 'double'), 'fread of raw16_%d is not %d x %d doubles', n, n, n);
  check(all(words(:) >= 980 & words(:) <= 1020) && (n < 64 || numel(unique(words(:))) == 41), ...
        'raw16_%d does not hold the drawn pixels', n);
  check(isequal(floats, double(single(words) / single(3))), 'rawf32_%d does not hold the drawn pixels', n);
  native = readers{freadNative}();
  check(isa(native, 'uint16') && isequal(double(native), words), 'fread uint16=>uint16 differs on raw16_%d', n);
  empty = readers{floorColumn}();
  check(isequal(size(empty), [n n]) && isa(empty, 'double') && ~any(empty(:)), 'zeros(%d, %d) is not zeros', n, n);
  for k = 1:numel(files)
    expected = words;
    if isFloat(k)
      expected = floats;
    end
    data = readers{k}();
    check(isa(data, 'double') && isequal(data, expected), 'readqvk on %s_%d differs from fread of the raw file', ...
          files{k}, n);
  end
end

function reader = makeReader(path)
  reader = @() readData(path);
end

% Runs qvt_inflate_alone on the stream of `path` and gives the seconds it
% printed.
function reader = makeInflater(program, path, n, isFloat)
  bytes = 2;
  if isFloat
    bytes = 4;
  end
  command = sprintf('"%s" "%s" %d %d', program, path, n * n, bytes);
  reader = @() inflateAlone(command);
end

function seconds = inflateAlone(command)
  [status, output] = system(command);
  seconds = str2double(output);
  if status ~= 0 || isnan(seconds)
    error('%s failed: %s', command, output);
  end
end

function reader = makeNativeReader(path)
  reader = @() readNative(path);
end

function data = readNative(path)
  result = readqvt(path, 'Class', 'native');
  data = result.Data;
end

function data = readData(path)
  result = readqvk(path);
  data = result.Data;
end

function data = freadData(path, n, precision)
  fid = fopen(path, 'r');
  fseek(fid, 256, 'bof');
  data = fread(fid, [n n], precision);
  fclose(fid);
end

function check(condition, varargin)
  if ~condition
    error(varargin{:});
  end
end

% Median, 25th and 75th percentile of each column, in the order of rows.
function q = quartiles(x)
  q = quantile(x, [0.5; 0.25; 0.75], 1);
end

function text = verdict(ratio, limit, strict)
  if isnan(limit) || isinf(limit)
    text = '';
  elseif (strict && ratio < limit) || (~strict && ratio <= limit)
    text = 'met';
  else
    text = 'NOT MET';
  end
end

% "ratio [25th 75th]" with the goal, if any, and whether it is met.
function text = ratioText(q, limit, strict)
  text = sprintf('%6.3f [%5.2f %5.2f]', q(1), q(2), q(3));
  if ~isnan(limit) && ~isinf(limit)
    relation = '<=';
    if strict
      relation = '<';
    end
    text = sprintf('%s goal %s %4.2f %s', text, relation, limit, verdict(q(1), limit, strict));
  end
end

function report(n, times, files, labels, freadDouble, freadFloat, freadNative, floorColumn, zerosGoal, freadGoal)
  ms = 1e3 * quartiles(times);
  printf('\n%d x %d pixels, %d rounds: median and interquartile range (25th-75th percentile), ms\n', ...
         n, n, size(times, 1));
  for m = 1:numel(labels)
    printf('  %-22s %9.2f   [%8.2f %8.2f]\n', labels{m}, ms(1, m), ms(2, m), ms(3, m));
  end
  printf('  ratios of the same round, median [25th 75th percentile], and goals:\n');
  printf('  %-18s %-45s %-45s %s\n', '', 'readqvk / zeros(n,n)', 'readqvk / fread uint16=>double', ...
         'readqvk / fread float32=>double');
  for k = 1:numel(files)
    name = files{k};
    if isnan(zerosGoal(k))
      name = [name ' (extra)'];
    end
    printf('  %-18s %-45s %-45s %s\n', name, ...
           ratioText(quartiles(times(:, k) ./ times(:, floorColumn)), zerosGoal(k), false), ...
           ratioText(quartiles(times(:, k) ./ times(:, freadDouble)), freadGoal(k), true), ...
           ratioText(quartiles(times(:, k) ./ times(:, freadFloat)), NaN, false));
  end
  for m = [freadDouble, freadFloat, freadNative]
    printf('  %-22s / zeros(n,n)  %s\n', labels{m}, ratioText(quartiles(times(:, m) ./ times(:, floorColumn)), NaN, false));
  end
  toZeros = median(times(:, 1:numel(files)) ./ times(:, floorColumn), 1);
  toFread = median(times(:, 1:numel(files)) ./ times(:, freadDouble), 1);
  withGoal = ~isnan(zerosGoal);
  strictGoal = ~isnan(freadGoal) & ~isinf(freadGoal);
  met = sum(toZeros(withGoal) <= zerosGoal(withGoal)) + sum(toFread(strictGoal) < freadGoal(strictGoal));
  printf('  goals met at %d x %d: %d of %d\n', n, n, met, sum(withGoal) + sum(strictGoal));
end
