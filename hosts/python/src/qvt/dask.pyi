# Type stubs of qvt.dask.
import os
from typing import Any, Iterable, Mapping, Optional, Union

import dask.array

from . import _Planes

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

DEFAULT_CHUNK_BYTES: int
CHUNKS_PER_WORKER: int
SMALLEST_DEFAULT_CHUNK_BYTES: int
DEFAULT_TIMEOUT: float

def read_stack(paths_or_pattern: Union[_Path, Iterable[_Path]],
               planes: _Planes = ...,
               chunk_bytes: Optional[Union[int, str]] = ...,
               storage_options: Optional[Mapping[str, Any]] = ...,
               timeout: Optional[float] = ...) -> dask.array.Array: ...
