"""QVT image files as numpy arrays.

A QVT image file is a 256-byte header, the pixel data (raw, packed in a
byte-oriented delta code, or one zlib stream) and tagged attribute blocks.
Pixels are 16-bit unsigned words or 32-bit floats.

>>> import qvt
>>> im = qvt.read("image.qvt")              # doctest: +SKIP
>>> im.data.shape, im.data.dtype            # doctest: +SKIP
((512, 640), dtype('uint16'))

>>> with qvt.open("stack.qvt") as f:        # doctest: +SKIP
...     first, last = f[0], f[-1]           # only these planes are read
...     for plane in f.iter_planes():       # each plane once, in order
...         pass

The pixels are decoded straight into memory that the array owns, with no
copy, and without holding the interpreter lock, so that threads read files in
parallel.  An image is read from a file by its path, from memory (bytes,
any C-contiguous buffer) or from a binary file object.  ``qvt.dask.read_stack``
gives a lazy Dask array of many files (Dask is optional); ``qvt.xarray``
gives labelled xarray Datasets (``xarray.open_dataset(path, engine="qvt")``)
and OME-NGFF Zarr stores (xarray and zarr are optional).

The physical axes are the reader's one definition: x = offset + factor * i
for pixel i of a line, y the same for the lines of a plane (``Image.x``,
``Image.y``); the physical value = offset + factor * pixel (``scale_i``);
plane k holds z = k mod nz and frame k div nz (z varies fastest); z and t
have a spacing only where the file has a "_SCALE_Z" or "_SCALE_F" pair
(``Image.z``, ``Image.t``, else None).

Functions
---------
read  -- the image, its pixels and attributes
info  -- the same without the pixels
open  -- the header and attributes now, the planes when they are asked for

Classes
-------
Image -- what read and info return
QvtFile -- what open returns
QvtError and its subclasses -- the reasons a file cannot be read
"""

import builtins
import collections.abc
import errno as _errno
import io
import operator
import os

# numpy is imported where arrays are made, so that import qvt and qvt.info
# work in a Python without it.
from . import _axes, _qvt

__version__ = _qvt.__version__

# ---- Errors ---------------------------------------------------------------
# The reader names every failure and gives its code and message; each failure
# becomes a class here, named after the reader's mnemonic ("invalidHeader":
# InvalidHeaderError), whose errors carry the reader's message ("invalid
# header").  What Python adds is its docstring, and for the two failures that
# are also built-in errors, the other base.


class QvtError(Exception):
    """A file that cannot be read.

    Attributes
    ----------
    code : int
        The reader's result code, 1 to 5 (the codes ``readqvk`` prints).
    path : str
        The file, as given.
    """

    def __init__(self, message, code, path):
        # All three in args, so that the error pickles (Dask sends it from
        # its workers).
        super().__init__(message, code, path)
        self.code = code
        self.path = path

    def __str__(self):
        return "%s: %r" % (self.args[0], self.path)


# mnemonic: (the other base or None, the docstring).  A failure the reader
# adds later gets a class of QvtError alone, whose docstring is its code and
# message.
_FORMS = {
    "cannotOpen": (OSError, """Code 1: the file cannot be opened, or is not a regular file.

    Also an ``OSError``: ``errno`` is what the system said (``ENOENT``,
    ``EACCES``, ...), ``EISDIR`` for a folder, and ``ENODEV`` for anything
    else that is not a regular file (a FIFO, a socket, a device), which the
    reader refuses without waiting on it.
    """),
    "invalidHeader": (None, """Code 2: fewer than 256 bytes, a negative size, or sizes no buffer can hold."""),
    "notSupported": (None, """Code 3: the reserved word is not 0, the pack mode is not 0, 1 or 2, the
    image type is above 5, or a packed file holds float pixels."""),
    "invalidData": (None, """Code 4: pixel data missing, short or malformed, or more than the file's
    bytes can fill."""),
    "noMemory": (MemoryError, """Code 5, no memory: the pixels would take more than the machine's
    physical memory, or the memory could not be had.

    Attributes
    ----------
    bytes_needed, bytes_available : int
        When the read was refused before allocating: the bytes it would have
        taken and the machine's physical memory; 0 and 0 otherwise.
    """),
    "truncatedData": (None, """Code 5: the zlib stream ends before its end (no length, a length of 0
    or less, or input that runs out)."""),
    "tooMuchData": (None, """Code 5: the zlib stream holds more pixels than the image."""),
    "fileChanged": (None, """Code 4: the file changed while it was read (its size, its time of change
    or its inode is not what it was when it was opened), so that its pixels
    and attributes would be of neither version.  Read it again once it is
    written.

    Also raised by the reads of a ``QvtFile`` (``qvt.open``) when the file
    changed since it was opened, and by ``mmap=True`` when the file changed
    since its header was read.
    """),
}


def _os_error_members(code):
    """An error that is also an ``OSError`` is made as one, from ``errno``,
    the system's text and the path, so that it pickles as one."""

    def __init__(self, errno, strerror, path):
        OSError.__init__(self, errno, strerror, path)
        self.code = code
        self.path = path

    def __str__(self):
        return OSError.__str__(self)

    return {"__init__": __init__, "__str__": __str__}


