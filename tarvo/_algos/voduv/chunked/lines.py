"""A task's own work: the output block of one span of lines, from the parts it reads.

Module level, so that the functions and classes of a task pickle by reference: :class:`_Spec`
(what the task needs besides its data), :class:`_Line` (the parts as one line),
:func:`_smooth_block` (the task itself), its pieces (:func:`_pieces`) and its passes over each
piece (:func:`_passes`, through the exact engine).
"""

from __future__ import annotations

import bisect
import itertools
import math
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from .._exact import plan as _plan, vector as _vector
from .._exact.plan import Plan
from . import tasks as _tasks

if TYPE_CHECKING:
    from .all_nan import _AllNan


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


def _along(block: NDArray[Any], start: int, stop: int, axis: int) -> NDArray[Any]:
    return block[_cut(block.ndim, axis, start, stop)]


def _copy_along(block: NDArray[Any], start: int, stop: int, axis: int) -> NDArray[Any]:
    return block[_cut(block.ndim, axis, start, stop)].copy()


def _first(value: Any, *after: Any) -> Any:
    """`value`, once the tasks of `after` have run."""
    return value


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
            if part.size < _tasks._GATHER_ELEMENTS:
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
    savgol_filter's coefficients (the exact engine of tarvo._algos.voduv._exact), written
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
        # The data as it is: a view of it, as Dask's own compute gives one, but never a
        # read-only one (Dask's results are writeable).
        view = line.get(spec.a, spec.b)
        return view if view.flags.writeable else view.copy()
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
    if passes < 2 or lines < 2 or lines * step <= _tasks._PIECE_POINTS:
        return [whole]
    other = max((k for k in range(len(shape)) if k != axis), key=lambda k: shape[k])
    count = shape[other]
    size = max(1, count * max(1, _tasks._PIECE_POINTS // step) // lines)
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
        step = max(_tasks._PIECE_POINTS // max(lines, 1),
                   _tasks._PIECE_REACHES * (reach_before + reach_after), 1)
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
        edge = max(spec.least, _tasks._PIECE_REACHES * (reach_before + reach_after))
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
    return not _plan._fallback_forced and _vector.reads(dtype) and _vector.available()


def _interiors(plan: Plan, src: NDArray[Any], out: NDArray[Any], axis: int,
               passes: int) -> bool:
    """Plan.interiors_into, for any number of passes: the vector kernel takes at most
    `_KERNEL_PASSES` in one call, and the passes beyond go through it again, from the
    previous calls' outputs in `out`'s dtype (as each pass reads its input)."""
    while passes > _tasks._KERNEL_PASSES:
        shape = list(src.shape)
        shape[axis] -= _tasks._KERNEL_PASSES * (plan.before + plan.after)
        between = np.empty(tuple(shape), out.dtype)
        if not plan.interiors_into(src, between, axis, _tasks._KERNEL_PASSES):
            return False    # nothing written: the caller makes the passes one at a time
        src, passes = between, passes - _tasks._KERNEL_PASSES
    return plan.interiors_into(src, out, axis, passes)


def _passes(plan: Plan, src: NDArray[Any], out: NDArray[Any], first: bool, last: bool,
            passes: int, axis: int, buffers: list[NDArray[Any]]) -> None:
    """All passes over `src`, the last one written into `out`. `src` starts (ends) at the
    true start (end) of the axis where `first` (`last`), and otherwise holds the points that
    the passes read before (after) the outputs. The passes in between go to two buffers
    in `buffers`, made on first need and kept for the task's next pieces."""
    ndim = src.ndim
    if passes > 1 and not first and not last and _interiors(plan, src, out, axis, passes):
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


def _cut(ndim: int, axis: int, start: int | None, stop: int | None) -> tuple[slice, ...]:
    index = [slice(None)] * ndim
    index[axis] = slice(start, stop)
    return tuple(index)
