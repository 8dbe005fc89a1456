"""qvt.read and qvt.info of an image in memory or in a file object: the same
pixels, fields and errors as of the same bytes in a file."""

import io
import mmap
import os
import threading

import numpy
import pytest

import qvt
from qvt_files import COMPRESSED, PACKED, RAW, image_file
from test_errors import BAD_FILES, MESSAGES
from test_read import blocks_of_every_kind, same_pixels


class Unseekable(io.RawIOBase):
    """A stream that only reads, in pieces of at most `piece` bytes, as a
    pipe or a socket does."""

    def __init__(self, content, piece=1000):
        self.content, self.position, self.piece = content, 0, piece

    def readable(self):
        return True

    def readinto(self, buffer):
        count = min(len(buffer), self.piece, len(self.content) - self.position)
        buffer[:count] = self.content[self.position:self.position + count]
        self.position += count
        return count


class Named:
    """A file object with nothing but read and a name, as fsspec's are."""

    def __init__(self, content, name):
        self.file, self.name = io.BytesIO(content), name

    def read(self, size=-1):
        return self.file.read(size)


def piped(content):
    """The read end of a pipe that a thread fills with `content`."""
    read_end, write_end = os.pipe()

    def fill():
        with os.fdopen(write_end, "wb") as out:
            out.write(content)

    threading.Thread(target=fill, daemon=True).start()
    return os.fdopen(read_end, "rb")


def at_offset(content):
    """An io.BytesIO positioned past a prefix of other bytes."""
    stream = io.BytesIO(b"prefix that is not read" + content)
    stream.seek(23)
    return stream


def open_file_at_offset(tmp_path, content):
    path = tmp_path / "prefixed.bin"
    path.write_bytes(b"\0" * 100 + content)
    stream = open(path, "rb")
    stream.seek(100)
    return stream


# name: (the object read from the file's bytes, the source its image and errors name).
FORMS = {
    "bytes": (lambda tmp, content: content, "<bytes>"),
    "bytearray": (lambda tmp, content: bytearray(content), "<bytearray>"),
    "memoryview": (lambda tmp, content: memoryview(content), "<memoryview>"),
    "memoryview of a slice": (lambda tmp, content: memoryview(b"xx" + content)[2:], "<memoryview>"),
    "numpy uint8": (lambda tmp, content: numpy.frombuffer(content, dtype=numpy.uint8), "<ndarray>"),
    "BytesIO": (lambda tmp, content: io.BytesIO(content), "<BytesIO>"),
    "BytesIO at an offset": (lambda tmp, content: at_offset(content), "<BytesIO>"),
    "unseekable stream": (lambda tmp, content: io.BufferedReader(Unseekable(content)), "<BufferedReader>"),
    "pipe": (lambda tmp, content: piped(content), "<BufferedReader>"),
    "named object": (lambda tmp, content: Named(content, "remote/a.qvt"), "remote/a.qvt"),
    "open file at an offset": (open_file_at_offset, None),  # None: the file's own name
}


def source_of(form, tmp_path, content):
    make, name = FORMS[form]
    source = make(tmp_path, content)
    return source, name if name is not None else source.name


def close(source):
    if hasattr(source, "close"):
        source.close()


GOOD = [(RAW, -4, 1), (RAW, 2, 3), (PACKED, -4, 2), (COMPRESSED, -4, 3), (COMPRESSED, 0, 1)]


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("encoding,image_type,nz", GOOD, ids=str)
def test_the_same_image_as_from_the_file(tmp_path, no_leak, form, encoding, image_type, nz):
    made = image_file(tmp_path, "f.qvt", encoding, image_type, nx=6, ny=3, nz=nz, blocks=blocks_of_every_kind())
    from_file = qvt.read(made.path)
    content = open(made.path, "rb").read()
    # (read, what its data must be).
    picked = [nz - 1, 0]
    calls = [(qvt.read, from_file.data), (lambda s: qvt.read(s, planes=picked), made.planes()[picked]),
             (qvt.info, None)]
    for call, expected in calls:
        source, name = source_of(form, tmp_path, content)
        image = call(source)
        assert image.source == name
        for field in qvt.Image.__slots__:
            if field not in ("source", "data", "planes"):
                assert getattr(image, field) == getattr(from_file, field), field
        if expected is None:
            assert image.data is None and image.planes == ()
        else:
            assert same_pixels(image.data, expected)
        if hasattr(source, "seekable") and source.seekable():
            assert source.read() == b""  # left at its end
        close(source)
        del image