def _class_name(mnemonic):
    return mnemonic[:1].upper() + mnemonic[1:] + "Error"


def _error_classes():
    """failure number: (class, code, message), for every failure of the reader
    but a plane the file does not have, which is a bad argument (``read``
    raises ``ValueError``), and a read the package itself stopped, which is
    no failure of the file."""
    classes = {}
    for failure, mnemonic, code, summary in _qvt.FAILURES:
        if failure in (_qvt.FAILURE_BAD_PLANES, _qvt.FAILURE_STOPPED):
            continue
        name = _class_name(mnemonic)
        other, doc = _FORMS.get(mnemonic, (None, "Code %d: %s." % (code, summary)))
        members = {"__module__": __name__, "__qualname__": name, "__doc__": doc}
        if other is OSError:
            members.update(_os_error_members(code))
        elif other is MemoryError:
            members.update(bytes_needed=0, bytes_available=0)
        bases = (QvtError,) if other is None else (QvtError, other)
        classes[failure] = (type(name, bases, members), code, summary)
    return classes


_ERRORS = _error_classes()


globals().update((cls.__name__, cls) for cls, _, _ in _ERRORS.values())

__all__ = (["read", "info", "open", "Image", "QvtFile", "QvtError"] + [cls.__name__ for cls, _, _ in _ERRORS.values()]
           + ["__version__"])


def _cannot_open(cls, errno_value, source):
    if not errno_value:
        # The file opened but is not a regular file: the reader looked at it
        # and closed it, and the system said nothing.
        errno_value = _errno.EISDIR if os.path.isdir(source) else _errno.ENODEV
        strerror = os.strerror(errno_value) if errno_value == _errno.EISDIR else "Not a regular file"
    else:
        strerror = os.strerror(errno_value)
    return cls(errno_value, strerror, source)


def _error_of(failure, report, source):
    """The error of the reader's `failure`, with its report (errno, bytes
    needed, bytes available), for the file `source`."""
    cls, code, message = _ERRORS.get(failure, (QvtError, 0, "read failed with failure %d" % failure))
    errno_value, needed, available = report
    if issubclass(cls, OSError):
        return _cannot_open(cls, errno_value, source)
    error = cls(message, code, source)
    if isinstance(error, MemoryError):
        error.bytes_needed, error.bytes_available = needed, available
    return error


_NO_REPORT = (0, 0, 0)


# ---- The image ------------------------------------------------------------


class Image(_axes.Coordinates):
    """One QVT image: its pixels, sizes, scales and attributes.

    Attributes
    ----------
    data : numpy.ndarray or None
        The pixels, ``uint16`` or ``float32``, C order, writeable: shape
        ``(ny, nx)`` when it holds one plane, ``(planes, ny, nx)`` when it
        holds several (or none).  Flattened, the values are in file order:
        line after line, the same values as ``readqvk``'s ``Data``, of which
        a plane is the transpose.  None for ``info`` and ``pixels=False``.
    nx : int
        Pixels per line.
    ny : int
        Lines per plane, already multiplied by the plane factor of image
        types 1 to 5 (9, 2, 10, 3 and 14).
    nz, nf : int
        The third and fourth sizes; the file holds ``nz * nf`` planes.
    is_float : bool
        True for ``float32`` pixels, False for ``uint16``.
    itype : int
        The image type (-4: 16-bit pixels).
    grid : int
        The grid value.
    scale_x, scale_y, scale_i : tuple of float
        ``(factor, offset)`` of the X axis, the Y axis and the intensity.
    unit_x, unit_y, unit_i, label_x, label_y, label_i : str
        Units and labels of the axes and the intensity.
    date, time : str
        The date and time stored in the file, or ``""`` (at most 8 characters).
    attributes : list of (str, str)
        Every attribute as ``(name, value)``, the last block of the file
        first, as in ``readqvk``'s ``Attributes`` text (whose line breaks
        inside a value are ``;``; here the values are kept as they are).
    attributes_complete : bool
        False when the attribute pass ended at a block that could not be read
        or stored, so that ``attributes`` holds only the pairs of the blocks
        before it in the file.
    source : str
        The file name as given; for an image read from memory or a file
        object, the file object's ``name`` or the type in angle brackets
        (``"<bytes>"``).
    encoding : str
        ``"raw"``, ``"packed"`` or ``"zlib"``.
    planes : tuple of int
        The planes ``data`` holds, numbered from 0, in its order; ``()`` for
        ``info`` and ``pixels=False``.
    plane_count : int
        The planes of the file, ``nz * nf``.

    axes : dict
        The reader's physical axes, keyed "x", "y", "z", "t", "intensity",
        each a dict of ``factor``, ``offset`` (the shortest decimals of the
        file's float32s), ``unit``, ``label`` (the file's texts),
        ``standard_unit`` (the symbol of a length for x, y, z, of a time
        for t, else None) and ``known`` (always True for x, y and the
        intensity; for z and t, whether the file has a "_SCALE_Z" or
        "_SCALE_F" pair).
    x, y : numpy.ndarray
        The coordinates, float64: ``x = offset + factor * arange(nx)``, the
        same for y with ``ny``.
    z, t : numpy.ndarray or None
        The same for the ``nz`` planes of a frame and the ``nf`` frames,
        where the file has their scale; else None: no spacing is claimed.
    units, labels : dict
        Keyed as ``axes``: the standard symbol where the unit names a length
        (x, y, z) or a time (t), else the file's unit text; the labels.
    spacing : dict
        ``{"z": (factor, offset) or None, "t": (factor, offset) or None}``.

    The physical value of a pixel is ``offset + factor * pixel`` with the
    intensity's scale (``scale_i``).  Plane k of ``(planes, ny, nx)`` holds
    z = k mod nz and frame k div nz: z varies fastest, so that
    ``data.reshape(nf, nz, ny, nx)`` is indexed ``[t, z, y, x]``.

    Text is decoded as UTF-8 with ``surrogateescape``, so that
    ``value.encode("utf-8", "surrogateescape")`` gives the file's bytes back.
    """

    # The reader's fields under their Python names, the axes and the planes
    # read.
    __slots__ = _qvt.IMAGE_FIELDS + ("axes", "planes")

    def _axes_image(self):
        return self

    def __repr__(self):
        kind = "float32" if self.is_float else "uint16"
        shown = "" if self.data is not None else ", no pixels"
        return "<qvt.Image %r %dx%d %s %s, %d planes%s>" % (
            self.source, self.nx, self.ny, kind, self.encoding, self.plane_count, shown)


