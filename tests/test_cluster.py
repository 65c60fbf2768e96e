"""The chunked form on a distributed cluster of worker processes (3 workers x 4 threads):
NumPy input sent to the workers rather than inside the graph, leading NaN, tasks sized for
the cluster's threads, and a worker that cannot import the package."""

import asyncio
import os
import subprocess
import sys
import time
import warnings
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
da = pytest.importorskip("dask.array")

from tarvo._algos.voduv import __version__, chunked, signal  # noqa: E402
from tarvo._algos.voduv.chunked import all_nan as _all_nan  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
RNG = np.random.default_rng(20261226)
# Larger than distributed's "Sending large graph" threshold (10 MB) once it sits in a graph.
BIG = RNG.normal(size=2 * 10**6)


def assert_identical(got, expected):
    got, expected = np.asarray(got), np.asarray(expected)
    assert (got.shape, got.dtype) == (expected.shape, expected.dtype)
    assert np.array_equal(np.isnan(got), np.isnan(expected))
    keep = ~np.isnan(expected)
    assert got[keep].tobytes() == expected[keep].tobytes()


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=3, threads_per_worker=4, processes=True,
                                  host="127.0.0.1", dashboard_address=None,
                                  silence_logs=50) as cluster, \
            distributed.Client(cluster, direct_to_workers=True) as client:
        yield client


def moved_bytes(client):
    return sum(client.run(lambda dask_worker: dask_worker.transfer_outgoing_bytes_total)
               .values())


def test_numpy_input_is_scattered_once_not_sent_in_the_graph(client):
    cases = [(BIG, 11, 2, "interp", 0),
             (BIG.copy().reshape(400, 5000), 9, 3, "wrap", 1),
             (BIG.astype(np.float32).reshape(2000, 1000), 7, 1, "nearest", 0)]
    for data, window, times, mode, axis in cases:
        with warnings.catch_warnings():
            warnings.simplefilter("error")   # distributed's "Sending large graph" included
            smoothed = chunked.savitzky_golay(data, window, times, mode, axis=axis)
            graph = dict(smoothed.__dask_graph__())
            held = client.persist(smoothed)
            distributed.wait(held)
        # The graph holds futures of the data, no array of it.
        assert not any(isinstance(arg, np.ndarray) and arg.size > 1
                       for task in graph.values() if isinstance(task, tuple) for arg in task)
        assert_identical(held.compute(), signal.savitzky_golay(data, window, times, mode,
                                                               2, 1, axis))


def count_received(dask_scheduler, on):
    """(bytes, graphs): the sizes of what the scheduler's handlers receive and the graphs
    submitted to it, counted while `on`."""
    import functools
    import inspect

    from dask.sizeof import sizeof

    if not on:
        for table in (dask_scheduler.handlers, dask_scheduler.stream_handlers):
            for op, handler in list(table.items()):
                table[op] = getattr(handler, "counted", handler)
        return dask_scheduler.received_bytes, dask_scheduler.received_graphs

    def counting(handler, op):
        # distributed reads each handler's parameters, and awaits those that are coroutines.
        if inspect.iscoroutinefunction(handler):
            @functools.wraps(handler)
            async def counted(*args, **kwargs):
                dask_scheduler.received_bytes += sizeof(kwargs)
                dask_scheduler.received_graphs += op == "update-graph"
                return await handler(*args, **kwargs)
        else:
            @functools.wraps(handler)
            def counted(*args, **kwargs):
                dask_scheduler.received_bytes += sizeof(kwargs)
                return handler(*args, **kwargs)
        counted.counted = handler
        return counted

    dask_scheduler.received_bytes = dask_scheduler.received_graphs = 0
    for table in (dask_scheduler.handlers, dask_scheduler.stream_handlers):
        for op, handler in list(table.items()):
            table[op] = counting(handler, op)


