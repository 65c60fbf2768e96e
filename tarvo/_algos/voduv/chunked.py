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

How it works: every pass widens what a point depends on by
``window_size // 2`` points, so each block is given the
``times * (window_size // 2)`` points of its neighbours on either side along
the smoothing axis (taken periodically for ``'wrap'``), smoothed ``times``
times in one task, piece by piece, and only its own points are kept. Blocks
shorter than that depth or than the window are merged with their neighbours
first; the chunking of the other axes is kept. The steps that concern the whole array are taken
once: the window is clipped by the whole axis length, and the all-NaN rule
(entirely NaN data gives a NaN array of float64) is decided by one reduction
over all blocks inside the graph. The polynomial fits of ``'interp'`` are made
only at the true ends of the axis, never at the inner edges of a block.
"""

from __future__ import annotations

import itertools
import math
import operator
import os
import sys
import uuid
import warnings
from typing import TYPE_CHECKING, Any, Literal, SupportsIndex, TypeAlias

import numpy as np
from numpy.typing import ArrayLike, NDArray
from scipy.signal import savgol_filter  # type: ignore[import-untyped]

from .signal import Smooth

if TYPE_CHECKING:
    from dask.array.core import Array as DaskArray
    from xarray import DataArray

__all__ = ["savitzky_golay", "moving_average"]

_EdgeMode: TypeAlias = Literal["mirror", "nearest", "wrap", "interp"]
_Axis: TypeAlias = "SupportsIndex | str | None"

_EXTRA_HINT = ("tarvo._algos.voduv.chunked needs Dask: install the extra "
               "with pip install 'tarvo-voduv-signal[dask]'")

# Default chunking of in-memory input: enough blocks for every core, and none
# so small that the scheduler's per-task cost dominates.
_MIN_CHUNK_BYTES = 4 * 2**20
_MAX_CHUNK_BYTES = 128 * 2**20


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
        The data to smooth. A Dask array keeps its chunking (blocks too short
        for the window are merged along `axis`); a NumPy array or anything
        :func:`numpy.asarray` accepts, a memory-mapped array included, is
        cut along `axis` into blocks of views, without a copy, enough for
        every core and up to 128 MiB each (prefer this to
        :func:`dask.array.from_array`, which copies a NumPy array, and a
        memory map, whole at once). A DataArray may be backed by Dask or by
        NumPy. Bool, integer or floating-point numbers.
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
        The smoothed data, not yet computed: float32 for float32 data, float64
        otherwise (the data's own dtype when `times` is 0 or less). A
        DataArray comes back as a DataArray with the same dims, coords, name
        and attrs.

    Raises
    ------
    ImportError
        Dask is not installed.
    tarvo._algos.voduv.error.VoduvError
        `edge_mode` is not one of the four.
    TypeError, ValueError
        Unusable data, axis, window, polynomial order or `times`: the same
        exception, with the same message, as the in-memory call, raised here
        rather than at compute. An unknown dimension name raises xarray's own
        error.

    Notes
    -----
    Data that is entirely NaN gives a NaN array of float64, as in memory;
    this is decided over the whole array when the result is computed. For
    such data the in-memory call never checks the window, polynomial order
    or `times`, while this function checks them at once, from the parameters
    alone.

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
        if any(math.isnan(n) for n in data.shape):
            raise ValueError("cannot smooth a Dask array of unknown chunk sizes; "
                             "call compute_chunk_sizes() first")
        # The in-memory checks need the dtype and shape only: a zero-strided stand-in has both.
        checked = Smooth(np.broadcast_to(np.zeros((), data.dtype), data.shape),
                         window_size, times, edge_mode, axis)
        source = data
    else:
        checked = Smooth(data, window_size, times, edge_mode, axis)
        array = checked._data
        source = None
    shape, dtype = checked._data.shape, checked._data.dtype
    axis, window = checked._axis, checked._window_size
    if checked._data.size == 0:
        # The in-memory call returns np.full(shape, nan) before looking at anything else.
        result = da.full(shape, np.nan, chunks=source.chunks if source is not None else -1)
        return _relabel(result, labelled)
    passes = len(range(times))
    if passes:
        with warnings.catch_warnings():
            # Warnings belong to the computation, where they are issued again.
            warnings.simplefilter("ignore")
            savgol_filter(_probe(dtype, len(shape), axis, window, shape[axis]), window,
                          polyorder, delta=delta, mode=edge_mode, axis=axis)
    if source is None:
        source = _wrapped(da, array, axis)
    result = _graph(da, source, axis, window, passes, edge_mode, polyorder, delta)
    return _relabel(result, labelled)


def _probe(dtype: np.dtype[Any], ndim: int, axis: int, window: Any,
           length: int) -> NDArray[Any]:
    """A small array on which savgol_filter raises what it would raise on the data."""
    try:
        size = operator.index(window)
    except TypeError:
        try:
            size = math.ceil(float(window))
        except (TypeError, ValueError, OverflowError):
            size = length
    shape = [1] * ndim
    shape[axis] = max(1, min(size, length))
    return np.zeros(shape, dtype)


def _wrapped(da: Any, array: NDArray[Any], axis: int) -> Any:
    """`array` as a Dask array of views, cut along `axis` into blocks for every core.

    Not dask.array.from_array, which copies a NumPy array (a memory map too) at once, and
    hashes it to name the result: both a pass over the data before anything is computed.
    """
    from dask.array.core import normalize_chunks

    shape, dtype = array.shape, array.dtype
    share = array.nbytes // (2 * (os.cpu_count() or 1))
    limit = min(_MAX_CHUNK_BYTES, max(_MIN_CHUNK_BYTES, share))
    wanted: list[Any] = [-1] * len(shape)
    wanted[axis] = "auto"
    chunks = normalize_chunks(  # type: ignore[no-untyped-call]
        tuple(wanted), shape, limit=limit, dtype=dtype)
    name = f"tarvo-voduv-data-{uuid.uuid4().hex}"
    cuts = [[slice(int(start), int(start + size)) for start, size in
             zip(np.cumsum((0,) + sizes[:-1]), sizes)] for sizes in chunks]
    graph = {(name, *where): array[index] for where, index in
             zip(itertools.product(*(range(len(c)) for c in chunks)), itertools.product(*cuts))}
    return da.Array(graph, name, chunks, meta=np.empty((0,) * array.ndim, dtype))


def _merged(chunks: tuple[int, ...], least: int) -> tuple[int, ...]:
    """Neighbouring chunks joined until every one holds at least `least` points."""
    merged: list[int] = []
    for size in chunks:
        if merged and merged[-1] < least:
            merged[-1] += size
        else:
            merged.append(size)
    if len(merged) > 1 and merged[-1] < least:
        short = merged.pop()
        merged[-1] += short
    return tuple(merged)


def _result_dtype(dtype: np.dtype[Any], passes: int) -> np.dtype[Any]:
    if not passes:
        return dtype
    # savgol_filter keeps float32 and float64 and turns everything else into float64.
    return dtype if dtype in (np.float32, np.float64) else np.dtype(np.float64)


def _graph(da: Any, x: Any, axis: int, window: Any, passes: int, mode: Any, polyorder: Any,
           delta: Any) -> Any:
    dtype = _result_dtype(x.dtype, passes)
    meta = np.empty((0,) * x.ndim, dtype)
    # When the data is entirely NaN the in-memory call returns np.full(shape, nan), float64.
    # Blocks whose own output could differ from that wait for one NaN count over the whole
    # array: all of them when the dtype would differ; only the two end blocks of 'interp',
    # whose polynomial fits would raise on NaN; none otherwise, since every pass of the
    # other modes turns all-NaN input into all-NaN float64 output anyway.
    floating = x.dtype.kind == "f"
    flag_all = floating and dtype != np.float64
    flag_ends = floating and passes > 0 and mode == "interp"
    all_nan = (da.isnan(x).sum() == x.size) if (flag_all or flag_ends) else None

    if not passes:
        if not flag_all:
            return x
        flags = _flags(da, all_nan, x.numblocks, axis, False)
        return da.map_blocks(_unless_all_nan, x, flags, chunks=x.chunks, dtype=dtype, meta=meta)

    try:
        half = operator.index(window) // 2
    except TypeError:
        half = None  # a window SciPy takes but that is no integer: smooth each line whole
    length = x.shape[axis]
    if half is not None:
        depth = passes * half
        least = max(depth, operator.index(window), 1)
        along = _merged(x.chunks[axis], least) if length >= 2 * least else (length,)
    else:
        depth, least, along = 0, length, (length,)
    if along != x.chunks[axis]:
        x = x.rechunk({axis: along})
    wrapped = mode == "wrap"
    params = dict(window=window, polyorder=polyorder, delta=delta, mode=mode, axis=axis,
                  passes=passes, depth=depth, least=least, wrapped=wrapped)
    # Each block gets the `depth` points on either side of it as two thin arrays, aligned
    # block for block, rather than as an overlapped copy of itself: no block is copied whole
    # before smoothing. A block at a true end of the axis gets one point it does not read.
    left = _neighbours(da, x, axis, depth, along, wrapped, before=True)
    right = _neighbours(da, x, axis, depth, along, wrapped, before=False)
    arrays = [x, left, right]
    if all_nan is not None:
        arrays.append(_flags(da, all_nan, x.numblocks, axis, not flag_all))
    return da.map_blocks(_smooth_block, *arrays, chunks=x.chunks, dtype=dtype, meta=meta,
                         **params)


def _neighbours(da: Any, x: Any, axis: int, depth: int, along: tuple[int, ...], wrapped: bool,
                before: bool) -> Any:
    """For every block along `axis`, the `depth` points just before it (or after it): the
    last (first) `depth` points of each block, shifted by one block. A block at a true end of
    the axis gets one point that it does not read."""
    count = len(along)
    if not depth or count == 1:
        return x  # unread, and costs nothing: the block itself

    def cut(a: Any, start: int, stop: int) -> Any:
        index: list[slice] = [slice(None)] * a.ndim
        index[axis] = slice(start, stop)
        return a[tuple(index)]

    chunks = list(x.chunks)
    chunks[axis] = (depth,) * count
    edges = da.map_blocks(_tail if before else _head, x, depth=depth, axis=axis,
                          chunks=tuple(chunks), dtype=x.dtype, meta=x._meta)
    inner = depth * (count - 1)
    if before:
        outer = cut(edges, inner, inner + depth) if wrapped else cut(x, 0, 1)
        return da.concatenate([outer, cut(edges, 0, inner)], axis=axis)
    outer = cut(edges, 0, depth) if wrapped else cut(x, 0, 1)
    return da.concatenate([cut(edges, depth, inner + depth), outer], axis=axis)


def _flags(da: Any, all_nan: Any, numblocks: tuple[int, ...], axis: int,
           ends: bool) -> Any:
    """One boolean per block along `axis` (other axes broadcast): the all-NaN decision, for
    the two end blocks only if `ends`, and a constant False for the others, which thus do not
    wait for the NaN count."""
    one = (1,) * len(numblocks)
    flag = all_nan.reshape(one)
    count = numblocks[axis]
    shape = list(one)
    shape[axis] = count
    if not ends:
        return da.broadcast_to(flag, tuple(shape), chunks=1)
    if count == 1:
        return flag
    shape[axis] = count - 2
    middle = da.zeros(tuple(shape), dtype=bool, chunks=1)
    return da.concatenate([flag, middle, flag], axis=axis)


def _relabel(result: Any, labelled: Any) -> Any:
    if labelled is None:
        return result
    return labelled.copy(data=result)


# --- the work of one block (module level, so that it pickles by reference) -------------------

def _tail(block: NDArray[Any], depth: int, axis: int) -> NDArray[Any]:
    index: list[slice] = [slice(None)] * block.ndim
    index[axis] = slice(block.shape[axis] - depth, None)
    return block[tuple(index)]


def _head(block: NDArray[Any], depth: int, axis: int) -> NDArray[Any]:
    index: list[slice] = [slice(None)] * block.ndim
    index[axis] = slice(0, depth)
    return block[tuple(index)]


def _unless_all_nan(block: NDArray[Any], flag: NDArray[Any]) -> NDArray[Any]:
    return np.full(block.shape, np.nan) if flag.flat[0] else block


# Points per piece of a block (4 MiB of float64). Smaller pieces keep SciPy's line buffers in
# the caches, but each piece costs some Python work under the interpreter lock, which the
# threads of the threaded scheduler share: `make bench` measures this size best on 15 threads.
_PIECE_POINTS = 2**19


def _smooth_block(block: NDArray[Any], left: NDArray[Any], right: NDArray[Any],
                  flag: NDArray[Any] | None = None, *, window: Any, polyorder: Any, delta: Any,
                  mode: Any, axis: int, passes: int, depth: int, least: int, wrapped: bool,
                  block_info: dict[Any, Any] | None = None) -> NDArray[Any]:
    """Smooth one block, given the `depth` points on either side of it along `axis`.

    The block is smoothed piece by piece along `axis`. Each piece is extended by `depth`
    points on both sides (from the block or from `left` and `right`), run through every pass,
    and only its middle is kept: the points within `depth` of an extension's end come out
    wrong and are dropped. Only the true ends of the whole axis are treated with `mode`.
    """
    if flag is not None and flag.flat[0]:
        return np.full(block.shape, np.nan)
    first = last = True
    if block_info is not None:
        where = block_info[0]["chunk-location"][axis]
        first, last = where == 0, where == block_info[0]["num-chunks"][axis] - 1
    if first and last:  # whole lines: the in-memory passes themselves
        return _passes(block, True, True, window, polyorder, delta, mode, axis, passes)
    if wrapped:
        first = last = False
    if not depth:  # every point depends on itself alone
        return _passes(block, first, last, window, polyorder, delta, mode, axis, passes)
    length = block.shape[axis]

    lines = block.size // length if length else 0
    step = max(least, _PIECE_POINTS // max(lines, 1))
    bounds = list(range(0, length, step)) + [length]
    if len(bounds) > 2 and bounds[-1] - bounds[-2] < least:
        del bounds[-2]
    before = 0 if first else depth
    after = 0 if last else depth

    def cut(a: NDArray[Any], start: int, stop: int) -> NDArray[Any]:
        index: list[slice] = [slice(None)] * a.ndim
        index[axis] = slice(start, stop)
        return a[tuple(index)]

    out: NDArray[Any] | None = None
    for start, stop in zip(bounds, bounds[1:]):
        lo, hi = max(start - depth, -before), min(stop + depth, length + after)
        parts = []
        if lo < 0:
            parts.append(cut(left, left.shape[axis] + lo, left.shape[axis]))
        parts.append(cut(block, max(lo, 0), min(hi, length)))
        if hi > length:
            parts.append(cut(right, 0, hi - length))
        piece = parts[0] if len(parts) == 1 else np.concatenate(parts, axis=axis)
        smoothed = _passes(piece, first and lo == 0, last and hi == length, window, polyorder,
                           delta, mode, axis, passes)
        if out is None:
            out = np.empty(block.shape, smoothed.dtype)
        cut(out, start, stop)[...] = cut(smoothed, start - lo, stop - lo)
    assert out is not None
    return out


def _passes(data: NDArray[Any], first: bool, last: bool, window: Any, polyorder: Any,
            delta: Any, mode: Any, axis: int, passes: int) -> NDArray[Any]:
    """All passes over `data`, whose ends are true ends of the axis where `first` or `last`.

    At an end that is not a true end any treatment does: those points are dropped. For
    'interp', each pass is the plain convolution, the same as SciPy's away from the ends,
    with SciPy's polynomial fits over the first and last `window` points made at the true
    ends only: a fit at another end could raise on a NaN that the whole array never fits.
    """
    out = data
    if mode != "interp" or (first and last):
        for _ in range(passes):
            out = savgol_filter(out, window, polyorder, delta=delta, mode=mode, axis=axis)
        return out
    length = data.shape[axis]
    half = window // 2

    def cut(start: int, stop: int) -> tuple[slice, ...]:
        index = [slice(None)] * data.ndim
        index[axis] = slice(start, stop)
        return tuple(index)

    for _ in range(passes):
        smoothed = savgol_filter(out, window, polyorder, delta=delta, mode="constant",
                                 axis=axis)
        if first:
            fitted = savgol_filter(out[cut(0, window)], window, polyorder, delta=delta,
                                   mode="interp", axis=axis)
            smoothed[cut(0, half)] = fitted[cut(0, half)]
        if last:
            fitted = savgol_filter(out[cut(length - window, length)], window, polyorder,
                                   delta=delta, mode="interp", axis=axis)
            smoothed[cut(length - half, length)] = fitted[cut(window - half, window)]
        out = smoothed
    return out
