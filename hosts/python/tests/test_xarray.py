"""The physical axes of Image and QvtFile, the xarray backend (engine "qvt")
and qvt.xarray.open_stack (its Zarr stores: test_ngff.py)."""

import os

import numpy
import pytest

import _qvt_test_writer as writer
import qvt
from qvt_files import COMPRESSED, PACKED, RAW, image_file

xarray = pytest.importorskip("xarray", reason="python3-xarray is not installed: the xarray tests are skipped")

import qvt.xarray  # noqa: E402

NX, NY, NZ, NF = 6, 4, 2, 3


def scale_blocks(x=b"0.05 1.5 um width", y=b"0.25 -2 mm height", i=b"0.5 10 V signal", z=b"2 1 nm depth",
                 f=b"0.1 0 ms time", date=b"24.12.26", time=b"10:11:12"):
    blocks = [writer.text_block(writer.TAG_NAME_VALUE, b"gain=3")]
    for tag, text in ((writer.TAG_SCALE_X, x), (writer.TAG_SCALE_Y, y), (writer.TAG_SCALE_I, i),
                      (writer.TAG_SCALE_Z, z), (writer.TAG_SCALE_F, f), (writer.TAG_DATE, date),
                      (writer.TAG_TIME, time)):
        if text is not None:
            blocks.append(writer.text_block(tag, text))
    return b"".join(blocks)


def scaled_file(folder, name="s.qvt", encoding=RAW, image_type=-4, seed=1, **scales):
    """Offsets, a length unit, a non-identity ScaleI, nz=2 and nf=3: planes
    that all differ."""
    return image_file(folder, name, encoding, image_type, nx=NX, ny=NY, nz=NZ, nf=NF, blocks=scale_blocks(**scales),
                      seed=seed)


def physical(raw, factor, offset):
    with numpy.errstate(invalid="ignore"):
        return offset + factor * raw.astype(numpy.float64)


def tzyx(made):
    # Plane k holds z = k mod nz and frame k div nz.
    return made.planes().reshape(made.nf, made.nz, made.ny, made.nx)


# ---- Image and QvtFile --------------------------------------------------------

# (blocks, x, y, z, t, units, labels): what the coordinates must be.
AXES_CASES = [
    ({}, (0.05, 1.5), (0.25, -2.0), (2.0, 1.0), (0.1, 0.0),
     {"x": "\u00b5m", "y": "mm", "z": "nm", "t": "ms", "intensity": "V"},
     {"x": "width", "y": "height", "z": "depth", "t": "time", "intensity": "signal"}),
    # No Z or F pair: no spacing claimed.  A unit that is no length keeps
    # its text; the Latin-1 micro sign gives the standard symbol.
    ({"z": None, "f": None, "x": b"1 0 pixel", "y": b"3 0.5 \xb5m"}, (1.0, 0.0), (3.0, 0.5), None, None,
     {"x": "pixel", "y": "\u00b5m", "z": "", "t": "", "intensity": "V"},
     {"x": "", "y": "", "z": "", "t": "", "intensity": "signal"}),
]


@pytest.mark.parametrize("scales, x, y, z, t, units, labels", AXES_CASES)
def test_image_and_qvtfile_coordinates(tmp_path, scales, x, y, z, t, units, labels):
    made = scaled_file(tmp_path, **scales)
    with qvt.open(made.path) as opened:
        for image in (qvt.read(made.path), qvt.info(made.path), opened):
            numpy.testing.assert_array_equal(image.x, x[1] + x[0] * numpy.arange(NX))
            numpy.testing.assert_array_equal(image.y, y[1] + y[0] * numpy.arange(NY))
            for name, expected, count in (("z", z, NZ), ("t", t, NF)):
                if expected is None:
                    assert getattr(image, name) is None and image.spacing[name] is None
                else:
                    numpy.testing.assert_array_equal(getattr(image, name),
                                                     expected[1] + expected[0] * numpy.arange(count))
                    assert image.spacing[name] == expected
            assert image.units == units and image.labels == labels
            assert image.axes["intensity"]["factor"] == 0.5 and image.axes["intensity"]["offset"] == 10.0


