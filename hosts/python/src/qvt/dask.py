"""Stacks of QVT image files as lazy Dask arrays.

Needs Dask (Debian: python3-dask); ``import qvt`` works without it.  Files
named by URL (``memory://``, ``http://``, ``s3://``, ...) need fsspec as
well (Debian: python3-fsspec, and python3-aiohttp python3-requests for
HTTP).
"""

import errno
import glob
import os
import sys
import uuid

import numpy

import dask.array
import dask.system
from dask.base import tokenize
from dask.blockwise import BlockwiseDepDict, blockwise
from dask.highlevelgraph import HighLevelGraph
from dask.utils import parse_bytes

from . import CannotOpenError, QvtError, _error_of, _image_of, _open_image, _planes_read_into, _qvt, _Source, info

__all__ = ["read_stack", "DEFAULT_CHUNK_BYTES", "CHUNKS_PER_WORKER", "SMALLEST_DEFAULT_CHUNK_BYTES", "DEFAULT_TIMEOUT"]

# A default chunk's planes take at most this many bytes, unless a single
# plane of a raw file, or the planes taken from a single packed or zlib file,
# take more.  On a cluster a task costs the scheduler and a worker a
# millisecond or more, and a chunk makes a few tasks (its read, what follows
# it, the partial results a reduction combines, each a transfer between
# workers), so a chunk holds tens of milliseconds of reading; a stack too
# small for such chunks gets smaller ones, CHUNKS_PER_WORKER for each worker.
DEFAULT_CHUNK_BYTES = 32 * 2**20

# The default chunking gives each worker (a thread of the local scheduler, or
# of a cluster's workers) at least this many chunks where the stack has
# enough planes, so that the last chunk of a slow worker keeps the others
# waiting a quarter of a worker's share at most; the chunks are of about one
# size, in a number the workers share evenly where one is near.  Where the
# workers are alike, fewer are faster on a cluster (one per worker: 3.5
# times a loop, against 2.9 for four, for a mean and a max projection of 200
# zlib files on 8 workers); read by each read_stack.
CHUNKS_PER_WORKER = 4

# A default chunk holds at least this many bytes of planes (or a plane, or
# a whole file where a file is not split): a chunk costs a cluster 1.5 to
# 3 ms of wall time, longer than a megabyte of zlib data takes to read, or
# several of raw data from the page cache.
SMALLEST_DEFAULT_CHUNK_BYTES = 2**20

# The seconds a remote file's server may keep the connection waiting, for
# its connection or for the next bytes of a reply, before the read fails
# (naming the URL).  A whole transfer may take longer, as long as bytes come.
DEFAULT_TIMEOUT = 60.0


def _kind(is_float):
    return "float32" if is_float else "uint16"


# ---- Where the files are --------------------------------------------------


def _transfer_failed(error, name, timeout):
    """The CannotOpenError, naming the URL, of a file system's failure (a
    server that stalled, a reply cut short, a refused connection), whose
    own errors often name neither the URL nor, for a timeout, anything."""
    if isinstance(error, QvtError):
        return error
    causes = [error]
    while causes[-1].__cause__ is not None and len(causes) < 8:
        causes.append(causes[-1].__cause__)
    # fsspec's HTTP file system says FileNotFoundError when the GET of a
    # size timed out: the timeout is the cause.
    if any(isinstance(cause, TimeoutError) for cause in causes):
        return CannotOpenError(errno.ETIMEDOUT, "no reply from the server for %g s (the timeout)" % timeout, name)
    if isinstance(error, FileNotFoundError):
        # The class a missing local file gives.
        return CannotOpenError(errno.ENOENT, os.strerror(errno.ENOENT), name)
    text = str(error) or type(error).__name__
    code = error.errno if isinstance(error, OSError) and error.errno else errno.EIO
    return CannotOpenError(code, "the transfer failed: %s: %s" % (type(error).__name__, text), name)


