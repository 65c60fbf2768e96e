"""The chunked form on a ``distributed`` cluster.

What :mod:`tarvo._algos.voduv.chunked` needs to know about the scheduler when it builds a graph,
at call time: whether the result will be computed by a ``distributed`` client (the default
client, as Dask's own scheduler choice would pick it), how many threads the tasks are sized for,
that every worker imports this package in the client's version, and how NumPy input reaches
the workers (scattered once, in the stretches the tasks read, instead of inside the graph).
"""

from __future__ import annotations

import asyncio
import os
import sys
import threading
import uuid
import weakref
from typing import Any

from .. import __version__

_PACKAGE = "tarvo._algos.voduv"
_INSTALL = f"pip install 'tarvo-voduv-signal[dask]=={__version__}'"


def distributed_client() -> Any:
    """The ``distributed`` client that will compute a collection made now, or None.

    That is the client Dask's scheduler choice gives (the default client, unless
    ``dask.config`` names another scheduler); ``distributed`` is never imported here."""
    if "distributed" not in sys.modules:
        return None
    import dask.base
    from distributed import Client

    try:
        get = dask.base.get_scheduler()  # type: ignore[no-untyped-call]
    except Exception:  # a scheduler setting that names nothing usable: not a client's
        return None
    client = getattr(get, "__self__", None)
    # An asynchronous client answers with coroutines, which a call cannot wait for: its
    # graphs are built as for the threaded scheduler (the data then travels in the graph).
    if isinstance(client, Client) and client.status == "running" and not client.asynchronous:
        return client
    return None


def prepare() -> tuple[Any, int]:
    """The ``distributed`` client of a call (or None), its workers checked, and the threads
    that the call's tasks are sized for: the client's workers' threads, else
    ``dask.config``'s ``num_workers``, else the cores of this machine."""
    client = distributed_client()
    if client is not None:
        nthreads = client.nthreads()
        check_workers(client, list(nthreads))
        threads = sum(nthreads.values())
        if threads:
            return client, int(threads)
        # No workers yet (a cluster that scales up from none): nothing to scatter to; the
        # data travels in the graph, as for the threaded scheduler.
        client = None
    return client, configured_threads()


def configured_threads() -> int:
    import dask

    configured = dask.config.get("num_workers", None)
    if configured:
        return max(int(configured), 1)
    return os.cpu_count() or 1


# --- every worker runs this package in the client's version -----------------------------------

# The workers of each client that are known to import the package in the client's version.
# Depends on the client's set of workers: every call compares it (the addresses that
# client.nthreads() reports, fetched for the task sizes anyway) with this set and checks the
# addresses it has not seen; a worker restarted at the same address runs the same installation.
# A worker that joins between two calls is covered by the plugin registered at the first check.
_checked: weakref.WeakKeyDictionary[Any, set[str]] = weakref.WeakKeyDictionary()
_checked_lock = threading.Lock()


def check_workers(client: Any, workers: list[str]) -> None:
    """Raise ImportError naming the workers among `workers` (addresses) that cannot import
    the package in the client's version, and what to install; each worker is checked once
    per client."""
    with _checked_lock:
        seen = _checked.get(client)
        if seen is None:
            # The scheduler unpickles the graphs: it needs the package too, asked once.
            answer = client.run_on_scheduler(_probe(), __version__)
            if answer is not None:
                raise ImportError(missing_message({client.scheduler.address: answer},
                                                  "the scheduler"), name=_PACKAGE)
            seen = _checked[client] = set()
            client.register_plugin(_worker_plugin(__version__), name=f"{_PACKAGE}-check")
        new = sorted(set(workers) - seen)
        if not new:
            return
        answers = client.run(_probe(), __version__, workers=new, on_error="return")
        failing = {}
        for address in new:
            answer = answers.get(address)
            if answer is None and address in answers:
                seen.add(address)
            elif isinstance(answer, str):
                failing[address] = answer
            # Anything else is the run's own failure (a worker leaving meanwhile): that
            # worker is asked again at the next call.
    if failing:
        raise ImportError(missing_message(failing), name=_PACKAGE)