# ---- The backend --------------------------------------------------------------


@pytest.mark.parametrize("encoding, image_type", [(RAW, -4), (PACKED, -4), (COMPRESSED, -4), (RAW, 0)])
def test_open_dataset_coordinates_and_values(tmp_path, encoding, image_type):
    made = scaled_file(tmp_path, encoding=encoding, image_type=image_type)
    expected = tzyx(made)
    with xarray.open_dataset(made.path, engine="qvt") as ds:
        variable = ds[qvt.xarray.DATA_VARIABLE]
        assert variable.dims == ("t", "z", "y", "x")
        for dim, (factor, offset, count, unit, label) in {
                "x": (0.05, 1.5, NX, "\u00b5m", "width"), "y": (0.25, -2.0, NY, "mm", "height"),
                "z": (2.0, 1.0, NZ, "nm", "depth"), "t": (0.1, 0.0, NF, "ms", "time")}.items():
            numpy.testing.assert_array_equal(ds[dim].values, offset + factor * numpy.arange(count))
            assert ds[dim].attrs["units"] == unit and ds[dim].attrs["long_name"] == label
        assert variable.attrs["units"] == "V" and variable.attrs["long_name"] == "signal"
        assert variable.encoding["scale_factor"] == 0.5 and variable.encoding["add_offset"] == 10.0
        assert variable.dtype == numpy.float64
        numpy.testing.assert_array_equal(variable.values, physical(expected, 0.5, 10.0))
        assert ds.attrs["source"].endswith("s.qvt") and ds.attrs["encoding"] == made_encoding(encoding)
        assert (ds.attrs["date"], ds.attrs["time"]) == ("24.12.26", "10:11:12")
        assert ("gain", "3") in zip(ds.attrs["attribute_names"], ds.attrs["attribute_values"])
    with xarray.open_dataset(made.path, engine="qvt", mask_and_scale=False) as raw:
        variable = raw[qvt.xarray.DATA_VARIABLE]
        assert variable.dtype == expected.dtype
        assert (variable.attrs["scale_factor"], variable.attrs["add_offset"]) == (0.5, 10.0)
        numpy.testing.assert_array_equal(variable.values, expected)
        numpy.testing.assert_array_equal(variable.values.reshape(-1, NY, NX), qvt.read(made.path).data)


# ScaleI texts whose physical values float32 cannot hold (16-bit pixels
# times a factor, float32 pixels plus an offset), and factors that say
# nothing (NaN, infinite, 0).
DECODINGS = [(0, b"1 100"), (0, b"0.1 0"), (0, b"0.001 100000"), (-4, b"0.001 100000"), (-4, b"nan 0"),
             (-4, b"inf 0"), (-4, b"0 5"), (0, b"nan nan")]


@pytest.mark.parametrize("image_type, scale_i", DECODINGS)
def test_decoding_is_offset_plus_factor_times_pixel_in_float64(tmp_path, image_type, scale_i):
    pytest.importorskip("dask", reason="python3-dask is not installed")
    made = scaled_file(tmp_path, image_type=image_type, i=scale_i)
    axis = qvt.info(made.path).axes["intensity"]  # the shortest decimals of the file's float32s
    expected = physical(tzyx(made), axis["factor"], axis["offset"])
    with xarray.open_dataset(made.path, engine="qvt") as lazy, \
            xarray.open_dataset(made.path, engine="qvt", chunks={}) as chunked:
        stacked = qvt.xarray.open_stack([made.path])[qvt.xarray.DATA_VARIABLE].isel(file=0)
        for variable in (lazy[qvt.xarray.DATA_VARIABLE], lazy[qvt.xarray.DATA_VARIABLE].isel(t=[2, 0]),
                         chunked[qvt.xarray.DATA_VARIABLE], stacked):
            assert variable.dtype == numpy.float64
            values = variable.values
            numpy.testing.assert_array_equal(values, expected[:values.shape[0]] if values.shape[0] == NF
                                             else expected[[2, 0]])