class _RemoteFile:
    """A file of an fsspec file system: the file system (which pickles, so
    that the file is fetched by the worker that reads it), its path there,
    the URL that errors name, and the timeout its file system was given."""

    __slots__ = ("fs", "path", "name", "timeout")

    def __init__(self, fs, path, name, timeout):
        self.fs, self.path, self.name, self.timeout = fs, path, name, timeout

    def __getstate__(self):
        return (self.fs, self.path, self.name, self.timeout)

    def __setstate__(self, state):
        self.fs, self.path, self.name, self.timeout = state

    def fetch(self):
        try:
            return self.fs.cat_file(self.path)
        except Exception as error:
            raise _transfer_failed(error, self.name, self.timeout) from error

    def open_ranges(self):
        """The file opened through ranged reads of it: the reader's open
        reads its header and attribute blocks (and packed code, whose end
        only the code tells), never the pixel data of raw or zlib files."""
        try:
            size = self.fs.size(self.path)
        except Exception as error:
            raise _transfer_failed(error, self.name, self.timeout) from error
        if size is None:  # a server that tells no size: fetched whole
            return _open_image(_Source(None, self.fetch(), self.name))
        ranges = _RangedReads(self)
        failure, image = _qvt._open(None, None, ranges, size)
        if ranges.error is not None:
            raise _transfer_failed(ranges.error, self.name, self.timeout) from ranges.error
        if failure:
            raise _error_of(failure, image, self.name)
        return image


class _RangedReads:
    """Reads at an offset of a remote file, for the reader (read_at): each
    one request of its range but a read within the range of the one before
    (the reader reads a zlib stream's length twice); the first error is
    kept, for the caller to raise once the reader has failed."""

    __slots__ = ("remote", "error", "whole", "last")

    def __init__(self, remote):
        self.remote, self.error, self.whole, self.last = remote, None, None, (0, b"")

    def read_at(self, offset, size):
        try:
            if self.whole is not None:
                return self.whole[offset:offset + size]
            start, kept = self.last
            if start <= offset and offset + size <= start + len(kept):
                return kept[offset - start:offset - start + size]
            got = self.remote.fs.cat_file(self.remote.path, start=offset, end=offset + size)
            if len(got) > size:  # a server that takes no ranges sends the whole file
                self.whole = got
                return got[offset:offset + size]
            self.last = (offset, got)
            return got
        except Exception as error:
            self.error = self.error or error
            return None


def _name_of(source):
    return source.name if isinstance(source, _RemoteFile) else source


class _Fetched:
    """The bytes of a remote file, which ``read`` takes as an open file, and
    so names by ``name`` in what it returns and raises."""

    __slots__ = ("name", "_content")

    def __init__(self, name, content):
        self.name, self._content = name, content

    def read(self):
        # Each read of the image gets it whole, with no copy.
        return self._content


def _readable(source):
    """What ``read`` takes for the file.

    A remote file is fetched whole, in one request (a read of some planes of
    a raw file would need the header first to know where they are, and
    files are read whole or nearly so), and decoded from memory.
    """
    return _Fetched(source.name, source.fetch()) if isinstance(source, _RemoteFile) else source


def _header(source):
    """The Image of a file's header and attribute blocks."""
    if not isinstance(source, _RemoteFile):
        return info(source)
    image = source.open_ranges()
    try:
        return _image_of(image.fields(source.name), None, None)
    finally:
        image.close()


def _is_url(name):
    return isinstance(name, str) and "://" in name


def _fsspec():
    try:
        import fsspec
    except ImportError:
        raise ImportError("qvt.dask reads files named by URL through fsspec, which is not installed "
                          "(Debian: python3-fsspec; and python3-aiohttp python3-requests for http://)") from None
    return fsspec


def _timeout_of(timeout):
    if timeout is None:
        return DEFAULT_TIMEOUT
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout > 0:
        raise ValueError("timeout must be a positive number of seconds, not %r" % (timeout,))
    return float(timeout)


def _with_timeout(protocol, storage_options, timeout):
    """The storage options with the timeout, for the HTTP file system
    (aiohttp's: for the connection and for each read), unless they give
    their own.  Other file systems take theirs in their own options."""
    options = dict(storage_options or {})
    if protocol in ("http", "https"):
        client = dict(options.get("client_kwargs") or {})
        if "timeout" not in client:
            import aiohttp

            client["timeout"] = aiohttp.ClientTimeout(total=None, sock_connect=timeout, sock_read=timeout)
            options["client_kwargs"] = client
    return options


