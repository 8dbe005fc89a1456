"""QVT image files as labelled xarray Datasets, and stacks of them as
OME-NGFF Zarr stores.

Needs xarray (Debian: python3-xarray); Zarr stores need zarr as well
(python3-zarr), and stacks Dask (python3-dask).  ``import qvt`` works
without any of them.

>>> import xarray                                           # doctest: +SKIP
>>> ds = xarray.open_dataset("image.qvt", engine="qvt")     # doctest: +SKIP
>>> ds.intensity.isel(t=0, z=0).plot()                      # doctest: +SKIP

The Dataset
-----------
One data variable, ``intensity`` (``DATA_VARIABLE``), of dims
``("t", "z", "y", "x")`` (``DIMS``): plane k of the file holds z = k mod nz
and frame t = k div nz, so z varies fastest.  Its coordinates follow the
reader's one definition of the axes (``qvt.Image.axes``):

* ``x = offset + factor * arange(nx)``, ``y`` the same with ``ny``, always;
* ``z`` and ``t`` likewise, only where the file has a "_SCALE_Z" or
  "_SCALE_F" pair; else the dims have no coordinate (no spacing claimed);
* each coordinate's ``units`` is the standard symbol where the unit names a
  length (x, y, z) or a time (t), else the file's text; ``long_name`` is its
  label; ``qvt_factor`` and ``qvt_offset`` are the file's scale, which
  ``to_ngff_zarr`` writes as NGFF's scale and translation;
* ``plane``, of dims ``("t", "z")``, the number of each plane in the file
  (t * nz + z), as ``qvt.read(planes=...)`` takes it: what a selection of t
  and z kept, which ``to_ngff_zarr`` reads again.

The intensity follows the CF convention: the file's pixels, with
``scale_factor`` and ``add_offset`` (the intensity's scale, where it is not
the identity), ``units`` and ``long_name``.  Decoding (the default,
``mask_and_scale=True``) gives the physical values, offset + factor *
pixel, computed in float64 and kept as float64 (neither 16-bit pixels times
a factor nor float32 pixels plus an offset fit float32), with the scale in
the variable's ``encoding``; an intensity whose scale is the identity keeps
the pixels as they are.  ``mask_and_scale=False`` gives the pixels as they
are, uint16 or float32, with those attributes.

The Dataset's ``attrs`` hold ``source``, ``date``, ``time``, ``encoding``,
and the file's attributes as two lists of the same length,
``attribute_names`` and ``attribute_values`` (``Image.attributes``'s order;
``dict(zip(...))`` keeps the last pair of a name).

Reads are lazy: the variable is a ``BackendArray`` over ``qvt.open``, which
reads the planes an index needs, raw planes by seeks.  With ``chunks=``
the variable is a Dask array; ``chunks={}`` takes the file's preferred
chunks: a plane per chunk for raw pixel data, the whole file for packed
and zlib data (which decode from their start).
"""

import math
import os

import numpy

import xarray
from xarray.backends import BackendArray, BackendEntrypoint
from xarray.core import indexing

from . import QvtFile, _axes
from . import open as _open_file

__all__ = ["DATA_VARIABLE", "DIMS", "STACK_DIMS", "PLANE_COORDINATE", "QvtBackendEntrypoint", "open_stack",
           "to_ngff_zarr", "NGFF_UNITS"]

DATA_VARIABLE = "intensity"
DIMS = ("t", "z", "y", "x")
STACK_DIMS = ("file",) + DIMS
PLANE_COORDINATE = "plane"

# The standard symbols of the reader (qvt/axes.h) as the UDUNITS names that
# OME-NGFF 0.4 takes for units of space and time.  A unit without a symbol
# gets no NGFF unit: a text such as "pixel" is no physical size.
NGFF_UNITS = {
    "km": "kilometer", "m": "meter", "dm": "decimeter", "cm": "centimeter", "mm": "millimeter",
    "\u00b5m": "micrometer", "nm": "nanometer", "\u00c5": "angstrom", "pm": "picometer",
    "h": "hour", "min": "minute", "s": "second", "ms": "millisecond", "\u00b5s": "microsecond",
    "ns": "nanosecond", "ps": "picosecond",
}


