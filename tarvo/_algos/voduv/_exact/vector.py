"""The binding of the vectorised C++ kernel behind :meth:`Plan.interior_into <.plan.Plan>`.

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
    :class:`RuntimeWarning` says so and the plans go back to SciPy's kernel. The proof
    itself is in :mod:`.proof`, which makes plans and so sits above this module.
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
from collections.abc import Callable, Iterator
from typing import Any

import numpy as np
import scipy  # type: ignore[import-untyped]
from numpy.typing import NDArray

try:
    from .. import _correlate as _correlate  # type: ignore[attr-defined,unused-ignore]
except ImportError:   # not built (or not for this processor): SciPy's kernel does the work
    _correlate = None
    from .. import _install_build_hint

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
_fallback = False                  # plan.forced_fallback() is active (see set_fallback)
_switch_lock = threading.Lock()
_proven: bool | None = None
# Held while the proof runs; reentrant, because the proof runs plan code that may ask again
# (the answer while it runs: not proven yet).
_lock = threading.RLock()
_proving = False
# The proof that available() runs: that of .proof, which makes plans and so imports this module
# (through them); it hands the proof in (prove_with) as the engine package imports. It returns
# the first case where a width differs from savgol_filter, or None.
_probe: Callable[[], str | None] | None = None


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
    """Tell the kernel module's streams whether plan.forced_fallback() is active: while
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
                        differs = _probe() if _probe is not None else "no proof installed"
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


def prove_with(probe: Callable[[], str | None]) -> None:
    """Make `probe` the proof that available() runs on first use (see :mod:`.proof`)."""
    global _probe
    _probe = probe
