"""Every error class, on files made by the project's writer, and the file
closed on every path."""

import errno
import os
import pickle
import socket
import subprocess
import sys
import textwrap

import numpy
import pytest

import _qvt_test_writer as writer
import qvt
from qvt_files import COMPRESSED, PACKED, RAW, open_descriptors, pixel_data, word_pixels, write_bytes

PIXELS = word_pixels(8 * 6)
FLOATS = numpy.linspace(-1, 1, 8 * 6, dtype=numpy.float32)


def zlib_file(stream, declared=None):
    length = len(stream) if declared is None else declared
    return writer.header(COMPRESSED, -4, 8, 6) + writer.little32(length) + stream


STREAM = writer.zlib_stream(writer.pixel_bytes(PIXELS))

# (name, content, class, code): one file per cause of every code.
BAD_FILES = [
    ("header of 255 bytes", writer.header(RAW, -4, 8, 6)[:255], qvt.InvalidHeaderError, 2),
    ("empty file", b"", qvt.InvalidHeaderError, 2),
    ("negative nx", writer.header(RAW, -4, -8, 6), qvt.InvalidHeaderError, 2),
    ("negative nz", writer.header(RAW, -4, 8, 6, -1), qvt.InvalidHeaderError, 2),
    ("line count past 32 bits", writer.header(RAW, 5, 8, 2**30, 2), qvt.InvalidHeaderError, 2),
    ("reserved word set", writer.header(RAW, -4, 8, 6, reserved=1) + pixel_data(RAW, PIXELS),
     qvt.NotSupportedError, 3),
    ("pack mode 3", writer.header(3, -4, 8, 6) + pixel_data(RAW, PIXELS), qvt.NotSupportedError, 3),
    ("image type 6", writer.header(RAW, 6, 8, 6) + pixel_data(RAW, FLOATS), qvt.NotSupportedError, 3),
    ("packed floats", writer.header(PACKED, 0, 8, 6) + pixel_data(PACKED, PIXELS), qvt.NotSupportedError, 3),
    ("raw data cut", writer.header(RAW, -4, 8, 6) + pixel_data(RAW, PIXELS)[:-1], qvt.InvalidDataError, 4),
    ("raw floats missing", writer.header(RAW, 0, 8, 6), qvt.InvalidDataError, 4),
    ("packed data cut", writer.header(PACKED, -4, 8, 6) + pixel_data(PACKED, PIXELS)[:20],
     qvt.InvalidDataError, 4),
    ("zlib data corrupt", zlib_file(STREAM[:2] + b"\xff" * (len(STREAM) - 2)), qvt.InvalidDataError, 4),
    ("zlib Adler-32 wrong", zlib_file(STREAM[:-1] + bytes([STREAM[-1] ^ 1])), qvt.InvalidDataError, 4),
    ("zlib length 0", zlib_file(STREAM, declared=0), qvt.TruncatedDataError, 5),
    ("zlib length negative", zlib_file(STREAM, declared=-5), qvt.TruncatedDataError, 5),
    ("zlib stream cut", zlib_file(STREAM[: len(STREAM) // 2]), qvt.TruncatedDataError, 5),
    ("zlib stream of more pixels",
     writer.header(COMPRESSED, -4, 8, 5) + writer.compressed(writer.pixel_bytes(PIXELS)), qvt.TooMuchDataError, 5),
]


# The message of each class, as the reader's table words it.
MESSAGES = {
    qvt.InvalidHeaderError: "invalid header",
    qvt.NotSupportedError: "file format not supported",
    qvt.InvalidDataError: "invalid data",
    qvt.TruncatedDataError: "compressed pixel data end before the image is full",
    qvt.TooMuchDataError: "compressed pixel data holds more pixels than the image",
    qvt.FileChangedError: "file changed while it was read",
}


@pytest.mark.parametrize("name,content,error_class,code", BAD_FILES, ids=[entry[0] for entry in BAD_FILES])
def test_error_classes(tmp_path, no_leak, name, content, error_class, code):
    path = write_bytes(tmp_path, "bad.qvt", content)
    with pytest.raises(error_class) as raised:
        qvt.read(path)
    error = raised.value
    assert type(error) is error_class
    assert isinstance(error, qvt.QvtError)
    assert error.code == code and error.path == path
    assert str(error) == "%s: %r" % (MESSAGES[error_class], path)
    assert error.args == (MESSAGES[error_class], code, path)
    assert not isinstance(error, OSError)
    assert isinstance(error, MemoryError) == (error_class is qvt.NoMemoryError)


@pytest.mark.parametrize("name,content,error_class,code", BAD_FILES, ids=[entry[0] for entry in BAD_FILES])
def test_errors_pickle(tmp_path, name, content, error_class, code):
    # Dask sends a worker's error to the client pickled.
    path = write_bytes(tmp_path, "bad.qvt", content)
    with pytest.raises(error_class) as raised:
        qvt.read(path)
    copy = pickle.loads(pickle.dumps(raised.value))
    assert type(copy) is error_class and copy.code == code and copy.path == path and str(copy) == str(raised.value)


def fifo(tmp_path):
    path = str(tmp_path / "fifo")
    os.mkfifo(path)
    return path


def unix_socket(tmp_path):
    path = str(tmp_path / "socket")
    server = socket.socket(socket.AF_UNIX)
    server.bind(path)
    server.close()
    return path


@pytest.mark.parametrize("make,expected_errno", [
    (lambda tmp: str(tmp / "missing.qvt"), errno.ENOENT),
    (lambda tmp: str(tmp / "missing" / "folder.qvt"), errno.ENOENT),
    (lambda tmp: str(tmp), errno.EISDIR),
    (fifo, errno.ENODEV),              # refused at once, without waiting for a writer
    (unix_socket, errno.ENXIO),        # open itself refuses a socket
    (lambda tmp: "/dev/null", errno.ENODEV),
    (lambda tmp: str(tmp / ("n" * 300)), errno.ENAMETOOLONG),
], ids=["missing", "missing folder", "folder", "fifo", "socket", "device", "name too long"])
def test_cannot_open(tmp_path, no_leak, make, expected_errno):
    path = make(tmp_path)
    with pytest.raises(qvt.CannotOpenError) as raised:
        qvt.read(path)
    error = raised.value
    assert isinstance(error, OSError) and isinstance(error, qvt.QvtError)
    assert error.errno == expected_errno and error.code == 1
    assert error.path == path and error.filename == path
    assert path in str(error)
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is qvt.CannotOpenError and copy.errno == expected_errno and copy.code == 1
    with pytest.raises(qvt.CannotOpenError):
        qvt.info(path)


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads a file without read permission")
def test_cannot_open_without_permission(tmp_path):
    path = write_bytes(tmp_path, "locked.qvt", writer.header(RAW, -4, 0, 0))
    os.chmod(path, 0)
    with pytest.raises(qvt.CannotOpenError) as raised:
        qvt.read(path)
    assert raised.value.errno == errno.EACCES


NO_MEMORY_SCRIPT = textwrap.dedent("""
    import resource, sys
    import numpy, qvt
    path = sys.argv[1]
    with open("/proc/self/status") as status:
        size = [int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:")][0]
    # Room for a little more than the interpreter, not for the 512 MiB buffer.
    resource.setrlimit(resource.RLIMIT_AS, (size + 64 * 2**20, resource.RLIM_INFINITY))
    try:
        qvt.read(path)
    except qvt.NoMemoryError as error:
        print("NoMemoryError", error.code, isinstance(error, MemoryError), error.bytes_needed, error.path == path,
              str(error) == "no memory: %r" % path)
""")


def test_no_memory(tmp_path):
    # 16384 by 16384 zero words in a zlib stream of about 256 KiB: the reader
    # accepts the file, the buffer cannot be had under the address space limit.
    zeros = numpy.zeros(16384 * 1024, dtype=numpy.uint16)
    stream = writer.zlib_stream(writer.pixel_bytes(zeros), 9)
    chunk = 16  # the same kilobyte line pattern, 16 times over
    content = writer.header(COMPRESSED, -4, 16384, 16384) + writer.little32(len(stream) * chunk) + stream * chunk
    path = write_bytes(tmp_path, "big.qvt", content)
    done = subprocess.run([sys.executable, "-c", NO_MEMORY_SCRIPT, path], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["NoMemoryError", "5", "True", "0", "True", "True"], done.stdout + done.stderr


def test_every_failure_of_the_reader_is_a_class():
    # The reader's table, the package's classes and the stubs agree; a plane
    # the file lacks is a ValueError, not a class, and a stopped read is the
    # package's own doing.
    import pathlib

    stub = pathlib.Path(qvt.__file__).with_name("__init__.pyi").read_text()
    rows = {mnemonic: (failure, code, summary) for failure, mnemonic, code, summary in qvt._qvt.FAILURES}
    assert rows.pop("badPlanes")[0] == qvt._qvt.FAILURE_BAD_PLANES
    assert rows.pop("stopped")[0] == qvt._qvt.FAILURE_STOPPED
    names = [mnemonic[0].upper() + mnemonic[1:] + "Error" for mnemonic in rows]
    assert names == ["CannotOpenError", "InvalidHeaderError", "NotSupportedError", "InvalidDataError",
                     "NoMemoryError", "TruncatedDataError", "TooMuchDataError", "FileChangedError", "BadRequestError"]
    assert qvt.__all__ == ["read", "info", "open", "Image", "QvtFile", "QvtError"] + names + ["__version__"]
    for name, (_, code, summary) in zip(names, rows.values()):
        cls = getattr(qvt, name)
        assert cls.__name__ == cls.__qualname__ == name and cls.__module__ == "qvt"
        assert issubclass(cls, qvt.QvtError)
        assert cls.__doc__.startswith("Code %d" % code), name
        assert "\nclass %s(QvtError" % name in stub, name
        if cls in MESSAGES:
            assert MESSAGES[cls] == summary
    assert not hasattr(qvt, "BadPlanesError")


def test_no_memory_error_classes():
    assert issubclass(qvt.NoMemoryError, MemoryError) and issubclass(qvt.NoMemoryError, qvt.QvtError)
    assert issubclass(qvt.CannotOpenError, OSError)
    assert qvt.CannotOpenError.__bases__ == (qvt.QvtError, OSError)
    assert qvt.NoMemoryError.__bases__ == (qvt.QvtError, MemoryError)
    assert qvt.NoMemoryError.bytes_needed == 0 and qvt.NoMemoryError.bytes_available == 0
    for cls in (qvt.InvalidHeaderError, qvt.NotSupportedError, qvt.InvalidDataError, qvt.TruncatedDataError,
                qvt.TooMuchDataError, qvt.FileChangedError):
        assert issubclass(cls, qvt.QvtError) and not issubclass(cls, (OSError, MemoryError))


# Every path of a read, each of which must leave no descriptor open.
def test_file_closed_on_every_path(tmp_path):
    good = write_bytes(tmp_path, "good.qvt", writer.header(COMPRESSED, -4, 8, 6, 2) +
                       writer.compressed(writer.pixel_bytes(numpy.tile(PIXELS, 2))) +
                       writer.text_block(writer.TAG_NAME_VALUE, b"a=b"))
    calls = [lambda: qvt.read(good), lambda: qvt.info(good), lambda: qvt.read(good, planes=[1]),
             lambda: qvt.read(good, planes=[0, 1, 0])]
    for index, (_, content, _, _) in enumerate(BAD_FILES):
        path = write_bytes(tmp_path, "bad%d.qvt" % index, content)
        calls += [lambda path=path: qvt.read(path), lambda path=path: qvt.info(path)]
    calls += [lambda: qvt.read(good, planes=[2]), lambda: qvt.read(str(tmp_path)), lambda: qvt.read(fifo(tmp_path))]
    before = open_descriptors()
    outcomes = set()
    for call in calls:
        try:
            call()
            outcomes.add("ok")
        except (qvt.QvtError, ValueError) as error:
            outcomes.add(type(error).__name__)
        assert open_descriptors() == before
    # Every class was met on the way.
    assert outcomes >= {"ok", "ValueError", "CannotOpenError", "InvalidHeaderError", "NotSupportedError",
                        "InvalidDataError", "TruncatedDataError", "TooMuchDataError"}
