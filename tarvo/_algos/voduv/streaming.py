"""Smoothing data as it arrives, with the in-memory result, bit for bit.

For data that comes in pieces (from a device, a socket, a log being written, files read one
after another)::

    from tarvo._algos.voduv import streaming

    stream = streaming.savitzky_golay(window_size=11, times=2, edge_mode="nearest")
    for block in source:                 # blocks along `axis`, of any length, 0 included
        show(stream.push(block))         # the points whose smoothed values are now final
    show(stream.close())                 # the rest, the true end of the data included

or, over any iterable of blocks, ``for piece in streaming.smooth(source, 11, times=2): ...``.

The pieces, concatenated along `axis`, are ``tarvo._algos.voduv.signal.savitzky_golay(x, ...)``
of the concatenated data ``x``, whatever the split: the same shape, dtype, values bit for bit
and NaN in the same places. Errors are the in-memory ones too, type and message. Those that need
no data (an unsupported edge mode, an axis or a `times` of the wrong type, a window or
polynomial order that SciPy refuses) are raised by the call that makes the stream; the others by
the first :meth:`Stream.push` or :meth:`Stream.close` that has seen enough data to know. So the
order differs from the in-memory one in one way: in memory an axis out of range for the data
(:class:`numpy.exceptions.AxisError`) comes before any other error, while a stream, which sees
no data at creation, raises a bad window or edge mode at creation and the axis's range at the
first push.

A block that is refused (it cannot be smoothed, or does not fit the stream) leaves the stream
open and unchanged; an exception once a push or close has begun to change the state closes it,
and a note on the exception says how many points were lost. In a ``with`` block::

    with streaming.savitzky_golay(11) as stream:
        for block in source:
            show(stream.push(block))
        show(stream.close())        # leaving the block without it raises: points are held

With ``times`` 0 or less the pieces are the pushed blocks themselves, not copies, as the
in-memory call then returns its own input: a caller that fills one buffer again and again must
copy each piece it keeps.

How it works: each of the `times` passes keeps the last `window_size` points of its own input.
A new piece of input gives the pass's output for every point whose window is now complete; those
outputs are the next pass's input. Only the true ends are treated with the edge mode: the start
as soon as the first points of that pass have arrived, the end at :meth:`Stream.close`. The
coefficients are computed once per stream, by the exact kernel that the chunked form uses too.
Once every pass is past its start, a one-dimensional float64 or float32 stream keeps its passes
in the kernel module (``_correlate.Steady``), and a push of an array of its dtype is one call
there; any other block, and close, hand the passes' kept points back to Python first.

Memory per stream is ``O((window_size + lag) * the other axes)``, whatever the stream's length,
except while every value seen so far is NaN: those points are kept (their bits, sign bits of the
NaNs included, flow through the filter), until the first number arrives.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Iterator
from typing import Any, Literal, SupportsIndex, TypeAlias

import numpy as np
from numpy.exceptions import AxisError
from numpy.typing import ArrayLike, NDArray

from . import axis_init, error
from ._exact import plan as _plan, short_runs as _short_runs, vector as _vector
from .signal import moving_average as _moving_average_in_memory
from .signal import savitzky_golay as _savitzky_golay_in_memory

__all__ = ["Stream", "savitzky_golay", "moving_average", "smooth"]


def __dir__() -> list[str]:
    # Completion offers what users call; the imports and helpers above and below stay private.
    return sorted({*__all__, *(name for name in globals() if name.startswith("__"))})

_EdgeMode: TypeAlias = Literal["mirror", "nearest", "interp"]

_WRAP_REFUSED = (
    "edge_mode='wrap' cannot be streamed: it makes the first points of the result depend on the "
    "last points of the data, so nothing could be given out before close(). Smooth the whole "
    "data with tarvo._algos.voduv.signal, or, for data larger than memory, with "
    "tarvo._algos.voduv.chunked")

# Above this many points a window is not prepared at creation (its coefficients alone would
# take half a gigabyte, SciPy's fit to make them far more). Such a window, or one that is no number, leaves the stream nothing to give
# out before close(): it keeps its data and smooths it in memory there.
_LARGEST_PREPARED_WINDOW = 2**26

# The exact types of the blocks the kernel module takes (a memory map's slice as an ndarray).
_MODULE_BLOCKS = (np.ndarray, np.memmap)

# A one-dimensional stand-in for the data, to ask axis_init about the axis alone.
_AXIS_PROBE = np.zeros(1)


def _cut(array: NDArray[Any], axis: int, start: int, stop: int) -> NDArray[Any]:
    index: list[slice] = [slice(None)] * array.ndim
    index[axis] = slice(start, stop)
    return array[tuple(index)]


def _clip_limit(window: Any) -> float:
    """The longest stream for which np.clip(window, 1, length) is known to stay quiet: NumPy
    scalars convert the length to their own type, which can overflow."""
    if isinstance(window, np.generic):
        dtype: Any = np.asarray(window).dtype
        if dtype.kind in "iu":
            return int(np.iinfo(dtype).max)
        if dtype.kind == "f":
            # Lengths from the largest finite value up to half a step past it round to it.
            top = dtype.type(np.finfo(dtype).max)
            step = int(top) - int(np.nextafter(top, dtype.type(0)))
            return int(top) + step // 2 - 1
    return math.inf


class _Pass:
    """One filter pass: its input arrives in pieces, its final outputs leave in order.

    An output point reads the `before` input points before it and the `after` points after it.
    Until the start has been treated, the pass keeps its whole input (at most about a window of
    it, and the piece that completes it). From then on it keeps the last `size` points, which
    the next outputs and the end need, in a buffer with room for short pieces after them, so
    that a short piece is only copied in.
    """

    __slots__ = ("plan", "axis", "size", "before", "after", "head", "fits", "threshold", "got",
                 "emitted", "held", "steady", "dtype", "lead", "shape_before", "shape_after",
                 "room", "buffer", "end", "short")

    def __init__(self, plan: Any, axis: int, threshold: int, dtype: np.dtype[Any],
                 first_input: NDArray[Any]) -> None:
        self.plan, self.axis, self.dtype = plan, axis, dtype
        self.before, self.after = plan.before, plan.after
        self.size = size = self.before + self.after + 1
        # The outputs that the start treatment decides; the end treatment reads the last `size`
        # input points ('interp' fits the last window).
        self.head = plan.head_len
        self.fits = plan.mode == "interp"
        assert plan.edge_len <= size and plan.tail_len == self.after
        # Input points needed before the first output is known (see Stream.startup).
        self.threshold = threshold
        self.got = self.emitted = 0
        # Indexing along `axis` in the hot path: lead + (slice,) selects along it.
        self.lead = (slice(None),) * axis
        self.shape_before = first_input.shape[:axis]
        self.shape_after = first_input.shape[axis + 1:]
        # Until the start is out: all input so far, buffer[..., :got, ...]. Then the last `size`
        # input points, buffer[..., end - size:end, ...].
        self.held = first_input[self.lead + (slice(0, 0),)].copy()
        self.steady = False
        self.room = max(4 * size, 64)
        self.short = _short_runs.ShortRuns(plan)
        self.buffer = self.held
        self.end = 0

    def _empty(self, count: int) -> NDArray[Any]:
        return np.empty(self.shape_before + (count,) + self.shape_after, self.dtype)

    def kept(self) -> NDArray[Any]:
        """The last `size` input points, once the start is out."""
        return self.buffer[self.lead + (slice(self.end - self.size, self.end),)]

    def feed(self, new: NDArray[Any]) -> NDArray[Any]:
        """Takes the next input points; returns the outputs that are final now."""
        count = new.shape[self.axis]
        if not self.steady:
            return self._feed_start(new, count)
        # Here emitted == got - after: the next output's window starts one point after the
        # first kept one.
        if not count:
            return np.empty(self.shape_before + (0,) + self.shape_after, self.dtype)
        if count > self.room:
            out = np.empty(self.shape_before + (count,) + self.shape_after, self.dtype)
            self._feed_long(new, count, out)
        else:
            lead, buffer, end = self.lead, self.buffer, self.end
            if end + count > buffer.shape[self.axis]:
                buffer[lead + (slice(0, self.size),)] = buffer[lead + (slice(end - self.size, end),)]
                end = self.size
            buffer[lead + (slice(end, end + count),)] = new
            out = self.short.interior(buffer[lead + (slice(end - self.size + 1, end + count),)],
                                      self.axis)
            self.end = end + count
        self.got += count
        self.emitted += count
        return out

    def _feed_long(self, new: NDArray[Any], count: int, out: NDArray[Any]) -> None:
        # The outputs whose window reaches into the kept points come from a short joint, the
        # others from the piece itself, which is not copied.
        axis, size, lead = self.axis, self.size, self.lead
        reach = size - 1
        joint = np.concatenate((self.kept()[lead + (slice(1, None),)],
                                new[lead + (slice(0, reach),)]), axis=axis, dtype=self.buffer.dtype)
        self.plan.interior_into(joint, out[lead + (slice(0, reach),)], axis)
        self.plan.interior_into(new, out[lead + (slice(reach, None),)], axis)
        self.buffer[lead + (slice(0, size),)] = new[lead + (slice(count - size, None),)]
        self.end = size

    def _feed_start(self, new: NDArray[Any], count: int) -> NDArray[Any]:
        axis, had = self.axis, self.got
        got = had + count
        buffer = self.buffer
        if got > buffer.shape[axis]:
            # Grown by doubling: a long start (a long window) costs each point one copy.
            grown = np.empty(self.shape_before + (max(got, 2 * buffer.shape[axis], 16),)
                             + self.shape_after, buffer.dtype)
            _cut(grown, axis, 0, had)[...] = _cut(buffer, axis, 0, had)
            buffer = self.buffer = grown
        _cut(buffer, axis, had, got)[...] = new
        held = _cut(buffer, axis, 0, got)
        self.held, self.got = held, got
        ready = got - self.after if got >= self.threshold else 0
        start = self.emitted
        if ready <= start:
            return self._empty(0)
        if start == 0:
            # The pass begins: the warnings of its coefficients, once, as in memory.
            self.plan.warn_coefficients()
        out = self._empty(ready - start)
        head_end = min(ready, self.head)
        if start < head_end or (start == 0 and self.fits):
            # The first outputs from the plan's start treatment on the first points: the same
            # padding, or the same polynomial fit, as on the whole input, for the outputs whose
            # inputs are all here. Under 'interp' the whole start comes out at once, and the
            # fit runs even when it decides no output (a window of 1): in memory it runs too,
            # and a NaN in its window raises there.
            edge = self.plan.head(_cut(held, axis, 0, min(got, self.size)), axis)
            _cut(out, axis, 0, head_end - start)[...] = _cut(edge, axis, start, head_end)
        inner = max(start, self.head)
        if ready > inner:
            self.plan.interior_into(_cut(held, axis, inner - self.before, ready + self.after),
                                    _cut(out, axis, inner - start, ready - start), axis)
        self.emitted = ready
        if ready >= self.head and got >= self.size:
            self.steady = True
            self.buffer = np.empty(self.shape_before + (self.size + self.room,)
                                   + self.shape_after, held.dtype)
            _cut(self.buffer, axis, 0, self.size)[...] = _cut(held, axis, got - self.size, got)
            self.end = self.size
            self.held = _cut(self.buffer, axis, 0, 0)
        return out

    def close(self, new: NDArray[Any]) -> NDArray[Any]:
        """Takes the last input points; returns every output not given yet, the end included.
        The pass has had at least `size` input points by then."""
        out = self.feed(new)
        if not self.after and not self.fits:
            return out
        # The last outputs from the plan's end treatment on the last `size` points: the same
        # padding or polynomial fit as on the whole input. The fit of 'interp' runs also when it
        # decides no output (a window of 1), as in memory.
        return np.concatenate((out, self.plan.tail(self.kept(), self.axis)), axis=self.axis)


class Stream:
    """The smoothing of one stream of blocks; made by :func:`savitzky_golay` or
    :func:`moving_average`.

    Blocks arrive with :meth:`push`, in order, along the smoothing axis; each push returns the
    points whose smoothed values are final. :meth:`close` returns the rest. Together they are
    the in-memory result for the concatenated blocks.

    Attributes
    ----------
    lag : int or None
        Points that must have arrived after a point before its value is final, once the stream
        is past its start: ``times * (window_size // 2)`` (0 when `times` is 0 or less).
    startup : int or None
        Points that must have arrived before the first value is given out. At least
        `window_size`, since a window longer than the stream is shortened at close, as in
        memory; under ``'interp'``, whose fit at the start of each pass reads the first
        `window_size` points of the previous pass, ``window_size + (times - 1) *
        (window_size // 2)``; under ``'mirror'`` and ``'nearest'``, ``max(window_size, lag +
        1)``. 1 when `times` is 0 or less. A NaN prefix adds its points: nothing is given out
        while all data is NaN.

        Both are None for a window that is no number, or longer than 2**26 points: such a
        stream keeps its data and gives it all out at close.
    closed : bool
        Whether the stream takes no more blocks: after :meth:`close`, or after a :meth:`push`
        or :meth:`close` that raised once it had begun to change the stream's state. A block
        refused before that (a 0-d block, one of another dtype or shape) leaves the stream
        open and unchanged.

    A stream is a context manager: leaving its ``with`` block on an exception closes it and
    lets the exception through; leaving it normally while it holds points that only
    :meth:`close` gives out raises :class:`ValueError` (the stream stays open). It pickles and
    deep-copies at any point; the copy goes on with the same bits. A stream is not safe to
    share between threads without a lock.
    """

    lag: int | None
    startup: int | None

    def __init__(self, function: str, window_size: Any, times: Any, edge_mode: Any,
                 polyorder: Any, delta: Any, axis: Any) -> None:
        self._function = function
        self._window_size, self._times, self._edge_mode = window_size, times, edge_mode
        self._polyorder, self._delta, self._axis_arg = polyorder, delta, axis
        self._closed: str | None = None
        # The checks that need no data, in the in-memory call's order among themselves: the
        # axis's type (an axis that is no integer; its range needs the data and waits for the
        # first push), the window, the edge mode, `times`, then SciPy's own checks of window
        # and polynomial order. The in-memory call checks the axis's range first of all, so
        # for a bad axis and a bad window together the stream raises the window's error here
        # where in memory the AxisError would come: the documented order of a stream.
        try:
            axis_init(_AXIS_PROBE, axis)
        except AxisError:
            pass
        points = _plan.window_points(window_size)
        np.clip(window_size, 1, points or 1)
        modes = ["mirror", "nearest", "wrap", "interp"]
        if edge_mode not in modes:
            raise error.VoduvError(errors=edge_mode, all_sels=modes)
        mode = next(m for m in modes if m is edge_mode or m == edge_mode)
        if mode == "wrap":
            raise ValueError(_WRAP_REFUSED)
        self._mode = mode
        self._passes = len(range(times))
        self._clip_limit = _clip_limit(window_size)
        self._plan: Any = None
        self._size = 1
        self.lag, self.startup = 0, 1
        if self._passes:
            if points is not None and points <= _LARGEST_PREPARED_WINDOW:
                self._prepare(points)
            else:
                self.lag = self.startup = None

        # Set by the first block.
        self._axis = -1
        self._dtype: np.dtype[Any] | None = None
        self._result_dtype: np.dtype[Any] | None = None
        self._shape: tuple[int, ...] = ()
        self._count = 0
        self._given = 0       # points given out (both counts leave out the kernel module's)
        self._all_nan = True
        self._nan_prefix: list[NDArray[Any]] = []
        self._pipeline: list[_Pass] = []
        self._kept: list[NDArray[Any]] = []  # a window too large to prepare: all the data
        # Once every pass is past its start: the passes in the kernel module (_fast), which
        # takes the blocks it can (one-dimensional arrays of the first block's exact type and
        # dtype, within the np.clip limit), and hands its state back before any other block
        # and at close. _fast_fits: whether this stream's blocks can go there at all.
        self._fast: Any = None
        self._fast_fits = False
        self._fast_ready = False     # past the start: the next block it takes moves them there

    def _prepare(self, points: int) -> None:
        # For a stream at least `points` long, np.clip leaves the window as it is.
        window = np.clip(self._window_size, 1, points)
        # The plan raises what savgol_filter raises for these arguments on data of `points`
        # points, without filtering anything, so without a warning: the warnings belong to the
        # smoothing itself. O(window).
        self._plan = _plan.Plan(window, self._polyorder, self._delta, self._mode)
        before, after = self._plan.before, self._plan.after
        size = before + after + 1
        # Shorter data would have the window clipped: the first pass waits for this much.
        self._size = first = max(points, size)
        self.lag = self._passes * after
        # Input points a later pass needs before its first output is final: a whole window for
        # the polynomial fit of 'interp'; else the points up to `after`, which include the
        # `before` ones that 'mirror' reflects (after >= before).
        later = size if self._mode == "interp" else after + 1
        self._thresholds = [first] + [later] * (self._passes - 1)
        self.startup = max(threshold + k * after for k, threshold in enumerate(self._thresholds))

    def __repr__(self) -> str:
        count = self._points_in()
        state = "closed" if self._closed else f"{count} points in"
        return (f"<streaming.{self._function} window_size={self._window_size!r} "
                f"times={self._times!r} edge_mode={self._edge_mode!r} lag={self.lag} "
                f"startup={self.startup}: {state}>")

    @property
    def closed(self) -> bool:
        return self._closed is not None

    def __getstate__(self) -> dict[str, Any]:
        """What pickle and copy.deepcopy keep: the passes in the kernel module are handed back
        to the Python passes first (the stream moves them there again at its next push), so
        a copy goes on from the same points, with the same bits."""
        if self._fast is not None:
            self._leave_fast()
        return self.__dict__.copy()

    # --- pushing --------------------------------------------------------------------------

    def push(self, block: ArrayLike) -> NDArray[Any]:
        """Hands over the next block along the smoothing axis; returns the points whose
        smoothed values are final now (possibly none: an array of length 0 along the axis).

        Every block must have the dtype and the shape (except along the axis) of the first.
        A block that is refused (one that cannot be smoothed, or that does not fit the
        stream) raises before anything changes: the stream stays open and unchanged. An
        exception raised once the stream has begun to take the block in closes it; a note on
        the exception says so and how many points were lost.
        """
        fast = self._fast
        if fast is None and self._fast_ready and type(block) in _MODULE_BLOCKS:
            fast = self._enter_fast()
        if fast is not None:
            # It raises nothing but MemoryError, before anything changes.
            out = fast.push(block)
            if out is not None:
                return out
            if type(block) is np.memmap:
                # A memory map's slice: its points, as the ndarray that the module takes.
                out = fast.push(block.view(np.ndarray))
                if out is not None:
                    return out
        if self._closed is not None:
            raise ValueError(f"push() on a closed stream: {self._closed}")
        data, axis = self._checked(block)
        try:
            out = self._take(data, axis)
        except BaseException as exc:
            self._lose(exc, "push()")
            raise
        self._given += out.shape[axis]
        return out

    def _checked(self, block: ArrayLike) -> tuple[NDArray[Any], int]:
        """The block as data along its axis, or the refusal: changes nothing."""
        data, axis = axis_init(block, self._axis_arg)
        if self._dtype is not None:
            if data.dtype != self._dtype:
                raise TypeError(f"block of dtype {data.dtype} in a stream of dtype "
                                f"{self._dtype}: every block must have the dtype of the first")
            if (data.ndim != self._ndim or data.shape[:axis] != self._shape_before
                    or data.shape[axis + 1:] != self._shape_after):
                raise ValueError(f"block of shape {data.shape} in a stream of shape "
                                 f"{self._shape_text()}: every block must have the shape of "
                                 "the first except along the smoothing axis")
        count = self._points_in() + data.shape[axis]
        if count > self._clip_limit:
            # np.clip of the in-memory call sees this length or a longer one (and may warn).
            np.clip(self._window_size, 1, count)
        return data, axis

    def _take(self, data: NDArray[Any], axis: int) -> NDArray[Any]:
        if self._fast is not None:
            self._leave_fast()
        if self._dtype is None:
            self._start(data, axis)
        self._count += data.shape[axis]
        if self._count > self._clip_limit:
            self._clip_limit = math.inf     # np.clip has been seen to pass for longer
        if self._all_nan:
            past = self._past_nan(data, axis)
            if past is None:
                return self._nothing_yet()
            data = past
        if not self._pipeline:
            if not self._passes:
                return data
            self._kept.append(data.copy())
            return self._nothing()
        for stage in self._pipeline:
            data = stage.feed(data)
        # The passes move into the kernel module at the next block it takes, not before: a
        # run of blocks it does not take (lists) never builds its state.
        self._fast_ready = self._fast_fits and self._pipeline[-1].steady
        return data

    def _points_in(self) -> int:
        return self._count + (self._fast.taken() if self._fast is not None else 0)

    def _held(self) -> int:
        """Points pushed and not given out yet."""
        return self._count - self._given

    def _lose(self, exc: BaseException, call: str) -> None:
        """Closes the stream after `exc` interrupted `call` while it changed the state."""
        held = self._held()
        self._fast, self._fast_ready = None, False
        self._pipeline, self._kept, self._nan_prefix = [], [], []
        self._closed = (f"an earlier {call} raised {type(exc).__name__} and closed it; the "
                        f"{held} points it held were lost")
        exc.add_note(f"The stream is closed: {call} raised once it had begun to change the "
                     f"stream's state. The {held} points pushed and not given out are lost.")

    def __enter__(self) -> Stream:
        return self

    def __exit__(self, kind: Any, exc: Any, traceback: Any) -> None:
        """Leaving a with block: on an exception the stream is closed and the exception goes
        on; otherwise the stream must have been closed, or hold no points, since close()
        gives out the last ones."""
        if self._closed is not None:
            return
        if kind is not None:
            held = self._held()
            self._fast, self._fast_ready = None, False
            self._pipeline, self._kept, self._nan_prefix = [], [], []
            self._closed = (f"its with block raised {kind.__name__}; the {held} points it "
                            "held were dropped")
            return
        held = self._held()
        if held:
            raise ValueError(f"a stream left its with block holding {held} points that only "
                             "close() gives out: call close() in the block (the stream is "
                             "still open)")

    def _enter_fast(self) -> Any:
        """Moves the passes into the kernel module, once all of them are past their start and
        while the vector kernel is in use; returns it (None when they stay)."""
        if _plan._fallback_forced or not _vector.available():
            return None
        if not all(stage.steady for stage in self._pipeline):
            return None
        weights = self._plan._weights
        budget = self._clip_limit - self._count
        assert self._dtype is not None and self._result_dtype is not None
        self._fast = _vector.Steady(
            [weights] * len(self._pipeline),
            [np.ascontiguousarray(stage.kept(), np.float64) for stage in self._pipeline],
            np.ndarray, memoryview(np.empty(0, self._dtype)).format,
            None if _vector.STEADY_NUMPY else np.empty,
            self._result_dtype, self._result_dtype == np.float32,
            -1 if budget > 2**62 else int(budget), _vector.widest())
        return self._fast

    def _leave_fast(self) -> None:
        """Hands the kernel module's state back to the passes."""
        fast, self._fast = self._fast, None
        taken = fast.taken()
        self._count += taken
        self._given += taken
        for stage, kept in zip(self._pipeline, fast.kept()):
            stage.buffer[stage.lead + (slice(0, stage.size),)] = np.frombuffer(kept, np.float64)
            stage.end = stage.size
            stage.got += taken
            stage.emitted += taken

    def _past_nan(self, data: NDArray[Any], axis: int) -> NDArray[Any] | None:
        """None while all data so far is NaN (which is kept); else the data to smooth, the
        kept NaN first."""
        if not data.size:
            return None
        if data.dtype.kind == "f" and np.isnan(data).all():
            self._nan_prefix.append(data.copy())
            return None
        self._all_nan = False
        if self._nan_prefix:
            self._nan_prefix.append(data)
            data = np.concatenate(self._nan_prefix, axis=axis, dtype=self._dtype)
            self._nan_prefix = []
        return data

    def _start(self, data: NDArray[Any], axis: int) -> None:
        self._axis, self._dtype = axis, data.dtype
        self._shape, self._ndim = data.shape, data.ndim
        self._shape_before, self._shape_after = data.shape[:axis], data.shape[axis + 1:]
        self._result_dtype = _plan.result_dtype(data.dtype) if self._passes else data.dtype
        # The kernel module keeps the passes' points as doubles: exact for these dtypes.
        self._fast_fits = (self._plan is not None and data.ndim == 1
                           and data.dtype in (np.float64, np.float32) and data.dtype.isnative
                           and _vector.Steady is not None)
        if self._plan is not None:
            self._pipeline = [
                _Pass(self._plan, axis, threshold, self._result_dtype,
                      data if k == 0 else self._nothing())
                for k, threshold in enumerate(self._thresholds)]

    def _nothing_yet(self) -> NDArray[Any]:
        """An empty output while all data so far is NaN (or there is none), when the result's
        dtype is not known yet: the result's dtype if a number arrives, NaN float64 if none
        does. The piece has the dtype that joins with either to the right one: the dtype a
        number would give, or float64 where that one is wider (long double with times <= 0,
        whose all-NaN result is float64)."""
        assert self._result_dtype is not None
        dtype = self._result_dtype
        if np.promote_types(dtype, np.float64) != np.float64:
            dtype = np.dtype(np.float64)
        shape = list(self._shape)
        shape[self._axis] = 0
        return np.empty(shape, dtype)

    def _nothing(self) -> NDArray[Any]:
        shape = list(self._shape)
        shape[self._axis] = 0
        assert self._result_dtype is not None
        return np.empty(shape, self._result_dtype)

    def _shape_text(self) -> str:
        shape = ["…" if k == self._axis else str(n) for k, n in enumerate(self._shape)]
        return "(" + ", ".join(shape) + ("," if len(shape) == 1 else "") + ")"

    # --- closing --------------------------------------------------------------------------

    def close(self) -> NDArray[Any]:
        """Returns the points not given out yet, the true end of the data included; the
        stream is closed afterwards. When it raises before it has changed anything (a stream
        given no block; a window longer than a short stream and an error of the in-memory
        call for it), the stream stays open; once it has begun to smooth the end, an
        exception closes it, with a note that says so, as for :meth:`push`."""
        if self._closed is not None:
            raise ValueError(f"close() on a closed stream: {self._closed}")
        if self._dtype is None:
            raise ValueError("close() on a stream that was given no block: the shape of its "
                             "data is unknown")
        whole = self._whole()
        if whole is not None:
            out = whole()
        else:
            try:
                out = self._close()
            except BaseException as exc:
                self._lose(exc, "close()")
                raise
        self._closed = "close() has been called"
        self._fast_ready = False
        self._given += self._held()
        return out

    def _whole(self) -> Any:
        """For a stream whose result close() makes from what it holds without changing it (or
        refuses from the parameters alone), the call that makes it; else None."""
        shape = list(self._shape)
        shape[self._axis] = self._count + (self._fast.taken() if self._fast is not None else 0)
        if self._all_nan:
            # Also for empty data, as in memory: a new NaN array of float64.
            return lambda: np.full(shape, np.nan)
        if not self._passes:
            return self._nothing
        if self._plan is None or self._count < self._size:
            # A window longer than the stream is shortened to its length, as in memory; nothing
            # has been given out yet, and all the data is here.
            data = (np.concatenate(self._kept, axis=self._axis) if self._plan is None
                    else self._pipeline[0].held)  # the first pass is still at its start
            if self._function == "moving_average":
                return lambda: _moving_average_in_memory(data, self._window_size, self._times,
                                                         self._edge_mode, self._axis)
            return lambda: _savitzky_golay_in_memory(data, self._window_size, self._times,
                                                     self._edge_mode, self._polyorder,
                                                     self._delta, self._axis)
        if self._mode == "interp":
            # savgol_filter's fit at the end subtracts the window from the whole length (the
            # end slices here are shorter): with a small NumPy integer window (np.int8) that
            # arithmetic overflows in memory, with the length in its message.
            shape[self._axis] - self._plan.window_length  # noqa: B018
        return None

    def _close(self) -> NDArray[Any]:
        if self._fast is not None:
            self._leave_fast()
        data = _cut(self._pipeline[0].held, self._axis, 0, 0)
        for stage in self._pipeline:
            data = stage.close(data)
        return data


def savitzky_golay(window_size: SupportsIndex = 5, times: SupportsIndex = 1,
                   edge_mode: _EdgeMode = "interp", polyorder: SupportsIndex = 2,
                   delta: float = 1, axis: SupportsIndex | None = 0) -> Stream:
    """A stream that smooths blocks by the Savitzky-Golay method as they arrive.

    The streaming form of :func:`tarvo._algos.voduv.signal.savitzky_golay`, with the same
    parameters but the data: the outputs of :meth:`Stream.push` and :meth:`Stream.close`,
    concatenated along `axis`, equal ``signal.savitzky_golay(x, ...)`` of the concatenated
    blocks ``x`` bit for bit.

    Parameters
    ----------
    window_size : int, default 5
        Window length. A stream shorter than it is smoothed with its own length as the window,
        as in memory; that is decided at close.
    times : int, default 1
        Number of passes, each over the previous pass's output. 0 or less gives every block
        back as it is: the pushed array itself, not a copy (in memory, ``times=0`` returns the
        caller's own array too), so a caller that reuses its buffer must copy the pieces.
    edge_mode : {'interp', 'mirror', 'nearest'}, default 'interp'
        How the two true ends of the data are treated, as in :func:`scipy.signal.savgol_filter`.
        ``'wrap'`` is refused: its start depends on the end of the data.
    polyorder : int, default 2
        Order of the fitted polynomial, less than the window.
    delta : float, default 1
        Sample spacing, passed on to :func:`scipy.signal.savgol_filter`.
    axis : int or None, default 0
        The axis along which blocks follow one another; negative counts from the end, None
        means the last axis.

    Returns
    -------
    Stream
        With ``push(block)``, ``close()`` and the attributes ``lag`` and ``startup``.

    Raises
    ------
    tarvo._algos.voduv.error.VoduvError
        `edge_mode` is not one of the four of the in-memory call.
    ValueError
        ``edge_mode='wrap'``; a window or polynomial order that SciPy refuses (the same message
        as in memory for data at least `window_size` long).
    TypeError
        An axis or `times` that is no integer.

    These are raised here, before any data; an axis out of range for the data
    (:class:`numpy.exceptions.AxisError`) by the first :meth:`Stream.push`. In memory that
    AxisError comes first, so for a bad axis together with one of the errors above the
    stream raises the other error, here.

    Notes
    -----
    Data that is entirely NaN gives a NaN array of float64 at close, as in memory. For such data
    the in-memory call never checks the window, polynomial order or `times`, while the stream
    checks them at once, from the parameters alone (as :mod:`~tarvo._algos.voduv.chunked`
    does). With ``edge_mode='interp'``, a NaN within the first or last `window_size` points of
    any pass raises SciPy's :class:`ValueError` ("array must not contain infs or NaNs") as in
    memory: at the push that completes the first window, or at close.
    """
    return Stream("savitzky_golay", window_size, times, edge_mode, polyorder, delta, axis)


def moving_average(window_size: SupportsIndex = 5, times: SupportsIndex = 1,
                   edge_mode: _EdgeMode = "interp", axis: SupportsIndex | None = 0) -> Stream:
    """A stream that smooths blocks by a moving average as they arrive.

    The streaming form of :func:`tarvo._algos.voduv.signal.moving_average`: the Savitzky-Golay
    stream of polynomial order 1. Parameters, result and errors as for :func:`savitzky_golay`.
    """
    return Stream("moving_average", window_size, times, edge_mode, 1, 1, axis)


def smooth(blocks: Iterable[ArrayLike], window_size: SupportsIndex = 5,
           times: SupportsIndex = 1, edge_mode: _EdgeMode = "interp",
           polyorder: SupportsIndex = 2, delta: float = 1,
           axis: SupportsIndex | None = 0) -> Iterator[NDArray[Any]]:
    """Smooths an iterable of blocks by the Savitzky-Golay method; yields each non-empty
    output as soon as it is final, the end of the data included.

    ``numpy.concatenate(list(smooth(blocks, ...)), axis)`` is
    ``signal.savitzky_golay(numpy.concatenate(blocks, axis), ...)``. The parameters are those of
    :func:`savitzky_golay` (a moving average is ``polyorder=1``), checked by this call; the
    blocks are read only as the result is iterated. An empty iterable yields nothing.

    >>> import numpy as np
    >>> from tarvo._algos.voduv import signal, streaming
    >>> x = np.random.default_rng(0).normal(size=1000)
    >>> blocks = np.array_split(x, 37)
    >>> pieces = list(streaming.smooth(blocks, 11, times=2))
    >>> np.array_equal(np.concatenate(pieces), signal.savitzky_golay(x, 11, times=2))
    True
    """
    stream = savitzky_golay(window_size, times, edge_mode, polyorder, delta, axis)
    return _smoothed(stream, blocks)


def _smoothed(stream: Stream, blocks: Iterable[ArrayLike]) -> Iterator[NDArray[Any]]:
    pushed = False
    for block in blocks:
        out = stream.push(block)
        pushed = True
        if out.shape[stream._axis]:
            yield out
    if pushed:
        out = stream.close()
        if out.shape[stream._axis]:
            yield out