def _remote_sources(urls, pattern, storage_options, timeout):
    """The files of ``urls`` (one pattern, or a list of URLs taken as they
    are), and whether they are local files after all (``file://``)."""
    fsspec = _fsspec()
    protocol = fsspec.core.split_protocol(urls[0])[0]
    fs, first = fsspec.core.url_to_fs(urls[0], **_with_timeout(protocol, storage_options, timeout))
    if pattern:
        # Only "*" makes a URL a pattern: "?" starts an HTTP query, and
        # "[" is seldom meant as a set of characters in a URL.
        try:
            matches = fs.glob(first, detail=True)
        except Exception as error:
            raise _transfer_failed(error, urls[0], timeout) from error
        # As a local pattern matches files only (a folder would fail later,
        # in a worker).
        paths = sorted(path for path, about in matches.items() if about.get("type") != "directory")
        if not paths:
            raise ValueError("no file matches %r" % (urls[0],))
        names = [fs.unstrip_protocol(path) for path in paths]
    else:
        for url in urls:
            if not _is_url(url) or fsspec.core.split_protocol(url)[0] != protocol:
                raise _mixed(urls[0], url)
        paths = [fs._strip_protocol(url) for url in urls]
        names = list(urls)
    from fsspec.implementations.local import LocalFileSystem

    if isinstance(fs, LocalFileSystem):
        return paths, True
    return [_RemoteFile(fs, path, name, timeout) for path, name in zip(paths, names)], False


def _local_sources(pattern):
    if glob.has_magic(pattern):
        paths = sorted(glob.glob(pattern))
        if not paths:
            raise ValueError("no file matches %r" % (pattern,))
        return paths
    return [pattern]


def _mixed(first, other):
    return ValueError("%r and %r: the files of a stack are all local paths or all URLs of one file system"
                      % (first, other))


def _sources_of(paths_or_pattern, storage_options, timeout=None):
    """The files, as local paths or remote files, and whether they are local."""
    timeout = _timeout_of(timeout)
    if isinstance(paths_or_pattern, (str, bytes, os.PathLike)):
        pattern = os.fsdecode(paths_or_pattern)
        if _is_url(pattern):
            return _remote_sources([pattern], "*" in pattern, storage_options, timeout)
        return _local_sources(pattern), True
    try:
        items = [os.fspath(item) if isinstance(item, os.PathLike) else item for item in paths_or_pattern]
    except TypeError:
        raise TypeError("paths_or_pattern must be a path, a glob pattern or a sequence of paths") from None
    if not items:
        raise ValueError("no file given")
    if _is_url(items[0]):
        return _remote_sources(items, False, storage_options, timeout)
    for item in items:
        if not isinstance(item, (str, bytes)):
            raise TypeError("paths_or_pattern must be a path, a glob pattern or a sequence of paths, "
                            "not hold a %s" % type(item).__name__)
        if _is_url(item):
            raise _mixed(items[0], item)
    # As str, which qvt.read takes as a path (bytes hold an image), with the
    # same bytes for the file system.
    return [os.fsdecode(item) for item in items], True


# ---- Reading a chunk ------------------------------------------------------


def _check_layout(layout, name, stack):
    count, ny, nx, is_float, _ = layout
    # A file of another layout would otherwise give a chunk that Dask casts
    # to the stack's dtype, or fails to place with a message that names no
    # file.
    if (nx, ny, is_float) != stack[:3]:
        raise ValueError("%r is %dx%d %s, but the stack is %dx%d %s, as %r was when the stack was built" % (
            name, nx, ny, _kind(is_float), stack[0], stack[1], _kind(stack[2]), stack[3]))


def _wrong_count(count, name, expected, first):
    return ValueError("%r has %d plane%s, but the stack takes %d from each file, as %r had when the stack was built"
                      % (name, count, "" if count == 1 else "s", expected, first))


def _opened(source):
    """The opened image of a chunk's file: a local file by its path, a
    remote one fetched whole, in one request, and read from memory."""
    if isinstance(source, _RemoteFile):
        return _open_image(_Source(None, source.fetch(), source.name))
    return _open_image(_Source(os.fsencode(source), None, source))


