from typing import Literal, overload

import numpy as np
import numpy.typing as npt
import dask.array
import xarray

__version__: str
__license__: str
__all__ = ["smooth"]

_Dem = npt.NDArray[np.uint16] | npt.NDArray[np.int32]
_Mask = npt.NDArray[np.uint8] | None

@overload
def smooth(
    dem: _Dem,
    window: int,
    mask: _Mask = None,
    mask_code: int = 1,
    bits: Literal[32] = 32,
    threads: int = 0,
) -> npt.NDArray[np.int32]: ...
@overload
def smooth(
    dem: _Dem,
    window: int,
    mask: _Mask = None,
    mask_code: int = 1,
    *,
    bits: Literal[16],
    threads: int = 0,
) -> npt.NDArray[np.uint16]: ...
@overload
def smooth(
    dem: _Dem,
    window: int,
    mask: _Mask,
    mask_code: int,
    bits: Literal[16],
    threads: int = 0,
) -> npt.NDArray[np.uint16]: ...
@overload
def smooth(
    dem: xarray.DataArray,
    window: int,
    mask: xarray.DataArray | dask.array.Array | npt.NDArray[np.uint8] | None = None,
    mask_code: int = 1,
    bits: int = 32,
    threads: int = 0,
) -> xarray.DataArray: ...
@overload
def smooth(
    dem: dask.array.Array,
    window: int,
    mask: dask.array.Array | npt.NDArray[np.uint8] | None = None,
    mask_code: int = 1,
    bits: int = 32,
    threads: int = 0,
) -> dask.array.Array: ...