# ---- Reading --------------------------------------------------------------


def _file_name(path):
    """The path as the file system's bytes and as the text the image keeps."""
    path = os.fspath(path)
    if not isinstance(path, (str, bytes)):
        raise TypeError("os.fspath(path) must give str or bytes, not %s" % type(path).__name__)
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError("path holds a NUL character")
    return encoded, os.fsdecode(path)


class _Source:
    """Where a read reads from: ``path``, the file system's bytes of a file's
    name, or else ``memory``, a C-contiguous memoryview of an image in memory;
    ``name`` is what images and errors call it."""

    __slots__ = ("path", "memory", "name")

    def __init__(self, path, memory, name):
        self.path, self.memory, self.name = path, memory, name


_SOURCE_FORM = "str, os.PathLike, a bytes-like object or a binary file object"


def _buffer_of(source):
    """A memoryview of `source`, or None when it has no buffer."""
    try:
        view = memoryview(source)
    except TypeError:
        return None
    if not view.c_contiguous:
        view.release()
        raise ValueError("a %s given as an image must be C-contiguous" % type(source).__name__)
    return view


def _file_object_name(file):
    name = getattr(file, "name", None)
    if isinstance(name, bytes):
        name = os.fsdecode(name)
    return name if isinstance(name, str) else "<%s>" % type(file).__name__


def _file_object_content(file):
    """Everything `file` holds from where it is to its end, in one read, as
    a memoryview.  An io.BytesIO is not copied: the view is of its own
    buffer, which then cannot be resized until the view is released."""
    if isinstance(file, io.BytesIO):
        position = file.tell()
        view = file.getbuffer()
        file.seek(0, io.SEEK_END)
        if position == 0:
            return view
        with view:
            return view[position:]
    content = file.read()
    if isinstance(content, str):
        raise TypeError("%s is open in text mode: open it in binary mode ('rb')" % _file_object_name(file))
    if content is None:
        raise BlockingIOError(_errno.EAGAIN, "a non-blocking file object gave nothing to read",
                              _file_object_name(file))
    view = _buffer_of(content)
    if view is None:
        raise TypeError("%s.read() gave %s, not bytes" % (type(file).__name__, type(content).__name__))
    return view


def _source_of(source):
    """The _Source of what read and info are given; the view of an image in
    memory is the caller's to release, once the read is over, so that a
    bytearray or an io.BytesIO can be resized again."""
    if isinstance(source, (str, os.PathLike)):
        encoded, name = _file_name(source)
        return _Source(encoded, None, name)
    # A buffer first: an object that is both (mmap.mmap) is read from its
    # start, without a copy.
    view = _buffer_of(source)
    if view is not None:
        return _Source(None, view, "<%s>" % type(source).__name__)
    if callable(getattr(source, "read", None)):
        return _Source(None, _file_object_content(source), _file_object_name(source))
    raise TypeError("an image is read from %s, not %s" % (_SOURCE_FORM, type(source).__name__))


_PLANES_FORM = "planes must be an int or a 1-D sequence or array of int"


def _dtype_kind(value):
    """The numpy kind ("i", "u", "b", "f", ...) of an array or a numpy
    scalar, None for anything without a dtype."""
    return getattr(getattr(value, "dtype", None), "kind", None)


def _not_booleans():
    # A boolean mask (numpy.array([True, False])) passed by mistake would
    # otherwise read planes 1 and 0, silently.
    return TypeError("planes must be plane numbers, not booleans (numpy.flatnonzero(mask) gives the "
                     "planes of a mask)")


