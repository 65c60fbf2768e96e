"""The vectorised C++ kernel behind :meth:`Plan.interior_into <._kernel.Plan>`.

The extension :mod:`tarvo._algos.voduv._correlate` computes a pass's interior points as
SciPy's correlation kernel computes them, point by point the same double operations, with
many points per vector instruction and without the interpreter lock. It reads any numeric
buffer (dtype, byte order, strides) through a tile-sized conversion buffer, and writes
float64 or float32.

``available()``
    Whether the kernel is built, and proven on this processor and with this SciPy. The
    proof runs once per process, on first use: every vector width this processor has,
    against savgol_filter, on odd and even windows (both of SciPy's branches, the symmetric
    and the general one), the dtypes and layouts below, and lines longer than a tile. It
    leaves the warning filters alone (no case of it warns). When a width differs, one
    :class:`RuntimeWarning` says so and the plans go back to SciPy's kernel.
``reads(dtype)``, ``interior(weights, src, out, axis)``
    Whether the kernel reads data of `dtype` (every real numeric dtype but a byte-swapped
    long double); the interior of such `src` into `out`, as ``Plan.interior_into``
    describes it.
``widths()``, ``forced_width(name)``
    The vector units this processor runs, narrowest first; a context manager that makes
    the kernel use one of them while it is active (for tests; process-wide, nestable across
    threads, and seen by streams already on the kernel module's path).
"""

from __future__ import annotations

import contextlib
import threading
import warnings
from collections.abc import Iterator
from typing import Any

import numpy as np
import scipy  # type: ignore[import-untyped]
from numpy.typing import NDArray
from scipy.signal import savgol_coeffs, savgol_filter  # type: ignore[import-untyped]

try:
    from . import _correlate  # type: ignore[attr-defined,unused-ignore]
except ImportError:   # not built (or not for this processor): SciPy's kernel does the work
    _correlate = None
    from . import _install_build_hint

    _install_build_hint()     # an explicit import of the module then says how to build it

__all__ = ["available", "reads", "interior", "widths", "forced_width", "width", "widest",
           "set_fallback", "Steady"]

# The passes of a stream past its start, in the kernel module (None where it is not built).
Steady: Any = _correlate.Steady if _correlate is not None else None
# Whether it makes and reads NumPy arrays through NumPy's C API (it takes empty=None then).
STEADY_NUMPY: bool = _correlate is not None and bool(_correlate.NUMPY)

_width: str | None = None          # None: the widest unit
# The forced_width blocks still active, in the order they were entered (a token and a name
# each), under a lock: the unit forced is that of the last one entered, and none once all of
# them have left, whatever the order in which threads leave them.
_forced: list[tuple[object, str]] = []
_fallback = False                  # _kernel.forced_fallback() is active (see set_fallback)
_switch_lock = threading.Lock()
_proven: bool | None = None
# Held while the proof runs; reentrant, because the proof runs plan code that may ask again
# (the answer while it runs: not proven yet).
_lock = threading.RLock()
_proving = False


def widths() -> tuple[str, ...]:
    """The vector units this processor runs, narrowest first; () without the kernel."""
    return tuple(_correlate.widths()) if _correlate is not None else ()


def width() -> str:
    """The unit the kernel uses now: the forced one, else the widest."""
    return _width if _width is not None else widths()[-1]


def widest() -> str:
    """The widest unit this processor runs: a stream's own, whatever is forced meanwhile."""
    return widths()[-1]


@contextlib.contextmanager
def forced_width(name: str) -> Iterator[None]:
    """Make the kernel use the unit `name` (one of :func:`widths`) while the block runs.

    Process-wide, streams already on the kernel module's path included (at their next push).
    Nestable, also across threads: the unit is that of the last block entered among those
    still active, and the widest again once every block has been left."""
    global _width
    if name not in widths():
        raise ValueError(f"no vector unit {name!r} here; this processor runs {widths()}")
    token = object()
    with _switch_lock:
        _forced.append((token, name))
        _width = name
        _switch()
    try:
        yield
    finally:
        with _switch_lock:
            _forced[:] = [entry for entry in _forced if entry[0] is not token]
            _width = _forced[-1][1] if _forced else None
            _switch()


def set_fallback(on: bool) -> None:
    """Tell the kernel module's streams whether _kernel.forced_fallback() is active: while
    it is, their pushes go the Python way."""
    global _fallback
    with _switch_lock:
        _fallback = on
        _switch()


def _switch() -> None:
    # Called with _switch_lock held: the kernel module's copy of the switches.
    if Steady is not None:
        Steady.force(_width, _fallback)


def reads(dtype: np.dtype[Any]) -> bool:
    """Whether the kernel reads data of `dtype`: bool, integers and floats in either byte
    order, but a long double only in the machine's own."""
    return dtype.kind in "biuf" and (dtype.isnative or dtype.itemsize <= 8)


def interior(weights: NDArray[Any], src: NDArray[Any], out: NDArray[Any], axis: int,
             passes: int = 1) -> None:
    """Correlate every line of `src` along `axis` with `weights` into `out`, `passes` times
    over the previous pass's interior (see the module docstring); `src` of a dtype the kernel
    :func:`reads`."""
    _correlate.correlate(src, weights, out, axis, passes, _width)


