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
  ``to_ngff_zarr`` writes as NGFF's scale and translation.

The intensity follows the CF convention: the file's pixels, with
``scale_factor`` and ``add_offset`` (the intensity's scale, where it is not
the identity), ``units`` and ``long_name``.  xarray's decoding (the default,
``mask_and_scale=True``) gives the physical values, offset + factor *
pixel, as float64 (float32 for float pixels without an offset);
``mask_and_scale=False`` gives the pixels as they are, uint16 or float32,
with those attributes.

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

import os
import warnings

import numpy

import xarray
from xarray.backends import BackendArray, BackendEntrypoint
from xarray.core import indexing

from . import _axes
from . import open as _open_file

__all__ = ["DATA_VARIABLE", "DIMS", "STACK_DIMS", "QvtBackendEntrypoint", "open_stack", "to_ngff_zarr",
           "NGFF_UNITS"]

DATA_VARIABLE = "intensity"
DIMS = ("t", "z", "y", "x")
STACK_DIMS = ("file",) + DIMS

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


def _decoded(dataset, mask_and_scale, decode_times, decode_timedelta, drop_variables):
    return xarray.decode_cf(dataset, mask_and_scale=mask_and_scale, decode_times=decode_times,
                            decode_timedelta=decode_timedelta, drop_variables=drop_variables)


def _raw_dataset(file):
    info = file.info
    data = indexing.LazilyIndexedArray(QvtBackendArray(file))
    variable = xarray.Variable(DIMS, data, _intensity_attrs(info))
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
        dataset = _decoded(_raw_dataset(file), mask_and_scale, decode_times, decode_timedelta, drop_variables)
        dataset.set_close(file.close)
        return dataset

    def guess_can_open(self, filename_or_obj):
        try:
            name = os.fspath(filename_or_obj)
        except TypeError:
            return False
        return os.path.splitext(os.fsdecode(name))[1].lower() == ".qvt"


# ---- Stacks -----------------------------------------------------------------


def _same_axes(info, first, name, first_name):
    sizes = (info.nx, info.ny, info.nz, info.nf, info.is_float)
    if sizes != (first.nx, first.ny, first.nz, first.nf, first.is_float) or info.axes != first.axes:
        raise ValueError("%r has other sizes or axes than %r, the first file of the stack: a stack's files "
                         "share one set of coordinates" % (name, first_name))


