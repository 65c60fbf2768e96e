"""The chunked form on a ``distributed`` cluster.

What :mod:`tarvo._algos.voduv.chunked` needs to know about the scheduler when it builds a graph,
at call time: whether the result will be computed by a ``distributed`` client (the default
client, as Dask's own scheduler choice would pick it), how many threads the tasks are sized for,
that every worker imports this package in the client's version, and how NumPy input reaches
the workers (scattered once, in the stretches the tasks read, instead of inside the graph).
"""

from __future__ import annotations

import os
import sys
import threading
import weakref
from typing import Any

from . import __version__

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
    """A function, sent by value, that a worker runs: None when it imports the package in
    `version`, else what it lacks. It refers to nothing of this package, so a worker without
    the package can unpickle it."""
    def probe(version: str) -> str | None:
        import importlib

        try:
            module = importlib.import_module("tarvo._algos.voduv")
        except Exception as exc:
            return f"{type(exc).__name__}: {exc}"
        # The stand-in that the worker plugin made, where the worker lacks the package.
        lacking = getattr(module, "__voduv_lacking__", None)
        if lacking is not None:
            return str(lacking)
        found = getattr(module, "__version__", None)
        if found != version:
            return f"version {found} is installed, not {version}"
        return None

    return probe


def _worker_plugin(version: str) -> Any:
    """A worker plugin, sent by value, for the workers that join later: on a worker that
    cannot import the package in `version`, the package's names resolve to stand-ins, so
    that a task of this package unpickles there and fails with the same ImportError as the
    check at the call, which reaches the client as the task's error (rather than the worker
    dying as it reads a task it cannot unpickle)."""
    from distributed import WorkerPlugin

    install = _INSTALL

    class VersionCheck(WorkerPlugin):
        def setup(self, worker: Any) -> None:
            import importlib
            import importlib.abc
            import importlib.machinery
            import sys
            import types

            try:
                module = importlib.import_module("tarvo._algos.voduv")
                found = getattr(module, "__version__", None)
                problem = (None if found == version
                           else f"version {found} is installed, not {version}")
            except Exception as exc:
                problem = f"{type(exc).__name__}: {exc}"
            if problem is None:
                return
            message = (f"tarvo._algos.voduv {version} cannot be imported on 1 worker of the "
                       f"distributed client ({worker.address}: {problem}); the scheduler "
                       f"and every worker need the client's build: {install}")

            class Missing:
                # Unpickling makes instances without calling the class; a call is a task.
                def __init__(self, *args: Any, **kwargs: Any) -> None:
                    raise ImportError(message, name="tarvo._algos.voduv")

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
            package = "tarvo._algos.voduv"
            parents = []
            for parent in ("tarvo", "tarvo._algos"):
                try:
                    importlib.import_module(parent)
                except ImportError:
                    parents.append(parent)

            class Loader(importlib.abc.Loader):
                def create_module(self, spec: Any) -> Any:
                    if spec.name in parents:
                        made = types.ModuleType(spec.name)
                    else:
                        made = Stub(spec.name)
                        setattr(made, "__voduv_lacking__", problem)
                    made.__path__ = []
                    return made

                def exec_module(self, module: Any) -> None:
                    pass

            class Finder(importlib.abc.MetaPathFinder):
                def find_spec(self, name: str, path: Any = None, target: Any = None) -> Any:
                    if name in parents or name == package or name.startswith(package + "."):
                        return importlib.machinery.ModuleSpec(name, Loader(),
                                                              is_package=True)
                    return None

            for name in [n for n in sys.modules
                         if n == package or n.startswith(package + ".")]:
                del sys.modules[name]
            sys.meta_path.insert(0, Finder())
            worker.log_event("tarvo-voduv-missing", {"worker": worker.address,
                                                     "problem": problem})

    return VersionCheck()


# --- NumPy input -------------------------------------------------------------------------------

def scatter(client: Any, parts: list[Any]) -> list[Any]:
    """`parts` (NumPy arrays, views) sent to the workers once, straight from the client and
    without hashing: futures in the same order, which the graph holds in their place."""
    return list(client.scatter(parts, direct=True, hash=False))
