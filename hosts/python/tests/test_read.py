"""qvt.read and qvt.info against the pixels and fields the writer put in."""

import os
import pathlib
import re

import numpy
import pytest

import _qvt_test_writer as writer
import qvt
from qvt_files import COMPRESSED, ENCODING_NAMES, PACKED, RAW, image_file, plane_factor, write_bytes

# Every encoding with every pixel kind it holds, and every plane factor.
KINDS = (
    [(RAW, t) for t in (-4, -1, 0, 1, 2, 3, 4, 5)]
    + [(COMPRESSED, t) for t in (-4, -1, 0, 1, 2, 3, 4, 5)]
    + [(PACKED, -4)]
)
LAYOUTS = [(1, 1), (2, 3), (3, 1)]


def same_pixels(actual, expected):
    """Bit for bit, NaN and -0.0 included."""
    if expected.dtype == numpy.float32:
        return numpy.array_equal(actual.view(numpy.uint32), expected.view(numpy.uint32))
    return numpy.array_equal(actual, expected)


@pytest.mark.parametrize("nz,nf", LAYOUTS, ids=lambda v: str(v))
@pytest.mark.parametrize("encoding,image_type", KINDS, ids=lambda v: str(v))
def test_every_encoding_kind_and_plane_factor(tmp_path, no_leak, encoding, image_type, nz, nf):
    made = image_file(tmp_path, "f.qvt", encoding, image_type, nx=7, ny=3, nz=nz, nf=nf)
    im = qvt.read(made.path)
    planes = nz * nf
    expected_shape = (made.ny, made.nx) if planes == 1 else (planes, made.ny, made.nx)
    assert im.data.shape == expected_shape
    assert im.data.dtype == (numpy.uint16 if image_type == -4 else numpy.float32)
    assert im.data.flags.c_contiguous and im.data.flags.writeable
    # Flattened in file order: the values readqvk's Data holds, column by column.
    assert same_pixels(im.data.ravel(), made.pixels)
    assert (im.nx, im.ny, im.nz, im.nf) == (7, 3 * plane_factor(image_type), nz, nf)
    assert im.is_float is (image_type != -4)
    assert im.itype == image_type
    assert im.encoding == ENCODING_NAMES[encoding]
    assert im.planes == tuple(range(planes)) and im.plane_count == planes


@pytest.mark.parametrize("encoding,image_type", [(RAW, -4), (RAW, 2), (PACKED, -4), (COMPRESSED, -4), (COMPRESSED, 5)])
@pytest.mark.parametrize("planes", [[0], [5], [3, 0], [1, 1, 4], [5, 4, 3, 2, 1, 0], 2, numpy.int64(4), range(1, 4)],
                         ids=repr)
def test_planes(tmp_path, no_leak, encoding, image_type, planes):
    made = image_file(tmp_path, "f.qvt", encoding, image_type, nx=5, ny=2, nz=2, nf=3)
    im = qvt.read(made.path, planes=planes)
    wanted = [int(planes)] if numpy.ndim(planes) == 0 and not isinstance(planes, range) else [int(p) for p in planes]
    expected = made.planes()[wanted]
    assert im.planes == tuple(wanted)
    if len(wanted) == 1:
        assert im.data.shape == (made.ny, made.nx)
        assert same_pixels(im.data, expected[0])
    else:
        assert im.data.shape == (len(wanted), made.ny, made.nx)
        assert same_pixels(im.data, expected)
    assert im.plane_count == 6


def blocks_of_every_kind():
    return b"".join([
        writer.text_block(writer.TAG_SCALE_X, b"2.5 -1 mm width"),
        writer.text_block(writer.TAG_SCALE_Y, b"0.5 3 nm"),
        writer.text_block(writer.TAG_SCALE_I, b"4 0.25 V signal"),
        writer.text_block(writer.TAG_DATE, b"21.12.26"),
        writer.text_block(writer.TAG_TIME, b"16:05:59"),
        writer.text_block(writer.TAG_NAME_VALUE, b"gain=3"),
        writer.text_block(writer.TAG_COMMENT, b"first line\nsecond line"),
        writer.block(writer.TAG_INT_ARRAY, writer.int_array_payload("counts", [1, -2, 3])),
    ])


