% octave_bench(moduleDir, filesDir, sizes, repeats, dataFile)
%
% Times readqvk against what a user would write instead, in one Octave
% session: for each size n, the files <encoding>_<n>.qvt in filesDir (written
% by qvt_bench_files) are read `repeats` times each.  The readers take turns
% within every round, so that a busy machine slows all of them alike; the
% figures are the medians over the rounds.
%
%   readqvk on every encoding
%   fread(fid, [n inf], 'uint16=>double') after fseek(fid, 256, 'bof') on the
%   raw 16-bit file, and the same with 'float32=>double' on the raw float file
%
% Prints the medians and their ratios (time of the alternative / time of
% readqvk: 1 is as fast, more is faster), and writes one line per size to
% dataFile: n, then the median seconds of the columns named in its header.
function octave_bench(moduleDir, filesDir, sizes, repeats, dataFile)
  addpath(moduleDir);
  encodings = {'raw16', 'rawf32', 'packed16', 'zlib1_16', 'zlib16', 'zlib1_f32', 'zlibf32'};
  columns = [cellfun(@(e) ['readqvk_' e], encodings, 'UniformOutput', false), ...
             {'fread_raw16', 'fread_rawf32'}];
  medians = NaN(numel(sizes), numel(columns));

  for si = 1:numel(sizes)
    n = sizes(si);
    paths = cellfun(@(e) fullfile(filesDir, sprintf('%s_%d.qvt', e, n)), encodings, 'UniformOutput', false);
    readers = cell(1, numel(columns));
    for k = 1:numel(encodings)
      readers{k} = makeReader(paths{k});
    end
    readers{end - 1} = @() freadData(paths{1}, n, 'uint16=>double');
    readers{end} = @() freadData(paths{2}, n, 'float32=>double');

    % Every reader gives the same pixels (and a first call of each is out of
    % the timing).
    words = readers{1}();
    floats = readers{2}();
    check(isequal(words, readers{end - 1}()), 'readqvk and fread differ on raw16_%d', n);
    check(isequal(floats, readers{end}()), 'readqvk and fread differ on rawf32_%d', n);
    for k = 3:numel(encodings)
      expected = words;
      if ~isempty(strfind(encodings{k}, 'f32'))
        expected = floats;
      end
      check(isequal(expected, readers{k}()), 'readqvk on %s_%d differs from the raw file', encodings{k}, n);
    end
    clear words floats expected;

    times = zeros(repeats, numel(readers));
    for round = 1:repeats
      for m = 1:numel(readers)
        tic;
        data = readers{m}();
        times(round, m) = toc;
        clear data;
      end
    end
    medians(si, :) = median(times, 1);
    report(n, repeats, columns, medians(si, :));
  end

  fid = fopen(dataFile, 'w');
  fprintf(fid, '# n %s (median seconds)\n', strjoin(columns, ' '));
  for si = 1:numel(sizes)
    fprintf(fid, '%d', sizes(si));
    fprintf(fid, ' %.6g', medians(si, :));
    fprintf(fid, '\n');
  end
  fclose(fid);
end

function reader = makeReader(path)
  reader = @() readData(path);
end

function data = readData(path)
  result = readqvk(path);
  data = result.Data;
end

function data = freadData(path, n, precision)
  fid = fopen(path, 'r');
  fseek(fid, 256, 'bof');
  data = fread(fid, [n inf], precision);
  fclose(fid);
end

function check(condition, varargin)
  if ~condition
    error(varargin{:});
  end
end

function report(n, repeats, columns, seconds)
  at = @(name) seconds(strcmp(columns, name));
  raw = at('readqvk_raw16');
  freadRaw = at('fread_raw16');
  printf('\n%d x %d pixels, median of %d reads (ms; ratio = time of the other / time of readqvk)\n', n, n, repeats);
  printf('  %-20s %9.2f ms   fread uint16=>double %9.2f ms   fread/readqvk %6.3f\n', ...
         'readqvk raw16', 1e3 * raw, 1e3 * freadRaw, freadRaw / raw);
  printf('  %-20s %9.2f ms   fread float32=>double %8.2f ms   fread/readqvk %6.3f\n', ...
         'readqvk rawf32', 1e3 * at('readqvk_rawf32'), 1e3 * at('fread_rawf32'), ...
         at('fread_rawf32') / at('readqvk_rawf32'));
  printf('  against the raw 16-bit file (time of readqvk raw16, or of fread on it, / time of this):\n');
  for name = {'rawf32', 'packed16', 'zlib1_16', 'zlib16', 'zlib1_f32', 'zlibf32'}
    t = at(['readqvk_' name{1}]);
    printf('  %-20s %9.2f ms   readqvk raw16/this %6.3f   fread raw16/this %6.3f\n', ...
           ['readqvk ' name{1}], 1e3 * t, raw / t, freadRaw / t);
  end
end
