"""qvt.xarray.to_ngff_zarr: the files' pixels bit for bit whatever the
decoding, read back with zarr and xarray; every store valid against
OME-NGFF 0.4's rules (ngff_rules); paths that exist, and writes that are
killed or fail."""

import collections.abc
import errno
import os
import signal
import subprocess
import sys
import textwrap

import numpy
import pytest

import qvt
from qvt_files import COMPRESSED, PACKED, RAW, image_file
from test_xarray import NF, NX, NY, NZ, physical, scaled_file, tzyx

xarray = pytest.importorskip("xarray", reason="python3-xarray is not installed: the xarray tests are skipped")
zarr = pytest.importorskip("zarr", reason="python3-zarr is not installed: the Zarr tests are skipped")
pytest.importorskip("dask", reason="python3-dask is not installed: the Zarr tests are skipped")
pytest.importorskip("jsonschema", reason="python3-jsonschema is not installed: the Zarr tests are skipped")

import ngff_rules  # noqa: E402
import qvt.xarray  # noqa: E402

INTENSITY = qvt.xarray.DATA_VARIABLE


def written(dataset, store, **options):
    """The store to_ngff_zarr writes, which must be valid OME-NGFF 0.4: the
    zarr group, read back."""
    qvt.xarray.to_ngff_zarr(dataset, store, **options)
    assert ngff_rules.store_faults(store) == []
    return zarr.open_group(store, mode="r")


def ngff(group):
    multiscale, = group.attrs["multiscales"]
    dataset, = multiscale["datasets"]
    transforms = {t["type"]: t[t["type"]] for t in dataset["coordinateTransformations"]}
    return multiscale["axes"], transforms["scale"], transforms["translation"], group[dataset["path"]]


def bits(values):
    return values.view(numpy.uint32 if values.dtype.itemsize == 4 else numpy.uint16)


def stack_of(made):
    """The files' planes in the store's order, (t, file, z, y, x)."""
    return numpy.stack([tzyx(m) for m in made]).transpose(1, 0, 2, 3, 4)


# ---- The pixels ------------------------------------------------------------------

# ScaleI texts that xarray's decoding would not give back (float32 with an
# offset or a factor, a NaN, infinite or zero factor).
DECODINGS = [(0, b"1 100"), (0, b"0.1 0"), (0, b"0.001 100000"), (-4, b"0.001 100000"), (-4, b"nan 0"),
             (-4, b"inf 0"), (-4, b"0 5")]


@pytest.mark.parametrize("image_type, scale_i", DECODINGS)
def test_the_files_pixels_bit_for_bit_whatever_the_decoding(tmp_path, image_type, scale_i):
    made = [scaled_file(tmp_path, "p%d.qvt" % k, encoding, image_type, seed=k, i=scale_i)
            for k, encoding in enumerate([RAW, COMPRESSED])]
    paths = [m.path for m in made]
    factor, offset = qvt.info(made[0].path).axes["intensity"]["factor"], qvt.info(made[0].path).axes["intensity"][
        "offset"]
    with xarray.open_dataset(made[1].path, engine="qvt") as lazy, \
            xarray.open_dataset(made[1].path, engine="qvt", chunks={}, mask_and_scale=False) as chunked:
        ones = {"decoded": lazy, "not decoded, in chunks": chunked}
        for label, dataset in ones.items():
            _, _, _, array = ngff(written(dataset, str(tmp_path / ("one %s.zarr" % label))))
            assert array.dtype == made[1].pixels.dtype, label
            numpy.testing.assert_array_equal(bits(array[...]), bits(tzyx(made[1])), label)
    for mask_and_scale in (True, False):
        store = str(tmp_path / ("stack %s.zarr" % mask_and_scale))
        group = written(qvt.xarray.open_stack(paths, mask_and_scale=mask_and_scale), store)
        array = ngff(group)[3]
        numpy.testing.assert_array_equal(bits(array[...]), bits(stack_of(made)))
        assert (array.attrs["scale_factor"], array.attrs["add_offset"]) == pytest.approx((factor, offset),
                                                                                      nan_ok=True)
    # xarray reads the store back as it reads a file, decoded by the CF
    # attributes; the pixels, undecoded, are the files'.
    with xarray.open_zarr(store, mask_and_scale=False) as back:
        numpy.testing.assert_array_equal(bits(back[INTENSITY].values), bits(stack_of(made)))
        assert list(back["source"].values) == paths


