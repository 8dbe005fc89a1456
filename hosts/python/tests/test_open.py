"""qvt.open: the planes of a QvtFile by index, streamed and mapped, against
qvt.read of the same file, and what a QvtFile does when its file changes."""

import ast
import errno
import gc
import inspect
import io
import mmap
import os
import pathlib
import pickle
import subprocess
import sys
import textwrap
import threading
import time

import numpy
import pytest

import _qvt_test_writer as writer
import qvt
from qvt_files import COMPRESSED, PACKED, RAW, image_file, open_descriptors, write_bytes
from test_errors import BAD_FILES
from test_read import KINDS, same_pixels

SOURCES = {
    "path": lambda made: made.path,
    "pathlib": lambda made: pathlib.Path(made.path),
    "bytes": lambda made: open(made.path, "rb").read(),
    "bytearray": lambda made: bytearray(open(made.path, "rb").read()),
    "file object": lambda made: open(made.path, "rb"),
}


def opened(made, form):
    source = SOURCES[form](made)
    try:
        return qvt.open(source)
    finally:
        if hasattr(source, "close"):
            source.close()


@pytest.mark.parametrize("form", list(SOURCES))
@pytest.mark.parametrize("encoding,image_type", KINDS, ids=str)
def test_every_way_to_the_planes_gives_what_read_gives(tmp_path, no_leak, form, encoding, image_type):
    made = image_file(tmp_path, "f.qvt", encoding, image_type, nx=5, ny=2, nz=3, nf=2,
                      blocks=writer.text_block(writer.TAG_NAME_VALUE, b"gain=3"))
    whole = qvt.read(made.path).data
    with opened(made, form) as f:
        assert f.shape == whole.shape and len(f) == 6 and f.ndim == 3
        assert f.dtype == whole.dtype and f.encoding == qvt.info(made.path).encoding
        for name in qvt.Image.__slots__:
            if name != "source":
                assert getattr(f.info, name) == getattr(qvt.info(made.path), name), name
        for plane in range(6):
            assert same_pixels(f[plane], whole[plane])
            assert same_pixels(f[plane - 6], whole[plane])
        assert same_pixels(f.asarray(), whole)
        assert same_pixels(numpy.stack(list(f.iter_planes())), whole)
        assert same_pixels(numpy.asarray(f), whole)
        assert [plane.shape for plane in f] == [whole.shape[1:]] * 6


# (index, what it selects of the (6, ny, nx) planes, as numpy selects it).
INDICES = [
    0, 5, -1, -6, numpy.int64(3), numpy.uint8(2), numpy.array(4),
    slice(None), slice(1, 4), slice(None, None, -2), slice(4, 1, -1), slice(7, 9), slice(-2, None),
    [4, 0], [1, 1, 1], [-1, 0, -6], (2,), [], numpy.array([5, 2, 5]), numpy.array([], dtype=int), range(1, 6, 2),
    numpy.array([True, False, False, True, False, True]), [False] * 5 + [True],
    (3, slice(1, None)), (slice(1, 3), 0), ([0, 2], slice(None), -1), (Ellipsis, 1), (-2, Ellipsis, 0), Ellipsis, (),
]


def numpy_key(index):
    # numpy reads a tuple as indices of several axes; a QvtFile reads (2,)
    # so too, and a list as planes.
    return list(index) if isinstance(index, range) else index


@pytest.mark.parametrize("encoding", [RAW, PACKED, COMPRESSED])
def test_indices(tmp_path, no_leak, encoding):
    made = image_file(tmp_path, "f.qvt", encoding, -4, nx=4, ny=3, nz=6)
    planes = made.planes()
    with qvt.open(made.path) as f:
        for index in INDICES:
            got = f[index]
            expected = planes[numpy_key(index)]
            assert got.shape == expected.shape, repr(index)
            assert same_pixels(got, expected), repr(index)
            assert got.flags.writeable and got.dtype == numpy.uint16, repr(index)


@pytest.mark.parametrize("index,message", [
    (6, "plane 6: .* has 6 planes"),
    (-7, "plane -7"),
    ([0, 6], "plane 6"),
    (numpy.array([-7]), "plane -7"),
    ((6, 0), "plane 6"),
    (True, "not a boolean"),
    (numpy.True_, "not a boolean"),
    (1.0, "not float"),
    ("0", "not str"),
    (None, "not NoneType"),
    ([0.5], "must hold int"),
    ([True, 1], "not booleans"),
    (numpy.zeros((2, 1), dtype=int), "1-D array, not a 2-D"),
    (numpy.array([True, False]), "mask of 2 planes selects from the 6"),
])
def test_indices_that_select_no_plane(tmp_path, no_leak, index, message):
    made = image_file(tmp_path, "f.qvt", COMPRESSED, -4, nx=4, ny=3, nz=6)
    with qvt.open(made.path) as f:
        with pytest.raises(IndexError, match=message):
            f[index]