@pytest.mark.parametrize("form", list(FORMS))
def test_the_same_errors_as_from_the_file(tmp_path, no_leak, form):
    for index, (label, content, error_class, code) in enumerate(BAD_FILES):
        source, name = source_of(form, tmp_path, content)
        with pytest.raises(error_class) as raised:
            qvt.read(source)
        close(source)
        error = raised.value
        assert type(error) is error_class, label
        assert (error.code, error.path, str(error)) == (code, name, "%s: %r" % (MESSAGES[error_class], name)), label


def test_a_plane_the_image_lacks(tmp_path):
    made = image_file(tmp_path, "f.qvt", COMPRESSED, -4, nz=2)
    with pytest.raises(ValueError, match=r"plane 2: '<bytes>' has 2 planes \(0 to 1\)"):
        qvt.read(open(made.path, "rb").read(), planes=[2])


def test_bytes_are_an_image_not_a_name(tmp_path):
    # The file system's bytes of a name are given as a str (os.fsdecode) or
    # a PathLike: as bytes they are an image, which no name can be.
    made = image_file(tmp_path, "f.qvt")
    with pytest.raises(qvt.InvalidHeaderError) as raised:
        qvt.read(os.fsencode(made.path))
    assert raised.value.path == "<bytes>"


def test_buffers_are_released(tmp_path, no_leak):
    # After a read, good or bad, the bytearray and the io.BytesIO can grow
    # again: no export of their buffer is left.
    made = image_file(tmp_path, "f.qvt", COMPRESSED, -4, nz=2)
    good = open(made.path, "rb").read()
    for content in (good, good[:300]):
        array = bytearray(content)
        stream = io.BytesIO(content)
        for source in (array, stream, memoryview(array)):
            try:
                qvt.read(source)
            except qvt.QvtError:
                pass
        del source  # the test's own memoryview
        array.extend(b"more")
        stream.write(b"more")


def test_mmap_is_read_where_it_is(tmp_path, no_leak):
    made = image_file(tmp_path, "f.qvt", RAW, -4, nx=6, ny=3, nz=2)
    with open(made.path, "rb") as file, mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        mapped.seek(100)  # a buffer is read from its start, wherever its position
        image = qvt.read(mapped)
    assert image.source == "<mmap>" and same_pixels(image.data.ravel(), made.pixels)


@pytest.mark.parametrize("source,error,message", [
    (memoryview(bytes(512))[::2], ValueError, "must be C-contiguous"),
    (numpy.zeros((4, 300), dtype=numpy.uint8)[:, :200], ValueError, "must be C-contiguous"),
    (io.StringIO("text"), TypeError, "open in text mode"),
    (5, TypeError, "not int"),
    (["f.qvt"], TypeError, "not list"),
], ids=["strided memoryview", "strided array", "text stream", "int", "list"])
def test_sources_that_are_refused(no_leak, source, error, message):
    with pytest.raises(error, match=message):
        qvt.read(source)


def test_arguments_are_checked_before_the_file_object_is_read(tmp_path):
    made = image_file(tmp_path, "f.qvt")
    stream = io.BufferedReader(Unseekable(open(made.path, "rb").read()))
    for bad in (dict(pixels=1), dict(planes=[-1]), dict(planes=[0], pixels=False)):
        with pytest.raises((TypeError, ValueError)):
            qvt.read(stream, **bad)
    assert same_pixels(qvt.read(stream).data.ravel(), made.pixels)  # nothing of it was read before
