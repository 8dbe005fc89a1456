"""Writing an OME-NGFF 0.4 Zarr store of QVT files' pixels: the chunks from
the files, on any Dask scheduler, and the metadata last.

A store never looks complete before it is: Zarr finds an array by its
``.zarray`` and a group by its ``.zgroup``, and reads a chunk that is missing
as the fill value, so a store whose metadata came first would read as zeros
where a write stopped.  A folder is written under a hidden name beside its
place (``.NAME.qvt-partial-...``) and renamed into place once every chunk and
the metadata are in it; a mapping (an fsspec mapper, a zarr store, a dict)
gets its chunks first, then the arrays' metadata, the consolidated metadata,
and the group's ``.zgroup`` last.

``qvt.xarray.to_ngff_zarr`` says what to write (`Image`, the coordinates,
the root's attributes, and the file and plane of each position of the
image); this module lays the planes out in chunks and writes them.  It needs Dask and numcodecs (which zarr brings).
"""

import errno
import json
import os
import shutil
import uuid

import numpy

import dask
import numcodecs

from . import QvtFile
from . import open as _open_file
from . import read
from .dask import _readable

# The key of the root's attributes that marks a store of this writer, which
# it may replace without overwrite=True.
WRITER_KEY = "qvt_writer"
WRITER_NAME = "qvt.xarray.to_ngff_zarr"

# A chunk holds one plane, or where a file's planes are small, the same
# plane of several files, up to this many bytes: a chunk, a file of a
# folder or an object of a store, costs its creation and its own request
# whatever its size.
CHUNK_BYTES = 1 << 20

# A task writes the chunks of about this many bytes of pixels (whole files,
# or runs of a raw file's planes), and there are at least _LEAST_TASKS of
# them where there are enough chunks: a task costs a cluster's scheduler a
# millisecond or more, while a worker that gets one task of a few keeps the
# others idle.
_TASK_BYTES = 8 << 20
_LEAST_TASKS = 64

# A packed or zlib file of more pixels than this is streamed plane by plane
# (iter_planes: about three planes held), not read whole.
_STREAM_BYTES = 64 << 20

# zarr's own default: Blosc's LZ4 with byte shuffling, fast enough to cost
# little beside the read.
_COMPRESSOR = numcodecs.Blosc(cname="lz4", clevel=5, shuffle=numcodecs.Blosc.SHUFFLE)

# Every name a store of this writer holds at its root.
_ROOT_NAMES = (".zgroup", ".zattrs", ".zmetadata")


class Image:
    """The image array: its `name` in the group, dims, shape, chunks, dtype
    and attributes."""

    def __init__(self, name, dims, shape, chunks, dtype, attrs):
        self.name, self.dims, self.shape, self.chunks, self.dtype, self.attrs = (
            name, dims, tuple(shape), tuple(chunks), dtype, attrs)


class Item:
    """Planes of one file to write: the file's `name` (what errors call it)
    and `source` (a path, a remote file or a QvtFile), its `planes` in file
    order, and for each plane where it goes: (the index of a chunk, its
    slot there)."""

    __slots__ = ("name", "source", "planes", "places")

    def __init__(self, name, source, planes, places):
        self.name, self.source, self.planes, self.places = name, source, planes, places


class Block:
    """What one or more chunks hold: the items whose planes fill them, and
    for each chunk the slots that are filled (an edge chunk has fewer),
    after which it is written."""

    __slots__ = ("items", "fills")

    def __init__(self, items, fills):
        self.items, self.fills = items, fills