def available() -> bool:
    """Whether the kernel is built and proven; proves it on first use."""
    global _proven, _proving
    if _proven is None:
        with _lock:
            if _proving:
                return False
            if _proven is None:
                differs = None
                if _correlate is not None:
                    _proving = True
                    try:
                        differs = _first_difference()
                    except Exception as exc:   # any failure of the proof is a difference
                        differs = f"the probe raised {type(exc).__name__}: {exc}"
                    finally:
                        _proving = False
                    if differs is not None:
                        warnings.warn(
                            f"tarvo._algos.voduv: the vector kernel differs from SciPy "
                            f"{scipy.__version__}'s savgol_filter ({differs}); smoothing "
                            "through SciPy's kernel instead (slower, same results)",
                            RuntimeWarning, stacklevel=3)
                _proven = _correlate is not None and differs is None
    return _proven


# --- the proof ------------------------------------------------------------------------------

# (window, polyorder, delta): odd symmetric windows, even ones, an odd window whose weights
# fail SciPy's symmetry test (the general branch), polyorder window - 1, a non-unit delta.
_WINDOWS = ((5, 2, 1.0), (4, 0, 1.0), (11, 3, 0.5), (7, 6, 1.0), (1, 0, 1.0), (2, 1, 2.0),
            (101, 5, 1.0))
_DTYPES = ("float64", "float32", ">f4", ">f8", "float16", "int64", "uint8", "bool")
_LAYOUTS = (((67,), 0), ((23, 5), 0), ((5, 23), 1))
# A line longer than the kernel's tiles (4096 outputs), where tiles meet.
_LONG = 9001


def probe_data(dtype: str, shape: tuple[int, ...]) -> NDArray[Any]:
    """Probe data of `dtype`: values of both signs, and for floats inner NaNs of both signs
    side by side and a mirrored pair of NaNs of other payloads (which of two NaNs a sum
    returns depends on the order of its operands) and a signed zero; bool bytes of 2 as well
    as 1; no infinities (no case of the probe warns)."""
    rng = np.random.default_rng(29)
    values = rng.normal(scale=100.0, size=shape)
    if dtype == "bool":
        raw = (values > 0).view(np.uint8).copy()
        raw.reshape(-1)[::3] *= 2        # bytes of 2, which savgol_filter reads as 1.0
        return raw.view(np.bool_)
    if np.dtype(dtype).kind in "iu":
        return np.abs(np.round(values)).astype(dtype)
    data = values.astype(dtype)
    flat = data.reshape(-1)
    if flat.size > 40:
        middle = flat.size // 2
        flat[middle:middle + 3] = [-np.nan, np.nan, np.nan]
        flat[middle + 5] = -0.0
        # NaNs of other payloads 4 apart: a mirrored pair about the point between them
        flat[middle - 9], flat[middle - 5] = np.array(
            [0x7FF8400000000000, 0xFFFC000000000000], np.uint64).view(np.float64)
    return data


def _first_difference() -> str | None:
    """The first case where a width differs from savgol_filter, or None."""
    units = widths()
    for number, (window, polyorder, delta) in enumerate(_WINDOWS):
        weights = np.ascontiguousarray(savgol_coeffs(window, polyorder, delta=delta)[::-1])
        size = weights.shape[0]
        before, after = (size - 1) // 2, size // 2
        cases: list[tuple[str, tuple[tuple[int, ...], int]]] = [
            (dtype, _LAYOUTS[(number + k) % len(_LAYOUTS)]) for k, dtype in enumerate(_DTYPES)]
        cases += [("float64", ((_LONG,), 0)), ("float32", ((_LONG,), 0))]
        for dtype, (shape, axis) in cases:
            if shape[axis] < size:
                shape = tuple(n if d != axis else 3 * size for d, n in enumerate(shape))
            x = probe_data(dtype, shape)
            want = savgol_filter(x, window, polyorder, delta=delta, mode="constant", axis=axis)
            index = [slice(None)] * x.ndim
            index[axis] = slice(before, x.shape[axis] - after)
            want = want[tuple(index)]
            for unit in units:
                got = np.empty(want.shape, want.dtype)
                _correlate.correlate(x, weights, got, axis, 1, unit)
                if got.tobytes() != np.ascontiguousarray(want).tobytes():
                    return (f"width {unit}, window {window}, polyorder {polyorder}, "
                            f"{np.dtype(dtype).str} data of shape {shape} along axis {axis}")
    return _first_composed_difference(units)


def _first_composed_difference(units: tuple[str, ...]) -> str | None:
    """Whole passes made as the forms make them, the true ends through savgol_filter on the
    first and last points and the interior through the kernel, in every edge mode."""
    from ._kernel import Plan   # the plans import this module

    for mode in ("mirror", "nearest", "wrap", "interp", "constant"):
        for window, polyorder, delta in _WINDOWS[:2]:
            x = probe_data("float64", (61,))
            n = x.shape[0]
            plan = Plan(window, polyorder, delta, mode)
            want = savgol_filter(x, window, polyorder, delta=delta, mode=mode)
            for unit in units:
                got = np.empty_like(want)
                if mode == "wrap":
                    src = np.concatenate([x[n - plan.before:], x, x[:plan.after]])
                    _correlate.correlate(src, plan._weights, got, 0, 1, unit)
                else:
                    lo, hi = plan.head_len, n - plan.tail_len
                    # savgol_filter on the first and last points (the 'interp' fits alone
                    # have a proof of their own, in _kernel).
                    got[:lo] = plan._head(x[:plan.edge_len], 0)
                    got[hi:] = plan._tail(x[n - plan.edge_len:], 0)
                    _correlate.correlate(x[lo - plan.before:hi + plan.after], plan._weights,
                                         got[lo:hi], 0, 1, unit)
                if got.tobytes() != want.tobytes():
                    return f"width {unit}, window {window}, mode {mode!r}, whole passes"
    return None
