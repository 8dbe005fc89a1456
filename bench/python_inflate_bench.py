"""Benchmark (not a test): Python's zlib reads against libdeflate alone.

    PYTHONPATH=build/bench/python:build/bench/python/tests \\
        /usr/bin/python3 bench/python_inflate_bench.py [--sizes 1024,2048,4096] [--rounds 15]

For each size n, the zlib16 and zlibf32 files of hosts/python/bench/bench_read.py
(one n x n plane of the same pixels, one zlib stream at level 6, written with
the project's writer and read from the page cache) are read with qvt.read, and
their streams, held in memory, are inflated by libdeflate alone
(libdeflate_zlib_decompress through ctypes) into a new numpy array, as a
Python program would.  Each round runs every call once, in a shuffled order
(fixed seed), so that a load that comes and goes falls on all alike; three
untimed rounds come first at each size.  Printed
per file: the medians in ms and the median of the per-round ratios of qvt.read
to libdeflate alone, with the goal (at most 1.05).
"""

import argparse
import ctypes
import ctypes.util
import os
import random
import statistics
import tempfile
import time

import numpy

import _qvt_test_writer as writer
import qvt

COMPRESSED = 2
WORD_TYPE = -4  # 16-bit pixels, as the tests write them
FLOAT_TYPE = 0  # float pixels, one line per line
STREAM_OFFSET = 256 + 4  # the header and the stream's length field
GOAL = 1.05
# Untimed rounds first at each size: the C library's allocator settles on
# how it serves buffers of that size (its mapping threshold follows the
# blocks freed), for both readers alike.
WARM_UP = 3


def pixels_of(n):
    # bench_read.py's pixels: level 1000 with uniform noise of +-20, floats the
    # same divided by 3.
    rng = numpy.random.default_rng(20261226)
    return (1000 + rng.integers(-20, 21, size=n * n)).astype(numpy.uint16)


def make_files(folder, n):
    words = pixels_of(n)
    floats = words.astype(numpy.float32) / numpy.float32(3)
    files = {}
    for name, kind, pixels in (("zlib16", WORD_TYPE, words), ("zlibf32", FLOAT_TYPE, floats)):
        path = os.path.join(folder, "%s_%d.qvt" % (name, n))
        data = writer.header(COMPRESSED, kind, n, n) + writer.compressed(writer.pixel_bytes(pixels), 6)
        with open(path, "wb") as out:
            out.write(data)
        assert numpy.array_equal(qvt.read(path).data, pixels.reshape(n, n))
        files[name] = (path, data[STREAM_OFFSET:], pixels.dtype, pixels.nbytes)
    return files


def libdeflate():
    library = ctypes.CDLL(ctypes.util.find_library("deflate") or "libdeflate.so.0")
    library.libdeflate_alloc_decompressor.restype = ctypes.c_void_p
    library.libdeflate_zlib_decompress.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                                   ctypes.c_void_p, ctypes.c_size_t,
                                                   ctypes.POINTER(ctypes.c_size_t)]
    decompressor = library.libdeflate_alloc_decompressor()
    assert decompressor

    def inflate(stream, dtype, nbytes):
        out = numpy.empty(nbytes // numpy.dtype(dtype).itemsize, dtype=dtype)
        got = ctypes.c_size_t(0)
        result = library.libdeflate_zlib_decompress(decompressor, stream, len(stream), out.ctypes.data, nbytes,
                                                    ctypes.byref(got))
        assert result == 0 and got.value == nbytes
        return out
    return inflate


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1024,2048,4096")
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    inflate = libdeflate()
    shuffle = random.Random(20270102)
    print("qvt.read against libdeflate alone on the same stream (zlib level 6), medians of %d rounds, ms"
          % args.rounds)
    with tempfile.TemporaryDirectory() as folder:
        for n in (int(size) for size in args.sizes.split(",")):
            files = make_files(folder, n)
            calls = {}
            for name, (path, stream, dtype, nbytes) in files.items():
                calls["qvt " + name] = (lambda path=path: qvt.read(path))
                calls["libdeflate " + name] = (lambda s=stream, d=dtype, b=nbytes: inflate(s, d, b))
            times = {name: [] for name in calls}
            order = list(calls)
            for round in range(WARM_UP + args.rounds):
                shuffle.shuffle(order)
                for name in order:
                    start = time.perf_counter()
                    calls[name]()
                    if round >= WARM_UP:
                        times[name].append(time.perf_counter() - start)
            for name in files:
                ratios = [q / d for q, d in zip(times["qvt " + name], times["libdeflate " + name])]
                ratio = statistics.median(ratios)
                print("%5d %-8s qvt.read %8.2f  libdeflate %8.2f  ratio %.3f (goal <= %.2f: %s)"
                      % (n, name, 1e3 * statistics.median(times["qvt " + name]),
                         1e3 * statistics.median(times["libdeflate " + name]), ratio, GOAL,
                         "met" if ratio <= GOAL else "not met"))


if __name__ == "__main__":
    main()