def test_a_file_of_empty_planes(tmp_path, no_leak):
    path = write_bytes(tmp_path, "f.qvt", writer.header(COMPRESSED, -4, 0, 3, 4) + writer.compressed(b""))
    with qvt.open(path) as f:
        assert f.shape == (4, 3, 0)
        assert [plane.shape for plane in f.iter_planes()] == [(3, 0)] * 4
        assert f[1:3].shape == (2, 3, 0) and f.asarray().shape == (4, 3, 0)


def test_planes_of_a_bad_stream_give_the_whole_streams_verdict(tmp_path, no_leak):
    # A stream of more pixels than the image: its fault lies past every
    # plane, and a read of any plane gives it, as the whole read does; a
    # stream hands on every plane before it.
    pixels = numpy.arange(4 * 3 * 5, dtype=numpy.uint16)
    content = writer.header(COMPRESSED, -4, 4, 3, 4) + writer.compressed(writer.pixel_bytes(pixels))
    path = write_bytes(tmp_path, "f.qvt", content)
    with qvt.open(path) as f:
        for call in (lambda: f[1], lambda: f[[3, 0]], f.asarray, lambda: qvt.read(path, planes=[0])):
            with pytest.raises(qvt.TooMuchDataError):
                call()
        planes = f.iter_planes()
        for k in range(4):
            assert same_pixels(next(planes), pixels[12 * k:12 * (k + 1)].reshape(3, 4))
        with pytest.raises(qvt.TooMuchDataError):
            next(planes)


@pytest.mark.parametrize("label,content,error_class,code", BAD_FILES, ids=[entry[0] for entry in BAD_FILES])
def test_bad_files_give_the_errors_of_read(tmp_path, no_leak, label, content, error_class, code):
    path = write_bytes(tmp_path, "bad.qvt", content)
    descriptors = open_descriptors()
    try:
        f = qvt.open(path)
    except qvt.QvtError as error:
        assert type(error) is error_class and error.path == path
        assert open_descriptors() == descriptors
        return
    # Faults in the pixel data are met by any read: of one plane too.
    for call in (f.asarray, lambda: f[0], lambda: list(f.iter_planes())):
        with pytest.raises(error_class) as raised:
            call()
        assert raised.value.path == path and raised.value.code == code
    assert len(open_descriptors()) == len(descriptors) + 1  # the QvtFile's, until it is closed
    f.close()
    assert open_descriptors() == descriptors


def threads_settle(count):
    """Whether the process's threads are at most `count` within a few
    seconds: a stream's thread ends just after its read."""
    deadline = time.monotonic() + 10
    while process_threads() > count and time.monotonic() < deadline:
        time.sleep(0.005)
    return process_threads() <= count


def test_iter_planes_stops_the_read_when_left(tmp_path, no_leak):
    made = image_file(tmp_path, "f.qvt", COMPRESSED, -4, nx=64, ny=32, nz=40)
    threads = process_threads()
    with qvt.open(made.path) as f:
        for leave in ("break", "close", "drop", "never started", "exception"):
            handed = qvt._qvt._planes_handed()
            planes = f.iter_planes()
            if leave == "break":
                for index, plane in enumerate(planes):
                    assert same_pixels(plane, made.planes()[index])
                    if index == 1:
                        break
                del planes, plane
            elif leave == "close":
                next(planes)
                planes.close()
                assert list(planes) == []
            elif leave == "exception":
                with pytest.raises(ZeroDivisionError):
                    for plane in planes:
                        1 / 0
                del planes, plane
            else:
                if leave == "drop":
                    next(planes)
                del planes
            # The read has ended by now: it holds no thread and no plane,
            # and it handed on no more than the plane it was offering.
            assert qvt._qvt._tasks_running() == 0, leave
            assert threads_settle(threads), leave
            assert qvt._qvt._planes_handed() - handed <= 3, leave
            gc.collect()
            assert qvt._qvt._live_buffers() == 0, leave


