"""qvt.dask as it was at commit 3fc2768, for bench_dask.py to compare with:
one chunk per plane, each read by qvt.read(path, planes=[plane]).

Stacks of QVT image files as lazy Dask arrays.

Needs Dask (Debian: python3-dask); ``import qvt`` works without it.
"""

import glob
import os

import numpy

import dask.array
from dask.base import tokenize

from . import info, read

__all__ = ["read_stack"]


def _kind(is_float):
    return "float32" if is_float else "uint16"


def _read_plane(path, plane, nx, ny, is_float):
    """One chunk: plane ``plane`` of ``path`` as an array of shape (1, ny, nx),
    of the size and pixel kind the stack was built with."""
    image = read(path, planes=[plane])
    # A file rewritten since the stack was built would otherwise give a
    # chunk that Dask casts to the stack's dtype, or fails to place with a
    # message that names no file.
    if (image.nx, image.ny, image.is_float) != (nx, ny, is_float):
        raise ValueError("%r is now %dx%d %s, but was %dx%d %s when the stack was built: the file changed since" % (
            path, image.nx, image.ny, _kind(image.is_float), nx, ny, _kind(is_float)))
    return image.data[numpy.newaxis]


def _paths_of(paths_or_pattern):
    if isinstance(paths_or_pattern, (str, bytes, os.PathLike)):
        pattern = os.fspath(paths_or_pattern)
        if glob.has_magic(pattern):
            paths = sorted(glob.glob(pattern))
            if not paths:
                raise ValueError("no file matches %r" % (pattern,))
            return paths
        return [pattern]
    try:
        paths = [os.fspath(path) for path in paths_or_pattern]
    except TypeError:
        raise TypeError("paths_or_pattern must be a path, a glob pattern or a sequence of paths") from None
    if not paths:
        raise ValueError("no file given")
    return paths


def read_stack(paths_or_pattern, planes=None):
    """A lazy Dask array of the planes of many QVT files.

    Parameters
    ----------
    paths_or_pattern : str, bytes, os.PathLike or sequence of them
        The files, stacked in the order given; a single path with glob
        characters (``*``, ``?``, ``[``) is a pattern, whose matches are
        taken in sorted order.
    planes : int or 1-D sequence or array of int, optional
        The planes of every file to take, numbered from 0, in the order
        given, as ``qvt.read`` takes them.  Default None: every plane of
        each file.

    Returns
    -------
    dask.array.Array
        Of shape ``(files * planes, ny, nx)``, dtype ``uint16`` or
        ``float32``, with one chunk per plane of every file: the planes of
        the first file, then those of the second, and so on.  Each chunk is
        read by ``qvt.read(path, planes=[plane])`` when it is computed, on
        any scheduler (threads, processes, ``dask.distributed``).

    Raises
    ------
    ValueError
        When the files do not agree on ``nx``, ``ny``, the pixel kind and
        (with ``planes=None``) the number of planes, or when a file lacks a
        plane asked for; the message names the first file that differs.
    QvtError
        When a header cannot be read.

    Notes
    -----
    The shape and the dtype come from the headers, read at once with
    ``qvt.info``; the pixels are read only when chunks are computed.  Each
    chunk checks its file against them: a file rewritten since the stack was
    built with another ``nx``, ``ny`` or pixel kind gives ``ValueError``
    naming the file, and one that lost the plane the chunk reads gives the
    ``ValueError`` of ``qvt.read``; a file rewritten with the same layout
    gives its new pixels.
    """
    from . import _plane_list

    paths = _paths_of(paths_or_pattern)
    wanted = _plane_list(planes)
    first = info(paths[0])
    first_planes = list(range(first.plane_count)) if wanted is None else wanted
    layout = (first.nx, first.ny, first.is_float)
    for path in paths:
        image = first if path is paths[0] else info(path)
        if (image.nx, image.ny, image.is_float) != layout:
            raise ValueError("%r is %dx%d %s, %r is %dx%d %s" % (
                path, image.nx, image.ny, _kind(image.is_float), paths[0], first.nx, first.ny, _kind(first.is_float)))
        if wanted is None and image.plane_count != first.plane_count:
            raise ValueError("%r has %d planes, %r has %d" % (
                path, image.plane_count, paths[0], first.plane_count))
        if wanted is not None and max(wanted) >= image.plane_count:
            raise ValueError("%r has %d planes, no plane %d" % (path, image.plane_count, max(wanted)))

    dtype = numpy.dtype(numpy.float32 if first.is_float else numpy.uint16)
    chunks = [(path, plane) for path in paths for plane in first_planes]
    if not chunks:  # files without planes
        return dask.array.zeros((0, first.ny, first.nx), dtype=dtype, chunks=(1, first.ny, first.nx))
    name = "qvt-read-stack-" + tokenize(paths, first_planes, [os.stat(path).st_mtime_ns for path in paths])
    graph = {(name, i, 0, 0): (_read_plane, path, plane, first.nx, first.ny, first.is_float)
             for i, (path, plane) in enumerate(chunks)}
    return dask.array.Array(graph, name, chunks=((1,) * len(chunks), (first.ny,), (first.nx,)), dtype=dtype)