# ---- The variables of one image ---------------------------------------------


class QvtBackendArray(BackendArray):
    """The planes of a ``qvt.QvtFile`` as an array of dims ``(t, z, y, x)``,
    read when indexed: only the planes an index selects."""

    def __init__(self, file):
        info = file.info
        self._file = file
        self.shape = (info.nf, info.nz, info.ny, info.nx)
        self.dtype = file.dtype

    def __getitem__(self, key):
        return indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.OUTER, self._read)

    def _read(self, key):
        nf, nz, ny, nx = self.shape
        t_key, z_key, y_key, x_key = key
        frames = numpy.arange(nf)[t_key]
        zs = numpy.arange(nz)[z_key]
        # Plane k holds z = k mod nz and frame k div nz.
        planes = (numpy.atleast_1d(frames)[:, None] * nz + numpy.atleast_1d(zs)[None, :]).ravel()
        data = self._file[planes.tolist()].reshape(numpy.size(frames), numpy.size(zs), ny, nx)
        # Outer indexing: y, then x, each on its own axis.
        data = data[:, :, y_key][..., x_key]
        return data[(0 if numpy.ndim(frames) == 0 else slice(None), 0 if numpy.ndim(zs) == 0 else slice(None))]


class PhysicalBackendArray(BackendArray):
    """The physical values offset + factor * pixel of a ``QvtBackendArray``,
    float64, computed for the planes an index reads."""

    def __init__(self, pixels, factor, offset):
        self._pixels, self._factor, self._offset = pixels, factor, offset
        self.shape = pixels.shape
        self.dtype = numpy.dtype(numpy.float64)

    def __getitem__(self, key):
        return indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.OUTER, self._read)

    def _read(self, key):
        return _physical_values(self._pixels._read(key), self._factor, self._offset)


def _physical_values(pixels, factor, offset):
    """offset + factor * pixel in float64, of a numpy or a Dask array."""
    if not isinstance(pixels, numpy.ndarray):
        return pixels.map_blocks(_physical_values, factor, offset, dtype=numpy.float64)
    with numpy.errstate(invalid="ignore"):  # an infinite factor times pixel 0: NaN, as IEEE says
        return pixels.astype(numpy.float64) * factor + offset


# The key of the intensity's encoding that holds its _FilePixels.
_FILE_PIXELS = "qvt_file_pixels"


class _FilePixels:
    """Where the intensity of a Dataset that qvt made comes from: its files,
    each by the name its ``source`` gives (a path, a URL or a ``QvtFile``
    for a Dataset of one image), and the layout and axes of the first.
    ``to_ngff_zarr`` reads the pixels from there again, the files' own bits
    whatever the decoding.  Kept in the variable's encoding, which
    selections keep and arithmetic drops."""

    __slots__ = ("sources", "nx", "ny", "nz", "nf", "is_float", "encoding", "axes")

    def __init__(self, sources, info):
        self.sources = sources
        self.nx, self.ny, self.nz, self.nf, self.is_float = info.nx, info.ny, info.nz, info.nf, info.is_float
        self.encoding, self.axes = info.encoding, info.axes

    def __deepcopy__(self, memo):
        # Nothing in it changes; a copy of a Dataset reads the same files.
        return self

    def __copy__(self):
        return self


def _coordinate(axis, count, dim):
    values = _axes.coordinates(axis, count)
    if values is None:
        return None
    attrs = {}
    unit = _axes.unit_of(axis)
    if unit:
        attrs["units"] = unit
    if axis["label"]:
        attrs["long_name"] = axis["label"]
    attrs["qvt_factor"] = axis["factor"]
    attrs["qvt_offset"] = axis["offset"]
    return xarray.Variable((dim,), values, attrs)


