#!/usr/bin/env bash
# Benchmark of qvt convert on one large image (figures, not a test): a zlib
# image of 64 planes of 4096 x 8200 16-bit pixels (4.3 GB of pixels in a
# stream of about 1.8 GB: a smooth signal with a little noise, which deflate
# packs about as it packs real data), converted to an uncompressed and to a
# deflate TIFF.  Each run's seconds and peak RSS (the maximum resident set
# of /usr/bin/time); every figure is the median of REPEATS runs (default 3),
# the input read from the page cache, the output written to a new file on the
# disk of the build folder (4.3 GB, removed after each run).
# Targets: peak RSS at most 256 MiB; with OLD, the qvt of an earlier build
# (one that held the whole image), seconds at most 1.05 times OLD's.
#
#   bash bench/qvt_convert_stream.sh [REPEATS]
#   OLD=/path/to/old/build/hosts/cli/qvt bash bench/qvt_convert_stream.sh
#   BUILD=/path/to/build bash bench/qvt_convert_stream.sh   # an existing build's qvt
#
# The input takes 1.8 GB of disk beside the build (made once, kept), a run
# 4.3 GB more while it lasts.
set -euo pipefail
cd "$(dirname "$0")/.."
repeats=${1:-3}
build=${BUILD:-build/bench-qvt}
if [ -z "${BUILD:-}" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j 4 --target qvt make_bench_files >/dev/null
fi
qvt=$build/hosts/cli/qvt
files=$build/bench-stream-files
out=$build/bench-stream-work
input=$files/stack_4096x8200x64.qvt
[ -f "$input" ] || "$build/hosts/cli/tests/make_bench_files" "$files" stack 4096 8200 64
mkdir -p "$out"

# "SECONDS KIB" of one run: wall time and peak RSS.
measure() {
  rm -f "$out/out.tif"
  sync
  /usr/bin/time -o "$out/time.txt" -f "%e %M" "$@" >/dev/null
  rm -f "$out/out.tif"
  cat "$out/time.txt"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

cat "$input" >/dev/null  # into the page cache
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); input $(du -h "$input" | cut -f1);" \
     "$repeats runs each, medians"
for compression in none deflate; do
  new_s=() new_kib=() old_s=() old_kib=()
  for _ in $(seq "$repeats"); do
    read -r s kib < <(measure "$qvt" convert "$input" -o "$out/out.tif" --compression "$compression" --quiet)
    new_s+=("$s") new_kib+=("$kib")
    if [ -n "${OLD:-}" ]; then
      read -r s kib < <(measure "$OLD" convert "$input" -o "$out/out.tif" --compression "$compression" --quiet)
      old_s+=("$s") old_kib+=("$kib")
    fi
  done
  s=$(printf '%s\n' "${new_s[@]}" | median)
  mib=$(printf '%s\n' "${new_kib[@]}" | median | awk '{ printf "%.0f", $1 / 1024 }')
  line="compression $compression: qvt ${s} s, peak RSS ${mib} MiB (target <= 256)"
  if [ -n "${OLD:-}" ]; then
    old=$(printf '%s\n' "${old_s[@]}" | median)
    old_mib=$(printf '%s\n' "${old_kib[@]}" | median | awk '{ printf "%.0f", $1 / 1024 }')
    line="$line; OLD ${old} s, peak RSS ${old_mib} MiB; time/OLD = $(awk -v a="$s" -v b="$old" \
      'BEGIN { printf "%.3f", a / b }') (target <= 1.05)"
  fi
  echo "$line"
done
rm -rf "$out"
