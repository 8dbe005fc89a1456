"""Benchmark (not a test): how soon Ctrl-C reaches Python during a long read,
and what reading on a second thread costs the main thread's reads.

    PYTHONPATH=build/plain/python/tests \\
        /usr/bin/python3 hosts/python/bench/bench_interrupt.py [--gib 1] [--after 0.3] [--repeats 7]

Writes, with the project's writer (the test module _qvt_test_writer of the
build tree), a zlib image of --gib GiB of 16-bit zeros, reads it once, then
reads it again with SIGINT sent --after seconds in, and prints when
KeyboardInterrupt was raised and when the read given up freed its buffer
(through the tests' _live_buffers).  Then reads small files of several sizes
on the main thread and on another thread (which reads on the calling thread
itself), and prints the median time per read of each (--gib 0: those alone).
"""

import argparse
import os
import signal
import statistics
import tempfile
import threading
import time

import _qvt_test_writer as writer
import numpy
import qvt


def interrupt(folder, gib, after):
    nx = 16384
    ny = int(gib * (1 << 30)) // (2 * nx)
    path = os.path.join(folder, "long.qvt")
    with open(path, "wb") as out:
        out.write(writer.header(2, -4, nx, ny) + writer.compressed(bytes(nx * ny * 2), 1))
    started = time.monotonic()
    qvt.read(path)
    print("read of %.2f GiB of zlib pixels: %.2f s" % (nx * ny * 2 / (1 << 30), time.monotonic() - started))
    threading.Timer(after, os.kill, (os.getpid(), signal.SIGINT)).start()
    started = time.monotonic()
    try:
        qvt.read(path)
        print("the read ended before SIGINT: use a smaller --after")
    except KeyboardInterrupt:
        print("SIGINT at %.2f s: KeyboardInterrupt at %.2f s" % (after, time.monotonic() - started))
    while qvt._qvt._live_buffers():
        time.sleep(0.005)
    print("the read given up freed its buffer at %.2f s" % (time.monotonic() - started))


def per_read(path, count, results):
    started = time.perf_counter()
    for _ in range(count):
        qvt.read(path)
    results.append((time.perf_counter() - started) / count * 1e6)


def small_files(folder, repeats):
    rng = numpy.random.default_rng(20261222)
    # zlib files read on the calling thread, and raw ones on both sides of
    # the size from which the main thread's reads run on a thread of their
    # own (16 MiB).
    for encoding, size in ((2, 64), (2, 128), (2, 256), (2, 512), (0, 1024), (0, 2048), (0, 4096)):
        pixels = (1000 + rng.integers(-20, 21, size=size * size)).astype(numpy.uint16)
        path = os.path.join(folder, "s%d_%d.qvt" % (encoding, size))
        data = writer.pixel_bytes(pixels)
        with open(path, "wb") as out:
            out.write(writer.header(encoding, -4, size, size) + (writer.compressed(data, 6) if encoding else data))
        count = max(20, 4000 * 64 * 64 // (size * size))
        main, other = [], []
        for _ in range(repeats):
            per_read(path, count, main)
            thread = threading.Thread(target=per_read, args=(path, count, other))
            thread.start()
            thread.join()
        print("%s %dx%d (%d bytes): main thread %.1f us/read, another thread %.1f us/read (%.3f)" % (
            "zlib" if encoding else "raw", size, size, os.path.getsize(path), statistics.median(main),
            statistics.median(other), statistics.median(main) / statistics.median(other)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gib", type=float, default=1.0)
    parser.add_argument("--after", type=float, default=0.3)
    parser.add_argument("--repeats", type=int, default=7)
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        if arguments.gib > 0:
            interrupt(folder, arguments.gib, arguments.after)
        small_files(folder, arguments.repeats)


if __name__ == "__main__":
    main()