def _coordinates(info):
    counts = {"x": info.nx, "y": info.ny, "z": info.nz, "t": info.nf}
    coords = {}
    for dim in ("t", "z", "y", "x"):
        variable = _coordinate(info.axes[dim], counts[dim], dim)
        if variable is not None:
            coords[dim] = variable
    planes = numpy.arange(info.nf * info.nz, dtype=numpy.int64).reshape(info.nf, info.nz)
    coords[PLANE_COORDINATE] = xarray.Variable(("t", "z"), planes, {"long_name": "plane of the file"})
    return coords


def _intensity_attrs(info):
    axis = info.axes["intensity"]
    attrs = {}
    if (axis["factor"], axis["offset"]) != (1.0, 0.0):
        attrs["scale_factor"] = axis["factor"]
        attrs["add_offset"] = axis["offset"]
    if axis["unit"]:
        attrs["units"] = axis["unit"]
    if axis["label"]:
        attrs["long_name"] = axis["label"]
    return attrs


def _file_attrs(info):
    return {
        "source": info.source,
        "date": info.date,
        "time": info.time,
        "encoding": info.encoding,
        "attribute_names": [name for name, _ in info.attributes],
        "attribute_values": [value for _, value in info.attributes],
    }


def _intensity(dims, pixels, info, mask_and_scale, file_pixels):
    """The variable ``intensity`` of `pixels` (a ``QvtBackendArray`` or a
    Dask array of the files' pixels).  Decoded (`mask_and_scale`): offset +
    factor * pixel in float64, the scale in the encoding, where CF decoding
    puts it; the pixels themselves where the scale is the identity."""
    attrs = _intensity_attrs(info)
    encoding = {_FILE_PIXELS: file_pixels}
    lazy = isinstance(pixels, QvtBackendArray)
    if mask_and_scale and "scale_factor" in attrs:
        factor, offset = attrs.pop("scale_factor"), attrs.pop("add_offset")
        encoding.update(scale_factor=factor, add_offset=offset, dtype=pixels.dtype)
        pixels = PhysicalBackendArray(pixels, factor, offset) if lazy else _physical_values(pixels, factor, offset)
    return xarray.Variable(dims, indexing.LazilyIndexedArray(pixels) if lazy else pixels, attrs, encoding)


def _decoded(dataset, decode_times, decode_timedelta, drop_variables):
    # The intensity is decoded already; nothing else has a scale to apply.
    return xarray.decode_cf(dataset, mask_and_scale=False, decode_times=decode_times,
                            decode_timedelta=decode_timedelta, drop_variables=drop_variables)


def _raw_dataset(file, mask_and_scale):
    info = file.info
    variable = _intensity(DIMS, QvtBackendArray(file), info, mask_and_scale,
                          _FilePixels({info.source: file}, info))
    # A raw plane is read by a seek; packed and zlib data decode from their
    # start, so a chunk of a plane would decode the file once per plane.
    whole = info.encoding != "raw"
    variable.encoding["preferred_chunks"] = {"t": info.nf if whole else 1, "z": info.nz if whole else 1,
                                             "y": info.ny, "x": info.nx}
    return xarray.Dataset({DATA_VARIABLE: variable}, coords=_coordinates(info), attrs=_file_attrs(info))


class QvtBackendEntrypoint(BackendEntrypoint):
    """``xarray.open_dataset(path, engine="qvt")``: a QVT file as a Dataset
    (see the module's notes), read lazily."""

    description = "QVT image files, through the qvt package"
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "mask_and_scale", "decode_times",
                               "decode_timedelta")

    def open_dataset(self, filename_or_obj, *, drop_variables=None, mask_and_scale=True, decode_times=True,
                     decode_timedelta=None, **unused):
        # xarray hands on its other CF options (concat_characters, ...),
        # which a QVT Dataset has nothing for.
        file = _open_file(filename_or_obj)
        dataset = _decoded(_raw_dataset(file, mask_and_scale), decode_times, decode_timedelta, drop_variables)
        dataset.set_close(file.close)
        return dataset

    def guess_can_open(self, filename_or_obj):
        try:
            name = os.fspath(filename_or_obj)
        except TypeError:
            return False
        return os.path.splitext(os.fsdecode(name))[1].lower() == ".qvt"