def _plane_number(plane):
    """One element of a sequence of planes, as an int."""
    kind = _dtype_kind(plane)
    if isinstance(plane, bool) or kind == "b":
        raise _not_booleans()
    if getattr(plane, "ndim", 0) != 0 or isinstance(plane, (list, tuple, range)):
        raise TypeError("planes must be 1-D, not hold a %s" % type(plane).__name__)
    if kind is not None and kind not in "iu":
        raise TypeError("planes must hold int, not %s" % plane.dtype)
    try:
        return operator.index(plane)
    except TypeError:
        raise TypeError("planes must hold int, not %s" % type(plane).__name__) from None


def _plane_list(planes):
    """None, or the 0-based plane numbers as a list of int."""
    if planes is None:
        return None
    kind = _dtype_kind(planes)
    ndim = getattr(planes, "ndim", None) if kind is not None else None
    if isinstance(planes, bool) or kind == "b":
        raise _not_booleans()
    if ndim is not None and ndim > 1:
        raise TypeError("planes must be 1-D, not a %d-D array" % ndim)
    if ndim == 1:
        planes = [_plane_number(plane) for plane in planes]
    elif ndim == 0 or not isinstance(planes, collections.abc.Sequence) or isinstance(
            planes, (str, bytes, bytearray, memoryview)):
        # One plane; a set or a dict has no order to read the planes in, and
        # text or bytes are no plane numbers.
        if kind is not None and kind not in "iu":
            raise TypeError("planes must be an int, not %s" % planes.dtype)
        try:
            planes = [operator.index(planes)]
        except TypeError:
            raise TypeError("%s, not %s" % (_PLANES_FORM, type(planes).__name__)) from None
    else:
        planes = [_plane_number(plane) for plane in planes]
    if not planes:
        raise ValueError("planes is empty")
    for plane in planes:
        if plane < 0:
            raise ValueError("plane %d: planes are numbered from 0" % plane)
        if plane > _qvt.MAX_PLANE:
            raise ValueError("plane %d: no file has so many planes" % plane)
    return planes


def _image_of(fields, data, planes):
    image = Image()
    for name, value in fields.items():
        setattr(image, name, value)
    image.data = data
    if data is None:
        image.planes = ()
    else:
        image.planes = tuple(range(image.plane_count)) if planes is None else tuple(planes)
    return image


def _check_pixels(pixels):
    if not isinstance(pixels, bool):
        raise TypeError("pixels must be True or False, not %s" % type(pixels).__name__)


def _open_image(source):
    """The extension's opened image of a _Source, or its error."""
    failure, image = _qvt._open(source.path, source.memory, None, 0)
    if failure:
        raise _error_of(failure, image, source.name)
    return image


def _opened_and_read(source, planes):
    """The extension's opened image of a _Source and its planes (None: every
    plane), or its error.  The whole image is opened and read in one call,
    so that the open's pass over packed code is the read's decoding (its
    failures are the open's, then the whole read's, with the bytes a memory
    refusal needs); a choice of planes is read after the open, whose image
    names the planes a bad choice lacks."""
    if planes is None:
        failure, image, data = _qvt._open_and_read(source.path, source.memory, None, True)
        if failure:
            raise _error_of(failure, image, source.name)
        return image, data
    image = _open_image(source)
    try:
        return image, _planes_read(image, planes, True, source.name)
    except BaseException:
        image.close()
        raise


def _read_error(failure, report, image, planes, name):
    if failure == _qvt.FAILURE_BAD_PLANES:
        count = image.layout[0]
        missing = next(plane for plane in planes if plane >= count)
        return ValueError("plane %d: %r has %d plane%s (0 to %d)" % (
            missing, name, count, "" if count == 1 else "s", count - 1))
    return _error_of(failure, report, name)


def _planes_read(image, planes, squeeze, name):
    """The planes (None: every plane) of the opened image, or its error."""
    failure, data = image.read(planes, squeeze)
    if failure:
        raise _read_error(failure, data, image, planes, name)
    return data


def _planes_read_into(image, out, planes, name):
    """The planes (None: every plane) of the opened image, read into `out`."""
    failure, report = image.read_into(out, planes)
    if failure:
        raise _read_error(failure, report, image, planes, name)