def made_encoding(encoding):
    return {RAW: "raw", PACKED: "packed", COMPRESSED: "zlib"}[encoding]


def test_identity_scale_keeps_the_pixels_and_no_coordinate_is_invented(tmp_path):
    made = image_file(tmp_path, "plain.qvt", RAW, -4, nx=NX, ny=NY, nz=NZ, nf=NF)
    with xarray.open_dataset(made.path, engine="qvt") as ds:
        variable = ds[qvt.xarray.DATA_VARIABLE]
        assert variable.dtype == numpy.uint16 and "scale_factor" not in variable.encoding
        numpy.testing.assert_array_equal(variable.values, tzyx(made))
        assert "z" not in ds.coords and "t" not in ds.coords
        # The reader's default unit text, as it stands: no length.
        assert ds["x"].attrs["units"] == qvt.info(made.path).unit_x and "long_name" not in ds["x"].attrs
        assert qvt.info(made.path).axes["x"]["standard_unit"] is None
        numpy.testing.assert_array_equal(ds["x"].values, numpy.arange(NX))


# (index, planes read, as numpy indexes the (t, z, y, x) array)
LAZY_CASES = [
    ({"t": 2, "z": 1}, [5], (2, 1)),
    ({"t": [0, 2], "z": 0}, [0, 4], ([0, 2], 0)),
    ({"z": 1}, [1, 3, 5], (slice(None), 1)),
    ({"t": slice(1, None), "y": [3, 0], "x": [1, 4, 2]}, [2, 3, 4, 5],
     (slice(1, None), slice(None), [[3], [0]], [1, 4, 2])),
]


@pytest.mark.parametrize("index, planes, numpy_index", LAZY_CASES)
def test_reads_only_the_planes_an_index_selects(tmp_path, monkeypatch, index, planes, numpy_index):
    made = scaled_file(tmp_path, image_type=0)  # float pixels, with a NaN
    asked = []
    getitem = qvt.QvtFile.__getitem__

    def recording(self, key):
        asked.append(list(key))
        return getitem(self, key)

    monkeypatch.setattr(qvt.QvtFile, "__getitem__", recording)
    with xarray.open_dataset(made.path, engine="qvt", mask_and_scale=False) as ds:
        assert asked == []  # opening reads no plane
        got = ds[qvt.xarray.DATA_VARIABLE].isel(index).values
    assert asked == [planes]
    expected = tzyx(made)
    if isinstance(numpy_index[2] if len(numpy_index) > 2 else None, list):
        expected = expected[numpy_index[:2]][..., numpy_index[2], numpy_index[3]]
    else:
        expected = expected[numpy_index]
    numpy.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("encoding, plane_chunks", [(RAW, ((1, 1, 1), (1, 1))), (COMPRESSED, ((3,), (2,)))])
def test_chunks_through_dask(tmp_path, encoding, plane_chunks):
    pytest.importorskip("dask", reason="python3-dask is not installed")
    made = scaled_file(tmp_path, encoding=encoding)
    with xarray.open_dataset(made.path, engine="qvt", chunks={}) as ds:
        variable = ds[qvt.xarray.DATA_VARIABLE]
        assert variable.chunks[:2] == plane_chunks
        numpy.testing.assert_array_equal(variable.compute(scheduler="threads").values,
                                         physical(tzyx(made), 0.5, 10.0))
    with xarray.open_dataset(made.path, engine="qvt", chunks={"t": 2}) as ds:
        assert ds[qvt.xarray.DATA_VARIABLE].chunks[0] == (2, 1)


def test_open_mfdataset_over_a_folder(tmp_path):
    pytest.importorskip("dask", reason="python3-dask is not installed")
    made = [scaled_file(tmp_path, "m%d.qvt" % i, encoding, seed=i)
            for i, encoding in enumerate([RAW, COMPRESSED, PACKED])]
    with xarray.open_mfdataset(os.path.join(str(tmp_path), "*.qvt"), engine="qvt", combine="nested",
                               concat_dim="file") as ds:
        variable = ds[qvt.xarray.DATA_VARIABLE]
        assert variable.dims == ("file", "t", "z", "y", "x")
        numpy.testing.assert_array_equal(variable.values, numpy.stack([physical(tzyx(m), 0.5, 10.0) for m in made]))
        assert ds["x"].attrs["units"] == "\u00b5m"