# ---- Stacks -----------------------------------------------------------------


def _same_number(a, b):
    # A NaN scale (a file that says nothing of it) is the same as another.
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


def _same_axis(axis, other):
    return axis.keys() == other.keys() and all(_same_number(axis[key], other[key]) for key in axis)


def _same_axes(info, first, name, first_name):
    sizes = (info.nx, info.ny, info.nz, info.nf, info.is_float)
    if sizes != (first.nx, first.ny, first.nz, first.nf, first.is_float) or info.axes.keys() != first.axes.keys() \
            or not all(_same_axis(info.axes[key], first.axes[key]) for key in info.axes):
        raise ValueError("%r has other sizes or axes than %r, the first file of the stack: a stack's files "
                         "share one set of coordinates" % (name, first_name))


def open_stack(paths_or_pattern, chunk_bytes=None, storage_options=None, mask_and_scale=True, timeout=None):
    """Many QVT files as one lazy Dataset of dims ``("file", "t", "z", "y",
    "x")`` (``STACK_DIMS``), over ``qvt.dask.read_stack``.

    Parameters
    ----------
    paths_or_pattern, chunk_bytes, storage_options, timeout
        As ``qvt.dask.read_stack`` takes them; every plane of each file is
        taken (select planes with ``isel(t=..., z=...)``).
    mask_and_scale : bool, optional
        True (the default) decodes the intensity to physical values, as
        ``xarray.open_dataset`` does; False keeps the pixels, with
        ``scale_factor`` and ``add_offset`` in its attributes.

    Returns
    -------
    xarray.Dataset
        The variable ``intensity`` as a Dask array, the coordinates of a
        single file's Dataset, and along ``file`` the coordinates
        ``source``, ``date`` and ``time`` of each file.  ``attrs`` are the
        first file's.

    Raises
    ------
    ValueError
        A file of other sizes or axes (scales, units, labels) than the
        first's: the stack has one set of coordinates.
    QvtError
        A file that cannot be read.

    Notes
    -----
    Every file's header and attributes are read once, to build the stack
    (a packed file's data are decoded to find them; a remote file is
    fetched); the pixels when the stack is computed.
    """
    from . import dask as qvt_dask

    sources, _ = qvt_dask._sources_of(paths_or_pattern, storage_options, timeout)
    names = [qvt_dask._name_of(source) for source in sources]
    infos = [qvt_dask._header(source) for source in sources]
    first = infos[0]
    for info, name in zip(infos, names):
        _same_axes(info, first, name, names[0])
    # Whole files in each chunk, as the reshape below would merge runs of planes.
    planes = qvt_dask._read_stack(names, None, chunk_bytes, storage_options, timeout, within_files=False)
    data = planes.reshape((len(names), first.nf, first.nz, first.ny, first.nx))
    coords = _coordinates(first)
    coords["source"] = xarray.Variable(("file",), numpy.array(names, dtype=str))
    coords["date"] = xarray.Variable(("file",), numpy.array([info.date for info in infos], dtype=str))
    coords["time"] = xarray.Variable(("file",), numpy.array([info.time for info in infos], dtype=str))
    variable = _intensity(STACK_DIMS, data, first, mask_and_scale, _FilePixels(dict(zip(names, sources)), first))
    dataset = xarray.Dataset({DATA_VARIABLE: variable}, coords=coords, attrs=_file_attrs(first))
    return _decoded(dataset, True, None, None)


# ---- OME-NGFF ---------------------------------------------------------------