@pytest.mark.parametrize("encoding", [RAW, PACKED, COMPRESSED])
def test_header_fields_and_attributes(tmp_path, no_leak, encoding):
    made = image_file(tmp_path, "f.qvt", encoding, -4, nx=4, ny=2, blocks=blocks_of_every_kind(), grid=7)
    for im in (qvt.read(made.path), qvt.info(made.path)):
        assert im.grid == 7
        assert im.scale_x == (2.5, -1.0) and im.unit_x == "mm" and im.label_x == "width"
        assert im.scale_y == (0.5, 3.0) and im.unit_y == "nm" and im.label_y == ""
        assert im.scale_i == (4.0, 0.25) and im.unit_i == "V" and im.label_i == "signal"
        assert im.date == "21.12.26" and im.time == "16:05:59"
        # The last block of the file first, values as they are.
        names = [name for name, _ in im.attributes]
        assert names[0] == "counts" and "gain" in names
        assert ("gain", "3") in im.attributes
        assert any(value == "first line\nsecond line" for _, value in im.attributes)
        assert im.attributes_complete is True
        assert all(isinstance(n, str) and isinstance(v, str) for n, v in im.attributes)


# Every attribute of an Image and the type it has after a read.
ATTRIBUTE_TYPES = {
    "data": numpy.ndarray, "nx": int, "ny": int, "nz": int, "nf": int, "is_float": bool, "itype": int, "grid": int,
    "scale_x": tuple, "scale_y": tuple, "scale_i": tuple, "unit_x": str, "unit_y": str, "unit_i": str,
    "label_x": str, "label_y": str, "label_i": str, "date": str, "time": str, "attributes": list,
    "attributes_complete": bool, "source": str, "encoding": str, "planes": tuple, "plane_count": int, "axes": dict,
}


def test_image_attributes_and_their_types(tmp_path):
    made = image_file(tmp_path, "f.qvt", COMPRESSED, 0, blocks=blocks_of_every_kind())
    im = qvt.read(made.path)
    assert sorted(qvt.Image.__slots__) == sorted(ATTRIBUTE_TYPES)
    for name, kind in ATTRIBUTE_TYPES.items():
        assert type(getattr(im, name)) is kind, name
        assert "\n    %s" % name in qvt.Image.__doc__ or ", %s" % name in qvt.Image.__doc__, name
    for name in ("scale_x", "scale_y", "scale_i"):
        assert len(getattr(im, name)) == 2 and all(type(part) is float for part in getattr(im, name)), name
    assert not hasattr(im, "__dict__")


def test_defaults_without_blocks(tmp_path):
    im = qvt.read(image_file(tmp_path, "f.qvt").path)
    assert im.scale_x == (1.0, 0.0) and im.scale_y == (1.0, 0.0) and im.scale_i == (1.0, 0.0)
    assert (im.unit_x, im.unit_y, im.unit_i) == ("pixel", "pixel", "counts")
    assert (im.date, im.time, im.attributes) == ("", "", [])


@pytest.mark.parametrize("payload,name,value", [
    (b"caf\xc3\xa9=\xc2\xb5m", "café", "µm"),                    # UTF-8
    (b"raw\xff=\xfe\x80 end", "raw\udcff", "\udcfe\udc80 end"),  # bytes that are not UTF-8
    (b"mixed=\xe2\x82\xac\xe2\x82", "mixed", "€\udce2\udc82"),    # a character cut short
])
def test_text_keeps_every_byte(tmp_path, payload, name, value):
    blocks = writer.text_block(writer.TAG_NAME_VALUE, payload) + writer.text_block(writer.TAG_SCALE_X, b"1 0 \xb5m x\xff")
    im = qvt.read(image_file(tmp_path, "f.qvt", blocks=blocks).path)
    assert (name, value) in im.attributes
    raw_name, raw_value = payload.split(b"=", 1)
    got = dict(im.attributes)
    assert name.encode("utf-8", "surrogateescape") == raw_name
    assert got[name].encode("utf-8", "surrogateescape") == raw_value
    assert im.unit_x.encode("utf-8", "surrogateescape") == b"\xb5m"
    assert im.label_x.encode("utf-8", "surrogateescape") == b"x\xff"


class OwnPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("kind", ["str", "pathlib", "own PathLike", "PathLike of bytes"])
def test_path_types(tmp_path, kind):
    made = image_file(tmp_path, "naïve name.qvt")
    path = {
        "str": made.path,
        "pathlib": pathlib.Path(made.path),
        "own PathLike": OwnPath(made.path),
        "PathLike of bytes": OwnPath(os.fsencode(made.path)),
    }[kind]
    im = qvt.read(path)
    assert im.source == made.path
    assert numpy.array_equal(im.data.ravel(), made.pixels)


@pytest.mark.parametrize("form", [os.fsdecode, OwnPath])
def test_name_that_is_not_utf8(tmp_path, form):
    # bytes are an image, not a name: the file system's bytes are given as
    # the str os.fsdecode makes of them, or by a PathLike.
    path = os.path.join(os.fsencode(str(tmp_path)), b"bad\xffname.qvt")
    made = image_file(tmp_path, "plain.qvt")
    os.rename(made.path, path)
    im = qvt.read(form(path))
    assert os.fsencode(im.source) == path
    assert numpy.array_equal(im.data.ravel(), made.pixels)


