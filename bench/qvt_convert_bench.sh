#!/usr/bin/env bash
# Benchmark of qvt convert on one 4096 x 4096 raw 16-bit image (32 MiB;
# figures, not a test), against what users would use instead, each round
# running every command once in turn, the input in the page cache and every
# output written to a new name on the file system of the build folder:
#   uncompressed: qvt convert against cp of the .qvt (target: at most 1.5
#     times cp's time);
#   deflate: qvt convert --compression deflate against tiffcp -c zip of
#     qvt's uncompressed TIFF, with its strips of 1 MiB as they are and with
#     strips of 64 KiB (-r 8, the size qvt writes), and against tifffile's
#     imwrite(..., compression='zlib') of the same pixels (its default: zlib
#     level 6, strips of 64 KiB, on threads when imagecodecs is installed),
#     timed inside Python, without its start or the read of the pixels
#     (target: at most 1.0 times either).
# Every figure is the median of REPEATS rounds (default 11).
#
#   bash bench/qvt_convert_bench.sh [REPEATS]
#   BUILD=/path/to/build bash bench/qvt_convert_bench.sh   # an existing Release build
#   QVT=/path/to/qvt BUILD=... bash bench/qvt_convert_bench.sh   # another qvt, such as an earlier one
#   PYTHON=/usr/bin/python3 bash bench/qvt_convert_bench.sh   # a Python with tifffile
set -euo pipefail
cd "$(dirname "$0")/.."
repeats=${1:-11}
build=${BUILD:-build/bench-qvt}
if [ -z "${BUILD:-}" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j 4 --target qvt make_bench_files >/dev/null
fi
qvt=${QVT:-$build/hosts/cli/qvt}
files=$build/files
out=$build/bench-convert-work
input=$files/big/big_4096.qvt
[ -f "$input" ] || "$build/hosts/cli/tests/make_bench_files" "$files/big" big
rm -rf "$out" && mkdir -p "$out"
"$qvt" convert "$input" -o "$out/plain.tif" --quiet
cat "$input" "$out/plain.tif" >/dev/null  # into the page cache

seconds() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", (b - a) / 1e9 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# tifffile's seconds for each round, written by one Python process.
tifffile_script='
import sys, time, numpy, tifffile
pixels = tifffile.imread(sys.argv[1])
for k in range(int(sys.argv[3])):
    start = time.perf_counter()
    tifffile.imwrite(sys.argv[2] + "/tifffile_%d.tif" % k, pixels, compression="zlib")
    print("%.4f" % (time.perf_counter() - start))
'

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $repeats rounds, medians"
cp_t=() none_t=() zip_t=() zip8_t=() deflate_t=() tifffile_t=()
for k in $(seq "$repeats"); do
  cp_t+=("$(seconds cp "$input" "$out/copy_$k.qvt")")
  none_t+=("$(seconds "$qvt" convert "$input" -o "$out/none_$k.tif" --quiet)")
  deflate_t+=("$(seconds "$qvt" convert "$input" -o "$out/deflate_$k.tif" --compression deflate --quiet)")
  zip_t+=("$(seconds tiffcp -c zip "$out/plain.tif" "$out/zip_$k.tif")")
  zip8_t+=("$(seconds tiffcp -c zip -r 8 "$out/plain.tif" "$out/zip8_$k.tif")")
  tifffile_t+=("$("${PYTHON:-python3}" -c "$tifffile_script" "$out/plain.tif" "$out" 1)")
  rm -f "$out"/copy_* "$out"/none_* "$out"/deflate_* "$out"/zip* "$out"/tifffile_*
done
cp_m=$(printf '%s\n' "${cp_t[@]}" | median)
none_m=$(printf '%s\n' "${none_t[@]}" | median)
deflate_m=$(printf '%s\n' "${deflate_t[@]}" | median)
zip_m=$(printf '%s\n' "${zip_t[@]}" | median)
zip8_m=$(printf '%s\n' "${zip8_t[@]}" | median)
tifffile_m=$(printf '%s\n' "${tifffile_t[@]}" | median)
echo "uncompressed: qvt ${none_m} s, cp ${cp_m} s; qvt/cp = $(ratio "$none_m" "$cp_m") (target <= 1.5)"
echo "deflate: qvt ${deflate_m} s; tiffcp -c zip ${zip_m} s (1 MiB strips), ${zip8_m} s (-r 8, 64 KiB);" \
     "tifffile zlib ${tifffile_m} s; qvt/tiffcp = $(ratio "$deflate_m" "$zip_m"), $(ratio "$deflate_m" "$zip8_m");" \
     "qvt/tifffile = $(ratio "$deflate_m" "$tifffile_m") (target <= 1.0)"
rm -rf "$out"