# NGFF 0.4 orders the axes by type: time, then at most one axis of another
# type, then 2 or 3 of space.  The files of a stack are that other axis, of
# a type of their own ("file"): they are neither channels nor times, and
# one array along them keeps the metadata once, whatever the number of
# files, and lets a viewer step through them.
_NGFF_ORDER = ("t", "file", "z", "y", "x")
_NGFF_TYPES = {"t": "time", "file": "file", "z": "space", "y": "space", "x": "space"}
# The coordinates a store holds beside the image, as xarray reads them back.
_STORE_COORDINATES = ("t", "z", "y", "x", PLANE_COORDINATE, "source", "date", "time")
_PER_FILE = ("source", "date", "time")


def _placing_scale(axis):
    """(factor, offset) of an axis whose scale places its pixels, else
    None: no scale, or a factor of 0, or a NaN or infinite factor or offset
    (NGFF's numbers are JSON's, and a spacing of 0 places nothing)."""
    if not axis["known"]:
        return None
    factor, offset = axis["factor"], axis["offset"]
    if not (math.isfinite(factor) and math.isfinite(offset)) or factor == 0:
        return None
    return factor, offset


def _moved(dim):
    return ValueError("the %s coordinate is no longer the file's offset + factor * arange(n): write the Dataset "
                      "before selecting along %s (x and y are written whole) or assigning it" % (dim, dim))


def _check_coordinate(dataset, dim, axis, indices):
    """The Dataset's coordinate of `dim`, where it has one, must be the
    file's at `indices`."""
    if dim not in dataset.coords or dataset.coords[dim].ndim != 1 or not axis["known"]:
        return
    with numpy.errstate(invalid="ignore"):
        expected = axis["offset"] + axis["factor"] * numpy.asarray(indices, dtype=numpy.float64)
    values = numpy.asarray(dataset.coords[dim].values, dtype=numpy.float64)
    if values.shape != expected.shape or not numpy.allclose(values, expected, rtol=1e-12, atol=0,
                                                           equal_nan=True):
        raise _moved(dim)


def _along(coordinate, lead, sizes):
    """A coordinate over some of the lead dims as an array over all of
    them, in their order."""
    own = [dim for dim in lead if dim in coordinate.dims]
    if set(coordinate.dims) - set(own):
        raise ValueError("the %s coordinate has dims %r, not those of the intensity" % (coordinate.name,
                                                                                      coordinate.dims))
    values = coordinate.transpose(*own).values if own else coordinate.values
    values = numpy.asarray(values).reshape([sizes[dim] if dim in own else 1 for dim in lead])
    return numpy.broadcast_to(values, [sizes[dim] for dim in lead])


def _file_pixels(dataset):
    if DATA_VARIABLE not in dataset.data_vars:
        raise ValueError("the Dataset has no variable %r: write one that qvt made" % DATA_VARIABLE)
    variable = dataset[DATA_VARIABLE].variable
    pixels = variable.encoding.get(_FILE_PIXELS)
    if pixels is None:
        raise ValueError("the intensity is not one that qvt.xarray made (arithmetic, astype or where make "
                         "another): to_ngff_zarr reads the pixels from the files again, and writes a Dataset of "
                         "open_dataset(engine='qvt') or open_stack, whole or selected")
    return variable, pixels


def _planes_kept(dataset, lead, sizes, pixels):
    """The file plane of each position of the lead dims."""
    if PLANE_COORDINATE not in dataset.coords:
        raise ValueError("the Dataset has no coordinate %r, which says what a selection of t and z kept"
                         % PLANE_COORDINATE)
    planes = _along(dataset.coords[PLANE_COORDINATE], lead, sizes).astype(numpy.int64)
    if planes.size and (planes.min() < 0 or planes.max() >= pixels.nz * pixels.nf):
        raise ValueError("the %s coordinate holds planes the files do not have" % PLANE_COORDINATE)
    return planes