def test_round_trip_of_one_file_through_xarray(tmp_path):
    made = scaled_file(tmp_path, encoding=COMPRESSED)
    store = str(tmp_path / "one.zarr")
    with xarray.open_dataset(made.path, engine="qvt") as ds:
        group = written(ds, store)
    axes, scale, translation, array = ngff(group)
    assert axes == [{"name": "t", "type": "time", "unit": "millisecond"},
                    {"name": "z", "type": "space", "unit": "nanometer"},
                    {"name": "y", "type": "space", "unit": "millimeter"},
                    {"name": "x", "type": "space", "unit": "micrometer"}]
    assert scale == [0.1, 2.0, 0.25, 0.05] and translation == [0.0, 1.0, -2.0, 1.5]
    assert array.dtype == numpy.uint16 and array.chunks == (1, 1, NY, NX)
    assert (array.attrs["scale_factor"], array.attrs["add_offset"], array.attrs["units"]) == (0.5, 10.0, "V")
    assert group.attrs["qvt_files"] == [{"source": made.path, "date": "24.12.26", "time": "10:11:12"}]
    with xarray.open_zarr(store) as back:
        numpy.testing.assert_array_equal(back[INTENSITY].values, physical(tzyx(made), 0.5, 10.0))
        assert back["x"].attrs["units"] == "\u00b5m"
        numpy.testing.assert_array_equal(back[qvt.xarray.PLANE_COORDINATE].values,
                                         numpy.arange(NF * NZ).reshape(NF, NZ))
    # One plane: an image of y and x alone.
    with xarray.open_dataset(made.path, engine="qvt") as ds:
        axes, scale, _, array = ngff(written(ds.isel(t=1, z=1), str(tmp_path / "plane.zarr")))
    assert [axis["name"] for axis in axes] == ["y", "x"] and scale == [0.25, 0.05]
    numpy.testing.assert_array_equal(array[...], tzyx(made)[1, 1])


# ---- What each store says ----------------------------------------------------------


def three_files(folder, **scales):
    return [scaled_file(folder, "s%d.qvt" % k, encoding, seed=10 + k, date=b"0%d.01.27" % (k + 1), **scales)
            for k, encoding in enumerate([COMPRESSED, RAW, PACKED])]


# (selection, the NGFF axes' names, scale, translation, the planes of the
# files: (t, file, z) indices into stack_of).
SELECTIONS = [
    ({}, ["t", "file", "z", "y", "x"], [0.1, 1.0, 2.0, 0.25, 0.05], [0.0, 0.0, 1.0, -2.0, 1.5],
     numpy.s_[:, :, :]),
    ({"t": slice(1, None, 1)}, ["t", "file", "z", "y", "x"], [0.1, 1.0, 2.0, 0.25, 0.05],
     [0.1, 0.0, 1.0, -2.0, 1.5], numpy.s_[1:, :, :]),
    ({"t": slice(0, None, 2), "file": [2, 0]}, ["t", "file", "z", "y", "x"], [0.2, 1.0, 2.0, 0.25, 0.05],
     [0.0, 0.0, 1.0, -2.0, 1.5], numpy.s_[::2, [2, 0], :]),
    ({"t": 2}, ["file", "z", "y", "x"], [1.0, 2.0, 0.25, 0.05], [0.0, 1.0, -2.0, 1.5], numpy.s_[2, :, :]),
    ({"file": 1, "z": 1}, ["t", "y", "x"], [0.1, 0.25, 0.05], [0.0, -2.0, 1.5], numpy.s_[:, 1, 1]),
    ({"t": 0, "z": 0}, ["file", "y", "x"], [1.0, 0.25, 0.05], [0.0, -2.0, 1.5], numpy.s_[0, :, 0]),
    ({"file": []}, ["t", "file", "z", "y", "x"], [0.1, 1.0, 2.0, 0.25, 0.05], [0.0, 0.0, 1.0, -2.0, 1.5],
     numpy.s_[:, :0, :]),
]