def read(path, pixels=True, planes=None, mmap=False):
    """Read a QVT image from a file, from memory, or from a file object.

    Parameters
    ----------
    path : str, os.PathLike, bytes-like or binary file object
        The image.  A str or an ``os.PathLike`` (``pathlib.Path``; one
        whose ``__fspath__`` gives bytes names the file by the file system's
        bytes) is a file's path: only regular files are read, and a folder,
        a FIFO, a socket or a device gives ``CannotOpenError`` at once.
        ``bytes``, ``bytearray``, ``memoryview`` or any other object with a
        C-contiguous buffer (a numpy array, ``mmap.mmap``) holds the image
        itself, as a file holds it, read where it is without a copy; it must
        not change during the read.  Any other object with a ``read``
        method (an open file, ``io.BytesIO``, an fsspec file) is read
        whole, with one ``read()`` from where it is to its end, before
        anything of it is looked at, and is left at its end; it must be
        open in binary mode.  An ``io.BytesIO`` is read in its own buffer.
    pixels : bool, optional
        False reads the header and the attribute blocks only: ``data`` is
        None and no pixel buffer is made.  Default True.
    planes : int or 1-D sequence or array of int, optional
        The planes to read, numbered from 0 (Python's way, where MATLAB
        and Octave count from 1), of the file's ``nz * nf``; plane ``k``
        is lines ``k * ny`` to ``(k + 1) * ny - 1`` of the file.  Any order,
        repeats allowed.  An int or a numpy integer, or a list, tuple,
        range or 1-D integer array of them.  Booleans are refused, Python's
        and numpy's alike: a mask is not plane numbers
        (``numpy.flatnonzero(mask)`` gives them).  Default None: every
        plane.
    mmap : bool, optional
        True maps the raw pixel data of a file instead of reading it:
        ``data`` is a read-only ``numpy.memmap`` of the file's bytes after
        its header, of dtype ``<u2`` or ``<f4``, made at once whatever the
        size; a pixel is read from the file when it is used.  Only for a
        file by its path, of raw pixel data (packed and zlib data are
        decoded, and give ``ValueError``), without ``planes`` (index the
        array instead).  The map holds one descriptor of the file until the
        array and every view of it are gone.  A file that is cut shorter
        while it is mapped ends the process with SIGBUS when a pixel past
        its new end is used, as any memory map does, and no exception can
        stop it: map only files that no one writes or truncates.  For a
        file that may still change (one being acquired, or on a share that
        others write), read it with ``mmap=False``, which copies the pixels
        at once and raises ``FileChangedError`` or ``InvalidDataError``
        instead; or copy it first (``shutil.copyfile``) and map the copy.
        Default False.

    Returns
    -------
    Image
        ``data`` has shape ``(ny, nx)`` for one plane and
        ``(planes, ny, nx)`` for several, in C order, of dtype ``uint16`` or
        ``float32``.  It is not a copy: the reader decodes into the memory
        the array owns, kept alive by ``data.base``, and it is writeable.
        ``source`` is the path as given; for an image in memory it is the
        file object's ``name`` when that is a str (an open file's path),
        else the type in angle brackets (``"<bytes>"``, ``"<BytesIO>"``),
        which errors name as their ``path`` too.

    Raises
    ------
    CannotOpenError
        Code 1; also an ``OSError`` with ``errno``.
    InvalidHeaderError, NotSupportedError, InvalidDataError
        Codes 2, 3 and 4.  An image in memory gives the same errors as the
        same bytes in a file.
    FileChangedError
        Code 4: the file changed while it was read.
    NoMemoryError, TruncatedDataError, TooMuchDataError
        Code 5 by its cause; ``NoMemoryError`` is also a ``MemoryError``.
    TypeError, ValueError
        A bad argument: a path of another type or with a NUL, a buffer that
        is not C-contiguous, a file object open in text mode, planes that
        are not integers (booleans, floats, a set, a dict, an array of more
        than one dimension: ``TypeError``), a negative plane, or a plane the
        file does not have (``ValueError``); ``mmap=True`` of packed or
        zlib data, of an image that is not a file, or with ``pixels=False``
        or ``planes`` (``ValueError``).  The arguments are checked before a
        file object is read.

    Notes
    -----
    The interpreter lock is released while the image is read and decoded,
    so ``concurrent.futures.ThreadPoolExecutor`` reads files in parallel.
    The whole read may take at most the machine's physical memory; a file
    that asks for more gives ``NoMemoryError`` before anything is allocated.

    Ctrl-C raises ``KeyboardInterrupt`` during a long read, as any signal
    handler that raises does: on the main thread, a read of 16 MiB of
    pixels or more runs on a second thread, while the calling thread lets
    Python's signal handlers run every 20 ms.  When one raises, the read is asked to
    stop, which it does between pieces of its work (a few MiB of pixels),
    and the exception is raised once it has stopped and freed all it held.
    A read of a file that has not stopped within 2 s (an image inflated
    whole by libdeflate, which is not asked in the middle, or a file system
    that does not answer) is given up instead, and frees all it holds when
    it ends on its thread.  A smaller read (some 2 ms of raw pixels, 30 ms
    of zlib data) runs on the calling thread, as every read of another
    thread does.

    Examples
    --------
    >>> im = qvt.read("stack.qvt", planes=[0, 2])      # doctest: +SKIP
    >>> im.data.shape                                  # doctest: +SKIP
    (2, 480, 640)
    >>> with open("stack.qvt", "rb") as f:             # doctest: +SKIP
    ...     im = qvt.read(f)
    """
    _check_pixels(pixels)
    plane_list = _plane_list(planes)
    if plane_list is not None and not pixels:
        raise ValueError("planes picks pixels, which pixels=False does not read")
    if not isinstance(mmap, bool):
        raise TypeError("mmap must be True or False, not %s" % type(mmap).__name__)
    if mmap and not pixels:
        raise ValueError("mmap=True maps pixels, which pixels=False does not read")
    if mmap and plane_list is not None:
        raise ValueError("mmap=True maps every plane: index the array instead of giving planes")
    if mmap and not isinstance(path, (str, os.PathLike)):
        raise ValueError("mmap=True maps a file: give its path, not %s" % type(path).__name__)
    source = _source_of(path)
    try:
        if pixels and not mmap:
            image, data = _opened_and_read(source, plane_list)
        else:
            image, data = _open_image(source), None
        try:
            if mmap:
                data = _mapped_pixels(image, source.path, source.name)
                data = data[0] if len(data) == 1 else data
            return _image_of(image.fields(source.name), data, plane_list)
        finally:
            image.close()
    finally:
        if source.memory is not None:
            source.memory.release()