def _files_kept(dataset, lead, sizes, pixels):
    """The name of the file of each position of the lead dims."""
    if "source" in dataset.coords:
        names = _along(dataset.coords["source"], lead, sizes).astype(str)
    elif "file" not in lead and len(pixels.sources) == 1:
        names = numpy.full([sizes[dim] for dim in lead], next(iter(pixels.sources)), dtype=object)
    else:
        raise ValueError("the Dataset has no coordinate 'source', which names the file of each position of "
                         "'file'")
    unknown = set(names.ravel().tolist()) - pixels.sources.keys()
    if unknown:
        raise ValueError("the source coordinate names %r, which is none of the Dataset's files" % sorted(unknown)[0])
    return names


def _lead_scale(dataset, dim, indices, axis):
    """(scale, translation, unit) of t or z, whose planes kept are at file
    `indices` (along the dim; none where the image is empty)."""
    scale = _placing_scale(axis)
    if not len(indices):
        return (1.0, 0.0, None) if scale is None else scale + (NGFF_UNITS.get(axis["standard_unit"]),)
    _check_coordinate(dataset, dim, axis, indices)
    if scale is None:
        return 1.0, 0.0, None
    factor, offset = scale
    step = int(indices[1] - indices[0]) if len(indices) > 1 else 1
    if step == 0 or numpy.any(indices != indices[0] + step * numpy.arange(len(indices))):
        raise ValueError("the %s planes kept (%s) are not evenly spaced: NGFF places them by one scale and "
                         "translation; select %s by a slice" % (dim, list(indices[:6]), dim))
    return factor * step, offset + factor * int(indices[0]), NGFF_UNITS.get(axis["standard_unit"])


def _plane_scale(dataset, dim, count, axis):
    """(scale, translation, unit) of x or y, written whole."""
    if dataset.sizes[dim] != count:
        raise _moved(dim)
    _check_coordinate(dataset, dim, axis, numpy.arange(count))
    scale = _placing_scale(axis)
    if scale is None:
        return 1.0, 0.0, None
    return scale[0], scale[1], NGFF_UNITS.get(axis["standard_unit"])


def _multiscale(dims, transforms, name):
    axes, scale, translation = [], [], []
    for dim in dims:
        factor, offset, unit = transforms[dim]
        axis = {"name": dim, "type": _NGFF_TYPES[dim]}
        if unit is not None:
            axis["unit"] = unit
        axes.append(axis)
        scale.append(factor)
        translation.append(offset)
    from . import __version__

    return {
        "version": "0.4",
        "name": name,
        "axes": axes,
        "datasets": [{"path": DATA_VARIABLE, "coordinateTransformations": [
            {"type": "scale", "scale": scale}, {"type": "translation", "translation": translation}]}],
        # One level, not downscaled: there is no method to name.
        "type": "none",
        "metadata": {"method": "qvt.xarray.to_ngff_zarr", "version": __version__,
                     "description": "one level: the QVT files' own pixels"},
    }


def _per_file(dataset, lead, sizes, names):
    """source, date and time of each file along the store's ``file``, or of
    the one file."""
    if not names.size:
        return []
    along_file = tuple(slice(None) if dim == "file" else 0 for dim in lead)
    columns = {"source": numpy.atleast_1d(names[along_file])}
    for key in ("date", "time"):
        if key in dataset.coords and set(dataset.coords[key].dims) <= {"file"}:
            columns[key] = numpy.atleast_1d(_along(dataset.coords[key], lead, sizes)[along_file])
        else:
            columns[key] = [dataset.attrs.get(key, "")] * len(columns["source"])
    return [{key: str(column[index]) for key, column in columns.items()} for index in range(len(columns["source"]))]


def _store_coordinates(dataset, dims):
    """The Dataset's coordinates that the store keeps, in the store's dim
    order, with their attributes."""
    kept = {}
    for name in _STORE_COORDINATES:
        if name in dataset.coords and set(dataset.coords[name].dims) <= set(dims):
            coordinate = dataset.coords[name]
            order = [dim for dim in dims if dim in coordinate.dims]
            kept[name] = (order, coordinate.transpose(*order).values, dict(coordinate.attrs))
    return kept


