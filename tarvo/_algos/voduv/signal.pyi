"""一些数学运算的相关算法。"""

from typing import Any, Literal, SupportsIndex, TypeAlias

from scipy import signal as signal  # type: ignore[import-untyped]
from numpy.typing import ArrayLike, NDArray

from . import axis_init as axis_init
from . import error as error
from . import np as np

# The four edge modes that the constructor accepts; anything else raises
# error.VoduvError.
__test__: dict[str, Any]

_EdgeMode: TypeAlias = Literal["mirror", "nearest", "wrap", "interp"]

class SmoothUtils:
    # Smoothing parameters, set once by __init__ and only read afterwards.
    _data: NDArray[Any]
    _axis: int
    _window_size: Any
    _times: SupportsIndex
    _edge_mode: _EdgeMode

    def __init__(
        self,
        data: ArrayLike,
        window_size: SupportsIndex,
        times: SupportsIndex = 1,
        edge_mode: _EdgeMode = "interp",
        axis: SupportsIndex | None = None,
    ) -> None:
        """初始化 平滑参数"""

class Smooth(SmoothUtils):
    """数据平滑（滤波）。"""

    def __init__(
        self,
        data: ArrayLike,
        window_size: SupportsIndex,
        times: SupportsIndex = 1,
        edge_mode: _EdgeMode = "interp",
        axis: SupportsIndex | None = None,
    ) -> None: ...
    def _smooth_base_(self, polyorder: SupportsIndex = 2, delta: float = 1) -> NDArray[Any]:
        """基础平滑"""

    def savitzky_golay(self, polyorder: SupportsIndex = 2, delta: float = 1) -> NDArray[Any]:
        """【Savitzky-Golay】。利用 SavitzkyGolay 方法对数据进行平滑。"""

    def moving_average(self) -> NDArray[Any]:
        """【滑动平均】平滑。"""

def savitzky_golay(
    data: ArrayLike,
    window_size: SupportsIndex = 5,
    times: SupportsIndex = 1,
    edge_mode: _EdgeMode = "interp",
    polyorder: SupportsIndex = 2,
    delta: float = 1,
    axis: SupportsIndex | None = 0,
) -> NDArray[Any]:
    """
    Data smoothing based on Savitzky-Golay method.

    Parameters
    ----------
    data: array.
        Data that needs smoothing.

    **Optional
    ----------
    window_size = int. Default 5.
        Smoothing window size. Must be a positive odd number.

    times = int. Default 1.
        Smoothing times.

    edge_mode = str. Default 'interp'.
        Edge data processing methods. Supported methods include:

        'nearest', 'mirror', 'interp', 'wrap'.

    polyorder = int. Default 2.
        Smoothing polynomial order.

    delta = float. Default 1.
        The sample spacing at which the filter will be applied.

    axis = int. Default 0.
        The axis to use for data smoothing.

    Returns
    ----------
    Type: array.

    """

def moving_average(
    data: ArrayLike,
    window_size: SupportsIndex = 5,
    times: SupportsIndex = 1,
    edge_mode: _EdgeMode = "interp",
    axis: SupportsIndex | None = 0,
) -> NDArray[Any]:
    """
    Data smoothing based on moving average method.

    Parameters
    ----------
    data: array.
        Data that needs smoothing.

    **Optional
    ----------
    window_size = int. Default 5.
        Smoothing window size. Must be a positive odd number.

    times = int. Default 1.
        Smoothing times.

    edge_mode = str. Default 'interp'.
        Edge data processing methods. Supported methods include:

        'nearest', 'mirror', 'interp', 'wrap'.

    axis = int. Default 0.
        The axis to use for data smoothing.

    Returns
    ----------
    Type: array.

    """
