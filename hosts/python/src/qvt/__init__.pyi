# Type stubs of the qvt package.
import mmap
import os
from types import TracebackType
from typing import Any, Dict, Iterator, List, Optional, Protocol, Sequence, Tuple, Type, TypedDict, Union

import numpy
import numpy.typing

from . import dask as dask

__version__: str

class _BinaryFile(Protocol):
    def read(self) -> Union[bytes, bytearray, memoryview]: ...

# A file's path, an image in memory (any C-contiguous buffer), or a binary
# file object, read whole.
_Source = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes, bytearray, memoryview, mmap.mmap,
                "numpy.typing.NDArray[Any]", _BinaryFile]
_Planes = Union[int, numpy.integer, Sequence[Union[int, numpy.integer]], "numpy.typing.NDArray[numpy.integer]", None]

class QvtError(Exception):
    code: int
    path: str
    def __init__(self, message: str, code: int, path: str) -> None: ...

class CannotOpenError(QvtError, OSError):
    def __init__(self, errno: int, strerror: str, path: str) -> None: ...

class InvalidHeaderError(QvtError): ...
class NotSupportedError(QvtError): ...
class InvalidDataError(QvtError): ...

class NoMemoryError(QvtError, MemoryError):
    bytes_needed: int
    bytes_available: int

class TruncatedDataError(QvtError): ...
class TooMuchDataError(QvtError): ...
class FileChangedError(QvtError): ...
class BadRequestError(QvtError): ...

# One physical axis, as the reader defines it: x = offset + factor * i, the
# physical value = offset + factor * pixel; plane k holds z = k mod nz and
# frame t = k div nz.
class _PhysicalAxis(TypedDict):
    known: bool
    factor: float
    offset: float
    unit: str
    label: str
    standard_unit: Optional[str]

_Coordinate = numpy.typing.NDArray[numpy.float64]

class _Coordinates:
    @property
    def x(self) -> _Coordinate: ...
    @property
    def y(self) -> _Coordinate: ...
    @property
    def z(self) -> Optional[_Coordinate]: ...
    @property
    def t(self) -> Optional[_Coordinate]: ...
    @property
    def units(self) -> Dict[str, str]: ...
    @property
    def labels(self) -> Dict[str, str]: ...
    @property
    def spacing(self) -> Dict[str, Optional[Tuple[float, float]]]: ...

class Image(_Coordinates):
    axes: Dict[str, _PhysicalAxis]
    data: Optional[numpy.typing.NDArray[Union[numpy.uint16, numpy.float32]]]
    nx: int
    ny: int
    nz: int
    nf: int
    is_float: bool
    itype: int
    grid: int
    scale_x: Tuple[float, float]
    scale_y: Tuple[float, float]
    scale_i: Tuple[float, float]
    unit_x: str
    unit_y: str
    unit_i: str
    label_x: str
    label_y: str
    label_i: str
    date: str
    time: str
    attributes: List[Tuple[str, str]]
    attributes_complete: bool
    source: str
    encoding: str
    planes: Tuple[int, ...]
    plane_count: int

_Pixels = numpy.typing.NDArray[Union[numpy.uint16, numpy.float32]]

def read(path: _Source, pixels: bool = ..., planes: _Planes = ..., mmap: bool = ...) -> Image: ...
def info(path: _Source) -> Image: ...

class QvtFile(_Coordinates):
    def __init__(self, source: _Source) -> None: ...
    @property
    def axes(self) -> Dict[str, _PhysicalAxis]: ...
    @property
    def info(self) -> Image: ...
    @property
    def source(self) -> str: ...
    @property
    def shape(self) -> Tuple[int, int, int]: ...
    @property
    def dtype(self) -> numpy.dtype[Union[numpy.uint16, numpy.float32]]: ...
    @property
    def ndim(self) -> int: ...
    @property
    def encoding(self) -> str: ...
    @property
    def closed(self) -> bool: ...
    def __len__(self) -> int: ...
    def __getitem__(self, key: Any) -> _Pixels: ...
    def asarray(self, mmap: bool = ...) -> _Pixels: ...
    def __array__(self, dtype: Any = ..., copy: Optional[bool] = ...) -> numpy.typing.NDArray[Any]: ...
    def iter_planes(self) -> Iterator[_Pixels]: ...
    def __iter__(self) -> Iterator[_Pixels]: ...
    def close(self) -> None: ...
    def __enter__(self) -> "QvtFile": ...
    def __exit__(self, type: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None: ...

def open(source: _Source) -> QvtFile: ...
