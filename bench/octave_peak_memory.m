% octave_peak_memory(moduleDir, path, n, how, smallPath)
%
% Peak memory of one read of `path` (n x n pixels) in this Octave process, as
% a ratio to the size of the double result (n * n * 8 bytes), or for n = 0 (a
% file of attribute blocks) as a ratio to the file's size.  `how` is
% 'readqvk', 'readqvt-header' (readqvt with 'Pixels', false),
% 'readqvt-plane' (readqvt with 'Planes', 1 of a file of one plane: the
% whole image), 'readqvt-native' (readqvt with 'Class', 'native'), or
% 'fread16' / 'fread32' for fread(fid, [n inf], ...) after an fseek to 256.
% `smallPath` is any small file readqvk reads.
%
% The peak is the kernel's high-water mark of the resident set (VmHWM in
% /proc/self/status), reset just before the read by writing 5 to
% /proc/self/clear_refs: it counts every page touched, whichever allocator
% asked for it, the host's included.  The module is loaded and used once on
% a small file first, so that only the read itself is counted.
function octave_peak_memory(moduleDir, path, n, how, smallPath)
  addpath(moduleDir);
  warm = readqvk(smallPath);
  clear warm;
  data = [];
  fid = fopen('/proc/self/clear_refs', 'w');
  if fid < 0
    error('cannot reset the peak through /proc/self/clear_refs');
  end
  fprintf(fid, '5');
  fclose(fid);
  before = statusKb('VmRSS');
  switch how
    case 'readqvk'
      data = readqvk(path);
    case 'readqvt-header'
      data = readqvt(path, 'Pixels', false);
    case 'readqvt-plane'
      data = readqvt(path, 'Planes', 1);
    case 'readqvt-native'
      data = readqvt(path, 'Class', 'native');
    case 'fread16'
      data = freadData(path, n, 'uint16=>double');
    case 'fread32'
      data = freadData(path, n, 'float32=>double');
  end
  peak = statusKb('VmHWM');
  after = statusKb('VmRSS');
  if n > 0
    resultKb = n * n * 8 / 1024;
    printf('%s %s: peak %+.0f KiB, after %+.0f KiB, double result %.0f KiB, peak/result %.3f\n', ...
           how, path, peak - before, after - before, resultKb, (peak - before) / resultKb);
  else
    listing = dir(path);
    fileKb = listing.bytes / 1024;
    printf('%s %s: peak %+.0f KiB, after %+.0f KiB, file %.0f KiB, peak/file %.3f\n', ...
           how, path, peak - before, after - before, fileKb, (peak - before) / fileKb);
  end
end

function kb = statusKb(field)
  status = fileread('/proc/self/status');
  token = regexp(status, [field ':\s*(\d+)'], 'tokens', 'once');
  kb = str2double(token{1});
end

function data = freadData(path, n, precision)
  fid = fopen(path, 'r');
  fseek(fid, 256, 'bof');
  data = fread(fid, [n inf], precision);
  fclose(fid);
end