def files_per_chunk(file_positions, plane_bytes, planes_per_file):
    """How many files along ``file`` share a chunk: as many as CHUNK_BYTES
    holds, of all the planes of each (a task fills a chunk from all its
    files at once)."""
    return max(1, min(file_positions, CHUNK_BYTES // max(1, plane_bytes * planes_per_file)))


def blocks_of(lead, planes, names, sources, per_chunk):
    """The Blocks of a store whose lead dims (those before y and x) are
    `lead`: `planes` and `names` give the file plane and the file of each
    position of them; `per_chunk` files share a chunk along ``file``."""
    axis = lead.index("file") if "file" in lead else None
    items, fills = {}, {}
    for position in numpy.ndindex(*planes.shape):
        if axis is None:
            block, chunk, slot = 0, position, 0
        else:
            block, slot = divmod(position[axis], per_chunk)
            chunk = position[:axis] + (block,) + position[axis + 1:]
        name, plane = str(names[position]), int(planes[position])
        item = items.setdefault(block, {}).get(name)
        if item is None:
            item = items[block][name] = Item(name, sources[name], [], {})
        item.places.setdefault(plane, []).append((chunk + (0, 0), slot))
        fills.setdefault(block, {})
        fills[block][chunk + (0, 0)] = fills[block].get(chunk + (0, 0), 0) + 1
    blocks = []
    for block in sorted(items):
        for item in items[block].values():
            item.planes = sorted(item.places)
        blocks.append(Block(list(items[block].values()), fills[block]))
    return blocks


class Layout:
    """What each file must be: `nx`, `ny`, `is_float` and `encoding` of the
    first, named `first`."""

    def __init__(self, nx, ny, is_float, encoding, first):
        self.nx, self.ny, self.is_float, self.encoding, self.first = nx, ny, is_float, encoding, first

    @property
    def plane_bytes(self):
        return self.nx * self.ny * (4 if self.is_float else 2)


# ---- Where the store goes -----------------------------------------------------


def _json(value):
    return json.dumps(value, ensure_ascii=True, sort_keys=True, indent=4, allow_nan=True).encode("ascii")


def _attributes_of(read_key):
    """The root's attributes of a store, or None when it has none that parse."""
    try:
        attrs = json.loads(read_key(".zattrs"))
    except (OSError, KeyError, ValueError):
        return None
    return attrs if isinstance(attrs, dict) else None


def _is_ours(names, read_key, arrays):
    """Whether a store (its top-level names, and a reader of its keys) is one
    this writer made: the root's marker, and nothing beside what the writer
    puts there (its `arrays`, by name)."""
    attrs = _attributes_of(read_key)
    return attrs is not None and attrs.get(WRITER_KEY) == WRITER_NAME and set(names) <= set(_ROOT_NAMES) | set(arrays)


def _refusal(place):
    return FileExistsError(errno.EEXIST, "%s is not a Zarr store that qvt.xarray.to_ngff_zarr made: "
                           "pass overwrite=True to replace it" % (place,))


def _exchanged(first, second):
    """Swaps two names in one step (Linux's renameat2 with RENAME_EXCHANGE);
    False where the system or its C library cannot, leaving both as they
    were."""
    try:
        import ctypes

        renameat2 = ctypes.CDLL(None, use_errno=True).renameat2
    except (OSError, AttributeError):
        return False
    at_cwd, rename_exchange = -100, 2
    if renameat2(at_cwd, os.fsencode(first), at_cwd, os.fsencode(second), rename_exchange) == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.ENOSYS, errno.EINVAL, errno.EOPNOTSUPP):
        return False
    raise OSError(code, os.strerror(code), second)


class Folder:
    """A store in a folder of the file system, written under a hidden name
    beside it and renamed into place at the end."""

    def __init__(self, path, inputs, overwrite, arrays):
        self.target = os.path.abspath(os.fspath(path))
        parent, base = os.path.split(self.target)
        if not base:
            raise ValueError("a store is a folder, not the root of the file system")
        if not os.path.isdir(parent):
            raise FileNotFoundError(errno.ENOENT, "the folder of the store does not exist", parent)
        self.overwrite = overwrite
        self._arrays = tuple(arrays)
        self.partial = os.path.join(parent, ".%s.qvt-partial-%s" % (base, uuid.uuid4().hex[:12]))
        if os.path.lexists(self.target):
            self._check_replaceable(inputs)

    def _ours(self):
        if not os.path.isdir(self.target) or os.path.islink(self.target):
            return False

        def read_key(key):
            with open(os.path.join(self.target, key), "rb") as file:
                return file.read()

        try:
            names = os.listdir(self.target)
        except OSError:
            return False
        return _is_ours(names, read_key, self._arrays)

    def _check_replaceable(self, inputs):
        if not self._ours() and not self.overwrite:
            raise _refusal(repr(self.target))
        held = os.path.realpath(self.target)
        for path in inputs:
            real = os.path.realpath(path)
            if real == held or real.startswith(held.rstrip(os.sep) + os.sep):
                raise ValueError("%r holds %r, a file the Dataset reads: a store never replaces a folder of "
                                 "its own files; write it elsewhere" % (self.target, path))

    def begin(self):
        os.mkdir(self.partial)

    def put(self, key, value):
        path = os.path.join(self.partial, *key.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as file:
            file.write(value)

    def commit(self, metadata):
        for key, value in metadata:
            self.put(key, value)
        if os.path.lexists(self.target):
            # Made or changed since the check: still ours to replace?
            if not self.overwrite and not self._ours():
                raise _refusal(repr(self.target))
            # The new store takes the old one's place in one step where the
            # system can swap two names; the old one is then at the hidden
            # name, and removed.
            replaced = self.partial
            if not _exchanged(self.partial, self.target):
                parent, base = os.path.split(self.target)
                replaced = os.path.join(parent, ".%s.qvt-replaced-%s" % (base, uuid.uuid4().hex[:12]))
                os.rename(self.target, replaced)
                try:
                    os.rename(self.partial, self.target)
                except OSError:
                    os.rename(replaced, self.target)
                    raise
            if os.path.isdir(replaced) and not os.path.islink(replaced):
                shutil.rmtree(replaced)
            else:
                os.unlink(replaced)
        else:
            os.rename(self.partial, self.target)
        return self.target

    def abandon(self):
        shutil.rmtree(self.partial, ignore_errors=True)


class Mapping:
    """A store in a mapping of keys to bytes: emptied when the write begins
    (its group first), chunks first, metadata last."""

    def __init__(self, mapping, overwrite, arrays):
        self.mapping = mapping
        names = {key.split("/", 1)[0] for key in mapping.keys()}
        if names and not overwrite and not _is_ours(names, mapping.__getitem__, arrays):
            raise _refusal("the mapping %r" % (type(mapping).__name__,))

    def begin(self):
        if ".zgroup" in self.mapping:
            del self.mapping[".zgroup"]
        for key in list(self.mapping.keys()):
            del self.mapping[key]

    def put(self, key, value):
        self.mapping[key] = value

    def commit(self, metadata):
        for key, value in metadata:
            self.mapping[key] = value
        return self.mapping

    def abandon(self):
        pass


def store_of(store, inputs, overwrite, arrays):
    """The Folder or Mapping of what to_ngff_zarr was given: a path (a
    ``file://`` URL too), another fsspec URL, or a mapping.  `inputs` are
    the local files the write reads, `arrays` the names of every array the
    writer makes at the root."""
    if isinstance(store, (str, bytes, os.PathLike)):
        place = os.fsdecode(store)
        if "://" not in place:
            return Folder(place, inputs, overwrite, arrays)
        import fsspec
        from fsspec.implementations.local import LocalFileSystem

        mapper = fsspec.get_mapper(place)
        if isinstance(mapper.fs, LocalFileSystem):
            return Folder(mapper.root, inputs, overwrite, arrays)
        store = mapper
    if not hasattr(store, "__setitem__") or not hasattr(store, "keys"):
        raise TypeError("store must be a folder's path, a URL or a mapping, not %s" % type(store).__name__)
    return Mapping(store, overwrite, arrays)


# ---- The metadata ---------------------------------------------------------------


def _zarray(shape, chunks, dtype, compressor):
    return {
        "zarr_format": 2,
        "shape": list(shape),
        "chunks": list(chunks),
        "dtype": dtype.str,
        "compressor": compressor.get_config() if compressor is not None else None,
        # No fill value: every chunk is written, and xarray would take one
        # for CF's _FillValue, reading the pixels equal to it as missing.
        "fill_value": None,
        "order": "C",
        "filters": None,
        # The chunk keys NGFF lays out: one folder level per dimension.
        "dimension_separator": "/",
    }


def chunk_key(name, index):
    return name + "/" + ("/".join(str(i) for i in index) if index else "0")


def _coordinate_arrays(coordinates):
    """(name, zarray, zattrs, the one chunk's bytes or None) of each
    coordinate, one chunk each."""
    for name, (dims, values, attrs) in coordinates.items():
        values = numpy.asarray(values)
        if values.dtype.kind in "OSU":
            values = values.astype(str)
        dtype = values.dtype.newbyteorder("<") if values.dtype.kind in "iuf" else values.dtype
        values = numpy.ascontiguousarray(values, dtype=dtype)
        chunks = tuple(max(1, size) for size in values.shape)
        content = values.tobytes() if values.size else None
        yield name, _zarray(values.shape, chunks, dtype, None), dict(attrs, _ARRAY_DIMENSIONS=list(dims)), content


def _metadata(image, coordinates, root_attrs):
    """Every metadata key of the store and its bytes, in the order they are
    written: the coordinates' and the image's attributes and arrays, the
    consolidated metadata, then the root's attributes and the group."""
    consolidated = {}
    written = []

    def add(key, value):
        consolidated[key] = value
        written.append((key, _json(value)))

    for name, zarray, zattrs, _ in _coordinate_arrays(coordinates):
        add(name + "/.zattrs", zattrs)
        add(name + "/.zarray", zarray)
    add(image.name + "/.zattrs", dict(image.attrs, _ARRAY_DIMENSIONS=list(image.dims)))
    add(image.name + "/.zarray", _zarray(image.shape, image.chunks, image.dtype, _COMPRESSOR))
    root = dict(root_attrs)
    root[WRITER_KEY] = WRITER_NAME
    consolidated[".zattrs"] = root
    consolidated[".zgroup"] = {"zarr_format": 2}
    everything = [(".zmetadata", _json({"zarr_consolidated_format": 1, "metadata": consolidated}))]
    # The root's attributes are NGFF's: plain JSON, no NaN.
    root_bytes = json.dumps(root, ensure_ascii=True, sort_keys=True, indent=4, allow_nan=False).encode("ascii")
    return written + everything + [(".zattrs", root_bytes), (".zgroup", _json({"zarr_format": 2}))]


# ---- The chunks -------------------------------------------------------------------


def _check_layout(image, name, layout):
    if (image.nx, image.ny, image.is_float) != (layout.nx, layout.ny, layout.is_float):
        kinds = {True: "float32", False: "uint16"}
        raise ValueError("%r is %dx%d %s, but the Dataset's files are %dx%d %s, as %r was" % (
            name, image.nx, image.ny, kinds[image.is_float], layout.nx, layout.ny, kinds[layout.is_float],
            layout.first))


def _planes_of(item, layout):
    """(plane, array of (ny, nx)) for each plane of the item, in file order:
    one read of them, or a stream of a large packed or zlib file."""
    streamed = layout.encoding != "raw" and len(item.planes) * layout.plane_bytes > _STREAM_BYTES
    source = item.source if isinstance(item.source, QvtFile) else _readable(item.source)
    if streamed:
        opened = source if isinstance(source, QvtFile) else _open_file(source)
        _check_layout(opened.info, item.name, layout)
        wanted, last = set(item.planes), item.planes[-1]
        for plane, data in enumerate(opened.iter_planes()):
            if plane in wanted:
                yield plane, data
            if plane == last:
                break
        return
    if isinstance(source, QvtFile):
        _check_layout(source.info, item.name, layout)
        data = source[item.planes]
    else:
        image = read(source, planes=item.planes)
        _check_layout(image, item.name, layout)
        data = image.data.reshape(len(item.planes), layout.ny, layout.nx)
    yield from zip(item.planes, data)


def _write_blocks(store, blocks, layout, image, begun):
    """Writes the chunks of `blocks`, each once its slots are filled: one
    plane a chunk at once, a chunk of several files once its last file is
    read."""
    slots = image.chunks[image.dims.index("file")] if "file" in image.dims else 1
    for block in blocks:
        remaining, filling = dict(block.fills), {}
        for item in block.items:
            for plane, data in _planes_of(item, layout):
                for chunk, slot in item.places[plane]:
                    if slots == 1:
                        content = numpy.ascontiguousarray(data, dtype=image.dtype)
                    else:
                        content = filling.get(chunk)
                        if content is None:
                            # An edge chunk is stored whole, its slots past the edge zero.
                            content = filling[chunk] = numpy.zeros((slots,) + data.shape, image.dtype)
                        content[slot] = data
                    remaining[chunk] -= 1
                    if remaining[chunk] == 0:
                        store.put(chunk_key(image.name, chunk), _COMPRESSOR.encode(content))
                        filling.pop(chunk, None)
    return len(blocks)


def _write_coordinates(store, coordinates, begun):
    for name, _, _, content in _coordinate_arrays(coordinates):
        if content is not None:
            shape = numpy.shape(coordinates[name][1])
            store.put(chunk_key(name, tuple(0 for _ in shape)), content)


def _commit(store, metadata, written):
    return store.commit(metadata)


def _tasks(blocks, layout):
    """The blocks in groups of consecutive ones, a task each."""
    if not blocks:
        return []
    block_bytes = max(1, layout.plane_bytes * max(sum(len(item.planes) for item in block.items)
                                                  for block in blocks))
    per_task = max(1, min(_TASK_BYTES // block_bytes, -(-len(blocks) // _LEAST_TASKS)))
    return [blocks[start:start + per_task] for start in range(0, len(blocks), per_task)]


def split_runs(block, layout):
    """The block of a raw file's planes, each in a chunk of its own, in
    runs of about _TASK_BYTES, each a block of its own; another block as it
    is (packed and zlib data decode from their start)."""
    if layout.encoding != "raw" or layout.plane_bytes == 0 or len(block.items) != 1:
        return [block]
    item, = block.items
    step = max(1, _TASK_BYTES // layout.plane_bytes)
    if len(item.planes) <= step or any(len(places) != 1 or block.fills[places[0][0]] != 1
                                       for places in item.places.values()):
        return [block]
    runs = []
    for start in range(0, len(item.planes), step):
        planes = item.planes[start:start + step]
        places = {plane: item.places[plane] for plane in planes}
        runs.append(Block([Item(item.name, item.source, planes, places)],
                          {places[plane][0][0]: 1 for plane in planes}))
    return runs


def write(store, image, coordinates, root_attrs, blocks, layout, compute):
    """Writes the store: the chunks of `blocks` (and of the coordinates),
    then the metadata.  Returns the store's place (the folder's path, or the
    mapping), or with `compute` False the ``dask.delayed`` object that writes
    it, which gives that place."""
    blocks = [run for block in blocks for run in split_runs(block, layout)]
    metadata = _metadata(image, coordinates, root_attrs)
    begun = dask.delayed(store.begin, pure=False)()
    writes = [dask.delayed(_write_blocks, pure=False)(store, group, layout, image, begun)
              for group in _tasks(blocks, layout)]
    writes.append(dask.delayed(_write_coordinates, pure=False)(store, coordinates, begun))
    done = dask.delayed(_commit, pure=False)(store, metadata, writes)
    if not compute:
        return done
    try:
        (place,) = dask.compute(done)
    except BaseException:
        store.abandon()
        raise
    return place