def process_threads():
    return len(os.listdir("/proc/self/task"))


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_streams_left_at_once_keep_no_thread_and_no_memory(tmp_path, no_leak):
    # Each stream reads on a thread of its own while it lives, with a plane
    # of 2 MiB in its buffer; once they are left, the threads end, and the
    # planes are given back.
    made = image_file(tmp_path, "f.qvt", COMPRESSED, -4, nx=1024, ny=1024, nz=2)
    with qvt.open(made.path) as f:
        list(f.iter_planes())
        gc.collect()
        threads, resident, pooled = process_threads(), resident_bytes(), qvt._qvt._pooled_bytes()
        streams = [f.iter_planes() for _ in range(100)]
        for stream in streams:
            next(stream)
        assert process_threads() > threads + 90
        del streams, stream
        gc.collect()
    assert qvt._qvt._tasks_running() == 0
    assert threads_settle(threads)
    # Beyond what the module's pool keeps for the next reads (at most
    # _pool_bound()).
    assert resident_bytes() - resident - (qvt._qvt._pooled_bytes() - pooled) < 64 << 20


def test_an_image_in_a_buffer_is_kept_as_it_was_at_open(tmp_path, no_leak):
    # Bytes are read where they are; a buffer that may change (a bytearray)
    # is copied at open, so that what the QvtFile reads is what it opened,
    # and the buffer stays the caller's to change and resize.
    made = image_file(tmp_path, "f.qvt", PACKED, -4, nx=8, ny=4, nz=3)
    content = bytearray(open(made.path, "rb").read())
    f = qvt.open(content)
    planes = f.iter_planes()
    assert same_pixels(next(planes), made.planes()[0])
    content[8] += 1  # nx
    content.extend(b"x")
    assert same_pixels(f[2], made.planes()[2]) and same_pixels(next(planes), made.planes()[1])
    assert same_pixels(f.asarray(), made.planes())
    planes.close()
    content[8] -= 1
    fixed = bytes(content[:-1])
    assert qvt.open(fixed)._memory is fixed


def test_closed(tmp_path, no_leak):
    made = image_file(tmp_path, "f.qvt", RAW, -4, nz=2)
    with qvt.open(made.path) as f:
        assert not f.closed
    assert f.closed and f.info.plane_count == 2 and "closed" in repr(f)
    for call in (lambda: f[0], f.asarray, lambda: f.asarray(mmap=True), f.iter_planes, lambda: pickle.dumps(f)):
        with pytest.raises(ValueError, match="closed"):
            call()


def test_repr_and_source(tmp_path):
    made = image_file(tmp_path, "f.qvt", COMPRESSED, 2, nx=5, ny=2, nz=3)
    assert repr(qvt.open(made.path)) == "<qvt.QvtFile %r 5x4 float32 zlib, 3 planes>" % made.path
    assert qvt.open(open(made.path, "rb").read()).source == "<bytes>"
    assert qvt.open(io.BytesIO(open(made.path, "rb").read())).source == "<BytesIO>"


# ---- mmap=True -----------------------------------------------------------------


@pytest.mark.parametrize("image_type,dtype", [(-4, "<u2"), (0, "<f4"), (3, "<f4")])
def test_mmap_maps_the_file(tmp_path, no_leak, image_type, dtype):
    made = image_file(tmp_path, "f.qvt", RAW, image_type, nx=6, ny=2, nz=3, nf=2)
    whole = qvt.read(made.path).data
    with qvt.open(made.path) as f:
        for mapped in (qvt.read(made.path, mmap=True).data, f.asarray(mmap=True)):
            assert isinstance(mapped, numpy.memmap) and isinstance(mapped._mmap, mmap.mmap)
            assert mapped.dtype == numpy.dtype(dtype) and mapped.shape == whole.shape
            assert not mapped.flags.writeable
            assert same_pixels(mapped, whole)
    # The file's own bytes, not a copy: a pixel written to the file is seen
    # through a map made before.
    mapped = qvt.read(made.path, mmap=True).data
    with open(made.path, "r+b") as file:
        file.seek(256 + mapped.itemsize * (mapped.size - 1))
        file.write(numpy.array([7], dtype=dtype).tobytes())
    assert mapped.ravel()[-1] == 7


def test_mmap_of_one_plane_and_of_no_pixels(tmp_path, no_leak):
    made = image_file(tmp_path, "f.qvt", RAW, -4, nx=6, ny=2)
    image = qvt.read(made.path, mmap=True)
    assert image.data.shape == (2, 6) and isinstance(image.data, numpy.memmap) and image.planes == (0,)
    assert qvt.open(made.path).asarray(mmap=True).shape == (1, 2, 6)
    empty = write_bytes(tmp_path, "empty.qvt", writer.header(RAW, -4, 0, 3, 2))
    data = qvt.read(empty, mmap=True).data
    assert data.shape == (2, 3, 0) and not data.flags.writeable


