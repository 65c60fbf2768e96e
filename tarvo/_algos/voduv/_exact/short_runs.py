"""The interior of a streaming pass's pushes: short runs of one plan's pass."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

from . import plan as _plan, vector as _vector
from .plan import Plan, result_dtype


class ShortRuns:
    """The interior of short runs of one plan's pass: a streaming pass's pushes.

    ``ShortRuns(plan).interior(src, axis)`` returns, in a new array, the outputs of the
    points of `src` whose window lies in `src`, as :meth:`Plan.interior_into` writes them:
    ``src.shape[axis] - before - after`` points along `axis` (at least 1), dtype
    ``result_dtype(src.dtype)``. It does no arithmetic of its own: the plan's interior runs
    on the vector kernel where that reads the data and is proven, which computes only the
    run's own outputs (a one-point run of a long window costs a window), issues no
    floating-point warning, returns SciPy's NaN of any two and reads bool as ``!= 0``, as
    savgol_filter's ``astype(float64)`` does. Elsewhere it runs on SciPy's kernel where the
    first-use probe has proven it (which computes ``spill`` outputs more), and on
    savgol_filter otherwise; each path is guarded by the proof of what it calls.
    """

    __slots__ = ("plan", "spill")

    def __init__(self, plan: Plan) -> None:
        self.plan = plan
        self.spill = plan.before + plan.after

    def interior(self, src: NDArray[Any], axis: int) -> NDArray[Any]:
        shape = list(src.shape)
        shape[axis] -= self.spill
        out = np.empty(tuple(shape), result_dtype(src.dtype))
        if not _plan._fallback_forced and _vector.reads(src.dtype) and _vector.available():
            # Plan.interior_into's own first choice, without its checks of what is made here.
            _vector.interior(self.plan._weights, src, out, axis)
        else:
            self.plan.interior_into(src, out, axis)
        return out
