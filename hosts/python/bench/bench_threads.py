"""Benchmark (not a test): qvt.read of many files in threads, against one
thread.

    PYTHONPATH=build/plain/python:build/plain/python/tests \\
        /usr/bin/python3 python/bench/bench_threads.py [--files 64] [--size 1024] [--threads 8] [--repeats 7]

Writes the files with the project's writer (the test module
_qvt_test_writer of the build tree): 16-bit pixels, level 1000 with noise of
+-20 (fixed seed), one zlib stream at level 6, like the C++ benchmarks' files.
Reads them from the page cache, once as warm-up, then alternately with 1 and
with N threads, and prints the median time of each, and the median and range
of the ratio of each pair of neighbouring runs (on a shared machine the load
changes between runs; a pair sees about the same load).
"""

import argparse
import concurrent.futures
import os
import statistics
import tempfile
import time

import numpy

import _qvt_test_writer as writer
import qvt


def write_files(folder, count, size):
    rng = numpy.random.default_rng(20261221)
    paths = []
    for index in range(count):
        pixels = (1000 + rng.integers(-20, 21, size=size * size)).astype(numpy.uint16)
        path = os.path.join(folder, "bench%02d.qvt" % index)
        with open(path, "wb") as out:
            out.write(writer.header(2, -4, size, size) + writer.compressed(writer.pixel_bytes(pixels), 6))
        paths.append(path)
    return paths


def read_all(paths, threads):
    start = time.perf_counter()
    if threads == 1:
        total = sum(int(qvt.read(path).data[0, 0]) for path in paths)
    else:
        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            total = sum(int(image.data[0, 0]) for image in pool.map(qvt.read, paths))
    elapsed = time.perf_counter() - start
    assert total > 0
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--files", type=int, default=64)
    parser.add_argument("--size", type=int, default=1024)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--repeats", type=int, default=7)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="qvt-bench-") as folder:
        paths = write_files(folder, options.files, options.size)
        read_all(paths, options.threads)
        read_all(paths, 1)
        single, parallel = [], []
        for _ in range(options.repeats):
            single.append(read_all(paths, 1))
            parallel.append(read_all(paths, options.threads))
    one, many = statistics.median(single), statistics.median(parallel)
    ratios = sorted(a / b for a, b in zip(single, parallel))
    print("qvt %s, %d files of %d x %d zlib 16-bit, %d cores, median of %d runs" % (
        qvt.__version__, options.files, options.size, options.size, os.cpu_count(), options.repeats))
    print("1 thread:   %.3f s (%.1f files/s)" % (one, options.files / one))
    print("%d threads: %.3f s (%.1f files/s)" % (options.threads, many, options.files / many))
    print("speed-up:   %.2f x (ratio of the medians); pairs: median %.2f x, %.2f to %.2f x" % (
        one / many, statistics.median(ratios), ratios[0], ratios[-1]))
    print("load average before the end: %.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    main()
