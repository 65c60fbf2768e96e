# What type checkers and editors see of tarvo._algos.voduv.streaming: the Stream type and the
# functions that make and feed streams ('wrap' is no edge mode of a stream). The
# implementation is streaming.py.
from collections.abc import Iterable, Iterator
from typing import Any, Literal, SupportsIndex

from numpy.typing import ArrayLike, NDArray

__all__ = ["Stream", "savitzky_golay", "moving_average", "smooth"]

class Stream:
    lag: int | None
    startup: int | None
    def __init__(self, function: str, window_size: Any, times: Any, edge_mode: Any,
                 polyorder: Any, delta: Any, axis: Any) -> None: ...
    @property
    def closed(self) -> bool: ...
    def push(self, block: ArrayLike) -> NDArray[Any]: ...
    def close(self) -> NDArray[Any]: ...

def savitzky_golay(
    window_size: SupportsIndex = 5, times: SupportsIndex = 1,
    edge_mode: Literal["mirror", "nearest", "interp"] = "interp",
    polyorder: SupportsIndex = 2, delta: float = 1, axis: SupportsIndex | None = 0,
) -> Stream: ...
def moving_average(
    window_size: SupportsIndex = 5, times: SupportsIndex = 1,
    edge_mode: Literal["mirror", "nearest", "interp"] = "interp",
    axis: SupportsIndex | None = 0,
) -> Stream: ...
def smooth(
    blocks: Iterable[ArrayLike], window_size: SupportsIndex = 5, times: SupportsIndex = 1,
    edge_mode: Literal["mirror", "nearest", "interp"] = "interp",
    polyorder: SupportsIndex = 2, delta: float = 1, axis: SupportsIndex | None = 0,
) -> Iterator[NDArray[Any]]: ...
