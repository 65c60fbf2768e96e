"""`make bench`, scale section: smoothing large data with tarvo._algos.voduv.chunked (Dask).

    python3.14 bench/scale.py [--quick] [--points N] [--file-gb G]

Run alone, it measures and writes bench/results/scale.md (also printed); `bench/run.py` runs it
as one of its workers (``--json``: the figures as JSON on stdout) and puts the summary into
bench/results/report.md. Parts:

  1. a 10⁸-point float64 array: the extension's in-memory call on one core against the chunked
     call stored with ``dask.array.store`` into a preallocated array on the threaded scheduler
     (the NumPy array handed over as it is, and ``da.from_array(x)`` with Dask's default
     chunks); a parallel ``np.copyto`` of the same data on the same threads, the machine's
     memory limit; and a 3 x 4 local cluster of worker processes against the in-memory call
     and the threaded scheduler on 12 threads, for NumPy input (scattered by the call) and
     ``da.random`` input made on the workers, 2·10⁷ points and the whole array: times, tasks,
     bytes moved between workers and bytes sent from the client;
  2. the threaded speedup against the chunk size and against the number of threads;
  3. a memory-mapped .npy file many chunks long, smoothed into another .npy file with
     ``dask.array.store``, against a parallel copy of the one map into the other on the same
     threads: wall time and peak resident and anonymous memory, each in a fresh process.

Every chunked result is checked against the in-memory one, bit for bit. The figures are read
as ratios within one run (the machine may be shared: the load average at the start and at the
end is recorded). Long runs show Dask's progress bar on stderr.
"""

import argparse
import contextlib
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import threading
import time
import warnings
from pathlib import Path

import parts  # bench/, beside this script

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
RESULTS = HERE / "results"
BUILD = ROOT / "build" / "bench"
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

WINDOW, MODE = 11, "nearest"
CORES = os.cpu_count() or 1


def _progress():
    from dask.diagnostics import ProgressBar

    return ProgressBar(minimum=2.0, out=sys.stderr)


def _note(text):
    print(f"bench scale: {text}", file=sys.stderr, flush=True)


def _best(run, repeats):
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        run()
        times.append(time.perf_counter() - started)
    return min(times), times


@contextlib.contextmanager
def on_scipys_path():
    """The in-memory call through savgol_filter, as it ran before its fast path: the chunked
    targets (and the cluster's) were set against it (VODUV_SLOW_PATH, read at each call)."""
    os.environ["VODUV_SLOW_PATH"] = "1"
    try:
        yield
    finally:
        del os.environ["VODUV_SLOW_PATH"]


def _same_bits(a, b):
    import numpy as np

    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(
        a.view(np.uint64), b.view(np.uint64))


# --- 1 and 2: one large array in memory ------------------------------------------------------

def _parallel_copy(source, target, threads, pieces):
    """target[...] = source on `threads` threads, in `pieces` stretches along the first axis:
    what memory (or the page cache) allows, with no computation."""
    from concurrent.futures import ThreadPoolExecutor

    import numpy as np

    bounds = np.linspace(0, source.shape[0], pieces + 1).astype(int)

    def copy(k):
        np.copyto(target[bounds[k]:bounds[k + 1]], source[bounds[k]:bounds[k + 1]])
    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(copy, range(pieces)))


