# What type checkers and editors see of tarvo._algos.voduv.chunked: its two functions, whose
# result is a Dask array, or a DataArray for a DataArray. The implementation is __init__.py.
from typing import Literal, SupportsIndex, overload

from dask.array.core import Array as DaskArray
from numpy.typing import ArrayLike
from xarray import DataArray

__all__ = ["savitzky_golay", "moving_average"]

@overload
def savitzky_golay(
    data: DataArray, window_size: SupportsIndex = 5, times: SupportsIndex = 1,
    edge_mode: Literal["mirror", "nearest", "wrap", "interp"] = "interp",
    polyorder: SupportsIndex = 2, delta: float = 1, axis: SupportsIndex | str | None = 0,
) -> DataArray: ...
@overload
def savitzky_golay(
    data: ArrayLike | DaskArray, window_size: SupportsIndex = 5, times: SupportsIndex = 1,
    edge_mode: Literal["mirror", "nearest", "wrap", "interp"] = "interp",
    polyorder: SupportsIndex = 2, delta: float = 1, axis: SupportsIndex | None = 0,
) -> DaskArray: ...
@overload
def moving_average(
    data: DataArray, window_size: SupportsIndex = 5, times: SupportsIndex = 1,
    edge_mode: Literal["mirror", "nearest", "wrap", "interp"] = "interp",
    axis: SupportsIndex | str | None = 0,
) -> DataArray: ...
@overload
def moving_average(
    data: ArrayLike | DaskArray, window_size: SupportsIndex = 5, times: SupportsIndex = 1,
    edge_mode: Literal["mirror", "nearest", "wrap", "interp"] = "interp",
    axis: SupportsIndex | None = 0,
) -> DaskArray: ...