@pytest.mark.parametrize("selection, names, scale, translation, planes", SELECTIONS)
def test_stacks_selected_along_t_z_and_file(tmp_path, selection, names, scale, translation, planes):
    made = three_files(tmp_path)
    stack = qvt.xarray.open_stack([m.path for m in made]).isel(selection)
    axes, got_scale, got_translation, array = ngff(written(stack, str(tmp_path / "s.zarr")))
    assert [axis["name"] for axis in axes] == names
    assert got_scale == pytest.approx(scale, rel=1e-12) and got_translation == pytest.approx(translation)
    numpy.testing.assert_array_equal(array[...], stack_of(made)[planes])


def test_axes_without_a_scale_that_places_them(tmp_path):
    # z without a pair, a unit that is no length, a NaN and an infinite
    # scale: 1 and 0, and no unit, as NGFF asks where nothing is known.
    made = [scaled_file(tmp_path, "p%d.qvt" % k, RAW, seed=k, x=b"nan 0 um", y=b"inf 1 mm", z=None,
                        f=b"0.1 0 pixel") for k in range(2)]
    group = written(qvt.xarray.open_stack([m.path for m in made]), str(tmp_path / "stack.zarr"))
    axes, scale, translation, array = ngff(group)
    assert axes == [{"name": "t", "type": "time"}, {"name": "file", "type": "file"}, {"name": "z", "type": "space"},
                    {"name": "y", "type": "space"}, {"name": "x", "type": "space"}]
    assert scale == [0.1, 1.0, 1.0, 1.0, 1.0] and translation == [0.0, 0.0, 0.0, 0.0, 0.0]
    numpy.testing.assert_array_equal(array[...], stack_of(made))


# (metadata, faults under the schema of what an image must have, under the
# strict one): the rules refuse what NGFF refuses.
def metadata(axes, scale=None, translation=None, strict=True, order=("scale", "translation")):
    transforms = {"scale": {"type": "scale", "scale": scale or [1.0] * len(axes)},
                  "translation": {"type": "translation", "translation": translation or [0.0] * len(axes)}}
    multiscale = {"version": "0.4", "axes": axes,
                  "datasets": [{"path": "0", "coordinateTransformations": [transforms[key] for key in order]}]}
    if strict:
        multiscale.update(name="m", type="none", metadata={})
    return {"multiscales": [multiscale]}


T, Z, Y, X = ({"name": "t", "type": "time"}, {"name": "z", "type": "space"}, {"name": "y", "type": "space"},
              {"name": "x", "type": "space"})
RULE_CASES = [
    ("valid", metadata([T, {"name": "file", "type": "file"}, Z, Y, X]), False, False),
    # NGFF's schema counts an untyped axis among those of space: four.
    ("untyped beside three of space", metadata([T, {"name": "file"}, Z, Y, X]), True, True),
    ("no type, no metadata", metadata([T, Z, Y, X], strict=False), False, True),
    ("time not first", metadata([Z, T, Y, X]), True, True),
    ("one axis of space", metadata([T, X]), True, True),
    ("four axes of space", metadata([{"name": "w", "type": "space"}, Z, Y, X]), True, True),
    ("two axes of another type", metadata([{"name": "a", "type": "a"}, {"name": "b", "type": "b"}, Y, X]), True,
     True),
    ("a name twice", metadata([T, Y, dict(Y)]), True, True),
    ("scale of other length", metadata([T, Y, X], scale=[1.0, 1.0]), True, True),
    ("translation before scale", metadata([T, Y, X], order=("translation", "scale")), True, True),
    ("no scale", metadata([T, Y, X], order=("translation",)), True, True),
    ("a unit that is no length", metadata([T, Y, dict(X, unit="pixel")]), False, True),
    ("a time in meters", metadata([dict(T, unit="meter"), Y, X]), False, True),
]


