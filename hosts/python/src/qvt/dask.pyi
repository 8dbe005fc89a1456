# Type stubs of qvt.dask.
import os
from typing import Iterable, Union

import dask.array

from . import _Planes

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

def read_stack(paths_or_pattern: Union[_Path, Iterable[_Path]],
               planes: _Planes = ...) -> dask.array.Array: ...