def _json_attrs(attrs):
    """The Dataset's attributes as JSON takes them (numpy values as Python's)."""
    def plain(value):
        if isinstance(value, numpy.ndarray):
            return value.tolist()
        if isinstance(value, numpy.generic):
            return value.item()
        if isinstance(value, (list, tuple)):
            return [plain(item) for item in value]
        return value

    return {str(key): plain(value) for key, value in attrs.items()}


def to_ngff_zarr(dataset, store, compute=True, name=None, overwrite=False):
    """Write the QVT files of a Dataset of ``xarray.open_dataset(...,
    engine="qvt")`` or ``open_stack`` to a Zarr store of OME-NGFF 0.4.

    The pixels are read from the files again, in the files' own type
    (uint16 or float32), and stored bit for bit, whatever the Dataset's
    decoding: the Dataset says which files and planes (its ``source`` and
    ``plane`` coordinates, which selections with ``isel`` or ``sel`` keep),
    not what values.  An intensity that arithmetic, ``astype`` or ``where``
    made is another array, and refused: write it with ``Dataset.to_zarr``.

    The store's root group holds the array ``intensity`` of dims ``("t",
    "file", "z", "y", "x")`` (those of them the Dataset has; ``file`` for a
    stack), a plane a chunk, or where a file's planes are small the same
    plane of several files (up to ``qvt._ngff.CHUNK_BYTES``, 1 MiB, of all
    their planes); the coordinates as xarray reads them back
    (``xarray.open_zarr``), each in one chunk; and in its attributes:

    * ``multiscales``: one level, ``axes`` (t of type time, ``file`` of
      the type ``"file"``, which NGFF allows for one axis between time and
      space, and z, y, x of type space, with the NGFF unit
      (``NGFF_UNITS``) where the file's unit is a standard symbol), and
      ``coordinateTransformations`` ``scale`` and ``translation``: the
      files' factor and offset of each axis (for t and z, of the planes
      kept), 1 and 0 for ``file``, and for an axis without a scale or with
      one of 0, NaN or infinity (then without a unit); ``type`` "none"
      and ``metadata`` (one level, not downscaled), so that the store is
      valid against NGFF's strict schema too;
    * ``qvt_files``: ``source``, ``date`` and ``time`` of each file, and
      ``qvt_writer``;
    * the Dataset's ``attrs``.

    The intensity keeps the files' CF attributes (``scale_factor``,
    ``add_offset``, ``units``, ``long_name``), so that ``xarray.open_zarr``
    decodes it again.

    A store is never seen complete before it is.  A folder is written under
    a hidden name beside it (``.NAME.qvt-partial-...``) and renamed into
    place at the end, over a store it replaces in one step where Linux can
    swap the two names; a failed write removes it (a killed one leaves it
    behind, under that name).  A mapping is emptied when the write begins,
    gets the chunks, then the metadata, its group's ``.zgroup`` last.

    The reads and writes are tasks of a Dask graph: about one for every 8
    MiB of pixels, at least 64 where there are that many chunks, and three
    more (the folder made, the coordinates, the metadata).

    Parameters
    ----------
    dataset : xarray.Dataset
        Of ``open_dataset(engine="qvt")`` or ``open_stack``, selected along
        ``file``, ``t`` and ``z`` or not (t and z by a slice where they
        have a scale, so that NGFF can place them); x and y whole.
    store : str, os.PathLike or MutableMapping
        A folder (made, or replaced where it is a store of this writer), an
        fsspec URL, or a mapping (a zarr store, an fsspec mapper).
    compute : bool, optional
        False gives a ``dask.delayed`` object that writes the store when
        computed.  Any Dask scheduler writes it, ``distributed`` included
        (with a folder or a store every worker reaches).
    name : str, optional
        The multiscale's name; default the first file's source.
    overwrite : bool, optional
        True replaces whatever is at a folder's path, or empties a mapping
        that holds keys, when it is not a store of this writer; never a
        folder that holds a file the Dataset reads.  Default False: such a
        path or mapping is refused, before anything is written.

    Returns
    -------
    The folder's absolute path or the mapping; with ``compute=False``, a
    ``dask.delayed.Delayed`` that gives it.

    Raises
    ------
    ValueError
        A Dataset without the variable ``intensity`` that qvt made, of other
        dims, whose coordinates a selection or an assignment moved from the
        files' scale (x or y not whole, t or z kept unevenly where they have
        a scale), or a folder that holds a file of the Dataset.
    FileExistsError
        A path or a mapping that is not a store of this writer, without
        ``overwrite=True``.
    QvtError, OSError
        A file that cannot be read, or a store that cannot be written (a
        full disk): nothing is left that opens as a store.
    """
    variable, pixels = _file_pixels(dataset)
    dims = tuple(dim for dim in _NGFF_ORDER if dim in variable.dims)
    if len(dims) != len(variable.dims) or dims[-2:] != ("y", "x"):
        raise ValueError("the intensity's dims %r are not those of a qvt Dataset: %r or %r"
                         % (variable.dims, DIMS, STACK_DIMS))
    if not isinstance(overwrite, bool):
        raise TypeError("overwrite must be True or False, not %s" % type(overwrite).__name__)
    from . import _ngff

    lead = list(dims[:-2])
    sizes = {dim: dataset.sizes[dim] for dim in dims}
    transforms = {"y": _plane_scale(dataset, "y", pixels.ny, pixels.axes["y"]),
                  "x": _plane_scale(dataset, "x", pixels.nx, pixels.axes["x"]), "file": (1.0, 0.0, None)}
    planes = _planes_kept(dataset, lead, sizes, pixels)
    names = _files_kept(dataset, lead, sizes, pixels)
    for dim, of_plane in (("t", lambda k: k // max(1, pixels.nz)), ("z", lambda k: k % max(1, pixels.nz))):
        if dim in lead:
            index = [0] * len(lead)
            index[lead.index(dim)] = slice(None)
            along = planes[tuple(index)] if planes.size else numpy.empty(0, numpy.int64)
            transforms[dim] = _lead_scale(dataset, dim, of_plane(along), pixels.axes[dim])

    # The planes of each file, and the chunks each goes to.
    plane_bytes = pixels.nx * pixels.ny * (4 if pixels.is_float else 2)
    per_chunk = 1
    if "file" in lead:
        per_file = int(numpy.prod([sizes[dim] for dim in lead if dim != "file"]))
        per_chunk = _ngff.files_per_chunk(sizes["file"], plane_bytes, per_file)
    blocks = _ngff.blocks_of(lead, planes, names, pixels.sources, per_chunk)
    inputs = [source if isinstance(source, str) else os.fsdecode(source._path)
              for source in pixels.sources.values()
              if isinstance(source, str) or (isinstance(source, QvtFile) and source._path is not None)]

    files = _per_file(dataset, lead, sizes, names)
    first = next(iter(pixels.sources))
    dtype = numpy.dtype("<f4" if pixels.is_float else "<u2")
    chunks = [per_chunk if dim == "file" else 1 for dim in lead] + [max(1, pixels.ny), max(1, pixels.nx)]
    image = _ngff.Image(DATA_VARIABLE, dims, [sizes[dim] for dim in dims], chunks, dtype, _intensity_attrs(pixels))
    coordinates = _store_coordinates(dataset, dims)
    kept = [coordinate for coordinate in coordinates if coordinate not in dims]
    if kept:
        image.attrs["coordinates"] = " ".join(kept)
    root = _json_attrs(dataset.attrs)
    if name is None:
        name = files[0]["source"] if files else ""
    root["multiscales"] = [_multiscale(dims, transforms, name)]
    root["qvt_files"] = files
    target = _ngff.store_of(store, inputs, overwrite, (DATA_VARIABLE,) + _STORE_COORDINATES)
    layout = _ngff.Layout(pixels.nx, pixels.ny, pixels.is_float, pixels.encoding, first)
    return _ngff.write(target, image, coordinates, root, blocks, layout, compute)
