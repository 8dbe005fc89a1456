"""qvt.dask.read_stack on the threaded and the processes schedulers and on a
dask.distributed cluster of two worker processes, how it cuts the files into
chunks and how often it decodes each; import qvt without Dask."""

import os
import subprocess
import sys
import textwrap

import numpy
import pytest

import qvt
from qvt_files import COMPRESSED, PACKED, RAW, image_file

dask = pytest.importorskip("dask", reason="python3-dask is not installed: the Dask tests are skipped")
import dask.array  # noqa: E402

import qvt.dask  # noqa: E402


@pytest.fixture
def stack(tmp_path):
    """Five files of 3 planes each, in every encoding, named out of order."""
    kinds = [(COMPRESSED, -4), (RAW, -4), (PACKED, -4), (COMPRESSED, -4), (RAW, -4)]
    return [image_file(tmp_path, "s%d.qvt" % (4 - i), encoding, image_type, nx=24, ny=10, nz=3, seed=i)
            for i, (encoding, image_type) in enumerate(kinds)]


def expected_of(files, planes=None):
    return numpy.concatenate([qvt.read(f.path).data.reshape(f.plane_count, f.ny, f.nx)[
        planes if planes is not None else slice(None)] for f in files])


class Reads(dict):
    """The pixel reads qvt.dask makes, as {file: [planes of each read]},
    planes None for a whole read; and in `headers`, the files whose header
    it reads."""

    def __init__(self):
        super().__init__()
        self.headers = []


@pytest.fixture
def reads(monkeypatch):
    made = Reads()
    real_read, real_header = qvt.dask._planes_read_into, qvt.dask._header

    def counting_read(image, out, planes, name):
        made.setdefault(name, []).append(None if planes is None else tuple(planes))
        return real_read(image, out, planes, name)

    def counting_header(source):
        made.headers.append(source)
        return real_header(source)

    monkeypatch.setattr(qvt.dask, "_planes_read_into", counting_read)
    monkeypatch.setattr(qvt.dask, "_header", counting_header)
    return made


@pytest.mark.parametrize("chunk_bytes", [None, 1], ids=["default-chunks", "smallest-chunks"])
@pytest.mark.parametrize("planes", [None, [2], [1, 0], 0])
def test_threaded_scheduler(stack, no_leak, planes, chunk_bytes):
    paths = [f.path for f in stack]
    buffers = qvt._qvt._live_buffers()
    array = qvt.dask.read_stack(paths, planes=planes, chunk_bytes=chunk_bytes)
    assert qvt._qvt._live_buffers() == buffers  # lazy: no pixel read yet
    per_file = 3 if planes is None else len(numpy.atleast_1d(planes))
    assert array.shape == (5 * per_file, 10, 24) and array.dtype == numpy.uint16
    # The first file is zlib: its planes are never cut apart.
    assert array.chunks == (((5 * per_file,) if chunk_bytes is None else (per_file,) * 5), (10,), (24,))
    wanted = None if planes is None else list(numpy.atleast_1d(planes))
    expected = expected_of(stack, wanted)
    with dask.config.set(scheduler="threads"):
        assert numpy.array_equal(array.compute(), expected)
        assert int(array.sum().compute()) == int(expected.sum(dtype=numpy.uint64))
        assert numpy.array_equal(array[3:5, 2:4].compute(), expected[3:5, 2:4])


PLANE = 24 * 10 * 2  # bytes of a plane of the files below


@pytest.mark.parametrize("encoding,planes,chunk_bytes,chunks,reads_of_each", [
    # Packed and zlib files: one read per file and compute, whole or of the
    # planes taken, however small the chunks.
    (COMPRESSED, None, None, (16,), [None]),
    (COMPRESSED, None, 1, (4, 4, 4, 4), [None]),
    (COMPRESSED, [3, 1], 4 * PLANE, (4, 4), [(3, 1)]),
    (COMPRESSED, [0, 1, 2, 3], 8 * PLANE, (8, 8), [(0, 1, 2, 3)]),  # which the reader reads as the whole
    (PACKED, None, "3.75 KiB", (8, 8), [None]),
    (PACKED, [2], 1, (1, 1, 1, 1), [(2,)]),
    # Raw files: cut into runs of planes when a file is larger than a chunk.
    (RAW, None, None, (16,), [None]),
    (RAW, None, 2 * PLANE, (2,) * 8, [(0, 1), (2, 3)]),
    (RAW, None, 3 * PLANE, (3, 1) * 4, [(0, 1, 2), (3,)]),
    (RAW, [3, 0, 2], 1, (1,) * 12, [(0,), (2,), (3,)]),
])
def test_chunks_and_reads(tmp_path, reads, encoding, planes, chunk_bytes, chunks, reads_of_each):
    files = [image_file(tmp_path, "c%d.qvt" % i, encoding, -4, nx=24, ny=10, nz=4, seed=i) for i in range(4)]
    array = qvt.dask.read_stack([f.path for f in files], planes=planes, chunk_bytes=chunk_bytes)
    assert array.chunks == (chunks, (10,), (24,))
    assert not reads and reads.headers == [files[0].path]  # the header of the first file only
    expected = expected_of(files, planes)
    for compute in (lambda: array.compute(scheduler="threads"),
                    lambda: array.sum(dtype=numpy.uint64).compute(scheduler="threads")):
        reads.clear()
        result = compute()
        assert numpy.array_equal(result, expected if result.ndim == 3 else expected.sum(dtype=numpy.uint64))
        assert {path: sorted(made, key=repr) for path, made in reads.items()} == {
            f.path: sorted(reads_of_each, key=repr) for f in files}


