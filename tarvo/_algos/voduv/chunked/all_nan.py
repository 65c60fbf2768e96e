"""The all-NaN rule: whether a line is NaN from end to end, asked by its tasks, answered once.

:class:`_AllNan` (and :class:`_BlocksAllNan` for blocks in memory) decides it for a call, from
the witnesses its tasks report or a scan of the input, on a ``distributed`` cluster too.
"""

from __future__ import annotations

import itertools
import sys
import threading
import uuid
import weakref
from typing import Any

import numpy as np
from numpy.typing import NDArray

class _Answer:
    """The answer of one computation in one process, shared by the deciders of its tasks."""

    __slots__ = ("value", "lock", "__weakref__")

    def __init__(self, value: bool | None = None) -> None:
        self.value = value
        self.lock = threading.Lock()


# The answers of the computations running in this process, by their token: the tasks of one
# computation that reach a worker each unpickle a decider of their own, and find their
# computation's answer here. An answer goes when the last of its deciders goes.
_answers: weakref.WeakValueDictionary[str, _Answer] = weakref.WeakValueDictionary()
_answers_lock = threading.Lock()


def _answer_of(token: str) -> _Answer:
    with _answers_lock:
        answer = _answers.get(token)
        if answer is None:
            answer = _answers[token] = _Answer()
        return answer


