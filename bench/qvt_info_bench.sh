#!/usr/bin/env bash
# Benchmark of qvt info (figures, not a test): one `qvt info` over N small
# files (default 2000, 256 x 256 16-bit pixels, 128 KiB each, so that the
# attribute blocks lie past the first 64 KiB) of each encoding against
# bench/qvt_info_floor, a program that reads the 256 header bytes and the
# blocks and nothing else.  Both print a listing to /dev/null.  Rounds
# alternate the two; each figure is the median of REPEATS rounds (default
# 11), the files in the page cache.  Target: qvt info at most 1.5 times the
# floor for raw and zlib (packed files are decoded to find where their pixel
# data ends, so they have no such floor; their figure is for comparison).
#
#   bash bench/qvt_info_bench.sh [REPEATS] [N]
#   BUILD=/path/to/build bash bench/qvt_info_bench.sh   # an existing Release build
#   QVT=/path/to/qvt BUILD=... bash bench/qvt_info_bench.sh   # another qvt, such as an earlier one
set -euo pipefail
cd "$(dirname "$0")/.."
repeats=${1:-11}
count=${2:-2000}
build=${BUILD:-build/bench-qvt}
if [ -z "${BUILD:-}" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j 4 --target qvt make_bench_files qvt_info_floor >/dev/null
fi
qvt=${QVT:-$build/hosts/cli/qvt}
floor=$build/bench/qvt_info_floor
files=$build/bench-info-files

seconds() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", (b - a) / 1e9 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $count files each, $repeats rounds, medians"
for encoding in raw zlib packed; do
  folder=$files/$encoding
  [ -f "$folder/file_$(printf %04d $((count - 1))).qvt" ] ||
    "$build/hosts/cli/tests/make_bench_files" "$folder" encoded "$encoding" 256 "$count"
  list=()
  for k in $(seq 0 $((count - 1))); do list+=("$folder/file_$(printf %04d "$k").qvt"); done
  cat "${list[@]}" >/dev/null  # into the page cache
  qvt_times=() floor_times=()
  for _ in $(seq "$repeats"); do
    floor_times+=("$(seconds "$floor" "${list[@]}")")
    qvt_times+=("$(seconds "$qvt" info "${list[@]}")")
  done
  q=$(printf '%s\n' "${qvt_times[@]}" | median)
  f=$(printf '%s\n' "${floor_times[@]}" | median)
  echo "$encoding: qvt info ${q} s, floor ${f} s; qvt/floor = $(awk -v a="$q" -v b="$f" 'BEGIN { printf "%.2f", a / b }')" \
       "(target <= 1.5 for raw and zlib); per file: $(awk -v a="$q" -v n="$count" 'BEGIN { printf "%.1f", a / n * 1e6 }') us"
done
