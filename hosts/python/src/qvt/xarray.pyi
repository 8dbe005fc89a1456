# Type stubs of qvt.xarray.
import os
from typing import Any, Dict, Iterable, Mapping, MutableMapping, Optional, Tuple, Union

import numpy
import xarray
from xarray.backends import BackendArray, BackendEntrypoint

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

DATA_VARIABLE: str
DIMS: Tuple[str, str, str, str]
STACK_DIMS: Tuple[str, str, str, str, str]
PLANE_COORDINATE: str
NGFF_UNITS: Dict[str, str]

class QvtBackendArray(BackendArray):
    shape: Tuple[int, int, int, int]
    dtype: numpy.dtype[Any]
    def __getitem__(self, key: Any) -> numpy.typing.NDArray[Any]: ...

class PhysicalBackendArray(BackendArray):
    shape: Tuple[int, int, int, int]
    dtype: numpy.dtype[Any]
    def __init__(self, pixels: QvtBackendArray, factor: float, offset: float) -> None: ...
    def __getitem__(self, key: Any) -> numpy.typing.NDArray[Any]: ...

class QvtBackendEntrypoint(BackendEntrypoint):
    def open_dataset(self, filename_or_obj: Any, *, drop_variables: Optional[Iterable[str]] = ...,
                     mask_and_scale: bool = ..., decode_times: bool = ..., decode_timedelta: Optional[bool] = ...,
                     **unused: Any) -> xarray.Dataset: ...
    def guess_can_open(self, filename_or_obj: Any) -> bool: ...

def open_stack(paths_or_pattern: Union[_Path, Iterable[_Path]], chunk_bytes: Optional[Union[int, str]] = ...,
               storage_options: Optional[Mapping[str, Any]] = ..., mask_and_scale: bool = ...,
               timeout: Optional[float] = ...) -> xarray.Dataset: ...
def to_ngff_zarr(dataset: xarray.Dataset, store: Union[str, "os.PathLike[str]", MutableMapping[str, bytes]],
                 compute: bool = ..., name: Optional[str] = ..., overwrite: bool = ...) -> Any: ...