def missing_message(failing: dict[str, str], where: str | None = None) -> str:
    """The error's text: the machines (`where`, else the workers) that lack the package,
    what each lacks, and what to install."""
    if where is None:
        where = f"{len(failing)} {'worker' if len(failing) == 1 else 'workers'}"
    problems = "; ".join(f"{address}: {problem}" for address, problem in failing.items())
    return (f"{_PACKAGE} {__version__} cannot be imported on {where} of the distributed "
            f"client ({problems}); the scheduler and every worker need the client's build: "
            f"{_INSTALL}")


def _probe() -> Any:
    """A function, sent by value, that the scheduler or a worker runs: None when it imports
    the package in `version`, else what it lacks; on a worker that lacks it, the stand-ins
    of the worker plugin are put in place (see _check_here)."""
    install = _INSTALL
    check = _check_here()

    def probe(version: str, dask_worker: Any = None) -> str | None:
        problem: str | None = check(version, install,
                                    None if dask_worker is None else dask_worker.address)
        return problem

    return probe


def _check_here() -> Any:
    """A function, sent by value, that a worker runs to learn what it lacks of the package in
    `version` (None when nothing), from the real import: the stand-ins an earlier check left
    are taken away first, and the package's own modules they had replaced are put back. Where
    something is lacking and `address` is given (the worker plugin), stand-ins are put in the
    package's place (see _worker_plugin). It refers to nothing of this package, so a worker
    without the package can unpickle it; however often it runs, it leaves one finder at most
    on the worker's sys.meta_path."""
    def check(version: str, install: str, address: str | None) -> str | None:
        import importlib
        import importlib.abc
        import importlib.machinery
        import sys
        import types

        package = "tarvo._algos.voduv"

        def ours(name: str) -> bool:
            return name == package or name.startswith(package + ".")

        # Stand-ins of an earlier check: the finder, its modules, and the package's own
        # modules it had put aside (a version other than the client's).
        kept: dict[str, Any] = {}
        for finder in [f for f in sys.meta_path if getattr(f, "voduv_stand_ins", None)]:
            sys.meta_path.remove(finder)
            earlier = getattr(finder, "voduv_stand_ins")
            for name, made in earlier["made"].items():
                if sys.modules.get(name) is made:
                    del sys.modules[name]
            kept.update(earlier["kept"])
        sys.modules.update(kept)
        try:
            module = importlib.import_module(package)
            found = getattr(module, "__version__", None)
            problem = None if found == version else f"version {found} is installed, not {version}"
        except Exception as exc:
            problem = f"{type(exc).__name__}: {exc}"
        if problem is None or address is None:
            return problem
        message = (f"tarvo._algos.voduv {version} cannot be imported on 1 worker of the "
                   f"distributed client ({address}: {problem}); the scheduler "
                   f"and every worker need the client's build: {install}")

        class Missing:
            # Unpickling makes instances without calling the class; a call is a task.
            def __init__(self, *args: Any, **kwargs: Any) -> None:
                raise ImportError(message, name=package)

            def __setstate__(self, state: Any) -> None:
                pass

        class Stub(types.ModuleType):
            def __getattr__(self, name: str) -> Any:
                if name.startswith("__"):
                    raise AttributeError(name)
                stand_in = type(name, (Missing,), {})
                setattr(self, name, stand_in)
                return stand_in

        # The stand-ins replace this package only; its parents, where the worker lacks
        # them too, are empty packages, so that other packages under them still import.
        parents = []
        for parent in ("tarvo", "tarvo._algos"):
            try:
                importlib.import_module(parent)
            except ImportError:
                parents.append(parent)
        state: dict[str, dict[str, Any]] = {"made": {}, "kept": {}}

        class Loader(importlib.abc.Loader):
            def create_module(self, spec: Any) -> Any:
                if spec.name in parents:
                    made = types.ModuleType(spec.name)
                else:
                    made = Stub(spec.name)
                    setattr(made, "__voduv_lacking__", problem)
                made.__path__ = []
                state["made"][spec.name] = made
                return made

            def exec_module(self, module: Any) -> None:
                pass

        class Finder(importlib.abc.MetaPathFinder):
            voduv_stand_ins = state

            def find_spec(self, name: str, path: Any = None, target: Any = None) -> Any:
                if name in parents or ours(name):
                    return importlib.machinery.ModuleSpec(name, Loader(), is_package=True)
                return None

        for name in [n for n in sys.modules if ours(n)]:
            state["kept"][name] = sys.modules.pop(name)
        sys.meta_path.insert(0, Finder())
        return problem

    return check