@pytest.mark.parametrize("label, attrs, faulty, strictly_faulty", RULE_CASES, ids=[c[0] for c in RULE_CASES])
def test_the_rules_refuse_what_ngff_refuses(label, attrs, faulty, strictly_faulty):
    ndims = {"0": len(attrs["multiscales"][0]["axes"])}
    assert bool(ngff_rules.metadata_faults(attrs, ndims, strict=False)) == faulty
    assert bool(ngff_rules.metadata_faults(attrs, ndims, strict=True)) == strictly_faulty


# ---- What is refused --------------------------------------------------------------


def test_datasets_that_are_not_the_files_are_refused(tmp_path):
    made = scaled_file(tmp_path)
    store = str(tmp_path / "refused.zarr")
    with xarray.open_dataset(made.path, engine="qvt") as ds:
        for dataset, message in ((ds.isel(x=slice(1, None)), "x coordinate"),
                                 (ds.isel(y=[1, 0, 2, 3]), "y coordinate"),
                                 (ds.assign_coords(t=ds.t + 1), "t coordinate"),
                                 (ds.isel(t=[0, 2, 1]), "not evenly spaced"),
                                 (ds * 2, "not one that qvt.xarray made"),
                                 (ds.astype("float32"), "not one that qvt.xarray made"),
                                 (ds.drop_vars(qvt.xarray.PLANE_COORDINATE), "no coordinate 'plane'")):
            with pytest.raises(ValueError, match=message):
                qvt.xarray.to_ngff_zarr(dataset, store)
    assert os.listdir(str(tmp_path)) == [os.path.basename(made.path)]


# ---- Paths that exist ---------------------------------------------------------------


def folder_listing(folder):
    return sorted(os.path.relpath(os.path.join(root, name), folder) for root, dirs, names in os.walk(folder)
                  for name in dirs + names)


def test_a_folder_that_is_no_store_of_this_writer_is_kept(tmp_path):
    inputs = tmp_path / "run"
    inputs.mkdir()
    made = three_files(inputs)
    (inputs / "notes.txt").write_text("keep me")
    stack = qvt.xarray.open_stack([m.path for m in made])
    before = folder_listing(str(tmp_path))
    # The inputs' folder (".zarr" forgotten), and a folder above it: never
    # replaced, overwrite or not.
    for target in (inputs, tmp_path):
        with pytest.raises(FileExistsError, match="overwrite=True"):
            qvt.xarray.to_ngff_zarr(stack, str(target))
        with pytest.raises(ValueError, match="a file the Dataset reads"):
            qvt.xarray.to_ngff_zarr(stack, str(target), overwrite=True)
    with pytest.raises(ValueError, match="a file the Dataset reads"):
        qvt.xarray.to_ngff_zarr(stack, made[0].path, overwrite=True)
    assert folder_listing(str(tmp_path)) == before
    # Another folder, and a file: refused, then replaced when asked.
    other = tmp_path / "other"
    other.mkdir()
    (other / "keep.txt").write_text("mine")
    (tmp_path / "plain").write_text("a file")
    for target in (other, tmp_path / "plain"):
        with pytest.raises(FileExistsError):
            qvt.xarray.to_ngff_zarr(stack, str(target))
        numpy.testing.assert_array_equal(ngff(written(stack, str(target), overwrite=True))[3][...], stack_of(made))


def test_a_store_of_this_writer_is_replaced_whole(tmp_path):
    made = three_files(tmp_path)
    store = str(tmp_path / "s.zarr")
    written(qvt.xarray.open_stack([m.path for m in made]), store)
    # One file's store, without the stack's source, date and time.
    with xarray.open_dataset(made[1].path, engine="qvt") as one:
        group = written(one, store)
    numpy.testing.assert_array_equal(ngff(group)[3][...], tzyx(made[1]))
    assert "source" not in group
    assert sorted(os.listdir(str(tmp_path))) == sorted([os.path.basename(m.path) for m in made] + ["s.zarr"])
    # Something of another's beside it makes it no longer the writer's alone.
    with open(os.path.join(store, "notes.txt"), "w") as notes:
        notes.write("mine")
    with pytest.raises(FileExistsError):
        qvt.xarray.to_ngff_zarr(qvt.xarray.open_stack([made[0].path]), store)