def test_guess_can_open_by_extension():
    entry = qvt.xarray.QvtBackendEntrypoint()
    assert entry.guess_can_open("a/b.QVT") and not entry.guess_can_open("b.nc")
    assert not entry.guess_can_open(b"\x00raw bytes are no name".decode())
    assert "qvt" in xarray.backends.list_engines()


# ---- Stacks and Zarr ------------------------------------------------------------


@pytest.fixture
def stack_files(tmp_path):
    return [scaled_file(tmp_path, "st%d.qvt" % i, encoding, seed=10 + i, date=b"0%d.01.27" % (i + 1))
            for i, encoding in enumerate([COMPRESSED, RAW, PACKED])]


def test_open_stack(stack_files):
    pytest.importorskip("dask", reason="python3-dask is not installed")
    paths = [m.path for m in stack_files]
    raw = qvt.xarray.open_stack(paths, mask_and_scale=False)
    variable = raw[qvt.xarray.DATA_VARIABLE]
    assert variable.dims == qvt.xarray.STACK_DIMS
    expected = numpy.stack([tzyx(m) for m in stack_files])
    numpy.testing.assert_array_equal(variable.compute(scheduler="threads").values, expected)
    assert list(raw["source"].values) == paths
    assert list(raw["date"].values) == ["01.01.27", "02.01.27", "03.01.27"]
    assert list(raw["time"].values) == ["10:11:12"] * 3
    decoded = qvt.xarray.open_stack(paths)
    numpy.testing.assert_array_equal(decoded[qvt.xarray.DATA_VARIABLE].values, physical(expected, 0.5, 10.0))
    numpy.testing.assert_array_equal(decoded["z"].values, [1.0, 3.0])


def test_open_stack_refuses_files_of_other_axes(stack_files, tmp_path):
    pytest.importorskip("dask", reason="python3-dask is not installed")
    other = scaled_file(tmp_path, "other.qvt", x=b"0.05 1.5 nm width")
    with pytest.raises(ValueError, match="other.qvt"):
        qvt.xarray.open_stack([stack_files[0].path, other.path])


def test_open_stack_takes_files_whose_scales_are_nan_alike(tmp_path):
    pytest.importorskip("dask", reason="python3-dask is not installed")
    made = [scaled_file(tmp_path, "n%d.qvt" % k, i=b"nan 0", x=b"nan nan um", seed=k) for k in range(2)]
    stack = qvt.xarray.open_stack([m.path for m in made], mask_and_scale=False)
    numpy.testing.assert_array_equal(stack[qvt.xarray.DATA_VARIABLE].values, numpy.stack([tzyx(m) for m in made]))
    other = scaled_file(tmp_path, "other.qvt", i=b"nan 1")
    with pytest.raises(ValueError, match="other.qvt"):
        qvt.xarray.open_stack([made[0].path, other.path])


def test_readme_picture_script(tmp_path):
    pytest.importorskip("matplotlib", reason="python3-matplotlib is not installed")
    image = pytest.importorskip("PIL.Image", reason="python3-pil is not installed")
    import subprocess
    import sys

    script = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench", "plot_xarray.py")
    out = str(tmp_path / "plot.png")
    done = subprocess.run([sys.executable, script, "--out", out, "--folder", str(tmp_path)], capture_output=True,
                          text=True, env=dict(os.environ), timeout=120)
    assert done.returncode == 0, done.stderr
    with image.open(out) as picture:
        assert picture.format == "PNG" and picture.size == (448, 312)
    assert os.path.getsize(out) < 100 * 1024
    # The file it drew has the coordinates the picture's axes name.
    with xarray.open_dataset(str(tmp_path / "rings_zt.qvt"), engine="qvt") as ds:
        assert ds["x"].attrs["units"] == "\u00b5m" and ds["t"].values[1] == 0.25