def _worker_plugin(version: str) -> Any:
    """A worker plugin, sent by value, for the workers that join later: on a worker that
    cannot import the package in `version`, the package's names resolve to stand-ins, so
    that a task of this package unpickles there and fails with the same ImportError as the
    check at the call, which reaches the client as the task's error (rather than the worker
    dying as it reads a task it cannot unpickle). Registered again (another client), it
    checks afresh: the stand-ins of the last registration go first."""
    from distributed import WorkerPlugin

    install = _INSTALL
    check = _check_here()

    class VersionCheck(WorkerPlugin):
        def setup(self, worker: Any) -> None:
            problem = check(version, install, worker.address)
            if problem is not None:
                worker.log_event("tarvo-voduv-missing", {"worker": worker.address,
                                                         "problem": problem})

    return VersionCheck()


# --- NumPy input -------------------------------------------------------------------------------

# Where the next call's first part goes among the running workers: calls take turns, as
# distributed's own scatter does, so that calls of a few parts do not all fill one worker.
_turn = 0
_turn_lock = threading.Lock()

# The clients whose workers this process could not reach directly: their later calls send
# through the scheduler at once, instead of waiting for a connect timeout again.
_unreachable: weakref.WeakSet[Any] = weakref.WeakSet()

LOST_PART = ("a part of the NumPy input of tarvo._algos.voduv.chunked was lost with worker "
             "{address}, which held it: the call sent it there once, from the client, and no "
             "task can make it again. To smooth data that survives a lost worker, make it on "
             "the workers (dask.array.from_zarr, dask.array.random, or an array persisted "
             "there), or pass dask.array.from_array(x), whose graph keeps a copy of it (sent "
             "through the scheduler, which is slower)")


def lost_part(address: str) -> Any:
    """What a scattered part's key computes when the worker holding it has been lost (the
    scheduler then runs it): the error that says so."""
    raise RuntimeError(LOST_PART.format(address=address))


def direct(client: Any) -> bool:
    """Whether the call sends NumPy input straight to the workers, as the client's own
    ``direct_to_workers`` says, and for None as distributed's scatter decides: straight only
    from inside a worker of the same scheduler, through the scheduler everywhere else. Never
    once a direct share from this process has failed to reach them."""
    choice = client.direct_to_workers
    if choice is None:
        from distributed import get_worker   # type: ignore[import-untyped,unused-ignore]

        try:
            worker = get_worker()
        except Exception:
            return False
        choice = worker.scheduler.address == client.scheduler.address
    return bool(choice) and client not in _unreachable


