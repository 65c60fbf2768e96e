"""The three graph builders: NumPy input, Dask input, and Dask blocks already in memory.

Each cuts the axis into the spans of :mod:`.tasks`, gives every task the parts of the input it
reads (around the seams between spans, through the copies of :mod:`.seams`) and the all-NaN
decision of :mod:`.all_nan`, and makes the tasks of :mod:`.lines`.
"""

from __future__ import annotations

import itertools
import math
import uuid
from collections.abc import Iterator
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .._exact.plan import Plan, result_dtype
from . import cluster as _cluster
from .all_nan import (_AllNan, _BlocksAllNan, _Persisted, _entirely_nan_block, _persisted_on,
                      _scan_all_nan)
from .lines import _Spec, _along, _copy_along, _cut, _first, _smooth_block
from .seams import _Seams
from .tasks import _Reach, _line_blocks, _spans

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
        # On a cluster the question is answered here, from the data the call scatters (usually
        # from its first point): each task carries the answer, so that no task waits for a
        # task of the decision and its transfer from another worker first.
        decider = _AllNan.decided(_scan_all_nan(array), axis)
    elif floating:
        # A task without inputs makes each computation's decider: the answer is for the data
        # as that computation reads it.
        decider = f"{name}-all-nan"
        graph[decider] = (_AllNan.fresh,
                          _AllNan(array, axis, len(bounds) == 2 and len(cuts) == 2))
    wrapped = _periodic(plan, reach, length)
    tasks: list[tuple[Any, _Spec, list[Any]]] = []
    for group, (g, h) in enumerate(itertools.pairwise(cuts)):
        lines_of = array[_cut(array.ndim, across, g, h)] if across is not None else array

        def read(p: int, q: int, lines_of: NDArray[Any] = lines_of) -> list[Any]:
            return [lines_of[_cut(array.ndim, axis, s, e)] for s, e in _segments(p, q, length)]
        # On a client the scatter copies the stretches at the call: no store can reach them.
        seams = None if client is not None else _Seams(
            graph, f"{name}-seams", bounds, length, reach, wrapped, axis, read)
        for where, (a, b) in enumerate(itertools.pairwise(bounds)):
            lo, hi = _reads(a, b, length, reach, wrapped)
            parts = read(lo, hi) if seams is None else seams.parts(lo, a, b, hi)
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