def _mapped_pixels(image, path, name):
    """The raw pixel data of the file `path` that `image` opened, as a
    read-only numpy.memmap of shape (planes, ny, nx), where the image says
    they lie, once the image has seen that the file is still the one it
    opened (so that the map is of that file, not of one renamed over it)."""
    import numpy

    count, ny, nx, is_float, encoding = image.layout
    if path is None:
        raise ValueError("mmap=True maps a file, and %r is an image in memory" % name)
    if encoding != "raw":
        raise ValueError("mmap=True maps raw pixel data, and %r holds %s pixel data, which must be decoded: "
                         "read it without mmap" % (name, encoding))
    dtype = numpy.dtype("<f4" if is_float else "<u2")
    if count * ny * nx == 0:
        empty = numpy.zeros((count, ny, nx), dtype)
        empty.flags.writeable = False
        return empty
    try:
        # Not blocking on a FIFO that took the file's place since the open.
        descriptor = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
        with builtins.open(descriptor, "rb", buffering=0) as file:
            mapped = numpy.memmap(file, dtype=dtype, mode="r", offset=image.raw_offset(), shape=(count, ny, nx))
    except (OSError, ValueError):
        _check_unchanged(image, name)  # another file by now: FileChangedError
        raise
    _check_unchanged(image, name)
    return mapped


def _check_unchanged(image, name):
    failure = image.unchanged()
    if failure:
        raise _error_of(failure, _NO_REPORT, name)


def _file_object_bytes(file):
    """What a file object holds from where it is to its end, as bytes of
    the package's own, which no one else can change."""
    if isinstance(file, io.BytesIO):
        return file.read()
    with _file_object_content(file) as view:
        return view.obj if type(view.obj) is bytes and view.nbytes == len(view.obj) else view.tobytes()


def _image_bytes(source):
    """An image in memory or a file object, as bytes that no one else can
    change (the object itself when it is bytes), and its name."""
    view = _buffer_of(source)
    if view is not None:
        with view:
            kept = source if type(source) is bytes else view.tobytes()
        return kept, "<%s>" % type(source).__name__
    if callable(getattr(source, "read", None)):
        return _file_object_bytes(source), _file_object_name(source)
    raise TypeError("an image is read from %s, not %s" % (_SOURCE_FORM, type(source).__name__))