def test_mmap_holds_a_descriptor_while_it_lives(tmp_path):
    made = image_file(tmp_path, "f.qvt", RAW, -4, nx=6, ny=2, nz=2)
    descriptors = open_descriptors()
    data = qvt.read(made.path, mmap=True).data
    view = data[1]
    del data
    gc.collect()
    assert len(open_descriptors()) == len(descriptors) + 1
    del view
    gc.collect()
    assert open_descriptors() == descriptors


@pytest.mark.parametrize("encoding", [PACKED, COMPRESSED])
def test_mmap_refuses_encoded_pixels(tmp_path, no_leak, encoding):
    made = image_file(tmp_path, "f.qvt", encoding, -4, nz=2)
    name = {PACKED: "packed", COMPRESSED: "zlib"}[encoding]
    with pytest.raises(ValueError, match="holds %s pixel data" % name):
        qvt.read(made.path, mmap=True)
    with pytest.raises(ValueError, match="holds %s pixel data" % name):
        qvt.open(made.path).asarray(mmap=True)


@pytest.mark.parametrize("call,message", [
    (lambda path: qvt.read(open(path, "rb").read(), mmap=True), "maps a file: give its path, not bytes"),
    (lambda path: qvt.read(io.BytesIO(b""), mmap=True), "not BytesIO"),
    (lambda path: qvt.open(open(path, "rb").read()).asarray(mmap=True), "is an image in memory"),
    (lambda path: qvt.read(path, mmap=True, planes=[0]), "index the array"),
    (lambda path: qvt.read(path, mmap=True, pixels=False), "pixels=False"),
    (lambda path: qvt.read(path, mmap=1), "mmap must be True or False"),
], ids=["bytes", "BytesIO", "QvtFile of bytes", "planes", "pixels=False", "not bool"])
def test_mmap_refused(tmp_path, no_leak, call, message):
    made = image_file(tmp_path, "f.qvt", RAW, -4, nz=2)
    with pytest.raises((ValueError, TypeError), match=message):
        call(made.path)


def test_mmap_of_raw_data_cut_short(tmp_path, no_leak):
    made = image_file(tmp_path, "f.qvt", RAW, -4, nx=6, ny=2, nz=2)
    with open(made.path, "r+b") as file:
        file.truncate(256 + 6 * 2 * 2 * 2 - 1)
    with pytest.raises(qvt.InvalidDataError):
        qvt.read(made.path, mmap=True)


# ---- A file that changes -----------------------------------------------------


def rewrite(path, content, times):
    # In place, as cp and rsync --inplace write: the same inode.
    with open(path, "r+b") as out:
        out.write(content)
        out.truncate()
    os.utime(path, ns=times)


CHANGES = {
    "other sizes": lambda made: writer.header(RAW, -4, made.nx + 1, made.ny, 2) + bytes(2 * (made.nx + 1) * made.ny * 2),
    "same sizes, other pixels": lambda made: writer.header(RAW, -4, made.nx, made.ny, 2) + bytes(2 * made.nx * made.ny * 2),
}


@pytest.mark.parametrize("change", list(CHANGES))
@pytest.mark.parametrize("later", [10**9, 0], ids=["new time", "time kept"])
def test_a_file_changed_since_open(tmp_path, no_leak, change, later):
    # A new time of modification, whatever the clock's resolution; or the
    # time it had, as cp -p and rsync -t set it back.
    made = image_file(tmp_path, "f.qvt", RAW, -4, nx=6, ny=2, nz=2)
    f = qvt.open(made.path)
    status = os.stat(made.path)
    rewrite(made.path, CHANGES[change](made), (status.st_atime_ns, status.st_mtime_ns + later))
    for call in (lambda: f[0], f.asarray, lambda: f.asarray(mmap=True), lambda: list(f.iter_planes()),
                 lambda: pickle.loads(pickle.dumps(f)) if change == "other sizes" else f[0]):
        with pytest.raises(qvt.FileChangedError) as raised:
            call()
        assert raised.value.path == made.path and raised.value.code == 4
    assert same_pixels(qvt.open(made.path)[1], numpy.zeros((2, made.ny, made.nx))[1].astype(numpy.uint16)) \
        if change != "other sizes" else qvt.open(made.path).shape == (2, 2, 7)


@pytest.mark.parametrize("encoding", [RAW, PACKED, COMPRESSED])
def test_a_file_deleted_since_open(tmp_path, no_leak, encoding):
    # The QvtFile keeps its file open, whose link count, and so its time of
    # change, moved.
    made = image_file(tmp_path, "f.qvt", encoding, -4, nx=6, ny=2, nz=2)
    with qvt.open(made.path) as f:
        os.unlink(made.path)
        calls = [lambda: f[0], lambda: f[[1, 0]], f.asarray, lambda: list(f.iter_planes())]
        if encoding == RAW:
            calls.append(lambda: f.asarray(mmap=True))
        for call in calls:
            with pytest.raises(qvt.FileChangedError) as raised:
                call()
            assert raised.value.path == made.path