def in_memory_part(points, quick):
    import dask.array as da
    import numpy as np

    from tarvo._algos.voduv import chunked, signal
    from tarvo._algos.voduv._exact import plan as _plan

    repeats = 1 if quick else 3
    x = np.random.default_rng(0).standard_normal(points)
    target = np.empty_like(x)
    target[...] = 0.0   # its pages exist before any timed run
    out = {"points": points, "window": WINDOW, "mode": MODE, "cores": CORES,
           "fast_path": _plan.fast_path_proven()}

    copy_best, copy_samples = _best(lambda: _parallel_copy(x, target, CORES, 2 * CORES),
                                    repeats + 2)
    out["copy"] = {"best_s": copy_best, "samples_s": copy_samples,
                   "gb_per_s": 2 * x.nbytes / copy_best / 1e9}

    _note(f"in-memory savitzky_golay on {points:.0e} points")
    reference = {}
    cases = [(MODE, 1)] + ([] if quick else [("interp", 1), ("interp", 3)])
    out["memory"] = {}
    for mode, times in cases:
        with on_scipys_path():
            best, samples = _best(lambda: reference.__setitem__(
                (mode, times), signal.savitzky_golay(x, WINDOW, times, mode)),
                repeats if (mode, times) == (MODE, 1) else 1)
        out["memory"][f"{mode}/{times}"] = {"best_s": best, "samples_s": samples}
    # The module's call as it runs, on its fast path: beside the targets, not judged.
    out["memory_fast"] = _best(lambda: signal.savitzky_golay(x, WINDOW, 1, MODE), repeats)[0]

    def threaded(chunk, threads, mode=MODE, times=1, check=True):
        """chunk: None for the NumPy array as it is, "default" for da.from_array(x), else
        da.from_array(x, chunks=chunk); made outside the timed region (from_array copies
        and hashes its input)."""
        if chunk is None:
            data = x
        elif chunk == "default":
            data = da.from_array(x)
        else:
            data = da.from_array(x, chunks=chunk)
        smoothed = chunked.savitzky_golay(data, WINDOW, times, mode)

        def run():
            # No progress bar here: its timer thread rounds every run up to 0.1 s.
            da.store(smoothed, target, lock=False, scheduler="threads", num_workers=threads)
        run()   # not timed: the thread pool of this size is made at its first use
        best, samples = _best(run, repeats)
        same = _same_bits(target, reference[(mode, times)]) if check else None
        return {"mode": mode, "times": times, "chunk": chunk, "threads": threads,
                "input_blocks": None if chunk is None else data.numblocks[0],
                "blocks": smoothed.numblocks[0],
                "best_s": best, "samples_s": samples, "identical": same,
                "speedup": out["memory"][f"{mode}/{times}"]["best_s"] / best}

    _note("threaded scheduler: the NumPy array as it is, and da.from_array(x)")
    out["modes"] = [threaded(None, CORES, m, t) for m, t in cases]
    out["from_array"] = threaded("default", CORES)
    chunks = [10**6, 4 * 10**6, 12 * 10**6, 25 * 10**6]
    if quick:
        chunks = [4 * 10**6]
    _note("threaded scheduler: chunk sizes")
    out["by_chunk"] = [threaded(c, CORES) for c in chunks if c < points]
    threads = sorted({1, 2, 4, 8, 12, CORES} if not quick else {1, CORES})
    _note("threaded scheduler: thread counts, the NumPy array as it is")
    out["by_threads"] = [threaded(None, t) for t in threads if t <= CORES]
    # The key figures once more, at the end of the run, against a fresh in-memory time.
    if not quick:
        with on_scipys_path():
            best, samples = _best(lambda: signal.savitzky_golay(x, WINDOW, 1, MODE), repeats)
        again = threaded(None, CORES)
        one = threaded(None, 1)
        out["again"] = {"memory_s": best, "chunked_s": again["best_s"],
                        "one_thread_s": one["best_s"], "identical": again["identical"]}
    out["cluster"] = cluster_part(x, reference[(MODE, 1)], quick, out)
    return out


CLUSTER = (3, 4)   # workers x threads of the local cluster
RANDOM_BLOCKS = 10   # blocks of the da.random input made and held on the cluster's workers


def _first_smoothing_gap(records):
    """How long after the first task of any kind the first smoothing task started (s)."""
    smoothing = [start for key, start, _ in records if _smoothing(key)]
    return min(smoothing) - min(start for _, start, _ in records) if smoothing else None


def _smoothing(key):
    """Whether a task stream's key is a smoothing task's (not the all-NaN decision's)."""
    return (isinstance(key, tuple) and str(key[0]).startswith("tarvo-voduv-smooth-")
            and not str(key[0]).endswith(("-all-nan", "-witness")))


def _task_median(records):
    durations = [stop - start for key, start, stop in records if _smoothing(key)]
    return statistics.median(durations) if durations else None


def _moved(client):
    """Bytes sent so far from worker to worker (and to the client, when it gathers)."""
    return sum(client.run(lambda dask_worker: dask_worker.transfer_outgoing_bytes_total)
               .values())


@contextlib.contextmanager
def local_cluster():
    """A client of the bench's cluster: CLUSTER's workers x threads, worker processes on
    loopback, no dashboard, the cluster's output on stderr. The client reaches the workers
    directly (direct_to_workers=True), so that NumPy input is sent straight to them; a
    default client sends it through the scheduler, as distributed's scatter does."""
    import distributed

    workers, per_worker = CLUSTER
    _note(f"local cluster: {workers} workers x {per_worker} threads")
    with contextlib.redirect_stdout(sys.stderr), \
            distributed.LocalCluster(n_workers=workers, threads_per_worker=per_worker,
                                     processes=True, host="127.0.0.1",
                                     dashboard_address=None, silence_logs=40) as cluster, \
            distributed.Client(cluster, direct_to_workers=True) as client:
        yield client


