"""The seams between the spans of a line: the points around each, copied once for both sides.

A span's task reads the points that its passes need beyond its own from the spans beside it.
Where a result is stored into its own input, those points may be overwritten before the
other span has read them, so the first of the two tasks to run copies them, and both read
that copy (:class:`_Seams` in the graph, :class:`_SeamCopies` in the tasks).
"""

from __future__ import annotations

import threading
from collections.abc import Callable
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .lines import _cut, _first
from .tasks import _Reach


class _Seams:
    """The seams between the spans of a line, and what the spans beside each read through it:
    `before` points before the seam and `after` after it, each span from the other's. A store
    of a result into its own input (``da.store(result, x)``) writes a span's points once its
    task has run, while the span on the other side may not have run yet: so the points around
    a seam are copied (see :class:`_SeamCopies`) by whichever of its two spans runs first, at
    its start, before either of them can be stored, and both read them from that copy. A span
    reads its own points from the input itself: only its own store writes them. `read(p, q)`
    gives the input parts of the line's p ... q (periodic where `wrapped`). A line of one
    span, or a reach of nothing, has no seam: its span reads the input as it is."""

    def __init__(self, graph: dict[Any, Any], copies: Any, bounds: list[int], length: int,
                 reach: _Reach, wrapped: bool, axis: int,
                 read: Callable[[int, int], list[Any]]) -> None:
        self.copies, self.length, self.axis, self.read = copies, length, axis, read
        self.before, self.after = reach.before, reach.after
        at = bounds[1:-1] + ([0] if wrapped else []) if len(bounds) > 2 else []
        self.at = {seam: _Seam(axis, read(seam - self.before, seam + self.after))
                   for seam in at} if self.before + self.after else {}
        if self.at:
            graph[copies] = (_SeamCopies,)

    def parts(self, lo: int, a: int, b: int, hi: int) -> list[Any]:
        """The parts of a task that computes a ... b from lo ... hi: the points before `a` and
        after `b` from the copies of their seams, its own from the input."""
        if not self.at:
            return list(self.read(lo, hi))
        # Without a seam on a side, that side is a true end, read up to and no further.
        left, right = self.at.get(a % self.length), self.at.get(b % self.length)
        parts: list[Any] = []
        if a > lo:
            parts.append((_seam_part, self.copies, left, 0, a - lo))
        own = self.read(a, b)
        # A span that reads nothing through a seam (window 2 reads on one side only) still
        # makes its copy if it runs first: its store would overwrite what the other reads.
        unread = [(_seam_part, self.copies, seam, 0, 0)
                  for seam, reads in ((left, a > lo), (right, hi > b))
                  if seam is not None and not reads]
        parts += [(_first, own[0], *unread)] + own[1:] if unread else own
        if hi > b:
            parts.append((_seam_part, self.copies, right, self.before,
                          self.before + hi - b))
        return parts


class _Seam:
    """The input parts around one seam, from `before` points before it to `after` after it."""

    def __init__(self, axis: int, parts: list[NDArray[Any]]) -> None:
        self.axis, self.parts = axis, parts

    def copy(self) -> NDArray[Any]:
        # The dtype as it is: concatenate would make a big-endian part native.
        return np.concatenate(self.parts, axis=self.axis, dtype=self.parts[0].dtype)


class _SeamCopies:
    """The copies of the seams that one computation has made: a task without inputs makes a
    fresh one for each computation, which its spans share (the data may have changed since
    the last one). Pickled (a process pool), it travels empty: a process's stores never
    reach the caller's data, and each task then copies its seams for itself."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._copies: dict[_Seam, tuple[threading.Lock, list[NDArray[Any]]]] = {}

    def __reduce__(self) -> tuple[type[_SeamCopies], tuple[()]]:
        return (_SeamCopies, ())

    def of(self, seam: _Seam) -> NDArray[Any]:
        with self._lock:
            lock, held = self._copies.setdefault(seam, (threading.Lock(), []))
        with lock:
            if not held:
                held.append(seam.copy())
            return held[0]


def _seam_part(copies: _SeamCopies, seam: _Seam, start: int, stop: int) -> NDArray[Any]:
    """start ... stop of the copy of the points around `seam`."""
    copy = copies.of(seam)
    return copy[_cut(copy.ndim, seam.axis, start, stop)]