@pytest.mark.parametrize("encoding,image_type", [(RAW, -4), (RAW, 3), (PACKED, -4), (COMPRESSED, 0)])
def test_pixels_false_and_info(tmp_path, no_leak, encoding, image_type):
    blocks = writer.text_block(writer.TAG_NAME_VALUE, b"gain=3") + writer.text_block(writer.TAG_DATE, b"01.02.03")
    made = image_file(tmp_path, "f.qvt", encoding, image_type, nx=6, ny=4, nz=2, blocks=blocks)
    full = qvt.read(made.path)
    buffers = qvt._qvt._live_buffers()
    for im in (qvt.read(made.path, pixels=False), qvt.info(made.path)):
        assert qvt._qvt._live_buffers() == buffers  # no pixel buffer was made
        assert im.data is None and im.planes == ()
        for name in qvt.Image.__slots__:
            if name not in ("data", "planes"):
                assert getattr(im, name) == getattr(full, name), name
    assert "no pixels" in repr(qvt.info(made.path))


def test_pixels_false_passes_over_bad_zlib(tmp_path):
    # info does not inflate the stream, so faults inside it go unseen.
    content = writer.header(COMPRESSED, -4, 4, 4) + writer.little32(20) + b"\x78\x9c" + b"\x00" * 18
    content += writer.text_block(writer.TAG_NAME_VALUE, b"gain=3")
    path = write_bytes(tmp_path, "f.qvt", content)
    assert qvt.info(path).attributes == [("gain", "3")]
    with pytest.raises(qvt.InvalidDataError):
        qvt.read(path)


@pytest.mark.parametrize("nx,ny,nz,shape", [(0, 3, 1, (3, 0)), (4, 0, 1, (0, 4)), (4, 3, 0, (0, 3, 4))])
def test_empty_images(tmp_path, no_leak, nx, ny, nz, shape):
    content = writer.header(RAW, -4, nx, ny, nz, 1)
    im = qvt.read(write_bytes(tmp_path, "f.qvt", content))
    assert im.data.shape == shape and im.data.dtype == numpy.uint16


def test_repr(tmp_path):
    made = image_file(tmp_path, "f.qvt", COMPRESSED, 2, nx=5, ny=2, nz=3)
    assert repr(qvt.read(made.path)) == "<qvt.Image %r 5x4 float32 zlib, 3 planes>" % made.path


def test_version():
    assert qvt.__version__ == qvt._qvt.__version__
    assert all(part.isdigit() for part in qvt.__version__.split(".")) and qvt.__version__.count(".") == 2


@pytest.mark.parametrize("call,error", [
    (lambda p: qvt.read(5), TypeError),
    (lambda p: qvt.read(None), TypeError),
    (lambda p: qvt.read(OwnPath(5)), TypeError),
    (lambda p: qvt.read(p + "\0x"), ValueError),
    (lambda p: qvt.read(OwnPath(os.fsencode(p) + b"\0")), ValueError),
    (lambda p: qvt.info([p]), TypeError),
    (lambda p: qvt.read(p, pixels="yes"), TypeError),
    (lambda p: qvt.read(p, pixels=1), TypeError),
    (lambda p: qvt.read(p, pixels=None), TypeError),
    (lambda p: qvt.read(p, planes="0"), TypeError),
    (lambda p: qvt.read(p, planes=b"\0"), TypeError),
    (lambda p: qvt.read(p, planes=True), TypeError),
    (lambda p: qvt.read(p, planes=[True]), TypeError),
    (lambda p: qvt.read(p, planes=[0.5]), TypeError),
    (lambda p: qvt.read(p, planes=1.0), TypeError),
    (lambda p: qvt.read(p, planes=object()), TypeError),
    (lambda p: qvt.read(p, planes=[None]), TypeError),
    (lambda p: qvt.read(p, planes=[]), ValueError),
    (lambda p: qvt.read(p, planes=-1), ValueError),
    (lambda p: qvt.read(p, planes=[0, -2]), ValueError),
    (lambda p: qvt.read(p, planes=[6]), ValueError),        # the file has 6 planes: 0 to 5
    (lambda p: qvt.read(p, planes=[0, 2**40]), ValueError),
    (lambda p: qvt.read(p, planes=2**32 - 1), ValueError),
    (lambda p: qvt.read(p, pixels=False, planes=[0]), ValueError),
], ids=lambda v: "" if callable(v) else v.__name__)
def test_bad_arguments(tmp_path, no_leak, call, error):
    made = image_file(tmp_path, "f.qvt", COMPRESSED, -4, nx=3, ny=2, nz=2, nf=3)
    with pytest.raises(error) as raised:
        call(made.path)
    assert not isinstance(raised.value, qvt.QvtError)