def _read_chunk(sources, planes, count, every, stack):
    """One chunk: planes ``planes`` of each file of ``sources``, one file
    after the other, as an array of shape (files * len(planes), ny, nx),
    each file opened once and read straight into its planes of the chunk.

    ``count`` is the plane count of the stack's first file; ``every`` says
    that the stack takes every plane of each file, which must then have
    ``count`` of them (and a file whose planes a chunk takes all is read
    whole).
    """
    nx, ny, is_float = stack[:3]
    per_file = len(planes)
    # In the memory the module keeps for its reads: a worker of Dask's
    # nanny would map every chunk afresh.
    chunk = _qvt._empty_pixels(len(sources) * per_file, ny, nx, is_float)
    for index, source in enumerate(sources):
        name = _name_of(source)
        image = _opened(source)
        try:
            layout = image.layout
            _check_layout(layout, name, stack)
            if every and layout[0] != count:
                raise _wrong_count(layout[0], name, count, stack[3])
            whole = every and per_file == count
            _planes_read_into(image, chunk[index * per_file:(index + 1) * per_file], None if whole else list(planes),
                              name)
        finally:
            image.close()
    return chunk


def _read_part(part, count, every, stack):
    """The chunk of ``part``, (files, planes of each), of the stack's layout."""
    return _read_chunk(part[0], part[1], count, every, stack)


# ---- The stack ------------------------------------------------------------


def _chunk_limit(chunk_bytes):
    if chunk_bytes is None:
        return DEFAULT_CHUNK_BYTES
    limit = parse_bytes(chunk_bytes) if isinstance(chunk_bytes, str) else chunk_bytes
    if isinstance(limit, bool) or not isinstance(limit, int) or limit < 1:
        raise ValueError("chunk_bytes must be a positive number of bytes (an int, or text such as '16 MiB'), "
                         "not %r" % (chunk_bytes,))
    return limit


def _splittable(encoding, local):
    """Whether a run of a file's planes is read by a chunk of its own: raw
    pixel data of a local file, read where the run lies.  Packed data are a
    code whose every line depends on the one before.  A remote file is
    fetched whole, once, by the chunk that reads it.  A zlib stream is read
    whole too: each chunk opens its files afresh, and a new opened image
    has no inflate point until it has inflated the whole stream, which a
    read of any plane of it does (its verdict is the whole stream's), so
    each chunk of a file would inflate all of it (16 planes of 1024 x 1024:
    78 ms for the whole file, 112-115 ms for one plane or four on a new
    image), for no chunk done sooner than the whole file."""
    return encoding == "raw" and local


def _workers():
    """The threads that compute the chunks: those of the workers of the
    active dask.distributed client, else the local scheduler's."""
    distributed = sys.modules.get("distributed")
    if distributed is not None:
        try:
            client = distributed.default_client()
        except ValueError:  # no client
            client = None
        if client is not None and not client.asynchronous:
            try:
                threads = sum(client.nthreads().values())
            except Exception:  # a scheduler gone or unreachable: the chunks' count is only a choice of layout
                threads = 0
            if threads > 0:
                return threads
    return dask.config.get("num_workers", None) or dask.system.CPU_COUNT


