"""The memory the module's reads take is kept from one read to the next, in
a pool of its own, whatever the C library is told: under the trim threshold
Dask's nanny gives every worker, a read after read writes memory already
touched, no array shares a block another array holds, and the pool keeps a
bounded amount."""

import gc
import json
import os
import subprocess
import sys
import textwrap

import numpy
import pytest

import qvt
from qvt_files import COMPRESSED, RAW, image_file

HOOKS = qvt._qvt


# Each case reads the same way twenty times after a warm-up; what fresh
# memory would cost is a fault per 4 KiB page: 512 for the pixels of a
# 1024 x 1024 image, some 270 more for its zlib stream, and 2,048 for a
# chunk of four such files.
READS_UNDER_THE_NANNY = textwrap.dedent("""
    import json, resource, sys
    import numpy, qvt
    raw, zlib, planes = sys.argv[1:4]

    def opened(path, plane):
        with qvt.open(path) as image:
            return image[plane]

    def streamed(path):
        with qvt.open(path) as image:
            return numpy.array([plane.sum(dtype=numpy.uint64) for plane in image.iter_planes()])

    cases = {
        "raw": lambda: qvt.read(raw).data,
        "zlib": lambda: qvt.read(zlib).data,
        "planes": lambda: qvt.read(planes, planes=[2, 0]).data,
        "opened raw plane": lambda: opened(planes, 1),
        "opened zlib plane": lambda: opened(zlib, 0),
        "iter_planes": lambda: streamed(planes),
    }
    try:
        import qvt.dask
        stack = qvt.dask.read_stack([raw, zlib, raw, zlib], chunk_bytes="8 MiB")
        cases["read_stack chunk"] = lambda: stack.compute(scheduler="sync")
    except ImportError:
        pass
    out = {}
    for name, read in cases.items():
        for _ in range(3):
            read()
        before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        sums = {int(read().sum(dtype=numpy.uint64)) for _ in range(20)}
        out[name] = [(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / 20, sorted(sums)]
    print(json.dumps(out))
""")


def test_reads_under_the_nanny_threshold_touch_no_fresh_memory(tmp_path):
    raw = image_file(tmp_path, "raw.qvt", RAW, -4, nx=1024, ny=1024, seed=1)
    zlib = image_file(tmp_path, "zlib.qvt", COMPRESSED, -4, nx=1024, ny=1024, seed=2)
    planes = image_file(tmp_path, "planes.qvt", RAW, -4, nx=512, ny=1024, nz=3, seed=3)
    environment = dict(os.environ, MALLOC_TRIM_THRESHOLD_="65536",
                       PYTHONPATH=os.pathsep.join([os.path.dirname(os.path.abspath(__file__))] + sys.path))
    done = subprocess.run([sys.executable, "-c", READS_UNDER_THE_NANNY, raw.path, zlib.path, planes.path],
                          capture_output=True, text=True, env=environment, timeout=300)
    assert done.returncode == 0, done.stderr
    measured = json.loads(done.stdout)
    one_plane = planes.planes().astype(numpy.uint64)
    expected = {
        "raw": raw.pixels, "zlib": zlib.pixels, "planes": one_plane[[2, 0]], "opened raw plane": one_plane[1],
        "opened zlib plane": zlib.pixels,
        "iter_planes": one_plane, "read_stack chunk": numpy.concatenate([raw.pixels, zlib.pixels] * 2)}
    for name, (faults, sums) in measured.items():
        # Every read gave the file's pixels, and touched no fresh memory but
        # for a few pages of Python's own.
        assert sums == [int(expected[name].sum(dtype=numpy.uint64))], name
        assert faults < 24, (name, faults)


def test_no_array_shares_memory_with_another(tmp_path, no_leak):
    # Reads of every size class, kept and dropped in turn, between failed
    # reads that give their buffers back half filled: each array keeps its
    # own file's pixels, whatever the reads after it take.
    files = [image_file(tmp_path, "f%d.qvt" % i, (RAW, COMPRESSED)[i % 2], -4, nx=128 + 32 * (i % 3), ny=96,
                        nz=1 + i % 2, seed=i) for i in range(12)]
    damaged = image_file(tmp_path, "damaged.qvt", COMPRESSED, -4, nx=160, ny=96, nz=2, seed=99)
    with open(damaged.path, "r+b") as out:
        out.truncate(os.path.getsize(damaged.path) - 100)
    kept = []
    for round_ in range(3):
        for index, made in enumerate(files):
            with pytest.raises(qvt.QvtError):
                qvt.read(damaged.path)
            if made.plane_count > 1:
                kept.append((made.planes()[[1, 0]], qvt.read(made.path, planes=[1, 0]).data))
            kept.append((made.pixels, qvt.read(made.path).data.ravel()))
            if (index + round_) % 3 == 0:
                del kept[len(kept) // 2]
                gc.collect()
    for expected, data in kept:
        assert numpy.array_equal(data.ravel(), expected.ravel())


@pytest.fixture
def pool_bound():
    """A pool that keeps 32 MiB at most while the test runs."""
    HOOKS._set_pool_bound(32 << 20)
    yield HOOKS._pool_bound()
    HOOKS._set_pool_bound(0)


def test_the_pool_keeps_a_bounded_amount(no_leak, pool_bound):
    bound = pool_bound
    # More than the bound at once, in blocks of a few sizes, then all freed:
    # the pool keeps what fits and gives the rest back.
    live = [HOOKS._empty_pixels(planes, 1024, 512, False) for planes in (1, 2, 3, 5) * 6]
    assert sum(array.nbytes for array in live) > 2 * bound
    del live
    gc.collect()
    assert bound // 2 < HOOKS._pooled_bytes() <= bound
    # A block larger than the bound is never kept, nor pushes others out.
    kept = HOOKS._pooled_bytes()
    huge = HOOKS._empty_pixels(1, 1024, bound // 2048 + 1024, False)
    huge[-1, -1, -1] = 7
    del huge
    gc.collect()
    assert HOOKS._pooled_bytes() == kept
    # A block the pool keeps is handed to a request of the same class.
    again = HOOKS._empty_pixels(2, 1024, 512, False)
    assert HOOKS._pooled_bytes() < kept
    del again


@pytest.mark.parametrize("shape,is_float", [((3, 5, 7), False), ((1, 1024, 512), True), ((0, 4, 4), False),
                                            ((2, 0, 9), True)])
def test_empty_pixels(shape, is_float, no_leak):
    array = HOOKS._empty_pixels(*shape, is_float)
    assert array.shape == shape and array.dtype == (numpy.float32 if is_float else numpy.uint16)
    assert array.flags.writeable and array.flags.c_contiguous
    array[...] = 3
    assert int(array.sum()) == 3 * array.size