class _AllNan:
    """Whether the whole data is NaN, for one computation: data that is entirely NaN gives
    np.full(shape, nan) in memory (float64, positive NaN), whatever the dtype, the NaN bits
    and the edge mode. Only a task whose reads are entirely NaN asks. A task whose reads hold
    a number never asks, so it never waits for the question: it notes the number
    (`saw_number`), which settles the question in this process for every task of the same
    computation after it, at no cost.

    Each computation answers for the data it reads, so nothing is remembered from one
    computation to the next. The object in the graph is a template, which remembers nothing;
    the deciders of a computation share one `_Answer`:
    - on a local scheduler, the template is the argument of a task without inputs
      (`fresh`, or `witnessed` after the witness blocks for a lazy Dask source), which makes
      the computation's decider;
    - where the graph is pickled for a computation (a cluster, a process pool), the template
      draws a new token each time it is pickled, and the deciders unpickled from it in one
      process share the answer of that token (`_answer_of`). Data in memory (NumPy input,
      blocks in memory) is decided as it is pickled, so the answer travels instead of it;
      NumPy input on a cluster is decided at the call, from the data the call scatters
      (`decided`).

    An asking task that finds the question open reads what it needs itself, in its own
    thread: for NumPy data the array, stopping at the first stretch with a number; for a
    Dask source its blocks one at a time, farthest along the axis from the asking span
    first (where data that starts or ends with NaN has its numbers), stopping at the first
    block with a number, each through the synchronous scheduler; on a cluster through its
    client, from a thread that has left the worker's thread count, the farthest block alone
    and then the others in one graph. No pool of threads is made.

    Data that the computation overwrites as it goes (a store into its own source): a task
    notes a number before it returns, so before its result is stored; a stretch already
    overwritten while all its reads were NaN holds only NaN; and a scan that finds only NaN
    answers True only if no task has noted a number meanwhile. So in one process the answer
    is the one for the data as it was read."""

    def __init__(self, source: Any, axis: int = 0, one_task: bool = False) -> None:
        self.source = source
        self.axis = axis
        self.one_task = one_task   # a single task reads all of the data: it asks having seen all
        self._token: str | None = None
        self._answer: _Answer | None = None   # None: the graph's template

    @classmethod
    def decided(cls, value: bool, axis: int = 0) -> _AllNan:
        """A decider whose answer is known (NumPy input on a cluster, decided at the call)."""
        made = cls(None, axis)
        made._answer = _Answer(value)
        return made

    def fresh(self) -> _AllNan:
        """The decider of one computation (a graph task without inputs, on a local
        scheduler); a process pool that pickles it shares its answer per process."""
        made = type(self)(self.source, self.axis, self.one_task)
        made._token = uuid.uuid4().hex
        made._answer = _answer_of(made._token)
        if self._answer is not None:
            # Unpickled with its answer (a process pool pickles this task's template for the
            # computation, deciding data in memory as it does so).
            made._answer.value = self._answer.value
        return made

    def witnessed(self, *entirely_nan: bool) -> _AllNan:
        """The decider of one computation, told whether each of a few blocks is entirely NaN
        (a graph task that runs before any task asks)."""
        made = self.fresh()
        if not all(entirely_nan):
            made.saw_number()
        return made

    def _in_memory(self) -> bool:
        return isinstance(self.source, np.ndarray)

    def __getstate__(self) -> Any:
        answer = self._answer
        value = None if answer is None else answer.value
        if value is None and self._in_memory():
            # Decided here, usually from the first point, rather than sending the data.
            if answer is None:
                value = self._decide(None, 0)
            else:
                with answer.lock:
                    if answer.value is None:
                        answer.value = self._decide(None, 0)
                    value = answer.value
        if value is not None:
            return (None, value, None, self.axis, self.one_task)
        # A template pickled for a computation: the deciders made from this pickle share
        # one answer per process, and the next computation's pickle draws another.
        token = self._token if self._token is not None else uuid.uuid4().hex
        return (token, None, self.source, self.axis, self.one_task)

    def __setstate__(self, state: Any) -> None:
        token, value, source, axis, one_task = state
        self.__init__(source, axis, one_task)  # type: ignore[misc]
        if token is not None:
            self._token = token
            self._answer = _answer_of(token)
        elif value is not None:
            self._answer = _Answer(value)

    def saw_number(self) -> None:
        """A task read a number: the data is not entirely NaN."""
        if self._answer is not None:
            self._answer.value = False

    def _seen_number(self) -> bool:
        return self._answer is not None and self._answer.value is False

    def __call__(self, near: int = 0) -> bool:
        """Whether the data is entirely NaN, asked by a task whose reads are; `near` is where
        along the axis its reads start (the blocks farthest from them are read first)."""
        answer = self._answer
        if answer is None:
            # The template itself, in a computation the graph was not built for (one made
            # for a cluster computed on a local scheduler): decided for this task alone.
            return self.fresh()(near)
        if answer.value is not None:
            return answer.value
        if self.one_task:
            return True
        worker = _distributed_worker()
        if worker is None:
            with answer.lock:
                if answer.value is None:
                    found = self._decide(None, near)
                    if answer.value is None:   # else a task noted a number meanwhile
                        answer.value = found
            return answer.value
        from distributed import get_client, rejoin, secede

        # On a cluster the blocks are read by tasks on the workers: this thread leaves the
        # worker's thread count before it waits (for the lock too), so that those tasks, and
        # other blocks waiting for the same decision, never starve it.
        secede()  # type: ignore[no-untyped-call]
        try:
            with answer.lock:
                if answer.value is None:
                    found = self._decide(get_client(), near)
                    if answer.value is None:
                        answer.value = found
        finally:
            rejoin()  # type: ignore[no-untyped-call]
        return answer.value

    def _decide(self, client: Any, near: int) -> bool:
        source = self.source
        if isinstance(source, np.ndarray):
            return _scan_all_nan(source)
        import dask.array as da

        if isinstance(source, _Persisted):
            source = source.array(client)
        flags = []
        for index in _blocks_farthest_first(source.chunks, self.axis, near):
            if self._seen_number():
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
                if not bool(future.result()) or self._seen_number():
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
    is decided as it is pickled and travels alone (`source`: (start, stop, block) along the
    axis of every non-empty block)."""

    def _in_memory(self) -> bool:
        return self.source is not None

    def _decide(self, client: Any, near: int) -> bool:
        held = sorted(self.source, key=lambda held: -max(abs(held[0] - near),
                                                          abs(held[1] - near)))
        for _, _, block in held:
            if self._seen_number():
                return False   # a task has read a number meanwhile
            if not _scan_all_nan(block):
                return False
        return True


class _Persisted:
    """A Dask array persisted on a ``distributed`` cluster, as an all-NaN decider carries it
    into every task: its name, chunks and dtype only (the blocks are held on the cluster under
    their keys for as long as the array is), so that a task carries a few bytes, not a graph."""

    def __init__(self, x: Any) -> None:
        self.name, self.chunks, self.dtype = x.name, x.chunks, x.dtype

    def array(self, client: Any) -> Any:
        import dask.array as da
        from distributed import Future

        keys = itertools.product(*(range(len(c)) for c in self.chunks))
        graph = {(self.name, *k): Future((self.name, *k), client)  # type: ignore[no-untyped-call]
                 for k in keys}
        return da.core.Array(graph, self.name, self.chunks,  # type: ignore[no-untyped-call]
                             dtype=self.dtype)


def _persisted_on(x: Any, client: Any) -> bool:
    """Whether every block of `x` is a future of `client` under the block's own key (an array
    persisted there)."""
    from distributed import Future

    graph = x.__dask_graph__()
    keys = [(x.name, *k) for k in itertools.product(*(range(len(c)) for c in x.chunks))]
    try:
        values = [graph[key] for key in keys]
    except (KeyError, TypeError):
        return False
    return len(graph) == len(keys) and all(
        isinstance(v, Future) and v.key == key and v.client is client
        for key, v in zip(keys, values))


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
    if not np.isnan(array[(0,) * array.ndim]):
        return False   # the common case, at the cost of one point
    step = max(1, 2**20 // max(array.size // array.shape[0], 1))
    return all(np.isnan(array[start:start + step]).all()
               for start in range(0, array.shape[0], step))
