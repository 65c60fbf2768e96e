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
stretches, never copied whole. A Dask array whose blocks are already in memory
(``da.from_array`` of a NumPy array, or persisted on a local scheduler) is read
the same way, through views of its blocks, a span reading across several of
them where it covers several: its spans are chosen as for NumPy input, so the
result's chunks along the axis follow those spans rather than the blocks.
Other Dask blocks (a lazy source, futures on a ``distributed`` client) are read
by the graph's tasks as they are, short ones merged into spans that pay for a
task (and copied end to end within it), and long ones (fewer blocks than
cores) cut into several spans, so the result may be chunked more finely along
the axis than the input. Each pass computes the points away from the true ends
as SciPy's correlation kernel computes them, with the coefficients that
``savgol_filter`` computes, once per call (:mod:`tarvo._algos.voduv._kernel`,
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
version (:mod:`tarvo._algos.voduv._cluster`; the docs' "On a cluster" page).
"""

from __future__ import annotations

import bisect
import itertools
import math
import operator
import os
import sys
import threading
import uuid
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any, Literal, SupportsIndex, TypeAlias

import numpy as np
from numpy.typing import ArrayLike, NDArray
from scipy.signal import savgol_coeffs  # type: ignore[import-untyped]

from . import _cluster, _kernel, _vector
from ._kernel import Plan, result_dtype
from .error import MASKED_ARRAY_MESSAGE
from .signal import Smooth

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


# --- building the graph ----------------------------------------------------------------------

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
            # NumPy's floating-point state is the calling context's own; the coefficients'
            # arithmetic warns (an overflow of a large window's powers) only in the passes.
            _check_as_savgol_filter(window, polyorder, delta, edge_mode, length)
            plan = Plan(window, polyorder, delta, edge_mode)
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


class _Spec:
    """What the task of one output block needs besides its data: the line it belongs to, the
    span of it that the task computes, and how."""

    __slots__ = ("plan", "axis", "passes", "start", "a", "b", "length", "wrapped", "least",
                 "dtype")

    def __init__(self, plan: Plan | None, axis: int, passes: int, start: int, a: int, b: int,
                 length: int, wrapped: bool, least: int, dtype: np.dtype[Any]) -> None:
        self.plan, self.axis, self.passes = plan, axis, passes
        self.start = start        # where the task's first input part starts on the line
        self.a, self.b = a, b     # the span of the line that the task computes
        self.length = length      # the length of the whole line
        self.wrapped = wrapped    # 'wrap' cut into several spans: no true ends
        self.least = least        # the shortest piece that may hold a true end
        self.dtype = dtype        # the output dtype

    def __getstate__(self) -> tuple[Any, ...]:
        return tuple(getattr(self, name) for name in self.__slots__)

    def __setstate__(self, state: tuple[Any, ...]) -> None:
        for name, value in zip(self.__slots__, state):
            setattr(self, name, value)


class _Reach:
    """How far each output point reads, and the shortest span (and piece) that may hold a
    true end of the axis."""

    def __init__(self, plan: Plan | None, passes: int, length: int) -> None:
        if plan is None:
            self.before = self.after = 0
            self.least = 1
            self.whole = False
            return
        self.before, self.after = passes * plan.before, passes * plan.after
        try:
            operator.index(plan.window_length)
        except TypeError:
            # A window SciPy takes but that is no integer: smooth each line whole.
            self.whole = True
            self.least = length
            return
        self.whole = False
        # A span that does not start at the true start begins at least `least` points into
        # the line, so its reach never meets the points that 'interp' fits at the ends.
        fitted = passes * (operator.index(plan.window_length) // 2)
        self.least = max(self.before, self.after, fitted, plan.edge_len, 1)


def _spans(length: int, lines: int, least: int, whole: bool, blocks: int = 1,
           starts: tuple[int, ...] | None = None, threads: int = 1) -> list[int]:
    """Bounds of the spans along the axis that the tasks compute, strictly increasing from 0
    to `length`, each span at least `least` points (none empty): the blocks of the input as
    they are, short ones merged until a task pays for itself, long ones cut until each of
    `threads` has work (`blocks` tasks share each span along the other axes)."""
    if whole or length < 2 * least:
        return [0, length]
    point_bytes = max(lines, 1) * 8
    least = max(least, -(-_MIN_TASK_BYTES // point_bytes))
    if length < 2 * least:
        return [0, length]
    if starts is None:
        starts = (0, length)
    # Zero-width blocks (anywhere, several) repeat a bound: each bound counts once. A short
    # stretch before the true end joins the span before it, so that no span, the last one
    # included, is shorter than `least`, and none is empty.
    merged = [0]
    for bound in sorted(set(starts))[1:]:
        if bound - merged[-1] >= least:
            merged.append(bound)
    if merged[-1] != length:
        if len(merged) > 1:
            merged[-1] = length
        else:
            merged.append(length)
    biggest = max(least, -(-_MAX_TASK_BYTES // point_bytes))
    sizes = [hi - lo for lo, hi in itertools.pairwise(merged)]
    bounds = [0]
    for lo, size, cuts in zip(merged, sizes, _task_cuts(sizes, blocks, biggest, least, threads)):
        bounds += [lo + size * k // cuts for k in range(1, cuts)] + [lo + size]
    return bounds


def _task_cuts(sizes: list[int], blocks: int, biggest: int, least: int,
               threads: int) -> list[int]:
    """Into how many spans each stretch of `sizes` is cut: none longer than `biggest` where
    it allows, none shorter than `least`, and, where the stretches are fewer than
    `_TASKS_PER_CORE` tasks for each of `threads` (`blocks` tasks for each span), enough
    to make that many, rounded up to whole waves of `threads` tasks where the data allows."""
    lowest = [max(1, -(-size // biggest)) for size in sizes]
    highest = [max(1, size // least) for size in sizes]
    wanted = _TASKS_PER_CORE * threads
    per_line = max(sum(lowest), -(-wanted // blocks))
    if per_line <= len(sizes):
        return [min(n, m) for n, m in zip(lowest, highest)]
    # Whole waves: the fewest spans along the line, from per_line on, that give a multiple
    # of the threads' count of tasks.
    for count in range(per_line, per_line + threads):
        if count * blocks % threads == 0:
            if count <= sum(highest):
                per_line = count
            break
    per_line = min(per_line, sum(highest))
    # Spread the spans over the stretches by their length, within each one's bounds.
    total = sum(sizes)
    cuts = [min(m, max(n, round(per_line * size / total)))
            for size, n, m in zip(sizes, lowest, highest)]
    while sum(cuts) != per_line:
        if sum(cuts) < per_line:
            k = max((k for k in range(len(sizes)) if cuts[k] < highest[k]),
                    key=lambda k: sizes[k] / cuts[k])
            cuts[k] += 1
        else:
            k = min((k for k in range(len(sizes)) if cuts[k] > lowest[k]),
                    key=lambda k: sizes[k] / cuts[k])
            cuts[k] -= 1
    return cuts


def _graph_from_array(da: Any, array: NDArray[Any], axis: int, passes: int,
                      plan: Plan | None, client: Any, threads: int) -> Any:
    """One task per span along `axis` (and group of lines, where the axis is short against
    what a span reads around it), each holding a view of its span of `array` and of the
    points its span reads around it: no copy of the data, and no task but these. For a
    ``distributed`` client, those views are scattered to the workers first, and the tasks
    hold their futures: the data goes to the workers once, never inside the graph."""
    length = array.shape[axis]
    lines = array.size // length
    reach = _Reach(plan, passes, length)
    across, cuts = _line_blocks(array.shape, axis, reach, threads)
    bounds = _spans(length, lines // (len(cuts) - 1), reach.least, reach.whole, len(cuts) - 1,
                    threads=threads)
    dtype = result_dtype(array.dtype) if passes else array.dtype
    floating = array.dtype.kind == "f"
    name = f"tarvo-voduv-smooth-{uuid.uuid4().hex}"
    graph: dict[Any, Any] = {}
    decider: Any = None
    if floating and client is not None:
        # On a cluster the question is answered here, from the array, when the graph is
        # sent (see _AllNan.__getstate__): each task carries the answer, so that no task
        # waits for a task of the decision and its transfer from another worker first.
        decider = _AllNan(array)
    elif floating:
        decider = f"{name}-all-nan"
        graph[decider] = _AllNan(array, axis, len(bounds) == 2 and len(cuts) == 2)
    wrapped = _periodic(plan, reach, length)
    tasks: list[tuple[Any, _Spec, list[Any]]] = []
    for group, (g, h) in enumerate(itertools.pairwise(cuts)):
        lines_of = array[_cut(array.ndim, across, g, h)] if across is not None else array
        for where, (a, b) in enumerate(itertools.pairwise(bounds)):
            lo, hi = _reads(a, b, length, reach, wrapped)
            parts = [lines_of[_cut(array.ndim, axis, p, q)] for p, q in _segments(lo, hi, length)]
            spec = _Spec(plan, axis, passes, lo, a, b, length, wrapped, reach.least, dtype)
            key = [0] * array.ndim
            key[axis] = where
            if across is not None:
                key[across] = group
            tasks.append(((name, *key), spec, parts))
    if client is not None:
        sent = iter(_cluster.scatter(client, [part for _, _, parts in tasks for part in parts]))
        tasks = [(key, spec, [next(sent) for _ in parts]) for key, spec, parts in tasks]
    for key, spec, parts in tasks:
        graph[key] = (_smooth_block, spec, decider, *parts)
    chunks: list[tuple[int, ...]] = [(n,) for n in array.shape]
    chunks[axis] = tuple(np.diff(bounds).tolist())
    if across is not None:
        chunks[across] = tuple(np.diff(cuts).tolist())
    return da.Array(graph, name, tuple(chunks), meta=np.empty((0,) * array.ndim, dtype))


def _line_blocks(shape: tuple[int, ...], axis: int, reach: _Reach,
                 threads: int) -> tuple[int | None, list[int]]:
    """(other axis, bounds along it) of the groups of lines that NumPy input is cut into: one
    group, (None, [0, 1]), unless the axis is so short that cutting it for every core would
    make each span read more than a `_PIECE_REACHES`-th of its length again around it; then
    the longest other axis is cut instead, into up to a few groups per core, none under the
    smallest task."""
    length = shape[axis]
    lines = math.prod(shape) // length
    wanted = _TASKS_PER_CORE * threads
    read_again = (reach.before + reach.after) * wanted
    if reach.whole or lines < 2 or _PIECE_REACHES * read_again <= length:
        return None, [0, 1]
    across = max((k for k in range(len(shape)) if k != axis), key=lambda k: shape[k])
    count = min(shape[across], wanted, max(1, lines * length * 8 // _MIN_TASK_BYTES))
    return across, [shape[across] * k // count for k in range(count + 1)]


def _graph_from_dask(da: Any, x: Any, axis: int, passes: int, plan: Plan | None,
                     threads: int) -> Any:
    """One task per span along `axis` and block on the other axes, reading the blocks of `x`
    that its span covers whole and views of those it covers in part."""
    from dask.highlevelgraph import HighLevelGraph

    floating = x.dtype.kind == "f"
    dtype = result_dtype(x.dtype) if passes else x.dtype
    if not passes and not floating:
        return x   # nothing to smooth and nothing that can be NaN
    if _cluster.distributed_client() is None:
        in_memory = _blocks_in_memory(x)
        if in_memory is not None:
            return _graph_from_blocks(da, x, in_memory, axis, passes, plan, threads)
    length = int(x.shape[axis])
    sizes = x.chunks[axis]
    starts = tuple(np.concatenate([[0], np.cumsum(sizes)]).tolist())
    others = [c for k, c in enumerate(x.chunks) if k != axis]
    known = [n for c in others for n in c if not math.isnan(n)]
    blocks = math.prod(len(c) for c in others)
    lines = math.prod(sum(c) for c in others) if len(known) == sum(map(len, others)) else 1
    reach = _Reach(plan, passes, length)
    bounds = _spans(length, max(lines // max(blocks, 1), 1), reach.least, reach.whole,
                    blocks, starts, threads)
    wrapped = _periodic(plan, reach, length)
    name = f"tarvo-voduv-smooth-{uuid.uuid4().hex}"
    # The slices of a block that a span reads in part are tasks of their own, named as
    # Dask's rechunking names its own slicing tasks: distributed expects those to take no
    # time ('rechunk-split' in its default-task-durations) and never moves one away from
    # the worker holding its block, so a span elsewhere receives its slice, never the block.
    # Under any other name their duration is unknown until they have run once, and on the
    # first run a busy worker's slicing tasks were stolen, each copying the whole block.
    part_name = f"rechunk-split-{uuid.uuid4().hex}"
    graph: dict[Any, Any] = {}
    decider = None
    if floating:
        # Two witnesses, the first and the last non-empty blocks, are looked at before any
        # task asks: data that starts or ends with a number (most data that has an all-NaN
        # stretch) is then known not to be entirely NaN, and no block is read twice, whatever
        # order the tasks run in. They are blocks the tasks read anyway, each held until its
        # own tasks have run; but every task waits for both, so a source whose last block
        # needs all the others (a cumulative sum along the axis) is computed whole first.
        decider = f"{name}-all-nan"
        filled = [k for k, n in enumerate(sizes) if n]
        witnesses = []
        for k, other in () if len(bounds) < 3 and blocks == 1 else (
                (filled[0], (0,) * len(others)),
                (filled[-1], tuple(len(c) - 1 for c in others))):
            key = (f"{name}-witness", *other[:axis], k, *other[axis:])
            if key not in graph:
                graph[key] = (_entirely_nan_block, (x.name, *other[:axis], k, *other[axis:]))
                witnesses.append(key)
        one_task = len(bounds) == 2 and blocks == 1
        graph[decider] = (_AllNan.witnessed, _AllNan(x, axis, one_task), *witnesses)
    for other in itertools.product(*(range(len(c)) for c in others)):
        def source_key(block: int) -> tuple[Any, ...]:
            return (x.name, *other[:axis], block, *other[axis:])
        for where, (a, b) in enumerate(itertools.pairwise(bounds)):
            lo, hi = _reads(a, b, length, reach, wrapped)
            parts: list[Any] = []
            for block, p, q, whole in _stretches(starts, lo, hi, length):
                if whole:
                    parts.append(source_key(block))
                else:
                    part = (part_name, *source_key(block)[1:], p, q)
                    graph[part] = (_along, source_key(block), p - starts[block],
                                   q - starts[block], axis)
                    parts.append(part)
            spec = _Spec(plan, axis, passes, lo, a, b, length, wrapped, reach.least, dtype)
            graph[(name, *other[:axis], where, *other[axis:])] = (_smooth_block, spec, decider,
                                                                  *parts)
    chunks = list(x.chunks)
    chunks[axis] = tuple(np.diff(bounds).tolist())
    layer = HighLevelGraph.from_collections(name, graph, dependencies=[x])
    return da.Array(layer, name, tuple(chunks), meta=np.empty((0,) * x.ndim, dtype))


def _blocks_in_memory(x: Any) -> dict[tuple[int, ...], NDArray[Any]] | None:
    """The blocks of `x` by block index, where its graph holds every one of them as a NumPy
    array of the block's own dtype and shape (``da.from_array`` of a NumPy array, whose blocks
    are views of the copy it makes, and ``persist()`` on a local scheduler); None otherwise (a
    lazy source, futures, anything else), and then the blocks are read by tasks of the graph.
    The arrays are the graph's own, as its tasks would hand them on: what they hold at
    compute time is what is smoothed, either way."""
    graph = x.__dask_graph__()
    layers = getattr(graph, "layers", None)
    layer = graph if layers is None else layers.get(x.name)
    if layer is None or (hasattr(layer, "is_materialized") and not layer.is_materialized()):
        return None     # a layer that is no mapping of its values yet (blockwise work)
    blocks: dict[tuple[int, ...], NDArray[Any]] = {}
    for index in itertools.product(*(range(len(c)) for c in x.chunks)):
        try:
            value = layer[(x.name, *index)]
        except (KeyError, TypeError):
            return None
        shape = tuple(c[k] for c, k in zip(x.chunks, index))
        if type(value) is not np.ndarray or value.dtype != x.dtype or value.shape != shape:
            return None
        blocks[index] = value
    return blocks


def _graph_from_blocks(da: Any, x: Any, blocks: dict[tuple[int, ...], NDArray[Any]], axis: int,
                       passes: int, plan: Plan | None, threads: int) -> Any:
    """As :func:`_graph_from_array`, for a Dask array whose blocks are in memory: one task per
    span along `axis` and block on the other axes, the spans chosen as for NumPy input and
    each task holding views of the blocks its span reads (several, where it reads across
    blocks), so that no task gets or slices a block. The result depends on no task of `x`."""
    floating = x.dtype.kind == "f"
    dtype = result_dtype(x.dtype) if passes else x.dtype
    length = int(x.shape[axis])
    sizes = x.chunks[axis]
    starts = tuple(np.concatenate([[0], np.cumsum(sizes)]).tolist())
    others = [c for k, c in enumerate(x.chunks) if k != axis]
    count = math.prod(len(c) for c in others)
    lines = math.prod(sum(c) for c in others)
    reach = _Reach(plan, passes, length)
    bounds = _spans(length, max(lines // max(count, 1), 1), reach.least, reach.whole, count,
                    threads=threads)
    wrapped = _periodic(plan, reach, length)
    name = f"tarvo-voduv-smooth-{uuid.uuid4().hex}"
    graph: dict[Any, Any] = {}
    decider = None
    if floating:
        # Decided as for NumPy input, from the blocks themselves: no task reads a block.
        one_task = len(bounds) == 2 and count == 1
        held = tuple((starts[index[axis]], starts[index[axis] + 1], block)
                     for index, block in blocks.items() if block.size)
        decider = f"{name}-all-nan"
        graph[decider] = _BlocksAllNan(held, axis, one_task)
    for other in itertools.product(*(range(len(c)) for c in others)):
        for where, (a, b) in enumerate(itertools.pairwise(bounds)):
            lo, hi = _reads(a, b, length, reach, wrapped)
            parts: list[NDArray[Any]] = []
            for k, p, q, whole in _stretches(starts, lo, hi, length):
                block = blocks[(*other[:axis], k, *other[axis:])]
                parts.append(block if whole
                             else _along(block, p - starts[k], q - starts[k], axis))
            spec = _Spec(plan, axis, passes, lo, a, b, length, wrapped, reach.least, dtype)
            graph[(name, *other[:axis], where, *other[axis:])] = (_smooth_block, spec, decider,
                                                                  *_joined(parts, axis))
    chunks = list(x.chunks)
    chunks[axis] = tuple(np.diff(bounds).tolist())
    return da.Array(graph, name, tuple(chunks), meta=np.empty((0,) * x.ndim, dtype))


def _joined(parts: list[NDArray[Any]], axis: int) -> list[NDArray[Any]]:
    """`parts` with each run of adjacent stretches of one buffer along `axis` read as one view
    of it: the blocks of ``da.from_array`` are views of one copy, and a span that reads across
    several of them then reads them as NumPy input is read, with no seam. Stretches are
    adjacent when they are views of the same array with the same strides (positive along
    `axis`) and shape across `axis`, and one starts where the other ends; the joined view
    covers just their points, all inside that array's buffer. Others stay as they are."""
    joined: list[tuple[NDArray[Any], Any]] = []
    for part in parts:
        if joined:
            last, base = joined[-1]
            if (base is not None and part.base is base and part.strides == last.strides
                    and last.strides[axis] > 0 and part.shape[axis] and last.shape[axis]
                    and part.shape[:axis] == last.shape[:axis]
                    and part.shape[axis + 1:] == last.shape[axis + 1:]
                    and _address(part) == _address(last) + last.shape[axis] * last.strides[axis]):
                shape = list(last.shape)
                shape[axis] += part.shape[axis]
                whole = np.lib.stride_tricks.as_strided(last, tuple(shape), last.strides,
                                                        writeable=False)
                joined[-1] = (whole, base)
                continue
        joined.append((part, part.base))
    return [part for part, _ in joined]


def _address(array: NDArray[Any]) -> int:
    return int(array.__array_interface__["data"][0])


def _periodic(plan: Plan | None, reach: _Reach, length: int) -> bool:
    """Whether the line is read periodically ('wrap'): then no span has a true end."""
    return (plan is not None and plan.mode == "wrap" and not reach.whole
            and length >= reach.least)


def _reads(a: int, b: int, length: int, reach: _Reach, wrapped: bool) -> tuple[int, int]:
    """The span of the line (periodic where `wrapped`, so possibly outside 0 ... length) that
    the outputs a ... b read."""
    if wrapped:
        return a - reach.before, b + reach.after
    return (0 if a == 0 else a - reach.before), (length if b == length else b + reach.after)


def _stretches(starts: tuple[int, ...], lo: int, hi: int,
               length: int) -> Iterator[tuple[int, int, int, bool]]:
    """(block, p, q, whole) for each stretch p ... q of a block, in order, that the reads lo
    ... hi (periodic, see _segments) take from blocks that start at `starts` along the axis:
    `whole` where the stretch is the whole block. Zero-width blocks hold nothing to read."""
    for p, q in _segments(lo, hi, length):
        first = int(np.searchsorted(starts, p, side="right")) - 1
        for block in range(first, len(starts) - 1):
            s, e = starts[block], starts[block + 1]
            if s >= q:
                break
            if s < e:
                yield block, max(p, s), min(q, e), p <= s and e <= q


def _segments(lo: int, hi: int, length: int) -> list[tuple[int, int]]:
    """lo ... hi of a periodic line as spans of 0 ... length, in order."""
    out = []
    while lo < hi:
        base = (lo // length) * length
        stop = min(hi, base + length)
        out.append((lo - base, stop - base))
        lo = stop
    return out


def _cut(ndim: int, axis: int, start: int | None, stop: int | None) -> tuple[slice, ...]:
    index = [slice(None)] * ndim
    index[axis] = slice(start, stop)
    return tuple(index)


# --- the all-NaN rule ------------------------------------------------------------------------

class _AllNan:
    """Whether the whole data is NaN, decided at most once per process, and only when a
    task whose reads are entirely NaN asks: data that is entirely NaN gives
    np.full(shape, nan) in memory (float64, positive NaN), whatever the dtype, the NaN bits
    and the edge mode. A task whose reads hold a number never asks, so it never waits: it
    notes the number (`saw_number`), which decides the question in this process for every
    task after it at no cost. For a Dask source the graph also tells it, before any task
    runs, whether the first and the last blocks are entirely NaN (`witnessed`).

    An asking task that finds the question open reads what it needs itself, in its own
    thread: for NumPy data the array, stopping at the first stretch with a number; for a
    Dask source its blocks one at a time, farthest along the axis from the asking span
    first (where data that starts or ends with NaN has its numbers), stopping at the first
    block with a number, each through the synchronous scheduler; on a cluster through its
    client, from a thread that has left the worker's thread count, the farthest block alone
    and then the others in one graph. No pool of threads is made, and a block that holds a
    number is read at most once more."""

    def __init__(self, source: Any, axis: int = 0, one_task: bool = False) -> None:
        self.source = source
        self.axis = axis
        self.one_task = one_task   # a single task reads all of the data: it asks having seen all
        self._value: bool | None = None
        self._lock = threading.Lock()

    # What travels to another process (a cluster, a process pool) when the result is being
    # computed: the answer where it is known (the source is then left behind), for NumPy
    # data always the answer, decided here (usually from the first point) rather than
    # sending the array; otherwise the Dask source, undecided. Any number of hops keeps it.
    def __getstate__(self) -> Any:
        if isinstance(self.source, np.ndarray):
            with self._lock:
                if self._value is None:
                    self._value = _scan_all_nan(self.source)
            return (self._value, None, self.axis, self.one_task)
        if self._value is not None:
            return (self._value, None, self.axis, self.one_task)
        return (None, self.source, self.axis, self.one_task)

    def __setstate__(self, state: Any) -> None:
        value, source, axis, one_task = state
        self.__init__(source, axis, one_task)  # type: ignore[misc]
        self._value = value

    def witnessed(self, *entirely_nan: bool) -> _AllNan:
        """This decider, told whether each of a few blocks is entirely NaN (a graph task that
        runs before any task asks)."""
        if not all(entirely_nan):
            self._value = False
        return self

    def saw_number(self) -> None:
        """A task read a number: the data is not entirely NaN."""
        self._value = False

    def __call__(self, near: int = 0) -> bool:
        """Whether the data is entirely NaN, asked by a task whose reads are; `near` is where
        along the axis its reads start (the blocks farthest from them are read first)."""
        if self._value is not None:
            return self._value
        if self.one_task:
            return True
        worker = _distributed_worker()
        if worker is None:
            with self._lock:
                if self._value is None:
                    self._value = self._decide(None, near)
            return self._value
        from distributed import get_client, rejoin, secede

        # On a cluster the blocks are read by tasks on the workers: this thread leaves the
        # worker's thread count before it waits (for the lock too), so that those tasks, and
        # other blocks waiting for the same decision, never starve it.
        secede()  # type: ignore[no-untyped-call]
        try:
            with self._lock:
                if self._value is None:
                    self._value = self._decide(get_client(), near)
        finally:
            rejoin()  # type: ignore[no-untyped-call]
        return self._value

    def _decide(self, client: Any, near: int) -> bool:
        source = self.source
        if isinstance(source, np.ndarray):
            return _scan_all_nan(source)
        import dask.array as da

        flags = []
        for index in _blocks_farthest_first(source.chunks, self.axis, near):
            if self._value is False:
                return False   # a task has read a number meanwhile
            block = source.blocks[index]
            if 0 in block.shape:
                continue
            flag = da.isnan(block).all()  # type: ignore[attr-defined]
            if client is not None:
                flags.append(flag)
            elif not bool(flag.compute(scheduler="synchronous")):
                return False
        if client is None or not flags:
            return True
        return self._decide_on_cluster(client, flags)

    def _decide_on_cluster(self, client: Any, flags: list[Any]) -> bool:
        """Whether every block of `flags` (farthest first) is entirely NaN, read by the
        cluster's tasks: the farthest block alone, then all the others in one graph, the
        first of them with a number ending the wait. Each graph costs round trips between
        this worker, the scheduler and the workers that hold the blocks; one graph a block
        made entirely-NaN data as many round trips as blocks, in every worker process."""
        from distributed import as_completed

        if not bool(client.compute(flags[0]).result()):
            return False
        if len(flags) == 1:
            return True
        rest = client.compute(flags[1:])
        try:
            for future in as_completed(rest):  # type: ignore[no-untyped-call]
                if not bool(future.result()) or self._value is False:
                    return False
        finally:
            # Released, never cancelled: the same blocks' flags have the same keys in every
            # worker process that asks, and a cancel would fail the others' waits (and with
            # them the computation); a release leaves the keys to whoever still wants them.
            for future in rest:
                future.release()
        return True


class _BlocksAllNan(_AllNan):
    """The all-NaN question for Dask blocks that are in memory, answered as for NumPy input:
    an asking task that finds it open scans the blocks, those farthest along the axis from
    its reads first, stopping at the first one with a number; for another process the answer
    is decided here and travels alone (`source`: (start, stop, block) along the axis of
    every non-empty block)."""

    def __getstate__(self) -> Any:
        with self._lock:
            if self._value is None:
                self._value = self._decide(None, 0)
        return (self._value, None, self.axis, self.one_task)

    def _decide(self, client: Any, near: int) -> bool:
        held = sorted(self.source, key=lambda held: -max(abs(held[0] - near),
                                                          abs(held[1] - near)))
        for _, _, block in held:
            if self._value is False:
                return False   # a task has read a number meanwhile
            if not _scan_all_nan(block):
                return False
        return True


def _entirely_nan_block(block: NDArray[Any]) -> bool:
    return bool(np.isnan(block).all())


def _blocks_farthest_first(chunks: tuple[tuple[Any, ...], ...], axis: int,
                           near: int) -> list[tuple[int, ...]]:
    """The block indices of an array of `chunks`, those farthest along `axis` from `near`
    first."""
    sizes = chunks[axis]
    starts = np.concatenate([[0], np.cumsum(sizes)])
    distance = [max(abs(int(starts[k]) - near), abs(int(starts[k + 1]) - near))
                for k in range(len(sizes))]
    along = sorted(range(len(sizes)), key=lambda k: -distance[k])
    others = [range(len(c)) for k, c in enumerate(chunks) if k != axis]
    return [(*rest[:axis], k, *rest[axis:]) for k in along
            for rest in itertools.product(*others)]


def _distributed_worker() -> Any:
    """The distributed worker running this task, or None."""
    if "distributed" not in sys.modules:
        return None
    from distributed import get_worker
    try:
        return get_worker()
    except ValueError:
        return None


def _scan_all_nan(array: NDArray[Any]) -> bool:
    """np.isnan(array).all(), stopping at the first stretch with a number in it."""
    if array.ndim == 0 or array.shape[0] == 0:
        return bool(np.isnan(array).all())
    step = max(1, 2**20 // max(array.size // array.shape[0], 1))
    return all(np.isnan(array[start:start + step]).all()
               for start in range(0, array.shape[0], step))


# --- the work of one block (module level, so that it pickles by reference) -------------------

# Tasks of a call: a few per core, none so small that scheduling it costs more than it saves,
# none so large that the blocks in flight take much memory.
_TASKS_PER_CORE = 2
_MIN_TASK_BYTES = 2 * 2**20
_MAX_TASK_BYTES = 32 * 2**20

# Elements per piece of a span when several passes run over each piece before the next (4 MiB
# of float64). Each pass over a piece is one call of the kernel, which keeps its own line
# buffers in a core's cache and runs without the interpreter lock; smaller pieces make more
# calls, whose Python work the threads take turns at (2**15 was three times slower on 15
# threads), larger ones leave the shared cache for memory.
_PIECE_POINTS = 2**19

# A piece is at least this many times as long along the axis as the points its passes read
# around it, which it computes again from its own copy: at most a fifth more work, however
# many lines share the piece (a piece of many lines is cut across the lines instead).
_PIECE_REACHES = 4

# Input parts (blocks, or the stretches of them a task reads) of fewer elements than this are
# copied, end to end, into one array per run of them before the passes: a seam between two
# parts costs a few calls of the kernel from Python, much more than copying this many elements.
_GATHER_ELEMENTS = 2**16


def _along(block: NDArray[Any], start: int, stop: int, axis: int) -> NDArray[Any]:
    return block[_cut(block.ndim, axis, start, stop)]


def _nan_block(block: NDArray[Any]) -> NDArray[Any]:
    return np.full(block.shape, np.nan)


class _Line:
    """The input parts of a task, end to end along the axis from `start` on the line; each run
    of consecutive parts shorter than `_GATHER_ELEMENTS` elements copied into one array."""

    def __init__(self, parts: tuple[NDArray[Any], ...], start: int, axis: int) -> None:
        self.axis = axis
        self.parts: list[NDArray[Any]] = []
        run: list[NDArray[Any]] = []
        for part in parts:
            if part.shape[axis] == 0:
                continue
            if part.size < _GATHER_ELEMENTS:
                run.append(part)
                continue
            self._gather(run)
            self.parts.append(part)
        self._gather(run)
        self.bounds = [start]
        for part in self.parts:
            self.bounds.append(self.bounds[-1] + part.shape[axis])
        self.buffer: NDArray[Any] | None = None

    def _gather(self, run: list[NDArray[Any]]) -> None:
        if len(run) == 1:
            self.parts.append(run[0])
        elif run:
            # The dtype as it is: concatenate would make a big-endian run native.
            self.parts.append(np.concatenate(run, axis=self.axis, dtype=run[0].dtype))
        run.clear()

    def seams(self) -> list[int]:
        return self.bounds[1:-1]

    def overlaps(self, p: int, q: int) -> Iterator[tuple[int, NDArray[Any]]]:
        """(position, view) of every part's stretch within p ... q."""
        ndim = self.parts[0].ndim
        k = max(bisect.bisect_right(self.bounds, p) - 1, 0)
        while k < len(self.parts) and self.bounds[k] < q:
            s, e = self.bounds[k], self.bounds[k + 1]
            if e > p:
                lo, hi = max(p, s), min(q, e)
                yield lo, self.parts[k][_cut(ndim, self.axis, lo - s, hi - s)]
            k += 1

    def get(self, p: int, q: int) -> NDArray[Any]:
        """p ... q of the line: a view where one part holds it, else copied into a buffer
        that the task reuses."""
        pieces = list(self.overlaps(p, q))
        if len(pieces) == 1:
            return pieces[0][1]
        first = pieces[0][1]
        shape = list(first.shape)
        shape[self.axis] = q - p
        if self.buffer is None or self.buffer.shape[self.axis] < q - p:
            self.buffer = np.empty(tuple(shape), first.dtype)
        out = self.buffer[_cut(first.ndim, self.axis, 0, q - p)]
        for at, piece in pieces:
            out[_cut(first.ndim, self.axis, at - p, at - p + piece.shape[self.axis])] = piece
        return out

    def entirely_nan(self, p: int, q: int) -> bool:
        views = [view for _, view in self.overlaps(p, q)]
        if not np.isnan(views[0][(0,) * views[0].ndim]):
            return False   # the common case, at the cost of one point
        return all(np.isnan(view).all() for view in views)


def _smooth_block(spec: _Spec, decider: _AllNan | None,
                  *parts: NDArray[Any]) -> NDArray[Any]:
    """The outputs spec.a ... spec.b of the lines, from the input parts that they read.

    Away from the true ends of the axis, every pass is SciPy's correlation kernel with
    savgol_filter's coefficients (the exact kernel of tarvo._algos.voduv._kernel), written
    into reused buffers piece by piece and, on the last pass, straight into the output; at a
    true end, savgol_filter itself on the pass's first or last points decides the edge mode's
    values ('interp' fits included). Only the true ends are treated with the mode: a 'wrap'
    line cut into spans is read periodically, and has none.
    """
    axis = spec.axis
    line = _Line(parts, spec.start, axis)
    shape = list(parts[0].shape)
    shape[axis] = spec.b - spec.a
    if 0 in shape:
        return np.empty(tuple(shape), spec.dtype)
    if decider is not None:
        # Reads with a number in them settle the question for every task after this one;
        # reads that are entirely NaN (the span's own points among them) ask it.
        if not line.entirely_nan(line.bounds[0], line.bounds[-1]):
            decider.saw_number()
        elif decider(spec.start):
            return np.full(tuple(shape), np.nan)
    plan = spec.plan
    if plan is None:
        return line.get(spec.a, spec.b)
    out = np.empty(tuple(shape), spec.dtype)
    buffers: list[NDArray[Any]] = []
    ends = not spec.wrapped
    lines = math.prod(shape) // (spec.b - spec.a)
    pieces = _pieces(spec, line, lines)
    groups = _line_groups(shape, axis, lines, max(q - p for p, q in pieces), spec.passes)
    for p, q in pieces:
        first, last = ends and p == 0, ends and q == spec.length
        lo = 0 if first else p - spec.passes * plan.before
        hi = spec.length if last else q + spec.passes * plan.after
        src = line.get(lo, hi)
        dst = out[_cut(out.ndim, axis, p - spec.a, q - spec.a)]
        for group in groups:
            _passes(plan, src[group], dst[group], first, last, spec.passes, axis, buffers)
    return out


def _line_groups(shape: list[int], axis: int, lines: int, step: int,
                 passes: int) -> list[tuple[slice, ...]]:
    """The lines of a piece in groups of about `_PIECE_POINTS` elements, cut along the longest
    other axis, so that several passes over a piece of many lines stay in a cache; one group
    for one pass or few lines."""
    whole = (slice(None),) * len(shape)
    if passes < 2 or lines < 2 or lines * step <= _PIECE_POINTS:
        return [whole]
    other = max((k for k in range(len(shape)) if k != axis), key=lambda k: shape[k])
    count = shape[other]
    size = max(1, count * max(1, _PIECE_POINTS // step) // lines)
    return [_cut(len(shape), other, start, start + size) for start in range(0, count, size)]


def _pieces(spec: _Spec, line: _Line, lines: int) -> list[tuple[int, int]]:
    """The pieces a task cuts its span into: straight views of one input part wherever the
    reads allow, short copied pieces across the seams between parts, and, for several
    passes, cache-sized pieces; a piece at a true end holds at least `spec.least` points."""
    plan = spec.plan
    assert plan is not None
    a, b = spec.a, spec.b
    reach_before, reach_after = spec.passes * plan.before, spec.passes * plan.after
    fused = spec.passes > 1 and _fuses(line.parts[0].dtype)
    if spec.passes > 1 and not fused:
        step = max(_PIECE_POINTS // max(lines, 1), _PIECE_REACHES * (reach_before + reach_after),
                   1)
    else:
        # One pass, or the vector kernel, which tiles a piece itself and takes each tile
        # through all the passes: one piece between seams.
        step = b - a
    # Outputs whose reads cross a seam are computed from a copy; the rest from views.
    zones: list[list[int]] = []
    for seam in line.seams():
        lo, hi = max(a, seam - reach_after), min(b, seam + reach_before)
        if lo >= hi:
            continue
        if zones and lo <= zones[-1][1]:
            zones[-1][1] = max(zones[-1][1], hi)
        else:
            zones.append([lo, hi])
    bounds = [a]
    for lo, hi in zones:
        if lo > bounds[-1]:
            bounds += list(range(bounds[-1] + step, lo, step)) + [lo]
        bounds.append(hi)
    if b > bounds[-1]:
        bounds += list(range(bounds[-1] + step, b, step)) + [b]
    if fused and not spec.wrapped:
        # The passes at a true end go one at a time, the edge mode applied to each: only over
        # a short piece that holds the end (long enough against what it reads again), the
        # rest of the span in one fused call.
        edge = max(spec.least, _PIECE_REACHES * (reach_before + reach_after))
        if a == 0 and edge < b:
            bounds.append(edge)
        if b == spec.length and spec.length - edge > a:
            bounds.append(spec.length - edge)
    bounds = sorted(set(bounds))
    if not spec.wrapped:
        # Keep the true ends in pieces long enough for their edge treatment.
        least = spec.least
        if a == 0:
            while len(bounds) > 2 and bounds[1] < least:
                del bounds[1]
        if b == spec.length:
            while len(bounds) > 2 and bounds[-2] > spec.length - least:
                del bounds[-2]
    return list(itertools.pairwise(bounds))


def _fuses(dtype: np.dtype[Any]) -> bool:
    """Whether the passes over pieces of `dtype` go through the vector kernel, all of them in
    one call per piece (what Plan.interiors_into does where it returns True)."""
    return not _kernel._fallback_forced and _vector.reads(dtype) and _vector.available()


def _passes(plan: Plan, src: NDArray[Any], out: NDArray[Any], first: bool, last: bool,
            passes: int, axis: int, buffers: list[NDArray[Any]]) -> None:
    """All passes over `src`, the last one written into `out`. `src` starts (ends) at the
    true start (end) of the axis where `first` (`last`), and otherwise holds the points that
    the passes read before (after) the outputs. The passes in between go to two buffers
    in `buffers`, made on first need and kept for the task's next pieces."""
    ndim = src.ndim
    if passes > 1 and not first and not last and plan.interiors_into(src, out, axis, passes):
        return      # every tile through all the passes, in the vector kernel
    for k in range(passes):
        length = src.shape[axis]
        offset = 0 if first else plan.before
        produced = length - offset - (0 if last else plan.after)
        if k == passes - 1:
            dst = out
        else:
            which = k % 2
            shape = list(src.shape)
            shape[axis] = produced
            if len(buffers) <= which:
                buffers.append(np.empty(tuple(shape), out.dtype))
            elif any(h < n for h, n in zip(buffers[which].shape, shape)):
                buffers[which] = np.empty(
                    tuple(map(max, buffers[which].shape, shape)), out.dtype)
            dst = buffers[which][tuple(slice(0, n) for n in shape)]
        if first and last:
            dst[...] = plan.full(src, axis)
        else:
            lo = plan.head_len if first else 0
            hi = produced - plan.tail_len if last else produced
            if first:
                dst[_cut(ndim, axis, 0, lo)] = plan.head(
                    src[_cut(ndim, axis, 0, plan.edge_len)], axis)
            if last:
                dst[_cut(ndim, axis, hi, produced)] = plan.tail(
                    src[_cut(ndim, axis, length - plan.edge_len, length)], axis)
            plan.interior_into(src[_cut(ndim, axis, lo + offset - plan.before,
                                        hi + offset + plan.after)],
                               dst[_cut(ndim, axis, lo, hi)], axis)
        src = dst
