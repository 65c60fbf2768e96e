"""Chunked, lazy and parallel smoothing through Dask.

The two functions of :mod:`tarvo._algos.voduv.signal`, for data larger than
memory or for using every core on one large array::

    import dask.array as da
    from tarvo._algos.voduv import chunked

    x = da.from_zarr("log.zarr")                  # or a NumPy array, or a DataArray
    y = chunked.savitzky_golay(x, window_size=11, times=2, edge_mode="nearest")
    y.compute()                                   # or y.to_zarr(...), da.store(y, target)

The result is a Dask array (a DataArray for a DataArray): the call returns at
once and reads no data; each block is smoothed when the result is computed,
by the threaded scheduler, a process pool or a ``distributed`` cluster.

``f(x, ...).compute()`` equals the in-memory result
``tarvo._algos.voduv.signal.f(numpy.asarray(x), ...)``: the same shape, dtype,
values bit for bit and NaN in the same places, whatever the chunking. Errors
are the same too, type and message: those that need no data (an unsupported
edge mode, data or an axis that cannot be smoothed, a window or polynomial
order that SciPy refuses, a ``times`` that is not an integer) are raised by
the call; SciPy's "array must not contain infs or NaNs", for an ``'interp'``
edge window that holds a NaN, is raised by ``compute()``.

Dask is an optional dependency: ``pip install 'tarvo-voduv-signal[dask]'``
(``[xarray]`` for labelled arrays). Without it this module still imports, and
calling its functions raises :class:`ImportError`.

How it works: every pass widens what a point depends on by about
``window_size // 2`` points on either side, so each task computes one span of
the axis from that span and the ``times * (window_size // 2)`` points around
it (taken periodically for ``'wrap'``), in one task for all passes, and
writes only its own points. NumPy input is read through views of those
stretches, never copied whole; the points around each seam that the two spans
beside it read from each other are copied by the first of the two to start (see
:class:`_Seams`), so that a result stored into its own input
(``da.store(result, x)``) is the in-memory one. A Dask array whose blocks are
already in memory (``da.from_array`` of a NumPy array, or persisted on a local
scheduler) is read the same way, through views of its blocks, a span reading
across several of them where it covers several: its spans are chosen as for
NumPy input, so the result's chunks along the axis follow those spans rather
than the blocks.
Other Dask blocks (a lazy source, futures on a ``distributed`` client) are read
by the graph's tasks as they are, short ones merged into spans that pay for a
task (and copied end to end within it), and long ones (fewer blocks than
cores) cut into several spans, so the result may be chunked more finely along
the axis than the input. Each pass computes the points away from the true ends
as SciPy's correlation kernel computes them, with the coefficients that
``savgol_filter`` computes, once per call (:mod:`tarvo._algos.voduv._exact`,
which proves that on first use and otherwise falls back to ``savgol_filter``
itself, with a warning); with several passes, each cache-sized tile goes
through all of them in one call of the vector kernel; the edge
mode is applied, by ``savgol_filter`` on the first or last points of a pass,
at the true ends of the axis only, never at the inner edges of a span. The
steps that concern the whole array are taken as in memory: the window is
clipped by the whole axis length, and data that is entirely NaN gives a fresh
NaN array of float64, which only a block that is itself entirely NaN asks
about (answered from the blocks the tasks read, see :class:`_AllNan`). The
call itself issues no warning and leaves the process's warning filters alone:
the warnings of the smoothing come when the result is computed.

The tasks are chosen at call time, for the scheduler as it stands then: about
two for each thread of the default ``distributed`` client's workers (else of
``dask.config``'s ``num_workers``, else of this machine's cores), in whole
waves where the data allows. On a ``distributed`` client, NumPy input is
scattered to the workers by the call, once and in the stretches the tasks
read, and every worker is checked, once, for this package in the client's
version (:mod:`tarvo._algos.voduv.chunked.cluster`; the docs' "On a cluster" page).

The package's files, one concern each: this one the two functions, their argument checks and
the choice of a graph; :mod:`.tasks` the task policy (how the work is cut into tasks and pieces);
:mod:`.graphs` the three graph builders; :mod:`.seams` the copies around the seams between
spans; :mod:`.all_nan` the all-NaN rule; :mod:`.lines` a task's own work; :mod:`.cluster`
what a ``distributed`` cluster needs.
"""