class QvtFile(_axes.Coordinates):
    """A QVT image opened by ``qvt.open``: its header and attributes, read
    at once, and its planes, read when they are asked for.

    Indexing (``f[k]``, ``f[-1]``, ``f[2:5]``, ``f[[4, 0]]``, ``f[mask]``,
    ``f[k, 10:20, :]``) reads only the planes it selects, numbered from 0 in
    the file's order of ``nz * nf`` planes: raw planes straight from the
    file, packed planes decoded from where their code starts (which the
    open found), zlib planes inflated from the stream's start the first
    time, which checks the whole stream (its faults are any read's, as
    they are the whole read's), and from the inflate point nearest before
    them after that.  To go through every plane, use ``iter_planes`` (or
    ``for plane in f``), which decodes the data once, or ``asarray``.

    An int selects one plane as an array of shape ``(ny, nx)``; a slice, a
    sequence or 1-D array of ints (negative ones count from the end, any
    order, repeats allowed), or a 1-D boolean mask of ``len(f)`` selects
    planes as ``(planes, ny, nx)``; further indices apply to the planes
    selected, as numpy's do.  A plane the file does not have gives
    ``IndexError``.  Every array is the caller's, C order and writeable.

    Attributes
    ----------
    info : Image
        The header and attributes, as ``qvt.info`` gives them (``data`` is
        None).
    source : str
        The file as given, or what ``qvt.read`` names an image in memory.
    shape : tuple of int
        ``(planes, ny, nx)``.
    dtype : numpy.dtype
        ``uint16`` or ``float32``.
    ndim : int
        3.
    encoding : str
        ``"raw"``, ``"packed"`` or ``"zlib"``.
    closed : bool
        True once ``close`` was called.
    axes, x, y, z, t, units, labels, spacing
        The physical axes, as ``Image`` has them (``info``'s).  Plane k
        holds z = k mod nz and frame k div nz.

    Notes
    -----
    A ``QvtFile`` is one opened image of the reader: a file's descriptor
    stays open until ``close`` (or the object's end), and reads of several
    threads go on at once.  What it reads must be the file it opened: after
    each read (and before ``iter_planes``, which hands on what it reads as
    it goes) the reader compares the file's device, inode, size, time of
    modification and time of change with what they were at ``open``, and a
    change, its deletion included, raises ``FileChangedError``; the file
    must be opened again to read its new version.  Bytes are read where
    they are; another buffer (a bytearray) and a file object are copied,
    once, at ``open``.  Reads after ``close`` give ``ValueError``.

    Ctrl-C stops any read of a ``QvtFile`` as it stops ``qvt.read``; a
    ``QvtFile`` pickles as its path (or its bytes), and unpickles by
    opening it again.
    """
    __slots__ = ("_image", "_path", "_memory", "_name", "_layout", "_info", "__weakref__")

    def __init__(self, source):
        self._image = self._info = None
        if isinstance(source, (str, os.PathLike)):
            self._path, self._name = _file_name(source)
            self._memory = None
        else:
            self._path = None
            self._memory, self._name = _image_bytes(source)
        self._image = _open_image(_Source(self._path, self._memory, self._name))
        self._layout = self._image.layout

    # ---- What was read at open

    @property
    def info(self):
        if self._info is None:
            self._info = _image_of(self._opened().fields(self._name), None, None)
        return self._info

    @property
    def source(self):
        return self._name

    @property
    def shape(self):
        return self._layout[:3]

    @property
    def dtype(self):
        import numpy

        return numpy.dtype(numpy.float32 if self._layout[3] else numpy.uint16)

    @property
    def ndim(self):
        return 3

    @property
    def encoding(self):
        return self._layout[4]

    @property
    def closed(self):
        return self._image is None

    def __len__(self):
        return self._layout[0]

    def _axes_image(self):
        return self.info

    @property
    def axes(self):
        return self.info.axes

    def __repr__(self):
        count, ny, nx, is_float, encoding = self._layout
        return "<qvt.QvtFile %r %dx%d %s %s, %d planes%s>" % (
            self._name, nx, ny, "float32" if is_float else "uint16", encoding, count, ", closed" if self.closed else "")

    # ---- Reads

    def _opened(self):
        if self._image is None:
            raise ValueError("read of a closed QvtFile: %r" % self._name)
        return self._image

    def _selected(self, key):
        """The planes `key` selects, and whether it selects one, as an int."""
        count = self._layout[0]
        if isinstance(key, slice):
            return list(range(*key.indices(count))), False
        kind = _dtype_kind(key)
        if getattr(key, "ndim", 0) == 0 and not isinstance(key, (list, tuple, range)):
            if isinstance(key, bool) or kind == "b":
                raise IndexError("a plane is selected by an int, not a boolean")
            try:
                plane = operator.index(key)
            except TypeError:
                raise IndexError("planes are selected by an int, a slice, a sequence of int or a boolean mask, "
                                 "not %s" % type(key).__name__) from None
            return [self._plane_in_range(plane, count)], True
        if kind == "b" or (isinstance(key, (list, tuple)) and key and all(isinstance(k, bool) for k in key)):
            import numpy

            mask = numpy.asarray(key, dtype=bool)
            if mask.shape != (count,):
                raise IndexError("a boolean mask of %d planes selects from the %d of %r" % (
                    mask.size, count, self._name))
            return numpy.flatnonzero(mask).tolist(), False
        if getattr(key, "ndim", 1) != 1:
            raise IndexError("planes are selected by a 1-D array, not a %d-D one" % key.ndim)
        try:
            planes = [_plane_number(plane) for plane in key]
        except TypeError as error:
            raise IndexError(str(error)) from None
        return [self._plane_in_range(plane, count) for plane in planes], False

    def _plane_in_range(self, plane, count):
        if not -count <= plane < count:
            raise IndexError("plane %d: %r has %d plane%s" % (plane, self._name, count, "" if count == 1 else "s"))
        return plane + count if plane < 0 else plane

    def _planes(self, planes):
        """The planes as an array of shape (len(planes), ny, nx)."""
        image = self._opened()
        if not planes:
            import numpy

            return numpy.empty((0,) + self._layout[1:3], self.dtype)
        return _planes_read(image, planes, False, self._name)

    def __getitem__(self, key):
        if type(key) is int:
            # One plane, the most common index, without the rest's checks.
            plane = self._plane_in_range(key, self._layout[0])
            return _planes_read(self._opened(), [plane], True, self._name)
        rest = ()
        if isinstance(key, tuple):
            if not key:
                return self.asarray()
            key, rest = key[0], key[1:]
            if key is Ellipsis:
                key, rest = slice(None), (Ellipsis,) + rest
        elif key is Ellipsis:
            return self.asarray()
        planes, one = self._selected(key)
        data = self._planes(planes)
        if one:
            data = data[0]
        return data[rest] if one else data[(slice(None),) + rest]

    def asarray(self, mmap=False):
        """Every plane, as an array of shape ``(planes, ny, nx)``.

        Parameters
        ----------
        mmap : bool, optional
            False (the default) reads and decodes the pixels into an array
            of the caller's, writeable.  True maps raw pixel data as
            ``qvt.read(path, mmap=True)`` does: a read-only ``numpy.memmap``
            of dtype ``<u2`` or ``<f4``, made at once; only for a file by
            its path, of raw pixel data.  A file cut shorter while mapped
            ends the process with SIGBUS (see ``qvt.read``): for a file that
            may change, use False, or map a copy.

        Returns
        -------
        numpy.ndarray or numpy.memmap

        Raises
        ------
        QvtError
            As ``qvt.read`` does; ``FileChangedError`` when the file changed
            since ``open``.
        ValueError
            ``mmap=True`` of packed or zlib data or of an image that is not
            a file, or a closed ``QvtFile``.
        """
        if not isinstance(mmap, bool):
            raise TypeError("mmap must be True or False, not %s" % type(mmap).__name__)
        if mmap:
            return _mapped_pixels(self._opened(), self._path, self._name)
        return _planes_read(self._opened(), None, False, self._name)

    def __array__(self, dtype=None, copy=None):
        data = self.asarray()
        return data if dtype is None else data.astype(dtype, copy=False)

    def iter_planes(self):
        """Every plane once, in the file's order, each an array of shape
        ``(ny, nx)`` of the caller's, decoding the pixel data once.

        The planes are read on a thread of their own while the caller uses
        them, a plane ahead, so that the iteration holds about three planes
        of memory whatever the file's size: the reader's, the one given and
        the one before it (as long as the caller keeps no other).  Leaving
        the loop early (``break``, an exception, or dropping the iterator)
        stops the read where it is and frees what it held.

        Yields
        ------
        numpy.ndarray

        Raises
        ------
        QvtError
            As ``qvt.read`` does, when the iteration comes to the fault:
            the planes before a fault in the pixel data have been given by
            then.  ``FileChangedError`` when the file changed since
            ``open``, at once, or at the end when it changed during the
            iteration.
        ValueError
            A closed ``QvtFile``.
        """
        image = self._opened()
        # The planes are handed on as they are read, before the read's own
        # check of the file at its end: a file changed since the open is
        # refused before the first.
        _check_unchanged(image, self._name)
        return self._planes_of(image.stream())

    def _planes_of(self, stream):
        try:
            while True:
                failure, plane = stream.next()
                if failure:
                    raise _error_of(failure, plane, self._name)
                if plane is None:
                    break
                yield plane
        finally:
            stream.close()
        count, ny, nx = self._layout[:3]
        if ny * nx == 0:
            import numpy

            # Planes without pixels, which the reader does not hand on.
            for _ in range(count):
                yield numpy.empty((ny, nx), self.dtype)

    def __iter__(self):
        return self.iter_planes()

    # ---- Closing

    def close(self):
        """Ends the reads of this ``QvtFile`` and lets go of its file (once
        reads of other threads on it have ended); its ``info`` stays."""
        if self._image is not None:
            self._info = self.info  # made while the image is open, to stay
            self._image.close()
            self._image = None
        self._memory = None

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def __reduce__(self):
        if self._image is None:
            raise ValueError("a closed QvtFile cannot be pickled: %r" % self._name)
        _check_unchanged(self._image, self._name)
        source = os.fsdecode(self._path) if self._path is not None else self._memory
        return _unpickled, (source, self._layout)