def test_numpy_input_goes_to_the_workers_straight_and_a_lost_share_another_way(client,
                                                                               monkeypatch):
    from tarvo._algos.voduv.chunked import cluster as _cluster

    expected = signal.savitzky_golay(BIG, 11, 1, "nearest")
    held_before = client.run(lambda dask_worker: len(dask_worker.data))
    client.run_on_scheduler(count_received, on=True)
    try:
        smoothed = chunked.savitzky_golay(BIG, 11, 1, "nearest")
        assert_identical(smoothed.compute(), expected)
    finally:
        through_the_scheduler, _ = client.run_on_scheduler(count_received, on=False)
    assert through_the_scheduler < BIG.nbytes // 10
    # A share that does not reach its worker: the parts go by distributed's scatter, and
    # those that did arrive are released with the rest.
    lost = sorted(client.nthreads())[1]
    update_data = _cluster._update_data

    async def failing(address, share, connection_args):
        if address == lost:
            raise OSError("connection reset")
        return await update_data(address, share, connection_args)

    monkeypatch.setattr(_cluster, "_update_data", failing)
    smoothed = chunked.savitzky_golay(BIG, 11, 1, "nearest")
    assert_identical(smoothed.compute(), expected)
    del smoothed
    deadline = time.monotonic() + 10
    while (held := client.run(lambda dask_worker: len(dask_worker.data))) != held_before:
        assert time.monotonic() < deadline, (held, held_before)
        time.sleep(0.05)


@pytest.mark.parametrize("gap", [(0, 1_500_000), (0, 2 * 10**6), (1_999_000, 2 * 10**6)],
                         ids=["leading", "all", "trailing"])
def test_leading_nan_numpy_and_dask_input(client, gap):
    where = da.arange(2 * 10**6, chunks=100_000)
    made = da.random.default_rng(7).normal(size=2 * 10**6, chunks=100_000)
    on_workers = da.where((where >= gap[0]) & (where < gap[1]), np.nan, made).persist()
    holey = on_workers.compute()
    expected = signal.savitzky_golay(holey, 11, 2, "nearest", 3)
    for data in (holey, on_workers):
        client.run_on_scheduler(count_received, on=True)
        try:
            assert_identical(chunked.savitzky_golay(data, 11, 2, "nearest", 3).compute(),
                             expected)
        finally:
            _, graphs = client.run_on_scheduler(count_received, on=False)
        # Entirely-NaN tasks ask whether all the data is NaN: each worker process reads the
        # blocks of Dask input in two graphs at most (not one a block: 20 here).
        assert graphs <= 1 + 2 * len(client.nthreads()), graphs


def _slow_nan(block):
    time.sleep(1.0)
    return block


def test_an_all_nan_question_answered_early_leaves_the_others_waiting(client):
    # Every worker process that asks reads the same blocks under the same keys. One that
    # finds a number early must leave the flags it no longer needs to the others (a cancel
    # failed their wait, and with it the whole computation).
    x = da.concatenate([da.full(10, np.nan, chunks=10),
                        da.full(10, np.nan, chunks=10).map_blocks(_slow_nan),
                        da.ones(10, chunks=10)])
    flags = [da.isnan(x.blocks[k]).all() for k in (0, 1, 2)]
    decider = _all_nan._AllNan(x)
    with ThreadPoolExecutor(1) as pool:
        # One asks about the two NaN blocks and waits for the slow one; another, asking
        # about all three, finds the number meanwhile.
        waiting = pool.submit(decider._decide_on_cluster, client, flags[:2])
        time.sleep(0.3)
        assert decider._decide_on_cluster(client, [flags[0], flags[2], flags[1]]) is False
        assert waiting.result(timeout=30) is True


@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler:UserWarning")
def test_tasks_are_sized_for_the_cluster_not_the_client(client, monkeypatch):
    threads = sum(client.nthreads().values())
    assert threads == 12
    large = [np.zeros(2 * 10**7), da.zeros(2 * 10**7, chunks=-1),
             da.zeros((2000, 10**4), chunks=(500, -1))]
    for cores in (2, 15):   # a 2-core client; a 15-core one (30 tasks: 3 waves on 12 threads)
        monkeypatch.setattr(os, "cpu_count", lambda: cores)
        for data in large:
            tasks = chunked.moving_average(data, 5, axis=-1).npartitions
            assert tasks >= threads and tasks % threads == 0, (cores, data.shape, tasks)
    # Without a client: dask.config's num_workers, then the cores of the machine.
    import dask

    with dask.config.set(scheduler="threads"):
        with dask.config.set(num_workers=5):
            assert chunked.moving_average(large[1], 5).npartitions == 10
        assert chunked.moving_average(large[1], 5).npartitions == 30