from __future__ import annotations

import math
import sys
from typing import TYPE_CHECKING, Any, Literal, SupportsIndex, TypeAlias

import numpy as np
from numpy.typing import ArrayLike
from scipy.signal import savgol_coeffs  # type: ignore[import-untyped]

from .._exact.plan import Plan
from ..error import MASKED_ARRAY_MESSAGE
from ..signal import Smooth
from . import cluster as _cluster
from .graphs import _graph_from_array, _graph_from_dask
from .lines import _nan_block

if TYPE_CHECKING:
    from dask.array.core import Array as DaskArray
    from xarray import DataArray

__all__ = ["savitzky_golay", "moving_average"]


def __dir__() -> list[str]:
    # Completion offers what users call; the imports and helpers above and below stay private.
    return sorted({*__all__, *(name for name in globals() if name.startswith("__"))})

_EdgeMode: TypeAlias = Literal["mirror", "nearest", "wrap", "interp"]
_Axis: TypeAlias = "SupportsIndex | str | None"

_EXTRA_HINT = ("tarvo._algos.voduv.chunked needs Dask: install the extra "
               "with pip install 'tarvo-voduv-signal[dask]'")

def _dask_array() -> Any:
    try:
        import dask.array as da
    except ImportError as exc:
        raise ImportError(_EXTRA_HINT, name=exc.name) from exc
    return da


def _is_data_array(data: object) -> bool:
    # xarray cannot have made the object unless it is imported.
    xr = sys.modules.get("xarray")
    return xr is not None and isinstance(data, xr.DataArray)


