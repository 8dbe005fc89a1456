"""Benchmark (not a test): what qvt.open's lazy reads cost.

    PYTHONPATH=build/plain/python/tests \\
        /usr/bin/python3 hosts/python/bench/bench_open.py [--planes 1000] [--sizes 256,512,1024]
            [--stream-gib 4] [--packed-gib 0.5] [--repeats 5] [--only index,mmap,zlib,stream]

index   A raw file of --planes planes of each size: the median time of f[k]
        (f opened once) and of qvt.open(path)[k] (opened every time), against
        numpy.fromfile(path, dtype, count, offset=...) of the same plane, over
        the same random planes, the file in the page cache.
mmap    qvt.read(path, mmap=True) and QvtFile.asarray(mmap=True) of raw
        files of 1 MiB to 16 GiB (sparse: nothing is read).
zlib    f[k] of a 64-plane zlib file opened once (after a first read, which
        leaves its inflate points), near its start and at its end, against
        a plane's share of the whole read; qvt.open(path)[k] of a new image
        (which inflates and checks the whole stream) and
        qvt.read(path, planes=[k]); the same of a packed file, whose planes
        are decoded from where the open found their code.
stream  The peak memory (VmHWM, reset through /proc/self/clear_refs once the
        file is open) of a child process that goes through every plane of a
        --stream-gib GiB zlib image with iter_planes, and of a --packed-gib
        GiB packed one, against three planes + 64 MiB.

Every file is written with the project's writer (the test module
_qvt_test_writer of the build tree), but for the stream of the large zlib
image: its header and length come from the writer, its zlib stream from
Python's zlib a plane at a time (the writer's compressed() takes the whole
image in memory).
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
import zlib

import numpy

import _qvt_test_writer as writer
import qvt

RAW, PACKED, COMPRESSED = 0, 1, 2


def median_time(call, count):
    times = []
    for _ in range(count):
        started = time.perf_counter()
        call()
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def raw_file(path, nx, ny, planes, sparse=False):
    with open(path, "wb") as out:
        out.write(writer.header(RAW, -4, nx, ny, planes))
        if sparse:
            out.truncate(256 + 2 * nx * ny * planes)
            return
        rng = numpy.random.default_rng(1)
        plane = writer.raw_words(rng.integers(0, 65536, size=nx * ny, dtype=numpy.uint16))
        for _ in range(planes):
            out.write(plane)


def bench_index(folder, planes, sizes, repeats):
    print("index: raw file of %d planes, median per read, same random planes" % planes)
    rng = numpy.random.default_rng(7)
    for size in sizes:
        path = os.path.join(folder, "raw%d.qvt" % size)
        raw_file(path, size, size, planes)
        with open(path, "rb") as warm:  # into the page cache
            while warm.read(1 << 24):
                pass
        count = size * size
        ks = rng.integers(0, planes, size=max(200, 20000 * 256 * 256 // count)).tolist()
        f = qvt.open(path)
        assert numpy.array_equal(f[ks[0]], numpy.fromfile(path, "<u2", count, offset=256 + 2 * count * ks[0])
                                 .reshape(size, size))
        results = {"fromfile": [], "f[k]": [], "open(path)[k]": []}
        for _ in range(repeats):
            for name, read in (("fromfile", lambda k: numpy.fromfile(path, "<u2", count, offset=256 + 2 * count * k)),
                               ("f[k]", lambda k: f[k]), ("open(path)[k]", lambda k: qvt.open(path)[k])):
                started = time.perf_counter()
                for k in ks:
                    read(k)
                results[name].append((time.perf_counter() - started) / len(ks))
        base = statistics.median(results["fromfile"])
        print("  %4dx%-4d (%4d KiB a plane): fromfile %7.1f us, f[k] %7.1f us (%.2f x), open(path)[k] %7.1f us "
              "(%.2f x)" % (size, size, 2 * count // 1024, base * 1e6, statistics.median(results["f[k]"]) * 1e6,
                            statistics.median(results["f[k]"]) / base,
                            statistics.median(results["open(path)[k]"]) * 1e6,
                            statistics.median(results["open(path)[k]"]) / base))
        os.remove(path)


def bench_mmap(folder, repeats):
    print("mmap: raw files, sparse, median of %d" % (repeats * 4))
    for label, nx, ny, planes in (("1 MiB", 512, 1024, 1), ("1 GiB", 4096, 4096, 32), ("16 GiB", 8192, 8192, 128)):
        path = os.path.join(folder, "map.qvt")
        raw_file(path, nx, ny, planes, sparse=True)
        f = qvt.open(path)
        read = median_time(lambda: qvt.read(path, mmap=True), repeats * 4)
        mapped = median_time(lambda: f.asarray(mmap=True), repeats * 4)
        print("  %-6s: qvt.read(path, mmap=True) %.3f ms, f.asarray(mmap=True) %.3f ms" % (
            label, read * 1e3, mapped * 1e3))
        os.remove(path)


def bench_zlib(folder, repeats):
    nx = ny = 1024
    planes = 64
    rng = numpy.random.default_rng(3)
    pixels = (1000 + rng.integers(-40, 41, size=nx * ny * planes)).astype(numpy.uint16)
    print("zlib and packed: %d planes of %dx%d, median of %d" % (planes, nx, ny, repeats))
    for encoding, name in ((COMPRESSED, "zlib"), (PACKED, "packed")):
        path = os.path.join(folder, "%s.qvt" % name)
        data = (writer.compressed(writer.pixel_bytes(pixels), 6) if encoding == COMPRESSED
                else writer.packed_words(pixels))
        with open(path, "wb") as out:
            out.write(writer.header(encoding, -4, nx, ny, planes) + data)
        f = qvt.open(path)
        whole = median_time(lambda: qvt.read(path), repeats)
        for k in (1, planes - 1):
            lazy = median_time(lambda: f[k], repeats)
            fresh = median_time(lambda: qvt.open(path)[k], repeats)
            chosen = median_time(lambda: qvt.read(path, planes=[k]), repeats)
            print("  %-6s plane %2d: f[k] %6.1f ms (%.3f x a plane's share of the whole read); "
                  "qvt.open(path)[k] %6.1f ms, qvt.read(planes=[k]) %6.1f ms, the whole read %6.1f ms" % (
                      name, k, lazy * 1e3, lazy / (whole / planes), fresh * 1e3, chosen * 1e3, whole * 1e3))
        os.remove(path)


STREAM_CHILD = textwrap.dedent("""
    import sys, time
    import qvt

    def status(name):
        with open("/proc/self/status") as lines:
            return [int(line.split()[1]) * 1024 for line in lines if line.startswith(name + ":")][0]

    f = qvt.open(sys.argv[1])
    plane_bytes = f.shape[1] * f.shape[2] * f.dtype.itemsize
    list(qvt.open(sys.argv[1])[:1])  # the module's first array, its threads
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # VmHWM from here on
    before = status("VmRSS")
    started = time.monotonic()
    total = 0
    for plane in f.iter_planes():
        total += int(plane[::64, ::64].sum())
    seconds = time.monotonic() - started
    print(before, status("VmHWM"), plane_bytes, len(f), seconds, total)
