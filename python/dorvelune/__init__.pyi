import os
from collections.abc import Callable, Iterable, Mapping
from typing import Literal, TypedDict, TypeVar, overload

import dask.array
import numpy as np
import numpy.typing as npt
import xarray

__version__: str
__license__: str
__all__ = ["smooth", "smooth_file", "to_geotiff", "Cancelled"]

_Cells = TypeVar("_Cells", np.uint8, np.uint16, np.uint32, np.uint64, np.int8, np.int16, np.int32, np.int64, np.float32, np.float64)
_Mask = npt.NDArray[np.uint8] | npt.NDArray[np.bool_]

@overload
def smooth(
    dem: npt.NDArray[_Cells],
    window: int,
    mask: _Mask | dask.array.Array | xarray.DataArray | None = None,
    mask_code: int = 1,
    nodata: float | None = None,
    rounding: Literal["nearest", "truncate"] = "nearest",
    threads: int = 0,
) -> npt.NDArray[_Cells]: ...
@overload
def smooth(
    dem: xarray.DataArray,
    window: int,
    mask: _Mask | dask.array.Array | xarray.DataArray | None = None,
    mask_code: int = 1,
    nodata: float | None = None,
    rounding: Literal["nearest", "truncate"] = "nearest",
    threads: int = 0,
) -> xarray.DataArray: ...
@overload
def smooth(
    dem: dask.array.Array,
    window: int,
    mask: _Mask | dask.array.Array | xarray.DataArray | None = None,
    mask_code: int = 1,
    nodata: float | None = None,
    rounding: Literal["nearest", "truncate"] = "nearest",
    threads: int = 0,
) -> dask.array.Array: ...

class Cancelled(RuntimeError): ...

class _Statistics(TypedDict):
    minimum: float
    maximum: float
    mean: float
    stddev: float
    valid_percent: float

class _Change(TypedDict):
    mean: float
    rms: float
    maximum: float

class _SmoothFileReport(TypedDict):
    smoothed: int
    kept: int
    nodata: int
    renormalised: int
    river_cells: int
    type: str
    lines: int
    columns: int
    change: _Change | None
    statistics: _Statistics | None

def smooth_file(
    src: str | os.PathLike[str],
    dst: str | os.PathLike[str],
    window: int,
    *,
    rivers: str | os.PathLike[str] | None = None,
    buffer: float = 0.0,
    mask: str | os.PathLike[str] | None = None,
    mask_code: int = 1,
    rounding: Literal["nearest", "truncate"] = "nearest",
    band: int = 1,
    creation_options: Iterable[str] | Mapping[str, object] | None = None,
    format: Literal["GTiff", "COG"] = "GTiff",
    threads: int = 0,
    progress: Callable[[float], bool | None] | None = None,
) -> _SmoothFileReport: ...

def to_geotiff(
    array: npt.NDArray[np.generic] | dask.array.Array | xarray.DataArray,
    dst: str | os.PathLike[str],
    *,
    like: str | os.PathLike[str] | None = None,
    nodata: float | None = None,
    creation_options: Mapping[str, object] | Iterable[str] | None = None,
    format: Literal["GTiff", "COG"] = "GTiff",
) -> None: ...