def _runs(count, runs):
    """`count` items cut into `runs` runs whose lengths differ by one at most,
    as (start, stop) pairs."""
    return [(count * index // runs, count * (index + 1) // runs) for index in range(runs)]


def _chunk_count(units, unit_bytes, limit, workers, groups=1):
    """How many chunks each of `groups` runs of `units` units (whole files,
    or the planes of a file) of `unit_bytes` make by default: enough that no
    chunk passes `limit`; else CHUNKS_PER_WORKER for each worker in all,
    where the units are enough and the chunks stay above the smallest; then
    more, up to twice as many, where that gives the workers whole rounds."""
    fewest = -(-units // max(1, limit // unit_bytes)) if unit_bytes else 1
    above_smallest = max(1, units * unit_bytes // SMALLEST_DEFAULT_CHUNK_BYTES)
    count = max(fewest, min(-(-CHUNKS_PER_WORKER * workers // groups), above_smallest, units))
    for rounded in range(count, min(units, 2 * count, max(count, above_smallest)) + 1):
        if rounded * groups % workers == 0:
            return rounded
    return count


def _layout(sources, taken, plane_bytes, splittable, limit, workers=None, within_files=True):
    """The chunks, as (files, planes of each) along the plane axis: with
    `workers` the default's (_chunk_count), of about one size, cut within
    files where they can be when whole files are too few, and
    `within_files` (else only files larger than `limit`); without, chunks
    filled up to `limit`."""
    file_bytes = plane_bytes * len(taken)
    if workers is None:
        if splittable and file_bytes > limit:
            # A large file of raw data is cut into runs of planes.
            step = max(1, limit // plane_bytes)
            return [((source,), taken[start:start + step]) for source in sources
                    for start in range(0, len(taken), step)]
        # Whole files: a packed or zlib stream is decoded once, from its
        # start to the last plane taken, however large.
        step = max(1, limit // file_bytes) if file_bytes else len(sources)
        return [(tuple(sources[start:start + step]), taken) for start in range(0, len(sources), step)]

    chunks = _chunk_count(len(sources), file_bytes, limit, workers)
    too_few = chunks < CHUNKS_PER_WORKER * workers and file_bytes // SMALLEST_DEFAULT_CHUNK_BYTES >= 2
    if splittable and len(taken) > 1 and (file_bytes > limit or (within_files and too_few)):
        runs = _chunk_count(len(taken), plane_bytes, limit, workers, len(sources))
        return [((source,), taken[start:stop]) for source in sources for start, stop in _runs(len(taken), runs)]
    return [(tuple(sources[start:stop]), taken) for start, stop in _runs(len(sources), chunks)]


def read_stack(paths_or_pattern, planes=None, chunk_bytes=None, storage_options=None, timeout=None):
    """A lazy Dask array of the planes of many QVT files.

    Parameters
    ----------
    paths_or_pattern : str, bytes, os.PathLike or sequence of them
        The files, stacked in the order given; a single path with glob
        characters (``*``, ``?``, ``[``) is a pattern, whose matches are
        taken in sorted order.  A URL (``memory://``, ``http://``,
        ``s3://``, anything fsspec opens) or a list of URLs of one file
        system names remote files; a URL with ``*`` is a pattern.
    planes : int or 1-D sequence or array of int, optional
        The planes of every file to take, numbered from 0, in the order
        given, as ``qvt.read`` takes them.  Default None: every plane of
        each file.
    chunk_bytes : int or str, optional
        The most bytes the planes of one chunk take (``"64 MiB"`` is
        understood), but a chunk holds at least one plane of a raw file and
        every plane taken of a packed or zlib file; chunks are filled up to
        it.  Default None: chunks of at most ``DEFAULT_CHUNK_BYTES`` (32 MiB),
        smaller where that gives each worker ``CHUNKS_PER_WORKER`` (4) of
        them, but not below ``SMALLEST_DEFAULT_CHUNK_BYTES`` (1 MiB), all of
        about one size, in a number the workers share evenly where one is
        near.  The workers are the threads of the active dask.distributed
        client's workers, or else the local scheduler's (``num_workers`` of
        Dask's configuration, or the machine's cores).
    storage_options : dict, optional
        Given to the fsspec file system of URLs (credentials, ...).
    timeout : float, optional
        For URLs of HTTP and HTTPS: the seconds a server may take to accept
        the connection, and to send the next bytes of a reply, before the
        read fails with ``CannotOpenError`` naming the URL (``errno``
        ``ETIMEDOUT``).  Default ``DEFAULT_TIMEOUT`` (60 s).  A
        ``client_kwargs`` timeout in ``storage_options`` takes its place;
        other file systems take theirs in their own ``storage_options``.

    Returns
    -------
    dask.array.Array
        Of shape ``(files * planes, ny, nx)``, dtype ``uint16`` or
        ``float32``: the planes of the first file, then those of the second,
        and so on.  Computed on any scheduler (threads, processes,
        ``dask.distributed``).

    Raises
    ------
    ValueError
        When the first file lacks a plane asked for, or no file is given.
    QvtError
        When the first file cannot be read; ``CannotOpenError`` when a local
        file is missing.
    ImportError
        For URLs, when fsspec is not installed.

    A remote file that cannot be had (missing, a server that stalls past
    the timeout, a reply cut short, a connection refused) gives
    ``CannotOpenError`` naming its URL, with the file system's own error
    as its cause, when the stack is built for the first file and when a
    chunk is computed for the others.

    Notes
    -----
    Only the first file's header is read to build the stack (and every
    local file's time of change, so that a stack built again after the
    files changed does not reuse results Dask keeps): its ``nx``, ``ny``,
    pixel kind and plane count stand for every file's.  Each file is
    checked against them when its chunk is computed, which raises
    ``ValueError`` naming the file for another size or pixel kind, or
    (with ``planes=None``) another number of planes; with ``planes``, a
    file that lacks a plane gives the ``ValueError`` of ``qvt.read``.

    Local paths are made absolute when the stack is built, so that workers
    started in any folder read the same files; URLs are kept as given.

    Each plane is decoded once per compute.  The chunks follow the first
    file's encoding:

    * a packed or zlib file is decoded from its start in one read, up to
      its last plane taken (with ``planes=None``, the whole read), so a
      chunk holds all its planes taken, and several such files when they
      fit in a chunk;
    * a raw file is read a plane at a time where needed, so a chunk holds
      a run of its planes where a file is larger than a chunk, or several
      whole files.

    A stack of raw and compressed files gives the same pixels, but a
    compressed file among raw ones that are cut into chunks is decoded up
    to its last plane of each chunk.

    A remote file is fetched whole, in one request, by the worker that
    computes its chunk, and decoded there from memory; its errors are those
    of a local file, naming the URL.  The first file is fetched once more,
    to build the stack.  fsspec's ``memory://`` is the memory of each
    process: with the processes scheduler or a cluster, name files that
    every worker sees.  A remote stack's results are not shared with a stack built again
    from the same URLs, since fetching every file's time of change would
    cost a request per file.
    """
    return _read_stack(paths_or_pattern, planes, chunk_bytes, storage_options, timeout)


def _read_stack(paths_or_pattern, planes=None, chunk_bytes=None, storage_options=None, timeout=None,
                within_files=True):
    """read_stack; with `within_files` false the default chunks hold whole
    files unless a file is larger than DEFAULT_CHUNK_BYTES, for a stack
    that is reshaped into (file, planes of each) next."""
    from . import _plane_list

    sources, local = _sources_of(paths_or_pattern, storage_options, timeout)
    if local:
        # As absolute paths, which a worker started in any folder reads.
        folder = os.getcwd()
        sources = [path if os.path.isabs(path) else os.path.join(folder, path) for path in sources]
    wanted = _plane_list(planes)
    limit = _chunk_limit(chunk_bytes)
    workers = _workers() if chunk_bytes is None else None
    if local:
        changed = []
        for path in sources:
            try:
                changed.append(os.stat(path).st_mtime_ns)
            except OSError as error:
                raise CannotOpenError(error.errno, error.strerror, path) from None
        # The paths as one text (no path holds a NUL) and the times as one
        # array: Dask's tokenize takes a list item by item, 8 ms for 5,000.
        token = tokenize("\0".join(sources), numpy.array(changed, dtype=numpy.int64), wanted, limit, workers,
                         within_files)
    else:
        token = uuid.uuid4().hex
    first = _header(sources[0])
    first_name = _name_of(sources[0])
    if wanted is not None and max(wanted) >= first.plane_count:
        raise ValueError("%r has %d planes, no plane %d" % (first_name, first.plane_count, max(wanted)))
    taken = tuple(range(first.plane_count)) if wanted is None else tuple(wanted)
    dtype = numpy.dtype(numpy.float32 if first.is_float else numpy.uint16)
    if not taken:  # files without planes
        return dask.array.zeros((0, first.ny, first.nx), dtype=dtype, chunks=(1, first.ny, first.nx))

    stack = (first.nx, first.ny, first.is_float, first_name)
    plane_bytes = first.nx * first.ny * dtype.itemsize
    layout = _layout(sources, taken, plane_bytes, _splittable(first.encoding, local), limit, workers, within_files)
    name = "qvt-read-stack-" + token
    # A blockwise layer, so that what is done to each chunk next (a sum, a
    # slice, an arithmetic) is fused into the task that reads it: half the
    # tasks, and no chunk kept between two tasks (on a cluster, a task costs
    # its scheduler a millisecond or more, a tenth of a 1024 x 1024 zlib read).
    parts = BlockwiseDepDict({(index, 0, 0): part for index, part in enumerate(layout)},
                             numblocks=(len(layout), 1, 1))
    layer = blockwise(_read_part, name, "ijk", parts, "ijk", numblocks={}, count=first.plane_count,
                      every=wanted is None, stack=stack)
    graph = HighLevelGraph.from_collections(name, layer, dependencies=())
    chunks = (tuple(len(files) * len(planes_of) for files, planes_of in layout), (first.ny,), (first.nx,))
    return dask.array.Array(graph, name, chunks=chunks, dtype=dtype)