def _unpickled(source, layout):
    """A QvtFile unpickled: the file opened again.  The opened image of this
    process knows nothing of the file's state when it was pickled, and what
    the pickling side shaped after it (a Dask graph's chunks) would not fit
    other sizes: a file of another layout by now has changed."""
    opened = QvtFile(source)
    if opened._layout != tuple(layout):
        raise _error_of(_qvt.FAILURE_FILE_CHANGED, _NO_REPORT, opened._name)
    return opened


def open(source):
    """Open a QVT image: its header and attributes now, its planes when they
    are asked for.

    Parameters
    ----------
    source : str, os.PathLike, bytes-like or binary file object
        The image, as ``read`` takes it.  A file object is read whole at
        once, as ``read`` reads it; a buffer is kept and read where it is.

    Returns
    -------
    QvtFile
        A context manager, which ``close`` ends.

    Raises
    ------
    QvtError
        As ``info`` does; ``FileChangedError`` when the file changed while
        its header was read.
    TypeError, ValueError
        A source of another type, as ``read`` refuses it.

    Examples
    --------
    >>> with qvt.open("stack.qvt") as f:       # doctest: +SKIP
    ...     f.shape, f[3].shape, f[[0, -1]].shape
    ((40, 480, 640), (480, 640), (2, 480, 640))
    """
    return QvtFile(source)


def info(path):
    """Read a QVT image's header and attributes, without its pixels.

    The same as ``read(path, pixels=False)``: an ``Image`` whose ``data``
    is None.  Raw and zlib pixel data are passed over; packed data is
    decoded (through a buffer of one line) to find the attribute blocks.

    Parameters
    ----------
    path : str, os.PathLike, bytes-like or binary file object
        The image, as ``read`` takes it.

    Returns
    -------
    Image

    Raises
    ------
    QvtError
        As ``read`` does.
    """
    return read(path, pixels=False)


def __getattr__(name):
    # qvt.dask and qvt.xarray are loaded on first use, so that import qvt
    # works without Dask or xarray.
    if name in ("dask", "xarray"):
        import importlib

        return importlib.import_module("." + name, __name__)
    raise AttributeError("module 'qvt' has no attribute %r" % name)
