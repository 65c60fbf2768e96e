"""The task policy of a call: how its work is cut into tasks, and a task's into pieces.

A few tasks per thread of the scheduler, none so small that scheduling it costs more than it
saves, none so large that the blocks in flight take much memory: :func:`_spans` for the spans
along the axis, :func:`_line_blocks` for NumPy input whose axis is too short to cut, and
:class:`_Reach`, how far a span's points read around it. The sizes of a task's pieces, which
:mod:`.lines` reads, are here too, beside those of the tasks.
"""

from __future__ import annotations

import itertools
import math
import operator

from .._exact.plan import Plan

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

# The most passes the vector kernel takes in one call.
_KERNEL_PASSES = 2**20

# Input parts (blocks, or the stretches of them a task reads) of fewer elements than this are
# copied, end to end, into one array per run of them before the passes: a seam between two
# parts costs a few calls of the kernel from Python, much more than copying this many elements.
_GATHER_ELEMENTS = 2**16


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