def test_a_mapping_that_holds_other_keys(tmp_path):
    made = three_files(tmp_path)
    stack = qvt.xarray.open_stack([m.path for m in made])
    mapping = {"data.bin": b"another's"}
    with pytest.raises(FileExistsError):
        qvt.xarray.to_ngff_zarr(stack, mapping)
    assert mapping == {"data.bin": b"another's"}
    group = written(stack, mapping, overwrite=True)
    assert "data.bin" not in mapping
    numpy.testing.assert_array_equal(ngff(group)[3][...], stack_of(made))
    numpy.testing.assert_array_equal(ngff(written(stack.isel(file=[0]), mapping))[3][...], stack_of(made[:1]))


# ---- Writes that are killed or fail ------------------------------------------------------

WRITE_SCRIPT = textwrap.dedent("""
    import os, resource, signal, sys, time
    import dask
    from dask.callbacks import Callback
    import qvt.xarray

    target, limit, paths = sys.argv[1], int(sys.argv[2]), sys.argv[3:]

    class Progress(Callback):
        def _posttask(self, key, result, dsk, state, worker_id):
            print("task", flush=True)
            time.sleep(0.05)

    if limit:
        # A disk that is full past `limit` bytes a file.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    try:
        with dask.config.set(scheduler="synchronous"), Progress():
            qvt.xarray.to_ngff_zarr(qvt.xarray.open_stack(paths), target)
    except OSError as error:
        print("failed", error.errno, flush=True)
        sys.exit(3)
    print("written", flush=True)
""")