@pytest.mark.parametrize("blocks", [1, 2, 5])
def test_a_block_read_in_part_is_never_moved_whole(client, blocks):
    # Blocks of 32 MB or less held on the workers, each cut into spans: a span's own block is
    # cut inside its task, which runs where the block is; the few points it reads of a
    # neighbouring block come as a slice, cut by a task that the scheduler never moves away
    # from that block. Either way no block moves whole.
    x = da.random.default_rng(3).normal(size=4 * 10**6, chunks=4 * 10**6 // blocks).persist()
    distributed.wait(x)
    smoothed = chunked.savitzky_golay(x, 11, 2, "mirror")
    assert smoothed.npartitions >= 12
    outputs = set(smoothed.__dask_keys__())
    slicing = [key for key in dict(smoothed.__dask_graph__())
               if isinstance(key, tuple) and key not in outputs and key[0] != x.name]
    assert len(slicing) <= 2 * (blocks - 1)   # a slice each way at each seam between blocks

    def never_stolen(dask_scheduler, keys):
        from dask.utils import key_split
        from distributed.stealing import fast_tasks

        return all(key_split(key) in fast_tasks for key in keys)

    assert client.run_on_scheduler(never_stolen, keys=slicing)
    before = moved_bytes(client)
    held = client.persist(smoothed)
    distributed.wait(held)
    assert moved_bytes(client) - before < x.nbytes // blocks // 10
    assert_identical(held.compute(), signal.savitzky_golay(x.compute(), 11, 2, "mirror"))


def start(command, *args, package=False):
    """A dask scheduler or worker process, with or without this package on its path."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    if package:
        env["PYTHONPATH"] = str(ROOT)
    return subprocess.Popen([sys.executable, "-m", f"distributed.cli.dask_{command}", *args,
                             "--no-dashboard"],
                            cwd="/", env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def start_worker_without_the_package(address, name):
    return start("worker", address, "--name", name, "--nthreads", "1", "--no-nanny")


def wait_for_worker(client, name):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        for address, info in client.scheduler_info()["workers"].items():
            if info.get("name") == name:
                return address
        time.sleep(0.1)
    raise AssertionError(f"worker {name} did not join")


def stop(client, process):
    """A worker process that a test added stopped, and the cluster back to its own three
    workers."""
    process.terminate()
    process.wait(timeout=30)
    deadline = time.monotonic() + 30
    while len(client.nthreads()) != 3 and time.monotonic() < deadline:
        time.sleep(0.1)


def test_a_worker_without_the_package_is_named_at_the_call_and_by_its_tasks(client):
    # A result built while every worker has the package; one that lacks it joins later.
    built = chunked.savitzky_golay(BIG[:100_000], 11, 1, "nearest")
    expected = signal.savitzky_golay(BIG[:100_000], 11, 1, "nearest")
    process = start_worker_without_the_package(client.scheduler.address, "no-package")
    try:
        hidden = wait_for_worker(client, "no-package")
        install = f"pip install 'tarvo-voduv-signal[dask]=={__version__}'"
        # Its tasks fail with the package's error, which reaches the client.
        future = client.compute(built, workers=[hidden], allow_other_workers=False)
        with pytest.raises(ImportError) as raised:
            future.result(timeout=60)
        assert hidden in str(raised.value) and install in str(raised.value)
        assert "No module named 'tarvo'" in str(raised.value)
        del future
        # The next call checks the new worker, and names it, at the call.
        with pytest.raises(ImportError) as raised:
            chunked.savitzky_golay(BIG[:1000], 5)
        message = str(raised.value)
        assert message.startswith(f"tarvo._algos.voduv {__version__} cannot be imported "
                                  f"on 1 worker of the distributed client ({hidden}: ")
        assert message.endswith(f"the scheduler and every worker need the client's build: "
                                f"{install}")
        assert f"({hidden}: ModuleNotFoundError: No module named 'tarvo'); " in message
        assert all(address not in message for address in client.nthreads()
                   if address != hidden)
    finally:
        stop(client, process)
    # Without it, calls and results are as before.
    assert_identical(chunked.savitzky_golay(BIG[:100_000], 11, 1, "nearest").compute(),
                     expected)


def test_a_scheduler_without_the_package_is_named_at_the_call(tmp_path):
    info = tmp_path / "scheduler.json"
    processes = [start("scheduler", "--host", "127.0.0.1", "--port", "0",
                       "--scheduler-file", str(info))]
    try:
        deadline = time.monotonic() + 60
        while not info.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        processes.append(start("worker", "--scheduler-file", str(info), "--nthreads", "1",
                               "--no-nanny", package=True))
        with distributed.Client(scheduler_file=str(info), timeout=60) as client:
            client.wait_for_workers(1, timeout=60)
            with pytest.raises(ImportError) as raised:
                chunked.savitzky_golay(BIG[:1000], 5)
            assert str(raised.value).startswith(
                f"tarvo._algos.voduv {__version__} cannot be imported on the scheduler of "
                f"the distributed client ({client.scheduler.address}: ModuleNotFoundError: "
                f"No module named 'tarvo'); ")
    finally:
        for process in processes:
            process.terminate()
            process.wait(timeout=30)


def test_a_client_without_workers_yet_sends_the_data_in_the_graph():
    # Nothing to scatter to: the call returns at once, sized for this machine, and the
    # result is computed once workers are there.
    with distributed.LocalCluster(n_workers=0, processes=False, dashboard_address=":0",
                                  silence_logs=50) as cluster, \
            distributed.Client(cluster) as client:
        smoothed = chunked.savitzky_golay(BIG[:100_000], 11, 1, "nearest")
        cluster.scale(1)
        client.wait_for_workers(1, timeout=60)
        assert_identical(smoothed.compute(),
                         signal.savitzky_golay(BIG[:100_000], 11, 1, "nearest"))


def test_a_worker_with_another_version_is_named_at_the_call(client, tmp_path):
    preload = tmp_path / "other_version.py"
    preload.write_text("import tarvo._algos.voduv as package\npackage.__version__ = '0.0.1'\n")
    process = start("worker", client.scheduler.address, "--name", "other-version",
                    "--nthreads", "1", "--no-nanny", "--preload", str(preload), package=True)
    try:
        other = wait_for_worker(client, "other-version")
        with pytest.raises(ImportError) as raised:
            chunked.savitzky_golay(BIG[:1000], 5)
        assert (f"cannot be imported on 1 worker of the distributed client ({other}: "
                f"version 0.0.1 is installed, not {__version__}); ") in str(raised.value)
    finally:
        stop(client, process)


# --- a lost worker, a client that reaches the workers through the scheduler only, the check
# --- from a second client, and a lazy result computed again

@pytest.fixture
def own_cluster():
    """A cluster of its own, for the tests that kill or restart its workers."""
    with distributed.LocalCluster(n_workers=3, threads_per_worker=2, processes=True,
                                  host="127.0.0.1", dashboard_address=None,
                                  silence_logs=50) as cluster, \
            distributed.Client(cluster, direct_to_workers=True) as own:
        yield cluster, own


def _slowly(block):
    time.sleep(0.4)
    return block


def kill(client, address):
    """The worker process at `address` killed outright (its nanny starts another)."""
    pid = client.run(os.getpid, workers=[address])[address]
    os.kill(pid, 9)


@pytest.mark.filterwarnings("ignore:Sending large graph:UserWarning")
@pytest.mark.parametrize("when", ["between-the-call-and-compute", "during-compute"])
def test_a_lost_worker_names_itself_for_numpy_input_and_dask_input_stays_exact(own_cluster,
                                                                               when):
    cluster, own = own_cluster
    held = da.random.default_rng(5).normal(size=2 * 10**6, chunks=250_000).persist()
    distributed.wait(held)
    line = held.compute()
    expected = signal.savitzky_golay(line, 11, 2, "nearest")
    from_numpy = chunked.savitzky_golay(line, 11, 2, "nearest")
    from_dask = chunked.savitzky_golay(held, 11, 2, "nearest")
    lost = sorted(own.nthreads())[1]
    if when == "between-the-call-and-compute":
        own.restart_workers([lost])
        runs = [own.compute(from_numpy), own.compute(from_dask)]
    else:
        # Slow work after the smoothing holds the computation open while the worker goes:
        # its smoothed blocks are then made again, from parts that went with it.
        runs = [own.compute(from_numpy.map_blocks(_slowly)),
                own.compute(from_dask.map_blocks(_slowly))]
        time.sleep(0.2)
        kill(own, lost)
    with pytest.raises(RuntimeError) as raised:
        runs[0].result(timeout=60)
    message = str(raised.value)
    assert f"was lost with worker {lost}, which held it" in message
    assert "dask.array.from_array(x), whose graph keeps a copy" in message
    assert_identical(runs[1].result(timeout=60), expected)
    # Data that keeps a copy in its graph survives the same loss.
    kept = chunked.savitzky_golay(da.from_array(line, chunks=250_000), 11, 2, "nearest")
    run = own.compute(kept.map_blocks(_slowly))
    time.sleep(0.2)
    kill(own, sorted(own.nthreads())[0])
    assert_identical(run.result(timeout=60), expected)


def unreachable_workers(monkeypatch, client):
    """Connections from this process to the workers of `client` hang until distributed's
    connect timeout, as they do where only the scheduler can reach them; the addresses tried
    are counted."""
    import dask
    import distributed.core
    from dask.utils import parse_timedelta

    workers = set(client.nthreads())
    tried = []
    real = distributed.core.connect

    async def connect(address, timeout=None, **kwargs):
        if address in workers:
            tried.append(address)
            if timeout is None:   # distributed's own default
                timeout = parse_timedelta(dask.config.get("distributed.comm.timeouts.connect"))
            await asyncio.sleep(timeout)
            raise OSError(f"Timed out trying to connect to {address} after {timeout} s")
        return await real(address, timeout=timeout, **kwargs)

    monkeypatch.setattr(distributed.core, "connect", connect)
    return tried


@pytest.fixture(scope="module")
def scheduler_elsewhere(tmp_path_factory):
    """The address of a scheduler in a process of its own, with two worker processes: this
    process then holds the client alone, whose connections a test can cut."""
    info = tmp_path_factory.mktemp("elsewhere") / "scheduler.json"
    processes = [start("scheduler", "--host", "127.0.0.1", "--port", "0",
                       "--scheduler-file", str(info), package=True)]
    try:
        deadline = time.monotonic() + 60
        while not info.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        processes += [start("worker", "--scheduler-file", str(info), "--nthreads", "2",
                            "--no-nanny", package=True) for _ in range(2)]
        with distributed.Client(scheduler_file=str(info), timeout=60,
                                set_as_default=False) as first:
            first.wait_for_workers(2, timeout=60)
            yield first.scheduler.address
    finally:
        for process in processes:
            process.terminate()
            process.wait(timeout=30)


@pytest.mark.parametrize("direct", [False, True, None])
def test_a_client_that_reaches_the_workers_through_the_scheduler_only(scheduler_elsewhere,
                                                                      monkeypatch, direct):
    import dask

    expected = signal.savitzky_golay(BIG, 11, 1, "nearest")
    connect = 3   # seconds: one connect timeout, longer than the sending itself takes (sanitizer build included)
    with dask.config.set({"distributed.comm.timeouts.connect": f"{connect}s"}), \
            distributed.Client(scheduler_elsewhere, direct_to_workers=direct) as only:
        tried = unreachable_workers(monkeypatch, only)
        start = time.monotonic()
        smoothed = chunked.savitzky_golay(BIG, 11, 1, "nearest")
        took = time.monotonic() - start
        if not direct:
            # Sent through the scheduler, without trying any worker: as the client says, and
            # for None as distributed's own scatter decides outside a worker.
            assert tried == [] and took < connect
        else:
            # Tried straight, then through the scheduler, after one connect timeout at most.
            assert tried and connect <= took < 2 * connect
        assert_identical(only.compute(smoothed).result(timeout=60), expected)
        if direct:
            # The next call knows: straight through the scheduler.
            del tried[:]
            start = time.monotonic()
            again = chunked.savitzky_golay(BIG, 11, 1, "nearest")
            assert tried == [] and time.monotonic() - start < connect
            assert_identical(only.compute(again).result(timeout=60), expected)


def on_worker(client, address, source):
    """`source` run by exec (or evaluated, when an expression) on the worker at `address`,
    which may lack this package."""
    try:
        compile(source, "<worker>", "eval")
    except SyntaxError:
        return client.run(exec, source, workers=[address])[address]
    return client.run(eval, source, workers=[address])[address]


STAND_IN_FINDERS = ("sum(1 for f in __import__('sys').meta_path "
                    "if getattr(f, 'voduv_stand_ins', None))")


@pytest.mark.parametrize("lacking", ["missing", "other-version"])
def test_every_client_names_a_bad_worker_with_its_real_problem(client, tmp_path, lacking):
    if lacking == "missing":
        process = start_worker_without_the_package(client.scheduler.address, "lacking")
        problem = "ModuleNotFoundError: No module named 'tarvo'"
    else:
        preload = tmp_path / "other_version.py"
        preload.write_text("import tarvo._algos.voduv as package\n"
                           "package.__version__ = '0.0.1'\n")
        process = start("worker", client.scheduler.address, "--name", "lacking",
                        "--nthreads", "1", "--no-nanny", "--preload", str(preload),
                        package=True)
        problem = f"version 0.0.1 is installed, not {__version__}"
    try:
        bad = wait_for_worker(client, "lacking")
        for _ in range(3):   # a client after another, each registering the worker plugin
            with distributed.Client(client.scheduler.address) as each:
                with pytest.raises(ImportError) as raised:
                    chunked.savitzky_golay(BIG[:1000], 5)
                assert f"({bad}: {problem}); " in str(raised.value)
                assert on_worker(each, bad, STAND_IN_FINDERS) == 1
        if lacking == "missing":
            # The package installed there meanwhile: the next client finds it, and the
            # worker runs the package's tasks.
            on_worker(client, bad, f"import sys; sys.path.insert(0, {str(ROOT)!r})")
            with distributed.Client(client.scheduler.address) as each:
                smoothed = chunked.savitzky_golay(BIG[:100_000], 11, 1, "nearest")
                assert on_worker(each, bad, STAND_IN_FINDERS) == 0
                pinned = each.compute(smoothed, workers=[bad], allow_other_workers=False)
                assert_identical(pinned.result(timeout=60),
                                 signal.savitzky_golay(BIG[:100_000], 11, 1, "nearest"))
    finally:
        stop(client, process)


class Reader:
    """An array-like that da.from_array reads through its own tasks, without a copy of its
    own: what a compute reads is the array as that compute sends it."""

    def __init__(self, array):
        self.array, self.shape, self.dtype, self.ndim = array, array.shape, array.dtype, array.ndim

    def __getitem__(self, index):
        return self.array[index]


def negative_nan(n):
    with np.errstate(invalid="ignore"):
        return np.zeros(n, np.float32) / np.zeros(n, np.float32)   # x86 gives -NaN


def test_a_lazy_result_computed_again_answers_for_the_data_it_reads(client):
    # NumPy input: the data scattered at the call, whatever the caller's array holds later.
    nan_at_the_call = negative_nan(10**6)
    smoothed = chunked.savitzky_golay(nan_at_the_call, 11, 2, "nearest")
    expected = signal.savitzky_golay(nan_at_the_call, 11, 2, "nearest")
    nan_at_the_call[:10] = 1.0
    assert_identical(smoothed.compute(), expected)
    assert np.signbit(smoothed.compute()).sum() == 0    # a fresh, positive NaN array
    # Read through tasks (da.from_array): what each compute reads.
    data = RNG.normal(size=10**6).astype(np.float32)
    read = chunked.savitzky_golay(da.from_array(Reader(data), chunks=100_000), 11, 2, "nearest")
    for change in ("numbers", "entirely-nan", "numbers-again"):
        if change == "entirely-nan":
            data[...] = negative_nan(data.size)
        elif change == "numbers-again":
            data[500_000] = 2.0
        got, want = read.compute(), signal.savitzky_golay(data, 11, 2, "nearest")
        assert_identical(got, want)
        assert got.tobytes() == want.tobytes()