def open_stack(paths_or_pattern, chunk_bytes=None, storage_options=None, mask_and_scale=True):
    """Many QVT files as one lazy Dataset of dims ``("file", "t", "z", "y",
    "x")`` (``STACK_DIMS``), over ``qvt.dask.read_stack``.

    Parameters
    ----------
    paths_or_pattern, chunk_bytes, storage_options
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

    sources, _ = qvt_dask._sources_of(paths_or_pattern, storage_options)
    names = [qvt_dask._name_of(source) for source in sources]
    infos = [qvt_dask._header(source) for source in sources]
    first = infos[0]
    for info, name in zip(infos, names):
        _same_axes(info, first, name, names[0])
    planes = qvt_dask.read_stack(names, chunk_bytes=chunk_bytes, storage_options=storage_options)
    data = planes.reshape((len(names), first.nf, first.nz, first.ny, first.nx))
    coords = _coordinates(first)
    coords["source"] = xarray.Variable(("file",), numpy.array(names, dtype=str))
    coords["date"] = xarray.Variable(("file",), numpy.array([info.date for info in infos], dtype=str))
    coords["time"] = xarray.Variable(("file",), numpy.array([info.time for info in infos], dtype=str))
    variable = xarray.Variable(STACK_DIMS, data, _intensity_attrs(first))
    dataset = xarray.Dataset({DATA_VARIABLE: variable}, coords=coords, attrs=_file_attrs(first))
    return _decoded(dataset, mask_and_scale, True, None, None)


# ---- OME-NGFF ---------------------------------------------------------------

# NGFF 0.4 orders the axes by type: time, then the others (channel or a
# type of their own), then space.
_NGFF_ORDER = ("t", "file", "z", "y", "x")
_NGFF_TYPES = {"t": "time", "z": "space", "y": "space", "x": "space"}


def _ngff_scale(dataset, dim):
    """(scale, translation, unit) of a dim: its coordinate's file scale, or
    1 and 0 where it has none."""
    if dim not in dataset.coords or "qvt_factor" not in dataset.coords[dim].attrs:
        return 1.0, 0.0, None
    coordinate = dataset.coords[dim]
    factor, offset = float(coordinate.attrs["qvt_factor"]), float(coordinate.attrs["qvt_offset"])
    expected = offset + factor * numpy.arange(coordinate.size, dtype=numpy.float64)
    if not numpy.allclose(coordinate.values, expected, rtol=1e-12, atol=0):
        # A selection (x[10:], x[::2]) changed the coordinates: the file's
        # scale is no longer theirs, and NGFF would place the pixels wrong.
        raise ValueError("the %s coordinate is no longer the file's offset + factor * arange(n); "
                         "write the Dataset before selecting along %s" % (dim, dim))
    return factor, offset, NGFF_UNITS.get(coordinate.attrs.get("units"))


def _ngff_metadata(dataset, dims, name):
    axes, scale, translation = [], [], []
    for dim in dims:
        factor, offset, unit = _ngff_scale(dataset, dim)
        axis = {"name": dim}
        if dim in _NGFF_TYPES:
            axis["type"] = _NGFF_TYPES[dim]
        if unit is not None:
            axis["unit"] = unit
        axes.append(axis)
        scale.append(factor)
        translation.append(offset)
    return [{
        "version": "0.4",
        "name": name,
        "axes": axes,
        "datasets": [{"path": DATA_VARIABLE, "coordinateTransformations": [
            {"type": "scale", "scale": scale}, {"type": "translation", "translation": translation}]}],
    }]


def _per_file(dataset):
    if "file" not in dataset.dims:
        return [{key: dataset.attrs.get(key, "") for key in ("source", "date", "time")}]
    return [{key: str(dataset.coords[key].values[index]) for key in ("source", "date", "time")}
            for index in range(dataset.dims["file"])]


def to_ngff_zarr(dataset, store, compute=True, name=None):
    """Write a Dataset of ``xarray.open_dataset(..., engine="qvt")`` or
    ``open_stack`` to a Zarr store with OME-NGFF 0.4 metadata.

    The store's root group holds the array ``intensity``, a plane a chunk,
    of dims ``("t", "file", "z", "y", "x")`` (NGFF's order: time, then
    the files, then space; ``file`` only for a stack), the coordinates as
    xarray writes them, and in its attributes:

    * ``multiscales``: one level, ``axes`` (x, y, z of type space, t of
      type time, with the NGFF unit (``NGFF_UNITS``) where the coordinate's
      unit is a standard symbol), and ``coordinateTransformations``
      ``scale`` and ``translation``: the file's factor and offset of each
      axis, 1 and 0 for ``file`` and for z and t without a scale;
    * ``qvt_files``: ``source``, ``date`` and ``time`` of each file;
    * the Dataset's ``attrs``.

    The pixels are stored as the files hold them (uint16 or float32), with
    the intensity's CF attributes, whether the Dataset was decoded or not,
    so that ``xarray.open_zarr(store)`` decodes them again.

    Parameters
    ----------
    dataset : xarray.Dataset
    store : str or MutableMapping
        A folder (made or replaced) or a Zarr store.
    compute : bool, optional
        False gives a ``dask.delayed`` object that writes the pixels when
        computed (the metadata are written at once).  Any Dask scheduler
        writes them, ``distributed`` included (with a folder or a store
        every worker reaches).
    name : str, optional
        The multiscale's name; default the first file's source.

    Returns
    -------
    The ``xarray.backends.ZarrStore`` or, with ``compute=False``, a
    ``dask.delayed.Delayed``.

    Raises
    ------
    ValueError
        A Dataset without the variable ``intensity``, of other dims, or
        whose coordinates a selection moved from the file's scale.
    """
    if DATA_VARIABLE not in dataset.data_vars:
        raise ValueError("the Dataset has no variable %r: write one that qvt made" % DATA_VARIABLE)
    variable_dims = dataset[DATA_VARIABLE].dims
    dims = tuple(dim for dim in _NGFF_ORDER if dim in variable_dims)
    if len(dims) != len(variable_dims) or not {"x", "y"} <= set(dims):
        raise ValueError("the intensity's dims %r are not those of a qvt Dataset: %r or %r"
                         % (variable_dims, DIMS, STACK_DIMS))
    files = _per_file(dataset)
    out = dataset[[DATA_VARIABLE]].transpose(*dims)
    out = out.chunk({dim: (-1 if dim in ("y", "x") else 1) for dim in dims})
    out.attrs = dict(dataset.attrs)
    out.attrs["multiscales"] = _ngff_metadata(dataset, dims, name if name is not None else files[0]["source"])
    out.attrs["qvt_files"] = files
    for variable in out.variables.values():
        # The chunks are the ones made here; the file's preferred ones do
        # not apply to a store.
        variable.encoding.pop("preferred_chunks", None)
        variable.encoding.pop("chunks", None)
    with warnings.catch_warnings():
        # Decoded 16-bit pixels go back to the file's integers: values
        # offset + factor * pixel, which hold no NaN to lose.
        warnings.filterwarnings("ignore", "saving variable .* as an integer dtype", xarray.SerializationWarning)
        return out.to_zarr(store, mode="w", compute=compute)