@pytest.mark.parametrize("planes,wanted", [
    (numpy.array([3, 0]), [3, 0]),
    (numpy.array([5], dtype=numpy.uint64), [5]),
    (numpy.uint8(2), [2]),
    (numpy.array(4), [4]),                              # a 0-d integer array is one plane
    ((1, 0), [1, 0]),
    ([numpy.int32(1), 2], [1, 2]),
], ids=repr)
def test_planes_of_integer_forms(tmp_path, no_leak, planes, wanted):
    made = image_file(tmp_path, "f.qvt", RAW, -4, nx=3, ny=2, nz=2, nf=3)
    im = qvt.read(made.path, planes=planes)
    assert im.planes == tuple(wanted) and all(type(plane) is int for plane in im.planes)
    assert same_pixels(im.data, made.planes()[wanted].squeeze(axis=0) if len(wanted) == 1 else made.planes()[wanted])


@pytest.mark.parametrize("planes,message", [
    (True, "not booleans"),
    (numpy.True_, "not booleans"),
    (numpy.array([True, False]), "not booleans"),
    (numpy.array(False), "not booleans"),
    ([numpy.False_, 1], "not booleans"),
    ({0: 1}, "1-D sequence or array of int, not dict"),
    ({0, 1}, "1-D sequence or array of int, not set"),
    (frozenset([0]), "not frozenset"),
    ((plane for plane in [0]), "not generator"),
    (bytearray(b"\0"), "not bytearray"),
    (numpy.zeros((2, 1), dtype=int), "must be 1-D, not a 2-D array"),
    (numpy.zeros((1, 1, 1), dtype=numpy.uint8), "must be 1-D, not a 3-D array"),
    ([[0], [1]], "must be 1-D, not hold a list"),
    ([numpy.array([0])], "must be 1-D, not hold a ndarray"),
    (1.5, "not float"),
    (numpy.float64(1), "must be an int, not float64"),
    (numpy.array([0.0, 1.0]), "must hold int, not float64"),
    ([0, 0.5], "must hold int, not float"),
    (numpy.array(["0"]), "must hold int, not <U1"),
], ids=repr)
def test_planes_that_are_not_plane_numbers(tmp_path, no_leak, planes, message):
    made = image_file(tmp_path, "f.qvt", RAW, -4, nx=3, ny=2, nz=2, nf=3)
    with pytest.raises(TypeError, match=re.escape(message)):
        qvt.read(made.path, planes=planes)


@pytest.mark.parametrize("encoding", [RAW, COMPRESSED])
def test_more_planes_than_a_read_holds_give_one_error(tmp_path, no_leak, encoding):
    # More lines than a buffer of the reader's holds (2^31 - 1), which the
    # reader refuses as of a header no buffer can hold: the NoMemoryError of
    # fewer planes that take more than the memory.
    made = image_file(tmp_path, "f.qvt", encoding, -4, nx=1, ny=1024)
    plane_bytes = 2 * 1024
    count = qvt._qvt.MAX_LINES // 1024 + 1
    planes = [0] * count
    with qvt.open(made.path) as opened:
        for call in (lambda: qvt.read(made.path, planes=planes), lambda: opened[planes]):
            with pytest.raises(qvt.NoMemoryError) as raised:
                call()
            assert raised.value.bytes_needed == count * plane_bytes
            assert 0 < raised.value.bytes_available < raised.value.bytes_needed


def test_missing_plane_is_named(tmp_path):
    made = image_file(tmp_path, "f.qvt", RAW, -4, nz=2)
    with pytest.raises(ValueError, match=r"plane 7: .* has 2 planes \(0 to 1\)"):
        qvt.read(made.path, planes=[1, 7])


def test_docstrings_read_like_numpy():
    for function in (qvt.read, qvt.info):
        for section in ("Parameters\n    ----------", "Returns\n    -------", "Raises\n    ------"):
            assert section in function.__doc__, (function.__name__, section)
    assert "Attributes\n    ----------" in qvt.Image.__doc__


def test_stubs_name_what_the_package_has():
    stub = pathlib.Path(qvt.__file__).with_name("__init__.pyi").read_text()
    for name in qvt.__all__:
        assert name in stub, name
    for name in qvt.Image.__slots__:
        assert "    %s:" % name in stub, name
