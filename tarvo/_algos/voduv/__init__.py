"""Host package of the smoothing extension :mod:`tarvo._algos.voduv.signal`.

The extension takes four names from this package when it loads:

``np``
    NumPy.
``signal``
    SciPy's :mod:`scipy.signal`, whose ``savgol_filter`` does every pass.
``error``
    The module :mod:`tarvo._algos.voduv.error`, holding :class:`VoduvError`.
``axis_init``
    The function below, which normalises the input data and axis.

Use the extension as ``from tarvo._algos.voduv.signal import savitzky_golay``
or ``import tarvo._algos.voduv.signal``. Once it has been imported, the
import system rebinds this package's attribute ``signal`` to the extension
submodule (the extension already holds SciPy's module by then); before that,
``tarvo._algos.voduv.signal`` read as an attribute is SciPy's module, so
``from tarvo._algos.voduv import signal`` gives the extension only after the
extension has been imported. SciPy's module stays available as
``_scipy_signal``.
"""

import operator
from typing import Any, SupportsIndex

import numpy as np
import scipy.signal as _scipy_signal  # type: ignore[import-untyped]
from numpy.lib.array_utils import normalize_axis_index
from numpy.typing import ArrayLike, NDArray

from . import error
from .error import VoduvError

signal = _scipy_signal

__all__ = ["np", "signal", "error", "axis_init", "VoduvError"]

# Array kinds that smooth as real numbers: bool, signed and unsigned integers,
# floating point. Complex data is refused because savgol_filter would drop the
# imaginary part; datetimes, strings, bytes, records and objects are refused
# because they are not numbers to average.
_NUMERIC_KINDS: frozenset[str] = frozenset("biuf")


def axis_init(data: ArrayLike, axis: SupportsIndex | None = None) -> tuple[NDArray[Any], int]:
    """Normalise data and axis for smoothing; return ``(array, axis)``.

    ``data``
        Anything :func:`numpy.asarray` accepts: an ndarray (returned as it
        is, no copy, so smoothing 0 times gives the very same object back),
        a nested list or tuple of numbers, or a NumPy scalar sequence. The
        array's dtype must be real numeric: bool (smoothed as 0 and 1),
        signed or unsigned integer, or floating point. Complex, datetime,
        timedelta, string, bytes, structured and object arrays raise
        :class:`TypeError`. A 0-d value (a lone number) raises
        :class:`ValueError`: there is no axis to smooth along. Empty arrays
        and arrays holding NaN are accepted. Input that NumPy cannot turn
        into an array (ragged lists) fails with NumPy's own error.
    ``axis``
        An integer (Python or NumPy; bool is refused) or None. None means
        the last axis, as with :func:`scipy.signal.savgol_filter`. A negative
        axis counts from the end. An axis outside ``-ndim … ndim - 1`` raises
        :class:`numpy.exceptions.AxisError` (a :class:`ValueError` and
        :class:`IndexError`); a non-integer raises :class:`TypeError`.

    Returns a tuple of the ndarray and the axis as a non-negative Python int.
    """
    array = np.asarray(data)
    if array.dtype.kind not in _NUMERIC_KINDS:
        raise TypeError(
            f"cannot smooth data of dtype {array.dtype}: expected bool, "
            "integer or floating-point numbers")
    if array.ndim == 0:
        raise ValueError(
            "cannot smooth a 0-d value: data needs at least one dimension")
    if axis is None:
        return array, array.ndim - 1
    if isinstance(axis, (bool, np.bool_)):
        raise TypeError(f"axis must be an integer or None, not {type(axis).__name__}")
    try:
        index = operator.index(axis)
    except TypeError:
        raise TypeError(
            f"axis must be an integer or None, not {type(axis).__name__}") from None
    return array, normalize_axis_index(index, array.ndim)

