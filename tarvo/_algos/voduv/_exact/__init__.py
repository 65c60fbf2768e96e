"""The exact engine that every form shares: savgol_filter's bits, a line in pieces.

NumPy and SciPy only, no Dask. Its floors, each importing only those below it:

``vector``
    The binding of the C++ kernel (the extension ``_correlate``): which vector unit it
    uses, the switch that the fallback sets, and whether it is proven.
``plan``
    :class:`~.plan.Plan`, one call's coefficients computed once and the operations on a
    pass, choosing for each the vector kernel, SciPy's kernel or savgol_filter itself;
    ``forced_fallback()`` and whether SciPy's kernel is proven.
``short_runs``
    The interior of a streaming pass's short pushes.
``proof``
    The first-use probes of both fast paths, which make plans and hand themselves in to
    ``plan`` and ``vector`` when this package imports (below).
"""

from . import proof as _proof  # noqa: F401  (installs the first-use proofs)