def cluster_part(x, reference, quick, out):
    """A 3 x 4 LocalCluster of worker processes on loopback, against the in-memory call and
    the threaded scheduler on as many threads: NumPy input (timed from the call, scattering
    included, to the last block held on the workers) and da.random input made and held on
    the workers (not timed; timed from client.persist to the last block held)."""
    try:
        import distributed
    except ImportError:
        return []
    import dask
    import dask.array as da
    import numpy as np
    from dask.diagnostics import Profiler

    from tarvo._algos.voduv import chunked, signal

    workers, per_worker = CLUSTER
    threads = workers * per_worker
    repeats = 5   # a first run on fresh workers also pays for their first buffers (3-4x)
    sizes = sorted({2 * 10**7, x.size})
    rows = []
    local = {}
    _note(f"threaded scheduler on {threads} threads, for the cluster's comparison")
    for n in sizes:
        xs = x[:n]
        # Measured here, as often as the cluster runs (the first call also pays for its
        # first pages of memory).
        with on_scipys_path():
            memory = _best(lambda: signal.savitzky_golay(xs, WINDOW, 1, MODE), repeats)[0]
        made = da.random.default_rng(1).standard_normal(n, chunks=-(-n // RANDOM_BLOCKS))
        made_here = made.persist(scheduler="threads")
        for kind, data in (("NumPy", xs), ("da.random", made_here)):
            with dask.config.set(num_workers=threads):
                smoothed = chunked.savitzky_golay(data, WINDOW, 1, MODE)

                def run():
                    return smoothed.persist(scheduler="threads", num_workers=threads)
                run()
                best, _ = _best(run, repeats)
                with Profiler() as profile:
                    run()
            local[(kind, n)] = {"memory_s": memory, "threaded_s": best,
                                "threaded_task_s": _task_median(
                                    [(r.key, r.start_time, r.end_time) for r in profile.results])}
        local[("da.random", n)]["reference"] = signal.savitzky_golay(
            np.asarray(made_here), WINDOW, 1, MODE)
        del made_here
    with local_cluster() as client:
        # Warm-up: the workers import the package and SciPy at their first block.
        chunked.savitzky_golay(x[:10**5], WINDOW, 1, MODE).compute()
        for n in sizes:
            made = da.random.default_rng(1).standard_normal(n, chunks=-(-n // RANDOM_BLOCKS))
            held_input = client.persist(made)
            distributed.wait(held_input)
            for kind in ("NumPy", "da.random"):
                samples, moved, tasks, medians, warned, phases = [], [], None, [], [], []
                gaps = []
                for _ in range(repeats):
                    before = _moved(client)
                    with warnings.catch_warnings(record=True) as caught, \
                            distributed.get_task_stream() as stream:
                        warnings.simplefilter("always")
                        wall = time.time()   # the clock of the task stream (same machine)
                        started = time.perf_counter()
                        smoothed = chunked.savitzky_golay(x[:n] if kind == "NumPy"
                                                          else held_input, WINDOW, 1, MODE)
                        called = time.perf_counter()
                        held = client.persist(smoothed)
                        handed = time.perf_counter()
                        distributed.wait(held)
                        samples.append(time.perf_counter() - started)
                    moved.append(_moved(client) - before)
                    warned += [str(w.message).split(".")[0] for w in caught]
                    tasks = smoothed.numblocks[0]
                    computed = [(r["key"], s["start"], s["stop"]) for r in stream.data
                                for s in r["startstops"] if s["action"] == "compute"]
                    medians.append(_task_median(computed))
                    gaps.append(_first_smoothing_gap(computed))
                    # Where the time of this run went: the call (for NumPy input, sending
                    # the data), handing the graph over, until the first task starts on a
                    # worker, the tasks, and the last task's news reaching the client.
                    phases.append({"call_s": called - started, "persist_s": handed - started,
                                   "first_task_s": min(c[1] for c in computed) - wall,
                                   "last_task_s": max(c[2] for c in computed) - wall,
                                   "total_s": samples[-1]})
                    result = held.compute()
                    client.cancel(held)
                    del held, smoothed
                expected = reference if (kind == "NumPy" and n == x.size) else (
                    signal.savitzky_golay(x[:n], WINDOW, 1, MODE) if kind == "NumPy"
                    else local[("da.random", n)]["reference"])
                here = local[(kind, n)]
                rows.append({"input": kind, "points": n, "workers": workers,
                             "threads": per_worker, "tasks": tasks,
                             "memory_s": here["memory_s"], "threaded_s": here["threaded_s"],
                             "best_s": min(samples), "samples_s": samples,
                             "phases": phases[samples.index(min(samples))],
                             "moved_bytes": min(moved),
                             "sent_bytes": x[:n].nbytes if kind == "NumPy" else 0,
                             "task_s": statistics.median([m for m in medians if m]),
                             "first_smoothing_gaps_s": gaps,
                             "threaded_task_s": here["threaded_task_s"],
                             "warnings": sorted(set(warned)),
                             "identical": _same_bits(result, expected),
                             "speedup": here["memory_s"] / min(samples)})
                del result
            client.cancel(held_input)
            del held_input
    return rows


# --- 3: a memory-mapped file larger than the chunks ------------------------------------------

class NpyBlocks:
    """A .npy file read block by block, each block through its own short-lived memory map.

    A mapping that lives for the whole run keeps every page it has touched in the process's
    resident set until the kernel needs the memory back; mapping per block keeps only the
    blocks in flight."""

    def __init__(self, path):
        import numpy as np

        self.path = str(path)
        probe = np.load(self.path, mmap_mode="r")
        self.shape, self.dtype, self.ndim = probe.shape, probe.dtype, probe.ndim
        del probe

    def __getitem__(self, index):
        import numpy as np

        mapped = np.load(self.path, mmap_mode="r")
        block = np.array(mapped[index])
        del mapped
        return block

    def __setitem__(self, index, value):
        import numpy as np

        mapped = np.load(self.path, mmap_mode="r+")
        mapped[index] = value
        mapped.flush()
        del mapped


def _vm_hwm_kb():
    """This process's peak resident set (reset by exec, unlike ru_maxrss)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def _rss_sampler():
    """Peak anonymous resident memory, sampled from /proc every 20 ms."""
    peak = {"anon_kb": 0}
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            try:
                with open("/proc/self/status") as status:
                    for line in status:
                        if line.startswith("RssAnon:"):
                            peak["anon_kb"] = max(peak["anon_kb"], int(line.split()[1]))
            except OSError:
                return
            stop.wait(0.02)
    thread = threading.Thread(target=sample, daemon=True)
    thread.start()
    return peak, stop


def file_run(source, dest, chunk, threads, how):
    """One smoothing of source into dest (both .npy), in this fresh process."""
    import dask.array as da
    import numpy as np

    from tarvo._algos.voduv import chunked
    from tarvo._algos.voduv._exact import plan as _plan

    # Not timed: the first use of the kernel checks it on a probe, and the first Dask call
    # imports what it needs.
    _plan.fast_path_proven()
    chunked.savitzky_golay(np.zeros(100), WINDOW, 1, MODE).compute()
    chunk = chunked.savitzky_golay(np.load(source, mmap_mode="r"), WINDOW, 1, MODE).chunks[0][0]
    start_rss = _vm_hwm_kb()
    peak, stop = _rss_sampler()
    started = time.perf_counter()
    if how == "copy":
        # The limit: the one map copied into the other on the same threads, in stretches of
        # the size of the chunked form's blocks, no computation.
        data = np.load(source, mmap_mode="r")
        target = np.load(dest, mmap_mode="r+")
        _parallel_copy(data, target, threads, -(-data.shape[0] // chunk))
        target.flush()
        wall = time.perf_counter() - started
        stop.set()
        return {"how": how, "wall_s": wall, "call_s": 0.0, "threads": threads,
                "chunk": chunk, "start_rss_kb": start_rss, "peak_rss_kb": _vm_hwm_kb(),
                "peak_anon_kb": peak["anon_kb"]}
    if how == "per-block":
        data = da.from_array(NpyBlocks(source), chunks=chunk)
        target = NpyBlocks(dest)
    else:
        # The memory map handed over as it is: the module cuts it into blocks of views.
        # (dask.array.from_array would copy it whole at once.)
        data = np.load(source, mmap_mode="r")
        target = np.load(dest, mmap_mode="r+")
    smoothed = chunked.savitzky_golay(data, WINDOW, 1, MODE)
    chunk = smoothed.chunks[0][0]
    call_s = time.perf_counter() - started
    with _progress():
        da.store(smoothed, target, lock=False, scheduler="threads", num_workers=threads)
    if how != "per-block":
        target.flush()
    wall = time.perf_counter() - started
    stop.set()
    return {"how": how, "wall_s": wall, "call_s": call_s, "threads": threads, "chunk": chunk,
            "start_rss_kb": start_rss,
            "peak_rss_kb": _vm_hwm_kb(),
            "peak_anon_kb": peak["anon_kb"]}


def file_part(gigabytes, quick):
    import numpy as np

    from tarvo._algos.voduv import signal

    points = int(gigabytes * 1e9) // 8
    chunk, threads = 4 * 2**20, CORES
    folder = BUILD / "scale"
    folder.mkdir(parents=True, exist_ok=True)
    source, dest = folder / "input.npy", folder / "smoothed.npy"
    _note(f"writing {points * 8 / 1e9:.1f} GB to {source}")
    made = np.lib.format.open_memmap(source, mode="w+", dtype=np.float64, shape=(points,))
    step = 2**24
    rng = np.random.default_rng(1)
    for start in range(0, points, step):
        made[start:start + step] = rng.standard_normal(min(step, points - start))
    made.flush()
    del made
    runs = []
    for how in (["copy", "one-mapping", "per-block", "copy", "one-mapping"] if not quick
                else ["copy", "one-mapping"]):
        np.lib.format.open_memmap(dest, mode="w+", dtype=np.float64, shape=(points,)).flush()
        _note(f"smoothing the file into {dest} ({how})")
        done = subprocess.run(
            [sys.executable, str(Path(__file__).resolve()), "--file-run", str(source), str(dest),
             str(chunk), str(threads), how], capture_output=True, text=True)
        sys.stderr.write(done.stderr)
        if done.returncode:
            raise RuntimeError(f"file run failed:\n{done.stderr}")
        run = json.loads(done.stdout)
        if how == "copy":
            runs.append(run)
            continue
        # Check a stretch at each end and one in the middle against the in-memory call.
        mapped_in, mapped_out = np.load(source, mmap_mode="r"), np.load(dest, mmap_mode="r")
        ok = True
        for lo in (0, points // 2 - chunk, points - 3 * chunk):
            start, stop = max(0, lo - 100), min(points, lo + 3 * chunk + 100)
            expected = signal.savitzky_golay(np.array(mapped_in[start:stop]), WINDOW, 1, MODE)
            got = np.array(mapped_out[start:stop])
            inner = slice(lo - start, lo - start + 3 * chunk)
            ok &= _same_bits(got[inner], expected[inner])
        run["identical_samples"] = bool(ok)
        del mapped_in, mapped_out
        runs.append(run)
    out = {"points": points, "file_bytes": points * 8, "chunk": chunk,
           "chunk_bytes": chunk * 8, "threads": threads, "runs": runs}
    for path in (source, dest):
        path.unlink()
    return out


# --- the report ------------------------------------------------------------------------------

def _s(seconds):
    return f"{seconds:.2f} s" if seconds >= 0.1 else f"{seconds * 1e3:.0f} ms"


def _yes(flag):
    return "yes" if flag else "**no**"


def _targets(data):
    """(figure, today, must, aim, measured, met) rows of the targets, as ratios of one run."""
    mem = data["array"]
    memory = mem["memory"]
    rows = []

    def speed(label, row, key=f"{MODE}/1"):
        ratio = memory[key]["best_s"] / row["best_s"]
        rows.append((label, f"{ratio:.1f}×", ratio >= 12, ratio >= 20, "≥ 12×", "≥ 20×"))
    by_mode = {f"{r['mode']}/{r['times']}": r for r in mem["modes"]}
    speed(f"{mem['points']:.0e} points, window {mem['window']}, `{MODE}`, 1 pass, NumPy input "
          "as is: in-memory time / chunked time", by_mode[f"{MODE}/1"])
    if "interp/1" in by_mode:
        speed("the same with `'interp'`", by_mode["interp/1"], "interp/1")
    speed("the same through `da.from_array(x)` with default chunks", mem["from_array"])
    # Both from the thread sweep, measured one after the other.
    one = next(r for r in mem["by_threads"] if r["threads"] == 1)
    full = max(mem["by_threads"], key=lambda r: r["threads"])
    ratio = one["best_s"] / full["best_s"]
    rows.append((f"chunked on {full['threads']} threads against chunked on 1 thread",
                 f"{ratio:.1f}×", ratio >= 6, ratio >= 9, "≥ 6×", "≥ 9×"))
    numpy_on_cluster = [r for r in mem.get("cluster", [])
                        if r["input"] == "NumPy" and r["points"] == 2 * 10**7]
    for r in numpy_on_cluster:
        clean = r["identical"] and not r["warnings"]
        rows.append((f"2e+07 points of NumPy input on a {r['workers']} × {r['threads']} local "
                     "cluster, from the call (scattering included) to the blocks held on the "
                     "workers, no warning: in-memory time / cluster time",
                     f"{r['speedup']:.1f}×", clean and r["speedup"] >= 3,
                     clean and r["speedup"] >= 5, "≥ 3×", "≥ 5×"))
    for r in mem.get("cluster", []):
        if r["input"] != "da.random" or r["points"] != 10**8:
            continue
        gaps = [g for g in r.get("first_smoothing_gaps_s", []) if g is not None]
        if gaps:
            worst = max(gaps)
            rows.append((f"1e+08 points of da.random input in {RANDOM_BLOCKS} blocks held on "
                         f"a {r['workers']} × {r['threads']} local cluster, task stream: the "
                         "first smoothing task's start after the first task of any kind "
                         f"(the latest of {len(gaps)} runs)", f"{worst * 1e3:.1f} ms",
                         worst <= 0.005, worst <= 0.005, "≤ 5 ms", "≤ 5 ms"))
        ratio = r["best_s"] / r["threaded_s"]
        rows.append(("the same, identical, whole run: cluster time / threaded scheduler's time "
                     "on as many threads, one run", f"{ratio:.2f}×",
                     r["identical"] and ratio <= 2.0, r["identical"] and ratio <= 1.5,
                     "≤ 2.0×", "≤ 1.5×"))
    if data.get("file"):
        runs = data["file"]["runs"]
        copy = min(r["wall_s"] for r in runs if r["how"] == "copy")
        mapped = min(r["wall_s"] for r in runs if r["how"] == "one-mapping")
        ratio = mapped / copy
        rows.append((f"{data['file']['file_bytes'] / 1e9:.1f} GB memory map into another: "
                     "time / the copy limit measured in the same run", f"{ratio:.2f}×",
                     ratio <= 2, ratio <= 1.3, "≤ 2×", "≤ 1.3×"))
    return rows


def summary_lines(data):
    """Short form for report.md: the targets and where the details are."""
    mem = data["array"]
    lines = [f"Measured by `bench/scale.py` on {mem['cores']} threads in one run, as ratios; "
             f"load average {data['load']} at the start, {data.get('load_end', '?')} at the "
             f"end (the machine may be shared). Fast path proven: "
             f"{'yes' if mem.get('fast_path') else '**no** (smoothed through savgol_filter)'}. "
             f"*In-memory time* is the module's call on SciPy's path (`VODUV_SLOW_PATH=1`), "
             f"against which these targets were set"
             + (f"; on its own fast path the same call takes {_s(mem['memory_fast'])}, "
                f"{mem['memory'][f'{MODE}/1']['best_s'] / mem['memory_fast']:.1f}× less, and "
                f"the chunked form on {mem['cores']} threads is "
                f"{mem['memory_fast'] / next(r for r in mem['modes'] if r['mode'] == MODE and r['times'] == 1)['best_s']:.1f}× "
                f"faster than that" if mem.get("memory_fast") else "") + ".",
             "",
             "| figure | must | aim | measured | verdict |", "|---|---|---|---|---|"]
    for label, measured, must, aim, must_text, aim_text in _targets(data):
        verdict = ("not judged in quick mode" if data["quick"] else
                   "aim met" if aim else "met" if must else "**missed**")
        lines.append(f"| {label} | {must_text} | {aim_text} | {measured} | {verdict} |")
    copy = mem["copy"]
    lines += ["", f"For scale: a parallel `np.copyto` of the same {2 * mem['points'] * 8 / 1e9:.1f}"
              f" GB (read and write) on {mem['cores']} threads takes {_s(copy['best_s'])}, "
              f"{copy['gb_per_s']:.0f} GB/s."]
    one = next(r for r in mem["by_threads"] if r["threads"] == 1)
    full = max(mem["by_threads"], key=lambda r: r["threads"])
    if one["best_s"] / full["best_s"] < 6:
        # What bounds the scaling: on all threads a chunked run is held by the memory (it
        # reads the input, writes its blocks, and Dask copies them into the result: at least
        # twice the copy's traffic), so one thread's time over that floor is the most that
        # more threads can give.
        floor = 2 * copy["best_s"]
        lines += ["", f"Chunked on {full['threads']} threads against 1 thread stays under 6× "
                  f"because the run on all threads is held by the memory: reading the input, "
                  f"writing fresh blocks and Dask's copy of them into the result move at least "
                  f"twice the copy's bytes, a floor of {_s(floor)} here, against which one "
                  f"thread's {_s(one['best_s'])} allows at most {one['best_s'] / floor:.1f}×; "
                  f"the run on all threads took {_s(full['best_s'])}, "
                  f"{full['best_s'] / floor:.1f}× that floor "
                  f"({full['best_s'] / copy['best_s']:.1f}× the copy)."]
    lines += ["", "Details: [scale.md](scale.md)."]
    return lines


def _gap(r):
    gaps = [g for g in r.get("first_smoothing_gaps_s", []) if g is not None]
    return f"{max(gaps) * 1e3:.1f} ms" if gaps else "—"


def _phases(r):
    """The parts of a cluster run's time (seconds), from its measured phases, or None."""
    ph = r.get("phases")
    if not ph:
        return None
    return {"call": ph["call_s"], "start": ph["first_task_s"] - ph["call_s"],
            "tasks": ph["last_task_s"] - ph["first_task_s"],
            "news": ph["total_s"] - ph["last_task_s"]}


def threaded_against_cluster(rows):
    """Where the threaded scheduler is faster than the cluster on this one machine: by how
    much, and why, from the parts of the run measured (the call and its sending, the wait
    for the first task, the tasks themselves against the threaded run's whole time)."""
    lines = []
    for r in rows:
        if r["threaded_s"] >= r["best_s"]:
            continue
        ph = _phases(r)
        why = []
        if ph:
            if r["sent_bytes"]:
                why.append(f"the call takes {_s(ph['call'])}, sending "
                           f"{r['sent_bytes'] / 1e6:.0f} MB from the client to the worker "
                           f"processes ({r['sent_bytes'] / ph['call'] / 1e9:.1f} GB/s), which "
                           "threads sharing the array never do")
            why.append(f"{_s(ph['start'] + ph['news'])} go to the scheduler's round trips "
                       f"(handing over the graph until the first task starts, and the last "
                       f"task's news back)")
            why.append(f"the tasks themselves run for {_s(ph['tasks'])} against "
                       f"{_s(r['threaded_s'])} for the whole threaded run")
        if r["task_s"] and r["threaded_task_s"] and r["task_s"] > 1.1 * r["threaded_task_s"]:
            why.append(f"a task takes {r['task_s'] / r['threaded_task_s']:.1f}× as long on a "
                       "worker")
        lines.append(f"{r['input']}, {r['points']:.0e} points: the threaded scheduler is "
                     f"{r['best_s'] / r['threaded_s']:.1f}× faster than the cluster on this "
                     f"one machine: " + "; ".join(why) + ".")
    return lines


def report(data):
    mem = data["array"]
    add_lines = []
    add = add_lines.append
    add("# Scale: chunked smoothing with Dask (`tarvo._algos.voduv.chunked`)")
    add("")
    add(f"Python {data['python']}, {data['machine']}; generated by `bench/scale.py`"
        f"{' (quick mode)' if data['quick'] else ''} in {data['duration_s']:.0f} s. Times are "
        f"the best of {'1' if data['quick'] else '3'} runs. Every chunked result was compared "
        "with the in-memory one, bit for bit (column *identical*).")
    add("")
    add("## Targets")
    add("")
    for line in summary_lines(data)[:-2]:
        add(line)
    add("")
    add(f"## 1. {mem['points']:.0e} float64 points in memory")
    add("")
    add(f"`savitzky_golay(x, {mem['window']}, times, mode)`. In memory: the extension's call "
        "on SciPy's path (`VODUV_SLOW_PATH=1`: `savgol_filter` on the calling thread, one "
        "core), against which the targets were set; its own fast path is timed under "
        "*Targets*. Chunked: "
        "`da.store(chunked.savitzky_golay(data, ...), target, lock=False, "
        "scheduler='threads')` with `target` preallocated, `data` being `x` itself (the "
        "module's own chunking) or `da.from_array(x, ...)` (made outside the timed region); "
        "timed: the `da.store` call, which builds its graph and computes and stores every "
        "block. Speedup: in-memory time / chunked time.")
    add("")
    add(f"| input | mode | times | in memory | chunked, {mem['cores']} threads | tasks | "
        "speedup | identical |")
    add("|---|---|---|---|---|---|---|---|")
    for r in mem["modes"] + [mem["from_array"]]:
        m = mem["memory"][f"{r['mode']}/{r['times']}"]
        given = ("NumPy as is" if r["chunk"] is None else
                 f"`da.from_array(x)`, {r['input_blocks']} blocks")
        add(f"| {given} | `{r['mode']}` | {r['times']} | {_s(m['best_s'])} | "
            f"{_s(r['best_s'])} | {r['blocks']} | {r['speedup']:.1f}× | "
            f"{_yes(r['identical'])} |")
    add("")
    if mem.get("again"):
        g = mem["again"]
        add(f"Repeated at the end of the run: in memory {_s(g['memory_s'])}, chunked on "
            f"{mem['cores']} threads {_s(g['chunked_s'])} "
            f"({g['memory_s'] / g['chunked_s']:.1f}×), on 1 thread {_s(g['one_thread_s'])} "
            f"({g['one_thread_s'] / g['chunked_s']:.1f}× from {mem['cores']} threads); "
            f"identical: {_yes(g['identical'])}.")
        add("")
    add(f"### Speedup against the chunk size of `da.from_array` ({mem['cores']} threads, "
        f"`{mem['mode']}`, times 1)")
    add("")
    add("| chunk (points) | chunk (MiB) | input blocks | tasks | chunked | speedup | identical |")
    add("|---|---|---|---|---|---|---|")
    for r in mem["by_chunk"]:
        add(f"| {r['chunk']:.1e} | {r['chunk'] * 8 / 2**20:.0f} | {r['input_blocks']} | "
            f"{r['blocks']} | {_s(r['best_s'])} | {r['speedup']:.1f}× | "
            f"{_yes(r['identical'])} |")
    add("")
    add("### Speedup against the number of threads (the NumPy array as it is)")
    add("")
    add("*against 1 thread*: the chunked time on one thread over the time on n threads, "
        "the scaling of the chunked form by itself.")
    add("")
    add("| threads | chunked | speedup | against 1 thread | identical |")
    add("|---|---|---|---|---|")
    one = mem["by_threads"][0]["best_s"]
    for r in mem["by_threads"]:
        add(f"| {r['threads']} | {_s(r['best_s'])} | {r['speedup']:.1f}× | "
            f"{one / r['best_s']:.1f}× | {_yes(r['identical'])} |")
    add("")
    if mem["cluster"]:
        rows = mem["cluster"]
        workers, threads = rows[0]["workers"], rows[0]["threads"]
        add(f"### Local cluster ({workers} × {threads}: `distributed.LocalCluster`, worker "
            "processes on loopback)")
        add("")
        add(f"*NumPy*: the array handed to the call, which scatters it to the workers in the "
            f"stretches the tasks read, straight (a client made with `direct_to_workers=True`); "
            f"the time runs from the call to the last block held on the workers "
            f"(`client.persist`, `wait`), scattering included. *da.random*: data "
            f"made and held on the workers first (not timed); the time runs from the call to "
            f"the last block held. *threaded*: the same input on the threaded scheduler with "
            f"{workers * threads} threads, to blocks held in memory (`persist`). *moved*: "
            f"bytes sent between workers during the run; *sent*: bytes scattered from the "
            f"client. *task*: the median time of one smoothing task. Each result was gathered "
            f"(not timed) and compared with the in-memory call.")
        add("")
        add("| input | points | in memory | threaded | cluster | against in memory | "
            "tasks | task: cluster / threaded | moved | sent | identical |")
        add("|---|---|---|---|---|---|---|---|---|---|---|")
        for r in rows:
            task = (f"{r['task_s'] * 1e3:.0f} / {r['threaded_task_s'] * 1e3:.0f} ms"
                    if r["task_s"] and r["threaded_task_s"] else "—")
            add(f"| {r['input']} | {r['points']:.0e} | {_s(r['memory_s'])} | "
                f"{_s(r['threaded_s'])} | {_s(r['best_s'])} | {r['speedup']:.1f}× | "
                f"{r['tasks']} | {task} | {r['moved_bytes'] / 1e6:.1f} MB | "
                f"{r['sent_bytes'] / 1e6:.0f} MB | {_yes(r['identical'])} |")
        add("")
        add("Where a cluster run's time goes (its fastest run): *call*: the call itself, "
            "for NumPy input sending the data from the client; *to the first task*: handing "
            "the graph to the scheduler until the first task starts on a worker; *tasks*: "
            "from the first task's start to the last one's end; *news*: from then until "
            "the client knows; *first smoothing task*: its start after the first task of "
            "any kind, in the task stream (the latest over the runs).")
        add("")
        add("| input | points | cluster | call | to the first task | tasks | news | "
            "sent from the client | first smoothing task |")
        add("|---|---|---|---|---|---|---|---|---|")
        for r in rows:
            ph = _phases(r)
            sent = (f"{r['sent_bytes'] / ph['call'] / 1e9:.1f} GB/s"
                    if r["sent_bytes"] and ph else "—")
            if ph:
                add(f"| {r['input']} | {r['points']:.0e} | {_s(r['best_s'])} | "
                    f"{_s(ph['call'])} | {_s(ph['start'])} | {_s(ph['tasks'])} | "
                    f"{_s(ph['news'])} | {sent} | {_gap(r)} |")
        add("")
        for line in threaded_against_cluster(rows):
            add(f"- {line}")
        warned = sorted({w for r in rows for w in r["warnings"]})
        add("")
        add("Warnings during the cluster runs: " + (", ".join(warned) if warned else "none")
            + ".")
        add("")
    if data.get("file"):
        f = data["file"]
        add(f"## 2. A memory-mapped file: {f['file_bytes'] / 1e9:.1f} GB")
        add("")
        add(f"A {f['points']:.1e}-point float64 `.npy` file, smoothed (`{mem['mode']}`, window "
            f"{mem['window']}) into another `.npy` file of the same size by `da.store` on "
            f"{f['threads']} threads, each run in a fresh process and into a freshly made "
            "output file. *copy*: the limit, the input map copied into the output map on the "
            "same threads in stretches of the chunked form's block size, no computation; "
            "*one-mapping*: `np.load(mmap_mode='r')` handed to `chunked.savitzky_golay` as it "
            "is (its default chunks), and `'r+'` for the output; *per-block*: "
            "`da.from_array` over an object that maps the files only while a block reads or "
            "writes (`bench/scale.py` `NpyBlocks`). Peak resident memory is the process's "
            "high-water mark (VmHWM), which also counts the file pages a mapping holds; *peak "
            "anonymous* is the process's own memory (RssAnon, sampled every 20 ms). Three "
            "stretches of each output (both ends and the middle) were compared with the "
            "in-memory call.")
        add("")
        add("| input and output | chunk (points) | wall time | against the best copy | "
            "peak resident | peak anonymous | resident at start | identical |")
        add("|---|---|---|---|---|---|---|---|")
        copy = min(r["wall_s"] for r in f["runs"] if r["how"] == "copy")
        for r in f["runs"]:
            same = "—" if r["how"] == "copy" else _yes(r["identical_samples"])
            add(f"| {r['how']} | {r['chunk']:.1e} | {_s(r['wall_s'])} | "
                f"{r['wall_s'] / copy:.2f}× | {r['peak_rss_kb'] / 2**10:.0f} MiB | "
                f"{r['peak_anon_kb'] / 2**10:.0f} MiB | {r['start_rss_kb'] / 2**10:.0f} MiB | "
                f"{same} |")
        add("")
    return add_lines


def measure(args):
    started = time.perf_counter()
    data = {"python": sys.version.split()[0],
            "machine": f"{platform.machine()}, {CORES} CPUs", "quick": args.quick,
            "load": " ".join(f"{v:.1f}" for v in os.getloadavg())}
    with contextlib.redirect_stdout(sys.stderr):
        data["array"] = in_memory_part(args.points, args.quick)
        data["file"] = file_part(args.file_gb, args.quick) if args.file_gb > 0 else None
    data["duration_s"] = time.perf_counter() - started
    data["load_end"] = " ".join(f"{v:.1f}" for v in os.getloadavg())
    return data


def measure_in_subprocess(quick, env):
    """For bench/run.py: the figures of a run in a fresh process, whose progress shows."""
    return parts.measure_in_subprocess(__file__, quick, env)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer cases and runs")
    parser.add_argument("--points", type=int, default=10**8)
    parser.add_argument("--file-gb", type=float, default=4.0,
                        help="size of the memory-mapped file (0: skip that part)")
    parser.add_argument("--json", action="store_true",
                        help="print the figures as JSON on stdout (for bench/run.py)")
    parser.add_argument("--file-run", nargs=5, metavar=("SRC", "DST", "CHUNK", "THREADS", "HOW"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.file_run:
        src, dst, chunk, threads, how = args.file_run
        with contextlib.redirect_stdout(sys.stderr):
            run = file_run(src, dst, int(chunk), int(threads), how)
        print(json.dumps(run))
        return
    if args.quick and args.points == 10**8:
        args.points = 2 * 10**7
        args.file_gb = min(args.file_gb, 0.5)
    data = measure(args)
    BUILD.mkdir(parents=True, exist_ok=True)
    (BUILD / "scale.json").write_text(json.dumps(data, indent=1))
    text = "\n".join(report(data)) + "\n"
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / "scale.md").write_text(text)
    if args.json:
        print(json.dumps(data))
    else:
        print(text)
        print(f"bench scale: wrote {RESULTS / 'scale.md'}", file=sys.stderr)


if __name__ == "__main__":
    main()