def savitzky_golay(
    data: ArrayLike | DaskArray | DataArray,
    window_size: SupportsIndex = 5,
    times: SupportsIndex = 1,
    edge_mode: _EdgeMode = "interp",
    polyorder: SupportsIndex = 2,
    delta: float = 1,
    axis: _Axis = 0,
) -> Any:
    """Savitzky-Golay smoothing of chunked data, lazily.

    The chunked form of :func:`tarvo._algos.voduv.signal.savitzky_golay`:
    ``savitzky_golay(x, ...).compute()`` equals
    ``signal.savitzky_golay(numpy.asarray(x), ...)`` bit for bit.

    Parameters
    ----------
    data : dask.array.Array, xarray.DataArray or array_like
        The data to smooth. A NumPy array or anything :func:`numpy.asarray`
        accepts, a memory-mapped array included, is cut along `axis` into
        spans read through views, without a copy, a few for every thread and
        up to 32 MiB of output each (prefer this to
        :func:`dask.array.from_array`, which copies and hashes a NumPy array,
        and a memory map, whole at once); on a ``distributed`` client the
        call scatters those spans to the workers. A Dask array keeps its
        chunking on the other axes; along `axis`, blocks too short to pay for
        a task are merged, and where there are fewer blocks than threads a
        block is computed by several tasks, so the result is chunked more
        finely; blocks already in memory (``da.from_array``, ``persist()``
        without a ``distributed`` client) are cut into spans as a NumPy
        array is, and the result is chunked along `axis` as those spans are.
        The threads are counted at the call: the default
        ``distributed`` client's, else ``dask.config``'s ``num_workers``,
        else the machine's cores.
        Sizes unknown on other axes (after boolean indexing) are fine; along
        `axis` they must be known. A DataArray may be backed by Dask or by
        NumPy. Bool, integer or floating-point numbers; not masked arrays.
    window_size : int, default 5
        Window length, clipped to 1 ... the length of the whole axis.
    times : int, default 1
        Number of passes, each over the previous pass's output. 0 or less
        returns the data unsmoothed.
    edge_mode : {'interp', 'mirror', 'nearest', 'wrap'}, default 'interp'
        How the ends of the axis are treated, as in
        :func:`scipy.signal.savgol_filter`.
    polyorder : int, default 2
        Order of the fitted polynomial, less than the (clipped) window.
    delta : float, default 1
        Sample spacing, passed on to :func:`scipy.signal.savgol_filter`.
    axis : int, str or None, default 0
        The axis to smooth along; negative counts from the end, None means
        the last axis. For a DataArray also a dimension name.

    Returns
    -------
    dask.array.Array or xarray.DataArray
        The smoothed data, not yet computed: float32 for native float32
        data, float64 otherwise (the data's own dtype when `times` is 0 or
        less). A DataArray comes back as a DataArray with the same dims,
        coords, name and attrs. The dtype is decided without reading the
        data, so for data that is entirely NaN it can differ from what
        ``compute()`` gives (float64, as in memory): float32 data, or any
        floating-point data other than float64 with `times` 0 or less. A
        target of the lazy dtype (``da.store``, ``to_zarr``) then receives
        NaN in that dtype.

    Raises
    ------
    ImportError
        Dask is not installed.
    tarvo._algos.voduv.error.VoduvError
        `edge_mode` is not one of the four.
    TypeError, ValueError
        Unusable data, axis, window, polynomial order or `times`: the same
        exception, with the same message, as the in-memory call, raised here
        rather than at compute (a window SciPy's arithmetic overflows, such as
        ``numpy.int8(9)`` with ``'interp'`` on a longer axis, included). A
        Dask array whose blocks are NumPy masked arrays raises the in-memory
        call's :class:`TypeError` for masked data; one whose chunk sizes are
        unknown along `axis` raises :class:`ValueError`. An unknown
        dimension name raises xarray's own error.

    Notes
    -----
    Data that is entirely NaN gives a fresh NaN array of float64 (positive
    NaN, whatever NaN the data holds), as in memory; this is decided over the
    whole array when the result is computed, and only a block that is itself
    entirely NaN waits for it. For such data the in-memory call never checks
    the window, polynomial order or `times`, while this function checks them
    at once, from the parameters alone; likewise for an ``'interp'`` window
    whose arithmetic overflows, which the in-memory call reports only after
    its first edge fit (a NaN there raises SciPy's NaN error first).

    With ``edge_mode='interp'``, a NaN within the first or last
    `window_size` points of any pass makes ``compute()`` raise SciPy's
    :class:`ValueError` ("array must not contain infs or NaNs"), as the
    in-memory call does.

    Examples
    --------
    >>> import numpy as np
    >>> from tarvo._algos.voduv import chunked, signal
    >>> x = np.random.default_rng(0).normal(size=10_000)
    >>> y = chunked.savitzky_golay(x, window_size=11, times=2)
    >>> bool((y.compute() == signal.savitzky_golay(x, 11, 2)).all())
    True
    """
    return _smooth(data, window_size, times, edge_mode, polyorder, delta, axis)


def moving_average(
    data: ArrayLike | DaskArray | DataArray,
    window_size: SupportsIndex = 5,
    times: SupportsIndex = 1,
    edge_mode: _EdgeMode = "interp",
    axis: _Axis = 0,
) -> Any:
    """Moving-average smoothing of chunked data, lazily.

    The chunked form of :func:`tarvo._algos.voduv.signal.moving_average`,
    that is :func:`savitzky_golay` with ``polyorder=1`` and ``delta=1``:
    ``moving_average(x, ...).compute()`` equals
    ``signal.moving_average(numpy.asarray(x), ...)`` bit for bit.

    Parameters
    ----------
    data : dask.array.Array, xarray.DataArray or array_like
        The data to smooth, as for :func:`savitzky_golay`.
    window_size : int, default 5
        Window length, clipped to 1 ... the length of the whole axis.
    times : int, default 1
        Number of passes; 0 or less returns the data unsmoothed.
    edge_mode : {'interp', 'mirror', 'nearest', 'wrap'}, default 'interp'
        How the ends of the axis are treated.
    axis : int, str or None, default 0
        The axis to smooth along (a dimension name for a DataArray).

    Returns
    -------
    dask.array.Array or xarray.DataArray
        The smoothed data, not yet computed.

    Raises
    ------
    ImportError, tarvo._algos.voduv.error.VoduvError, TypeError, ValueError
        As for :func:`savitzky_golay`.
    """
    return _smooth(data, window_size, times, edge_mode, 1, 1, axis)


