"""The former name of the exact engine's plan, :mod:`._exact.plan`, kept so that it resolves.

What named it before the engine had a package of its own still works: the documented
``_kernel.forced_fallback()``, and plans and streams pickled then, whose pickles name the
classes :class:`Plan` and :class:`ShortRuns` by this module. Nothing of the package imports
it; the names are the engine's own objects, not copies.
"""

from ._exact.plan import Plan, fast_path_proven, forced_fallback, result_dtype, window_points
from ._exact.short_runs import ShortRuns

__all__ = ["Plan", "ShortRuns", "result_dtype", "window_points", "fast_path_proven",
           "forced_fallback"]