def scatter(client: Any, parts: list[Any]) -> list[Any]:
    """`parts` (NumPy arrays, views) sent to the workers once, without hashing, in turn to
    each running worker: futures in the same order, which the graph holds in their place.

    Sent straight from the client where the client's choice is to reach the workers directly
    (see `direct`), else through the scheduler. Each worker's share travels over its own
    connection, sent from a thread of its own (no more threads than cores): the client's one event loop sends
    them one write at a time, which on loopback made the transfer about two thirds as fast
    as three threads sending at once. The scheduler then learns where each part is, as from
    distributed's direct scatter. The shares not sent (a worker that cannot be reached, or
    that left meanwhile) go through the scheduler instead, after at most one connect timeout
    (``distributed.comm.timeouts.connect``): once one share fails, no other is tried.

    The scheduler is also told what each part's key computes should the worker that holds
    it be lost: `lost_part`, the error that names that worker. A result then fails with it,
    never as a cancelled computation."""
    global _turn
    if not parts:
        return []
    workers = sorted(client.sync(client.scheduler.ncores_running)) if direct(client) else []
    if not workers:
        futures = list(client.scatter(parts, direct=False, hash=False))
        _mark_lost_parts(client, futures, dict(client.who_has(futures)))
        return futures
    with _turn_lock:
        first = _turn
        _turn += len(parts)
    keys = [f"{type(part).__name__}-{uuid.uuid4().hex}" for part in parts]
    shares: dict[str, dict[str, Any]] = {}
    for k, (key, part) in enumerate(zip(keys, parts)):
        shares.setdefault(workers[(first + k) % len(workers)], {})[key] = part
    replies: dict[str, Any] = {}
    pending = list(shares.items())
    failed = threading.Event()

    def send() -> None:
        while not failed.is_set():
            try:
                address, share = pending.pop()
            except IndexError:
                return
            try:
                replies[address] = asyncio.run(_update_data(address, share,
                                                            client.connection_args))
            except Exception as exc:  # the worker is not reached: the parts go another way
                replies[address] = exc
                failed.set()

    # Never on the calling thread, whose event loop may be running (a notebook's); no more
    # threads than cores, each sending one share after another.
    threads = [threading.Thread(target=send, daemon=True, name="tarvo-voduv-scatter")
               for _ in range(min(len(shares), os.cpu_count() or 1))]
    for thread in threads:
        thread.start()
    try:
        for thread in threads:
            thread.join()
    except BaseException:
        # Interrupted: the shares in flight still land; the scheduler learns of them, and
        # they are released at once, rather than left on the workers unknown to it.
        for thread in threads:
            thread.join()
        _register(client, shares, replies)
        raise
    arrived = _register(client, shares, replies)
    if not arrived:
        _unreachable.add(client)   # no worker could be reached at all
    holders: dict[Any, Any] = {key: address for address, share in shares.items()
                               for key in share}
    ordered = [arrived.get(key) for key in keys]
    missing = [k for k, future in enumerate(ordered) if future is None]
    if missing:
        sent = client.scatter([parts[k] for k in missing], direct=False, hash=False)
        for k, future in zip(missing, sent):
            ordered[k] = future
        holders.update(client.who_has(sent))
    _mark_lost_parts(client, ordered, holders)
    return ordered


def _arrived(reply: Any) -> bool:
    return isinstance(reply, dict) and reply.get("status") == "OK"


def _mark_lost_parts(client: Any, futures: list[Any], holders: dict[Any, Any]) -> None:
    """Tell the scheduler what the keys of `futures` compute should their data be lost: the
    error naming the worker that held each (`holders`: key -> address, or addresses). A key
    that the scheduler holds as data gains that task and stays in memory."""
    from dask.delayed import Delayed

    tasks = []
    for future in futures:
        held = holders.get(future.key)
        if not isinstance(held, str):
            held = ", ".join(sorted(held or ())) or "unknown"
        tasks.append(Delayed(future.key,  # type: ignore[no-untyped-call]
                             {future.key: (lost_part, held)}))
    # The futures of this persist are dropped at once: the graph's own futures hold the keys.
    client.persist(tasks, optimize_graph=False)


def _register(client: Any, shares: dict[str, dict[str, Any]],
              replies: dict[str, Any]) -> dict[str, Any]:
    """The scheduler told where the shares that arrived are, for this client: a future of
    each of their parts, by key."""
    arrived = {address: reply["nbytes"] for address, reply in replies.items()
               if _arrived(reply)}
    who_has = {key: [address] for address in arrived for key in shares[address]}
    if who_has:
        client.sync(client.scheduler.update_data, who_has=who_has,
                    nbytes={key: n for nbytes in arrived.values() for key, n in nbytes.items()},
                    client=client.id)
    from distributed import Future

    # The scheduler holds these parts for this client now; each future releases its part
    # when the last reference to it goes, as a future of distributed's scatter does.
    return {key: Future(key, client, state="memory")  # type: ignore[no-untyped-call]
            for key in who_has}


async def _update_data(address: str, share: dict[str, Any], connection_args: Any) -> Any:
    """`share` ({key: part}) stored on the worker at `address`, over a connection of this
    thread's own event loop; the worker's reply."""
    from distributed.core import rpc
    from distributed.protocol import to_serialize  # type: ignore[attr-defined]

    worker = rpc(address, connection_args=connection_args)  # type: ignore[no-untyped-call]
    try:
        data = {key: to_serialize(part)  # type: ignore[no-untyped-call]
                for key, part in share.items()}
        return await worker.update_data(data=data)
    finally:
        await worker.close_rpc()  # type: ignore[no-untyped-call]