# --- the call: the checks, the plan and the graph ----------------------------------------------

def _smooth(data: Any, window_size: Any, times: Any, edge_mode: Any, polyorder: Any,
            delta: Any, axis: Any) -> Any:
    da = _dask_array()
    labelled = data if _is_data_array(data) else None
    if labelled is not None:
        if isinstance(axis, str):
            axis = labelled.get_axis_num(axis)
        data = labelled.data
    if isinstance(data, da.Array):
        if isinstance(data._meta, np.ma.MaskedArray):
            # The in-memory call refuses masked data where it normalises the data.
            raise TypeError(MASKED_ARRAY_MESSAGE)
        # The in-memory checks need the dtype, the number of axes and the length along the
        # smoothing axis only: a zero-strided stand-in has them (a size unknown on another
        # axis stands in as 1).
        stand_in = tuple(1 if math.isnan(n) else n for n in data.shape)
        checked = Smooth(np.broadcast_to(np.zeros((), data.dtype), stand_in),
                         window_size, times, edge_mode, axis)
        if math.isnan(data.shape[checked._axis]):
            raise ValueError("cannot smooth a Dask array along an axis of unknown chunk "
                             "sizes; call compute_chunk_sizes() first")
        source = data
        empty = any(n == 0 for n in data.shape)
    else:
        checked = Smooth(data, window_size, times, edge_mode, axis)
        array = checked._data
        source = None
        empty = array.size == 0
    dtype = checked._data.dtype
    axis, window = checked._axis, checked._window_size
    if empty:
        # The in-memory call returns np.full(shape, nan) before looking at anything else.
        if source is None:
            return _relabel(da.full(array.shape, np.nan, chunks=-1), labelled)
        return _relabel(source.map_blocks(_nan_block, dtype=np.float64,
                                          meta=np.empty((0,) * source.ndim)), labelled)
    passes = len(range(times))
    plan = None
    if passes:
        length = checked._data.shape[axis]
        with np.errstate(all="ignore"):
            # NumPy's floating-point state is the calling context's own; the checks issue no
            # warning (the coefficients' warnings come once per pass, below).
            _check_as_savgol_filter(window, polyorder, delta, edge_mode, length)
            plan = Plan(window, polyorder, delta, edge_mode)
        # The coefficients' warnings (a NumPy unsigned window's overflows), once per pass as
        # savgol_filter issues them, at the call as in memory: the tasks issue none of them.
        for _ in range(passes):
            plan.warn_coefficients()
    # The tasks are fixed here, for the scheduler that will run them as it stands now.
    client, threads = _cluster.prepare()
    if source is None:
        result = _graph_from_array(da, array, axis, passes, plan, client, threads)
    else:
        result = _graph_from_dask(da, source, axis, passes, plan, threads)
    return _relabel(result, labelled)


def _check_as_savgol_filter(window: Any, polyorder: Any, delta: Any, mode: str,
                            length: int) -> None:
    """Raise what savgol_filter raises on the data for these arguments, in its order, without
    running it (so without a warning, whatever the window): its coefficients, then for
    'interp' the window against the length, the slice and the polynomial order of the first
    edge fit and the arithmetic of the last one."""
    savgol_coeffs(window, polyorder, deriv=0, delta=delta)
    if mode != "interp":
        return
    if window > length:
        raise ValueError("If mode is 'interp', window_length must be less than or equal to "
                         "the size of x.")
    _EDGE_PROBE[0:window]   # a window that is no integer cannot slice (a float window)
    if int(polyorder) < 0:   # the fit's own check
        raise ValueError("expected deg >= 0")
    # With a small NumPy integer window (np.int8) the last fit's start overflows.
    length - window  # noqa: B018


_EDGE_PROBE = np.zeros(1)


def _relabel(result: Any, labelled: Any) -> Any:
    if labelled is None:
        return result
    return labelled.copy(data=result)
