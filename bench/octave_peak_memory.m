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
% For readqvk, the returned Data must be n x n doubles (else an error).  For
% readqvk on a zlib file (its name starting with "zlib"), it also prints the
% compressed bytes (the stream's length, read at offset 256 of a file without
% attribute blocks) over the bytes of Data, and the two bounds on peak/Data:
% 1.05 + compressed/Data (decoding into the tail of Data), and 1.30 +
% compressed/Data for 16-bit or 1.55 + compressed/Data for float (one native
% pixel buffer held beside Data), each met or not.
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
  [~, name] = fileparts(path);
  if n > 0
    resultKb = n * n * 8 / 1024;
    if strcmp(how, 'readqvk') && ~(isa(data.Data, 'double') && isequal(size(data.Data), [n n]))
      error('readqvk on %s did not give %d x %d doubles', path, n, n);
    end
    ratio = (peak - before) / resultKb;
    printf('%s %s: peak %+.0f KiB, after %+.0f KiB, double Data %.0f KiB, peak/Data %.3f\n', ...
           how, [name '.qvt'], peak - before, after - before, resultKb, ratio);
    if strcmp(how, 'readqvk') && strncmp(name, 'zlib', 4)
      compressed = compressedBytes(path);
      share = compressed / (resultKb * 1024);
      held = 1.30;
      if ~isempty(strfind(name, 'f32'))
        held = 1.55;
      end
      printf('  compressed %d bytes, compressed/Data %.3f\n', compressed, share);
      printf('  bound decoding into the tail of Data: 1.05 + %.3f = %.3f, %s\n', share, 1.05 + share, ...
             verdict(ratio <= 1.05 + share));
      printf('  bound one native buffer beside Data:  %.2f + %.3f = %.3f, %s\n', held, share, held + share, ...
             verdict(ratio <= held + share));
    end
  else
    listing = dir(path);
    fileKb = listing.bytes / 1024;
    printf('%s %s: peak %+.0f KiB, after %+.0f KiB, file %.0f KiB, peak/file %.3f\n', ...
           how, path, peak - before, after - before, fileKb, (peak - before) / fileKb);
  end
end

function text = verdict(met)
  if met
    text = 'met';
  else
    text = 'NOT MET';
  end
end

% The length of the zlib stream: the 32-bit word after the 256 bytes of the
% header, in a file of one image without attribute blocks; the stream runs to
% the end of the file.
function bytes = compressedBytes(path)
  fid = fopen(path, 'r');
  fseek(fid, 256, 'bof');
  bytes = fread(fid, 1, 'uint32=>double', 0, 'ieee-le');
  fclose(fid);
  listing = dir(path);
  if bytes ~= listing.bytes - 260
    error('%s: the stream of %d bytes does not end the file of %d bytes', path, bytes, listing.bytes);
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