@pytest.mark.parametrize("encoding,files,planes,workers,smallest,largest,within_files,chunks", [
    # Four chunks per worker, of one size: 40 planes for 2 workers.
    (COMPRESSED, 40, 1, 2, 1, None, True, (5,) * 8),
    # Three workers: twelve chunks; but at most three planes a chunk make
    # 14, and 15 give the workers whole rounds.
    (COMPRESSED, 40, 1, 3, 1, None, True, (3, 3, 4) * 4),
    (COMPRESSED, 40, 1, 3, 1, 3 * PLANE, True, (2, 3, 3) * 5),
    # No chunk below the smallest: 9 chunks of 4 or 5 planes, not 32.
    (COMPRESSED, 40, 1, 8, 2000, None, True, (4, 4, 5, 4, 5, 4, 5, 4, 5)),
    # Nor above the largest, for a single worker.
    (COMPRESSED, 40, 1, 1, 1, 2 * PLANE, True, (2,) * 20),
    # Raw files are cut into runs of planes to keep the workers busy ...
    (RAW, 2, 8, 2, 1, None, True, (2,) * 8),
    # ... unless the stack keeps its files whole (open_stack's),
    (RAW, 2, 8, 2, 1, None, False, (8, 8)),
    # and zlib files are read whole.
    (COMPRESSED, 2, 8, 2, 1, None, True, (8, 8)),
])
def test_default_chunks_for_the_workers(tmp_path, monkeypatch, encoding, files, planes, workers, smallest, largest,
                                        within_files, chunks):
    made = [image_file(tmp_path, "w%02d.qvt" % i, encoding, -4, nx=24, ny=10, nz=planes, seed=i)
            for i in range(files)]
    monkeypatch.setattr(qvt.dask, "SMALLEST_DEFAULT_CHUNK_BYTES", smallest)
    if largest is not None:
        monkeypatch.setattr(qvt.dask, "DEFAULT_CHUNK_BYTES", largest)
    with dask.config.set(num_workers=workers, scheduler="threads"):
        array = qvt.dask._read_stack([f.path for f in made], within_files=within_files)
        assert array.chunks[0] == chunks
        assert numpy.array_equal(array.compute(), expected_of(made))
        # A given chunk_bytes fills every chunk up to it, as it always did.
        assert qvt.dask.read_stack([f.path for f in made], chunk_bytes=4 * PLANE).chunks[0] == (
            (4,) * (files * planes // 4) if encoding == RAW or planes <= 4 else (planes,) * files)


def test_relative_paths_are_made_absolute(tmp_path, monkeypatch):
    files = [image_file(tmp_path, "a%d.qvt" % i, RAW, -4, nx=24, ny=10, seed=i) for i in range(3)]
    monkeypatch.chdir(tmp_path)
    stacks = [qvt.dask.read_stack("a*.qvt"), qvt.dask.read_stack(["a0.qvt", os.path.join(".", "a1.qvt"), "a2.qvt"])]
    # Read from another folder, as a worker started elsewhere would.
    monkeypatch.chdir(os.path.dirname(str(tmp_path)))
    for array in stacks:
        assert numpy.array_equal(array.compute(scheduler="threads"), expected_of(files))


def test_a_slice_reads_only_its_chunks(tmp_path, reads):
    files = [image_file(tmp_path, "r%d.qvt" % i, RAW, -4, nx=24, ny=10, nz=4, seed=i) for i in range(3)]
    array = qvt.dask.read_stack([f.path for f in files], chunk_bytes=2 * PLANE)
    assert numpy.array_equal(array[5].compute(scheduler="threads"), files[1].planes()[1])
    assert reads == {files[1].path: [(0, 1)]}


def test_what_follows_a_read_is_fused_into_its_task(tmp_path, reads):
    # One task per chunk for the read and the chunk's sum together, so that
    # no chunk waits in memory between two tasks; the partial sums come after.
    files = [image_file(tmp_path, "f%d.qvt" % i, COMPRESSED, -4, nx=24, ny=10, nz=2, seed=i) for i in range(6)]
    array = qvt.dask.read_stack([f.path for f in files], chunk_bytes=2 * PLANE)
    assert array.numblocks == (6, 1, 1)
    (total,) = dask.optimize(array.sum(dtype=numpy.uint64))
    graph = dict(total.__dask_graph__())
    # Each file is named by one task, which is not a chunk of the stack's own.
    for f in files:
        assert len([key for key, task in graph.items() if repr(f.path) in repr(task)]) == 1
    assert not any(isinstance(key, tuple) and key[0] == array.name for key in graph)
    assert total.compute(scheduler="sync") == expected_of(files).sum(dtype=numpy.uint64)
    assert sorted(reads) == sorted(f.path for f in files) and all(r == [None] for r in reads.values())


@pytest.mark.parametrize("chunk_bytes", [0, -1, 1.5, True, "lots", [4]])
def test_bad_chunk_bytes(stack, chunk_bytes):
    with pytest.raises((ValueError, TypeError)):
        qvt.dask.read_stack([stack[0].path], chunk_bytes=chunk_bytes)


def test_processes_scheduler(stack):
    array = qvt.dask.read_stack([f.path for f in stack], planes=[2, 0])
    assert numpy.array_equal(array.compute(scheduler="processes", num_workers=2), expected_of(stack, [2, 0]))


def test_pattern_in_sorted_order(stack, tmp_path):
    array = qvt.dask.read_stack(str(tmp_path / "s*.qvt"))
    ordered = sorted(stack, key=lambda f: f.path)
    assert numpy.array_equal(array.compute(scheduler="threads"), expected_of(ordered))
    one = qvt.dask.read_stack(stack[0].path)  # a path without glob characters is that file
    assert numpy.array_equal(one.compute(scheduler="threads"), qvt.read(stack[0].path).data)
    # Paths as the file system's bytes, although qvt.read takes bytes as an image.
    named = qvt.dask.read_stack([os.fsencode(f.path) for f in stack])
    assert numpy.array_equal(named.compute(scheduler="threads"), expected_of(stack))


def test_float_stack(tmp_path):
    files = [image_file(tmp_path, "f%d.qvt" % i, COMPRESSED, 2, nx=5, ny=3, nz=2, seed=i) for i in range(3)]
    array = qvt.dask.read_stack([f.path for f in files])
    assert array.dtype == numpy.float32 and array.shape == (6, 6, 5)
    assert numpy.array_equal(array.compute(scheduler="threads").view(numpy.uint32),
                             expected_of(files).view(numpy.uint32))


@pytest.mark.parametrize("odd,message", [
    (dict(nx=25), "is 25x10 uint16, but the stack is 24x10 uint16, as '.*s4.qvt' was"),
    (dict(ny=11), "is 24x11 uint16, but the stack is 24x10 uint16"),
    (dict(image_type=0), "is 24x10 float32, but the stack is 24x10 uint16"),
    (dict(nz=2), "has 2 planes, but the stack takes 3 from each file, as '.*s4.qvt' had"),
    (dict(nz=4), "has 4 planes, but the stack takes 3"),
])
def test_files_that_differ(stack, tmp_path, odd, message):
    # Only the first file's header is read to build the stack: the others
    # are checked by the chunks that read them.
    fields = dict(encoding=RAW, image_type=-4, nx=24, ny=10, nz=3)
    fields.update(odd)
    other = image_file(tmp_path, "odd.qvt", **fields)
    paths = [stack[0].path, stack[1].path, other.path, image_file(tmp_path, "odd2.qvt", **fields).path]
    array = qvt.dask.read_stack(paths, chunk_bytes=2 * 3 * PLANE)  # two files a chunk
    assert array.shape == (12, 10, 24) and array.chunks[0] == (6, 6)
    with pytest.raises(ValueError, match=message) as raised:
        array.compute(scheduler="threads")
    assert str(raised.value).startswith(repr(other.path))  # the first that differs in its chunk
    # The chunk of the files before it is still read.
    assert numpy.array_equal(array[:6].compute(scheduler="threads"), expected_of(stack[:2]))


def test_missing_plane_and_bad_arguments(stack, tmp_path):
    small = image_file(tmp_path, "small.qvt", RAW, -4, nx=24, ny=10, nz=1)
    with pytest.raises(ValueError, match="small.qvt' has 1 planes, no plane 2"):
        qvt.dask.read_stack([small.path, stack[0].path], planes=[2])
    later = qvt.dask.read_stack([stack[0].path, small.path], planes=[2])
    with pytest.raises(ValueError, match=r"plane 2: '.*small.qvt' has 1 plane \(0 to 0\)"):
        later.compute(scheduler="threads")
    with pytest.raises(ValueError):
        qvt.dask.read_stack([])
    with pytest.raises(ValueError, match="no file matches"):
        qvt.dask.read_stack(str(tmp_path / "none*.qvt"))
    with pytest.raises(TypeError):
        qvt.dask.read_stack(5)
    with pytest.raises(ValueError):
        qvt.dask.read_stack([stack[0].path], planes=[-1])
    with pytest.raises(qvt.CannotOpenError):
        qvt.dask.read_stack([stack[0].path, str(tmp_path / "missing.qvt")])


def test_error_in_a_chunk_reaches_the_caller(stack):
    array = qvt.dask.read_stack([f.path for f in stack])
    with open(stack[2].path, "r+b") as damaged:
        damaged.truncate(300)
    with pytest.raises(qvt.QvtError):
        array.compute(scheduler="threads")


@pytest.mark.parametrize("rewrite,message", [
    (dict(nx=10, ny=24), r"is 10x24 uint16, but the stack is 24x10 uint16, as '.*s4.qvt' was when the stack"),
    (dict(nx=24, ny=5, nz=6), r"is 24x5 uint16, but the stack is 24x10 uint16"),
    (dict(image_type=0, nx=24, ny=10), r"is 24x10 float32, but the stack is 24x10 uint16"),
    (dict(nx=24, ny=10, nz=1), r"has 1 plane, but the stack takes 3 from each file"),
])
@pytest.mark.parametrize("reduce", [lambda array: array.compute(), lambda array: array.sum().compute()],
                         ids=["compute", "sum"])
def test_file_rewritten_after_the_stack_was_built(stack, tmp_path, rewrite, message, reduce):
    array = qvt.dask.read_stack([f.path for f in stack])
    fields = dict(encoding=COMPRESSED, image_type=-4, nz=3)
    fields.update(rewrite)
    image_file(tmp_path, os.path.basename(stack[3].path), **fields)
    with dask.config.set(scheduler="threads"), pytest.raises(ValueError, match=message) as raised:
        reduce(array)
    assert str(raised.value).startswith(repr(stack[3].path))


@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
def test_distributed_cluster_of_two_processes(stack):
    distributed = pytest.importorskip(
        "distributed", reason="python3-distributed is not installed: the dask.distributed test is skipped")
    paths = [f.path for f in stack]
    expected = expected_of(stack)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster) as client:
        array = qvt.dask.read_stack(paths, chunk_bytes=1)  # a chunk per file
        total, largest = dask.compute(array.sum(dtype=numpy.uint64), array.max())
        assert int(total) == int(expected.sum(dtype=numpy.uint64))
        assert int(largest) == int(expected.max())
        # The chunks were read in the worker processes, not here.
        workers = client.run(os.getpid)
        assert len(workers) == 2 and os.getpid() not in workers.values()
        assert numpy.array_equal(array[4:9].compute(), expected[4:9])


@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
def test_distributed_workers_started_in_another_folder(tmp_path, monkeypatch):
    distributed = pytest.importorskip(
        "distributed", reason="python3-distributed is not installed: the dask.distributed test is skipped")
    files = [image_file(tmp_path, "d%02d.qvt" % i, COMPRESSED, -4, nx=24, ny=10, seed=i) for i in range(48)]
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(qvt.dask, "SMALLEST_DEFAULT_CHUNK_BYTES", 1)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=3, processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster) as client:
        client.run(os.chdir, str(elsewhere))
        assert set(client.run(os.getcwd).values()) == {str(elsewhere)}
        # The workers' threads, not this machine's cores: four chunks each.
        array = qvt.dask.read_stack("d*.qvt")
        assert array.chunks[0] == (2,) * 24
        assert numpy.array_equal(array.compute(), expected_of(files))
        named = qvt.dask.read_stack([os.path.basename(f.path) for f in files[:5]], chunk_bytes=1)
        assert int(named.sum().compute()) == int(expected_of(files[:5]).sum(dtype=numpy.uint64))
    # Without a client, the local scheduler's threads.
    with dask.config.set(num_workers=1):
        assert qvt.dask.read_stack("d*.qvt").chunks[0] == (12,) * 4


def test_import_without_dask():
    script = textwrap.dedent("""
        import sys
        sys.modules["dask"] = None          # import dask fails
        import qvt
        assert qvt.read and qvt.info
        try:
            qvt.dask
        except ImportError:
            print("no dask")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "no dask"