def run_writer(target, paths, limit=0, kill_after=None):
    """The writer in a process of its own: its output lines, once it is
    done or, with `kill_after`, killed after that many tasks."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", WRITE_SCRIPT, target, str(limit)] + paths,
                             stdout=subprocess.PIPE, text=True, env=env)
    lines = []
    try:
        for line in child.stdout:
            lines.append(line.strip())
            if kill_after is not None and lines.count("task") == kill_after:
                child.send_signal(signal.SIGKILL)
                break
    finally:
        child.stdout.close()
        child.wait(timeout=120)
    return lines


def partial_folders(folder):
    return [name for name in os.listdir(folder) if ".qvt-partial-" in name]


@pytest.fixture
def sixteen_files(tmp_path):
    # 512 x 512 float32 of random bits, which do not compress much: a chunk
    # and a task each.
    folder = tmp_path / "in"
    folder.mkdir()
    return [image_file(folder, "f%02d.qvt" % k, RAW, 0, nx=512, ny=512, seed=k) for k in range(16)]


@pytest.mark.parametrize("existing", [False, True], ids=["new", "over a store"])
def test_a_killed_write_leaves_no_store(tmp_path, sixteen_files, existing):
    target = str(tmp_path / "out.zarr")
    old = sixteen_files[:1]
    if existing:
        written(qvt.xarray.open_stack([m.path for m in old]), target)
    lines = run_writer(target, [m.path for m in sixteen_files], kill_after=4)
    assert "written" not in lines
    # Killed in the middle: some chunks are written, under the hidden name.
    partial, = partial_folders(str(tmp_path))
    assert 0 < len(os.listdir(os.path.join(str(tmp_path), partial, "intensity", "0"))) < len(sixteen_files)
    if existing:
        numpy.testing.assert_array_equal(bits(ngff(zarr.open_group(target, mode="r"))[3][...]),
                                         bits(stack_of(old)))
        assert ngff_rules.store_faults(target) == []
    else:
        assert not os.path.exists(target)
    # The next write takes the place, whatever was left beside it.
    numpy.testing.assert_array_equal(bits(ngff(written(qvt.xarray.open_stack([m.path for m in sixteen_files]),
                                                       target))[3][...]), bits(stack_of(sixteen_files)))


@pytest.mark.parametrize("existing", [False, True], ids=["new", "over a store"])
def test_a_write_to_a_full_disk_leaves_no_store(tmp_path, sixteen_files, existing):
    target = str(tmp_path / "out.zarr")
    old = sixteen_files[:1]
    if existing:
        written(qvt.xarray.open_stack([m.path for m in old]), target)
    lines = run_writer(target, [m.path for m in sixteen_files], limit=16 << 10)
    assert lines[-1] == "failed %d" % errno.EFBIG
    assert partial_folders(str(tmp_path)) == []
    if existing:
        numpy.testing.assert_array_equal(bits(ngff(zarr.open_group(target, mode="r"))[3][...]),
                                         bits(stack_of(old)))
    else:
        assert not os.path.exists(target)


class FullMapping(collections.abc.MutableMapping):
    """A mapping store whose writes fail once it holds `room` bytes."""

    def __init__(self, room):
        self.keys_held, self.room = {}, room

    def __getitem__(self, key):
        return self.keys_held[key]

    def __setitem__(self, key, value):
        if sum(map(len, self.keys_held.values())) + len(value) > self.room:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), key)
        self.keys_held[key] = bytes(value)

    def __delitem__(self, key):
        del self.keys_held[key]

    def __iter__(self):
        return iter(self.keys_held)

    def __len__(self):
        return len(self.keys_held)


def test_a_mapping_that_fills_up_is_left_without_metadata(sixteen_files):
    stack = qvt.xarray.open_stack([m.path for m in sixteen_files])
    whole = {}
    qvt.xarray.to_ngff_zarr(stack, whole)
    chunks = sum(len(value) for key, value in whole.items() if not key.rsplit("/", 1)[-1].startswith("."))
    for room in (chunks // 2, chunks + 1):  # full among the chunks, and among the metadata
        mapping = FullMapping(room)
        with pytest.raises(OSError) as raised:
            qvt.xarray.to_ngff_zarr(stack, mapping)
        assert raised.value.errno == errno.ENOSPC
        assert ".zgroup" not in mapping and "intensity/.zarray" not in mapping
        with pytest.raises(Exception):
            zarr.open_group(mapping, mode="r")
    # A store of the writer's, emptied before the new one is written.
    mapping = FullMapping(1 << 30)
    written(stack.isel(file=[0]), mapping)
    mapping.room = chunks // 2
    with pytest.raises(OSError):
        qvt.xarray.to_ngff_zarr(stack, mapping)
    assert ".zgroup" not in mapping and "intensity/.zarray" not in mapping


# ---- Tasks and store files ------------------------------------------------------------


def test_tasks_and_store_files_follow_the_chunks(tmp_path):
    # Planes of 96 KiB: ten files share a chunk of about 1 MiB.
    made = [image_file(tmp_path, "f%03d.qvt" % k, RAW, -4, nx=256, ny=192, seed=k) for k in range(295)]
    stack = qvt.xarray.open_stack([m.path for m in made])
    store = str(tmp_path / "s.zarr")
    delayed = qvt.xarray.to_ngff_zarr(stack, store, compute=False)
    # Tasks: the writes of the chunks, and three of their own.
    assert len(delayed.dask) <= 30 + 3
    assert not os.path.exists(store)
    delayed.compute()
    group = zarr.open_group(store, mode="r")
    assert ngff_rules.store_faults(store) == [] and group[INTENSITY].chunks == (1, 10, 1, 192, 256)
    files = [os.path.relpath(os.path.join(root, name), store) for root, _, names in os.walk(store) for name in names]
    chunks = [name for name in files if name.startswith("intensity" + os.sep) and not name.endswith(".zarray")
              and not name.endswith(".zattrs")]
    assert len(chunks) == 30
    # source, date and time once, one chunk each, whatever the number of files.
    for name in ("source", "date", "time"):
        assert sorted(f for f in files if f.startswith(name + os.sep)) == [os.path.join(name, n) for n in
                                                                          (".zarray", ".zattrs", "0")]
    numpy.testing.assert_array_equal(zarr.open_group(store, mode="r")[INTENSITY][...], stack_of(made))


def test_a_stack_on_a_distributed_cluster(tmp_path):
    distributed = pytest.importorskip(
        "distributed", reason="python3-distributed is not installed: the dask.distributed test is skipped")
    made = three_files(tmp_path)
    store = str(tmp_path / "cluster.zarr")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster):
        group = written(qvt.xarray.open_stack([m.path for m in made], chunk_bytes=1), store)
    numpy.testing.assert_array_equal(ngff(group)[3][...], stack_of(made))
