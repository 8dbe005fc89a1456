"""The array's memory is the buffer the reader filled, owned by a capsule;
the interpreter lock is not held while the reader decodes."""

import ctypes
import gc

import numpy
import pytest

import qvt
from qvt_files import COMPRESSED, PACKED, RAW, image_file

capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
capsule_pointer.restype = ctypes.c_void_p
capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
capsule_name = ctypes.pythonapi.PyCapsule_GetName
capsule_name.restype = ctypes.c_char_p
capsule_name.argtypes = [ctypes.py_object]

CASES = [(RAW, -4, None), (RAW, 0, None), (PACKED, -4, None), (COMPRESSED, 3, None), (RAW, -4, [2, 0]),
         (COMPRESSED, -4, [1]), (PACKED, -4, [1, 1, 0])]


@pytest.mark.parametrize("encoding,image_type,planes", CASES)
def test_array_is_the_readers_buffer(tmp_path, no_leak, encoding, image_type, planes):
    made = image_file(tmp_path, "f.qvt", encoding, image_type, nx=9, ny=4, nz=3)
    buffers = qvt._qvt._live_buffers()
    im = qvt.read(made.path, planes=planes)
    data = im.data
    assert qvt._qvt._live_buffers() == buffers + 1  # one buffer, no second one for a copy
    base = data.base
    assert type(base).__name__ == "PyCapsule"
    assert capsule_name(base) == qvt._qvt.CAPSULE_NAME.encode()
    assert capsule_pointer(base, qvt._qvt.CAPSULE_NAME.encode()) == data.ctypes.data
    assert not data.flags.owndata and data.flags.writeable and data.flags.c_contiguous
    assert data.nbytes == data.size * data.itemsize


def test_memory_outlives_the_image(tmp_path, no_leak):
    made = image_file(tmp_path, "f.qvt", COMPRESSED, -4, nx=64, ny=32, nz=2)
    buffers = qvt._qvt._live_buffers()
    data = qvt.read(made.path).data  # the Image is gone at once
    gc.collect()
    # Other allocations of the same size would reuse freed memory.
    noise = [numpy.full(data.shape, 7, dtype=data.dtype) for _ in range(8)]
    assert numpy.array_equal(data.ravel(), made.pixels)
    assert qvt._qvt._live_buffers() == buffers + 1
    data[0, 0, 0] = 12345  # writeable, and the write stays
    view = data[1]
    del data
    gc.collect()
    assert qvt._qvt._live_buffers() == buffers + 1  # the view keeps the buffer
    assert numpy.array_equal(view.ravel(), made.planes()[1].ravel())
    del view, noise
    gc.collect()
    assert qvt._qvt._live_buffers() == buffers  # freed with the last array


@pytest.mark.parametrize("planes", [None, [0], [1, 0]])
def test_lock_released_while_decoding(tmp_path, planes):
    made = image_file(tmp_path, "f.qvt", COMPRESSED, -4, nx=16, ny=8, nz=2)
    im = qvt.read(made.path, planes=planes)
    assert numpy.array_equal(im.data.ravel(), made.planes()[planes if planes else slice(None)].ravel())
    # None would say that the reader asked for no pixel memory.
    assert qvt._qvt._lock_held() is False


def test_failure_after_allocation_frees_the_buffer(tmp_path, no_leak):
    # A zlib stream corrupt past its start: the buffer is given to the reader,
    # then the decode fails.
    import _qvt_test_writer as writer

    made = image_file(tmp_path, "f.qvt", RAW, -4, nx=64, ny=64)
    stream = writer.zlib_stream(writer.pixel_bytes(made.pixels), 1)
    corrupt = stream[: len(stream) // 2] + bytes(b ^ 0x5A for b in stream[len(stream) // 2:])
    content = writer.header(COMPRESSED, -4, 64, 64) + writer.little32(len(corrupt)) + corrupt
    with open(made.path, "wb") as out:
        out.write(content)
    buffers = qvt._qvt._live_buffers()
    with pytest.raises((qvt.InvalidDataError, qvt.TruncatedDataError)):
        qvt.read(made.path)
    assert qvt._qvt._live_buffers() == buffers