def _graph_from_dask(da: Any, x: Any, axis: int, passes: int, plan: Plan | None,
                     threads: int) -> Any:
    """One task per span along `axis` and block on the other axes, reading the blocks of `x`
    that its span covers whole and views of those it covers in part."""
    from dask.highlevelgraph import HighLevelGraph

    floating = x.dtype.kind == "f"
    dtype = result_dtype(x.dtype) if passes else x.dtype
    if not passes and not floating:
        return x   # nothing to smooth and nothing that can be NaN
    client = _cluster.distributed_client()
    if client is None:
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
    # The slices of a neighbouring block that a span reads are tasks of their own, named as
    # Dask's rechunking names its own slicing tasks: distributed expects those to take no
    # time ('rechunk-split' in its default-task-durations) and never moves one away from
    # the worker holding its block, so a span elsewhere receives its slice, never the block.
    # Under any other name their duration is unknown until they have run once, and on the
    # first run a busy worker's slicing tasks were stolen, each copying the whole block.
    part_name = f"rechunk-split-{uuid.uuid4().hex}"
    graph: dict[Any, Any] = {}
    decider: Any = None
    one_task = len(bounds) == 2 and blocks == 1
    if floating and client is not None and _persisted_on(x, client):
        # Blocks held on the cluster: each task carries the decider (a few bytes), and none
        # waits for anything of the question; a task whose reads are entirely NaN reads the
        # held blocks it needs through the cluster (see _AllNan).
        decider = _AllNan(_Persisted(x), axis, one_task)
    elif floating:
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
        graph[decider] = (_AllNan.witnessed, _AllNan(x, axis, one_task), *witnesses)
    # The stretches a span reads around its own, from its neighbours' spans, are copied, each
    # by a task of its own (a slicing task, as above), which the neighbour too depends on: a
    # store of the result into its own source (``da.store(result, target)`` where the source
    # reads `target`) then overwrites them only once they are copied, whatever the source's
    # tasks hand out. A span's own points are overwritten by its own store only. Blocks held
    # on a cluster are the workers' own copies, which no store reaches: their halos are
    # slices, for which no span waits but the one that reads it.
    halo_name = f"rechunk-split-{uuid.uuid4().hex}"
    seamed = (len(bounds) > 2 and reach.before + reach.after > 0
              and not (client is not None and _persisted_on(x, client)))
    for other in itertools.product(*(range(len(c)) for c in others)):
        def source_key(block: int) -> tuple[Any, ...]:
            return (x.name, *other[:axis], block, *other[axis:])

        def pieces(lo: int, hi: int) -> list[Any]:
            parts: list[Any] = []
            for block, p, q, whole in _stretches(starts, lo, hi, length):
                if whole:
                    parts.append(source_key(block))
                elif starts[block] < b and a < starts[block + 1]:
                    # The block that holds the span's own points: cut inside the task, which
                    # then runs where the block is (moving a block costs far more than the
                    # task, so the scheduler leaves it there) and waits for no slicing task.
                    parts.append((_along, source_key(block), p - starts[block],
                                  q - starts[block], axis))
                else:
                    part = (part_name, *source_key(block)[1:], p, q)
                    graph[part] = (_along, source_key(block), p - starts[block],
                                   q - starts[block], axis)
                    parts.append(part)
            return parts

        def copies(lo: int, hi: int) -> list[Any]:
            keys: list[Any] = []
            for block, p, q, _ in _stretches(starts, lo, hi, length):
                key = (halo_name, *source_key(block)[1:], p, q)
                graph[key] = (_copy_along, source_key(block), p - starts[block],
                              q - starts[block], axis)
                keys.append(key)
            return keys
        for where, (a, b) in enumerate(itertools.pairwise(bounds)):
            lo, hi = _reads(a, b, length, reach, wrapped)
            if not seamed:
                parts = pieces(lo, hi)
            else:
                parts = copies(lo, a) + pieces(a, b) + copies(b, hi)
                order = ((copies(a, a + reach.after) if wrapped or a > 0 else [])
                         + (copies(b - reach.before, b) if wrapped or b < length else []))
                if order:
                    parts[0] = (_first, parts[0], *order)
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
        graph[decider] = (_BlocksAllNan.fresh, _BlocksAllNan(held, axis, one_task))
    for other in itertools.product(*(range(len(c)) for c in others)):
        def read(p: int, q: int, other: tuple[int, ...] = other) -> list[Any]:
            parts = []
            for k, s, e, whole in _stretches(starts, p, q, length):
                block = blocks[(*other[:axis], k, *other[axis:])]
                parts.append(block if whole
                             else _along(block, s - starts[k], e - starts[k], axis))
            return _joined(parts, axis)
        seams = _Seams(graph, f"{name}-seams", bounds, length, reach, wrapped, axis, read)
        for where, (a, b) in enumerate(itertools.pairwise(bounds)):
            lo, hi = _reads(a, b, length, reach, wrapped)
            spec = _Spec(plan, axis, passes, lo, a, b, length, wrapped, reach.least, dtype)
            graph[(name, *other[:axis], where, *other[axis:])] = (_smooth_block, spec, decider,
                                                                  *seams.parts(lo, a, b, hi))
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
                # Writeable where the stretches are, as Dask's own result of one block is.
                whole = np.lib.stride_tricks.as_strided(last, tuple(shape), last.strides,
                                                        writeable=last.flags.writeable)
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
