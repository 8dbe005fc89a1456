"""Benchmark (not a test): qvt.read against numpy.fromfile and tifffile.

    PYTHONPATH=build/python:build/python/tests \\
        /usr/bin/python3 hosts/python/bench/bench_read.py [--sizes 2048,4096] [--rounds 15]
            [--only raw16,packed16,zlib16,zlibf32,planes]

For each size n, a file of one n x n plane of each encoding, written with the
project's writer (the test module _qvt_test_writer of the build tree), all
in the page cache:

raw16     qvt.read(path) of raw 16-bit pixels; numpy.fromfile of the same
          pixels (offset 256); tifffile.imread of an uncompressed TIFF of them
          written by tifffile.
packed16  qvt.read of the same pixels in packed code, against fromfile of the
          raw pixels.
zlib16    qvt.read of the same pixels as one zlib stream (level 6), and
zlibf32   of float pixels, each against fromfile of the raw pixels.
planes    qvt.read(path, planes=[0]) of the zlib16 file against
          qvt.read(path) of it.

The calls are interleaved: each round runs every one once, in a shuffled
order (fixed seed), so that a load that comes and goes on a shared machine
falls on all of them alike.  Printed: the median of each and the median of
the per-round ratios to its reference.
"""

import argparse
import os
import random
import statistics
import tempfile
import time

import numpy
import tifffile

import _qvt_test_writer as writer
import qvt

RAW, PACKED, COMPRESSED = 0, 1, 2
WORD_TYPE = -4  # 16-bit pixels, as the tests write them
FLOAT_TYPE = 0  # float pixels, one line per line


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)
    with open(path, "rb") as warm:  # into the page cache
        while warm.read(1 << 24):
            pass


def pixels_of(n):
    # A camera's dark image, as the C++ benchmarks make it (bench/bench_images.cpp):
    # level 1000 with uniform noise of +-20, floats the same divided by 3.
    rng = numpy.random.default_rng(20261226)
    return (1000 + rng.integers(-20, 21, size=n * n)).astype(numpy.uint16)


def make_files(folder, n):
    words = pixels_of(n)
    floats = words.astype(numpy.float32) / numpy.float32(3)
    paths = {}
    paths["raw16"] = os.path.join(folder, "raw16_%d.qvt" % n)
    write(paths["raw16"], writer.header(RAW, WORD_TYPE, n, n) + writer.raw_words(words))
    paths["packed16"] = os.path.join(folder, "packed16_%d.qvt" % n)
    write(paths["packed16"], writer.header(PACKED, WORD_TYPE, n, n) + writer.packed_words(words))
    paths["zlib16"] = os.path.join(folder, "zlib16_%d.qvt" % n)
    write(paths["zlib16"], writer.header(COMPRESSED, WORD_TYPE, n, n) +
          writer.compressed(writer.pixel_bytes(words), 6))
    paths["zlibf32"] = os.path.join(folder, "zlibf32_%d.qvt" % n)
    write(paths["zlibf32"], writer.header(COMPRESSED, FLOAT_TYPE, n, n) +
          writer.compressed(writer.pixel_bytes(floats), 6))
    paths["rawf32"] = os.path.join(folder, "rawf32_%d.qvt" % n)
    write(paths["rawf32"], writer.header(RAW, FLOAT_TYPE, n, n) + writer.raw_floats(floats))
    paths["tiff"] = os.path.join(folder, "raw16_%d.tif" % n)
    tifffile.imwrite(paths["tiff"], words.reshape(n, n), compression=None)
    write(paths["tiff"], open(paths["tiff"], "rb").read())
    # Every reader gives the same pixels.
    image = words.reshape(n, n)
    for name in ("raw16", "packed16", "zlib16"):
        assert numpy.array_equal(qvt.read(paths[name]).data, image), name
    assert numpy.array_equal(qvt.read(paths["zlib16"], planes=[0]).data, image)
    assert numpy.array_equal(qvt.read(paths["zlibf32"]).data, floats.reshape(n, n))
    assert numpy.array_equal(tifffile.imread(paths["tiff"]), image)
    return paths


def calls_of(paths, n, only):
    count = n * n
    calls = {
        "fromfile u16": lambda: numpy.fromfile(paths["raw16"], "<u2", count, offset=256),
        "fromfile f32": lambda: numpy.fromfile(paths["rawf32"], "<f4", count, offset=256),
    }
    # (name, reference) of each comparison printed.
    rows = []
    if "raw16" in only:
        calls["qvt raw16"] = lambda: qvt.read(paths["raw16"])
        calls["tifffile raw16"] = lambda: tifffile.imread(paths["tiff"])
        rows += [("qvt raw16", "fromfile u16"), ("qvt raw16", "tifffile raw16"),
                 ("tifffile raw16", "fromfile u16")]
    if "packed16" in only:
        calls["qvt packed16"] = lambda: qvt.read(paths["packed16"])
        rows.append(("qvt packed16", "fromfile u16"))
    if "zlib16" in only:
        calls["qvt zlib16"] = lambda: qvt.read(paths["zlib16"])
        rows.append(("qvt zlib16", "fromfile u16"))
    if "zlibf32" in only:
        calls["qvt zlibf32"] = lambda: qvt.read(paths["zlibf32"])
        rows.append(("qvt zlibf32", "fromfile f32"))
    if "planes" in only:
        calls["qvt zlib16"] = lambda: qvt.read(paths["zlib16"])
        calls["qvt zlib16 planes=[0]"] = lambda: qvt.read(paths["zlib16"], planes=[0])
        rows.append(("qvt zlib16 planes=[0]", "qvt zlib16"))
    return calls, rows


def bench(paths, n, rounds, only):
    calls, rows = calls_of(paths, n, only)
    names = sorted(calls)
    times = {name: [] for name in names}
    order = random.Random(n)
    for name in names:  # warm-up: the module's threads, numpy's first array
        calls[name]()
    for _ in range(rounds):
        order.shuffle(names)
        for name in names:
            started = time.perf_counter()
            calls[name]()
            times[name].append(time.perf_counter() - started)
    print("%dx%d, %d rounds, medians:" % (n, n, rounds))
    for name in sorted(times):
        print("  %-24s %8.2f ms" % (name, statistics.median(times[name]) * 1e3))
    for name, reference in rows:
        ratios = [a / b for a, b in zip(times[name], times[reference])]
        print("  %-24s / %-16s %.3f (per-round ratios %.3f to %.3f)" % (
            name, reference, statistics.median(ratios), min(ratios), max(ratios)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="2048,4096")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--only", default="raw16,packed16,zlib16,zlibf32,planes")
    parser.add_argument("--folder", default=None, help="where the files are written (default: a temporary folder)")
    arguments = parser.parse_args()
    only = set(arguments.only.split(","))
    with tempfile.TemporaryDirectory(dir=arguments.folder) as folder:
        for n in (int(size) for size in arguments.sizes.split(",")):
            paths = make_files(folder, n)
            bench(paths, n, arguments.rounds, only)
            for path in paths.values():
                os.remove(path)


if __name__ == "__main__":
    main()