def test_a_file_replaced_since_open(tmp_path, no_leak):
    made = image_file(tmp_path, "f.qvt", RAW, -4, nx=6, ny=2, nz=2)
    other = image_file(tmp_path, "other.qvt", RAW, -4, nx=6, ny=2, nz=2, seed=9)
    with qvt.open(made.path) as f:
        os.replace(other.path, made.path)  # the same sizes, another inode
        with pytest.raises(qvt.FileChangedError):
            f[0]


def test_pickle(tmp_path, no_leak):
    made = image_file(tmp_path, "f.qvt", COMPRESSED, -4, nx=6, ny=2, nz=3)
    for source in (made.path, open(made.path, "rb").read()):
        copy = pickle.loads(pickle.dumps(qvt.open(source)))
        assert type(copy) is qvt.QvtFile and same_pixels(copy[1], made.planes()[1])


def test_threads_read_planes_of_one_file(tmp_path, no_leak):
    made = image_file(tmp_path, "f.qvt", COMPRESSED, -4, nx=32, ny=16, nz=12)
    planes = made.planes()
    start = threading.Barrier(6)
    failures = []

    def work(index):
        start.wait()
        for k in range(24):
            plane = (index + k) % 12
            if not same_pixels(f[plane], planes[plane]):
                failures.append(plane)
            if k % 8 == 0 and not same_pixels(numpy.stack(list(f.iter_planes())), planes):
                failures.append("all")

    with qvt.open(made.path) as f:
        workers = [threading.Thread(target=work, args=(index,)) for index in range(6)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
    assert failures == []


def test_stubs_have_the_signatures_of_the_package():
    # Every function and method of the stubs takes the parameters, with the
    # defaults, that the package's takes.
    stub = ast.parse(pathlib.Path(qvt.__file__).with_name("__init__.pyi").read_text())

    def stubbed(body, owner):
        for node in body:
            if isinstance(node, ast.FunctionDef) and not any(
                    isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list):
                yield owner, node
            elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
                yield from stubbed(node.body, getattr(qvt, node.name))

    checked = 0
    for owner, node in stubbed(stub.body, qvt):
        arguments = node.args.args + node.args.kwonlyargs
        names = [argument.arg for argument in arguments]
        defaults = len(node.args.defaults)
        runtime = inspect.signature(getattr(owner, node.name))
        parameters = list(runtime.parameters.values())
        if parameters and names and names[0] == "self" and parameters[0].name != "self":
            names = names[1:]
        if any(p.kind == p.VAR_POSITIONAL for p in parameters):
            continue  # __exit__(*exception)
        assert names == [p.name for p in parameters], node.name
        with_default = [p.name for p in parameters if p.default is not p.empty]
        assert with_default == names[len(names) - defaults:], node.name
        checked += 1
    assert checked >= 12
    for name in ("info", "source", "shape", "dtype", "ndim", "encoding", "closed"):
        assert "    def %s(self)" % name in pathlib.Path(qvt.__file__).with_name("__init__.pyi").read_text(), name


def test_info_and_open_without_numpy(tmp_path):
    # import qvt, qvt.info and what a QvtFile knows from its open need no
    # numpy; a read of pixels says that it does.
    made = image_file(tmp_path, "f.qvt", COMPRESSED, -4, nx=5, ny=4, nz=2)
    script = textwrap.dedent("""
        import sys
        sys.modules["numpy"] = None  # what an interpreter without numpy gives: ImportError
        import qvt
        path = sys.argv[1]
        image = qvt.info(path)
        print(image.nx, image.ny, image.plane_count, image.encoding, image.axes["x"]["unit"],
              qvt.info(open(path, "rb").read()).ny)
        f = qvt.open(path)
        print(f.shape, len(f), f.encoding, f.info.nz, repr(f))
        for read in (lambda: qvt.read(path), lambda: f[0]):
            try:
                read()
            except ImportError as error:
                print("ImportError", "numpy" in str(error))
    """)
    done = subprocess.run([sys.executable, "-c", script, made.path], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "5 4 2 zlib pixel 4", "(2, 4, 5) 2 zlib 2 <qvt.QvtFile %r 5x4 uint16 zlib, 2 planes>" % made.path,
        "ImportError True", "ImportError True"]
