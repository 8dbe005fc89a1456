"""Threads reading the same and different files at once."""

import concurrent.futures
import threading

import numpy
import pytest

import qvt
from qvt_files import COMPRESSED, PACKED, RAW, image_file

THREADS = 8


@pytest.fixture
def files(tmp_path):
    kinds = [(RAW, -4), (RAW, 2), (PACKED, -4), (COMPRESSED, -4), (COMPRESSED, 0)]
    return [image_file(tmp_path, "f%d.qvt" % i, *kinds[i % len(kinds)], nx=96, ny=40, nz=2, seed=i)
            for i in range(10)]


def check(made, planes=None):
    im = qvt.read(made.path, planes=planes)
    expected = made.planes() if planes is None else made.planes()[planes]
    return numpy.array_equal(im.data.reshape(expected.shape).view(numpy.uint8), expected.view(numpy.uint8))


def test_threads_read_the_same_file(files, no_leak):
    made = files[3]
    start = threading.Barrier(THREADS)

    def work(_):
        start.wait()
        return all(check(made) for _ in range(20))

    with concurrent.futures.ThreadPoolExecutor(THREADS) as pool:
        assert all(pool.map(work, range(THREADS)))


def test_threads_read_different_files(files, no_leak):
    start = threading.Barrier(THREADS)

    def work(index):
        start.wait()
        return all(check(files[(index + k) % len(files)], planes=[k % 2] if k % 3 else None) for k in range(30))

    with concurrent.futures.ThreadPoolExecutor(THREADS) as pool:
        assert all(pool.map(work, range(THREADS)))


def test_threads_mix_reads_info_and_failures(files, tmp_path, no_leak):
    missing = str(tmp_path / "missing.qvt")
    start = threading.Barrier(THREADS)

    def work(index):
        start.wait()
        outcomes = []
        for k in range(30):
            made = files[(index * 3 + k) % len(files)]
            if k % 3 == 0:
                outcomes.append(qvt.info(made.path).plane_count == 2)
            elif k % 3 == 1:
                try:
                    qvt.read(missing)
                    outcomes.append(False)
                except qvt.CannotOpenError as error:
                    outcomes.append(error.errno == 2)
            else:
                outcomes.append(check(made, planes=[1, 0]))
        return all(outcomes)

    with concurrent.futures.ThreadPoolExecutor(THREADS) as pool:
        assert all(pool.map(work, range(THREADS)))