""")


def zlib_image(path, nx, ny, planes):
    """A zlib image of smooth planes with noise, written a plane at a time."""
    rng = numpy.random.default_rng(5)
    cycle = [(1000 + numpy.arange(nx * ny) % 977 + rng.integers(0, 2, size=nx * ny)).astype("<u2").tobytes()
             for _ in range(4)]
    with open(path, "wb") as out:
        out.write(writer.header(COMPRESSED, -4, nx, ny, planes))
        length_at = out.tell()
        out.write(writer.little32(0))
        compressor = zlib.compressobj(1)
        length = 0
        for index in range(planes):
            piece = compressor.compress(cycle[index % len(cycle)])
            out.write(piece)
            length += len(piece)
        piece = compressor.flush()
        out.write(piece)
        length += len(piece)
        out.seek(length_at)
        out.write(writer.little32(length))


def packed_image(path, nx, ny, planes):
    rng = numpy.random.default_rng(6)
    pixels = (1000 + rng.integers(-6, 7, size=nx * ny * planes)).astype(numpy.uint16)
    with open(path, "wb") as out:
        out.write(writer.header(PACKED, -4, nx, ny, planes) + writer.packed_words(pixels))


def bench_stream(folder, gib, packed_gib):
    nx = ny = 2048
    for name, make, size in (("zlib", zlib_image, gib), ("packed", packed_image, packed_gib)):
        planes = max(1, int(size * (1 << 30)) // (2 * nx * ny))
        path = os.path.join(folder, "stream.qvt")
        started = time.monotonic()
        make(path, nx, ny, planes)
        made = time.monotonic() - started
        done = subprocess.run([sys.executable, "-c", STREAM_CHILD, path], capture_output=True, text=True)
        if done.returncode != 0:
            raise SystemExit("the child failed: %s" % done.stderr)
        before, peak, plane_bytes, count, seconds, _ = done.stdout.split()
        before, peak, plane_bytes, count = int(before), int(peak), int(plane_bytes), int(count)
        print("stream: %s image of %d planes of %dx%d (%.2f GiB of pixels, a file of %.2f GiB, written in %.0f s): "
              "iter_planes in %.1f s; peak RSS %.1f MiB over the %.1f MiB before, bound 3 planes + 64 MiB = %.1f MiB"
              % (name, count, nx, ny, count * plane_bytes / (1 << 30), os.path.getsize(path) / (1 << 30), made,
                 float(seconds), (peak - before) / (1 << 20), before / (1 << 20),
                 (3 * plane_bytes + (64 << 20)) / (1 << 20)))
        os.remove(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--planes", type=int, default=1000)
    parser.add_argument("--sizes", default="256,512,1024")
    parser.add_argument("--stream-gib", type=float, default=4.0)
    parser.add_argument("--packed-gib", type=float, default=0.5)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--only", default="index,mmap,zlib,stream")
    parser.add_argument("--folder", default=None, help="where the files are written (default: a temporary folder)")
    arguments = parser.parse_args()
    only = set(arguments.only.split(","))
    with tempfile.TemporaryDirectory(dir=arguments.folder) as folder:
        if "index" in only:
            bench_index(folder, arguments.planes, [int(size) for size in arguments.sizes.split(",")],
                        arguments.repeats)
        if "mmap" in only:
            bench_mmap(folder, arguments.repeats)
        if "zlib" in only:
            bench_zlib(folder, arguments.repeats)
        if "stream" in only:
            bench_stream(folder, arguments.stream_gib, arguments.packed_gib)


if __name__ == "__main__":
    main()
