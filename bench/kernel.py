"""`make bench`, kernel section: the chunked and streaming forms at the memory limit.

    python3.14 bench/kernel.py [--quick] [--json]

Run alone, it measures and writes bench/results/kernel.md (also printed); `bench/run.py` runs
it in fresh processes (``--json``: the figures as JSON on stdout) and puts the summary into
bench/results/report.md. Each figure is measured twice, in two fresh processes one after the
other: on the vector kernel (tarvo._algos.voduv._correlate, at the widest unit this processor
runs), and with the plans sent back to SciPy's kernel (``--scipy-kernel``), the path of a
checkout without the kernel module. Figures:

  1. 10⁸ float64 points, window 11, `'nearest'`, one pass, on every core: the chunked time
     against a parallel copy of the same data (the memory limit), and the in-memory call
     against the chunked one; ``times=3`` against ``times=1``; ``da.from_array`` with
     10⁶-point chunks against the NumPy array as it is;
  2. the kernel alone, one thread, 10⁶ points in cache-sized tiles, against SciPy's
     ``correlate1d`` on the same tiles (at every vector width);
  3. streaming: one-point pushes at windows 11 and 1001, 10³-point pushes at window 11;
  4. a local cluster of 3 workers × 4 threads against the in-memory call.

Every chunked and streamed result is checked against the in-memory one, bit for bit. The load
average at the start and the end of each process is recorded: the machine may be shared.
"""

import argparse
import json
import os
import platform
import sys
import time
import warnings
from pathlib import Path

import parts  # bench/, beside this script

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
RESULTS = HERE / "results"
for folder in (ROOT, HERE):
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))

WINDOW, MODE = 11, "nearest"
CORES = os.cpu_count() or 1
TILE = 4096


def _note(text):
    print(f"bench kernel: {text}", file=sys.stderr, flush=True)


def chunked_part(points, repeats):
    import dask.array as da
    import numpy as np

    from scale import _best, _parallel_copy, _same_bits, on_scipys_path
    from tarvo._algos.voduv import chunked, signal

    x = np.random.default_rng(0).standard_normal(points)
    target = np.empty_like(x)
    target[...] = 0.0
    out = {}
    out["copy_s"] = _best(lambda: _parallel_copy(x, target, CORES, 2 * CORES), repeats + 2)[0]
    reference = {}
    with on_scipys_path():   # the targets against the in-memory call were set on SciPy's path
        for times in (1, 3):
            out[f"memory_{times}_s"] = _best(lambda: reference.__setitem__(
                times, signal.savitzky_golay(x, WINDOW, times, MODE)), repeats)[0]
    out["memory_fast_1_s"] = _best(lambda: signal.savitzky_golay(x, WINDOW, 1, MODE), repeats)[0]

    def threaded(data, times=1, threads=CORES):
        smoothed = chunked.savitzky_golay(data, WINDOW, times, MODE)

        def run():
            da.store(smoothed, target, lock=False, scheduler="threads", num_workers=threads)
        run()
        best = _best(run, repeats)[0]
        return best, _same_bits(target, reference[times])

    _note(f"chunked, {points:.0e} points on {CORES} threads")
    out["chunked_s"], same1 = threaded(x)
    out["chunked_3_s"], same3 = threaded(x, 3)
    out["from_array_s"], same_fa = threaded(da.from_array(x, chunks=10**6))
    out["one_thread_s"], same_one = threaded(x, threads=1)
    out["identical"] = same1 and same3 and same_fa and same_one
    out["from_array_tasks"] = len(dict(chunked.savitzky_golay(
        da.from_array(x, chunks=10**6), WINDOW, 1, MODE).__dask_graph__()))
    out["array_tasks"] = len(dict(chunked.savitzky_golay(x, WINDOW, 1, MODE).__dask_graph__()))
    # Dask alone on the same input: the blocks of da.from_array stored as they are.
    fa = da.from_array(x, chunks=10**6)
    store = lambda: da.store(fa, target, lock=False, scheduler="threads", num_workers=CORES)  # noqa: E731
    store()
    out["from_array_store_s"] = _best(store, repeats)[0]
    return out, reference[1], x


def kernel_part(repeats):
    """The kernel alone on 10⁶ points in tiles, against correlate1d on the same tiles."""
    import numpy as np
    from scipy.ndimage import correlate1d
    from scipy.signal import savgol_coeffs

    from scale import _best
    from tarvo._algos.voduv._exact import vector as _vector

    rows = []
    for window, polyorder in ((WINDOW, 2), (101, 5), (1001, 2)):
        weights = np.ascontiguousarray(savgol_coeffs(window, polyorder)[::-1])
        spill = weights.shape[0] - 1
        n = (10**6 // TILE) * TILE
        x = np.random.default_rng(1).standard_normal(n + spill)
        rows_in = np.lib.stride_tricks.as_strided(x, shape=(n // TILE, TILE + spill),
                                                  strides=(TILE * 8, 8), writeable=False)
        rows_out = np.empty((n // TILE, TILE + spill))
        origin = -(weights.shape[0] // 2)
        scipy_s = _best(lambda: correlate1d(rows_in, weights, 1, rows_out, "constant", 0.0,
                                            origin), 5 * repeats)[0]
        row = {"window": window, "polyorder": polyorder, "correlate1d_s": scipy_s,
               "branch": None, "widths": {}}
        if _vector._correlate is not None:
            row["branch"] = _vector._correlate.branch(weights)
            out = np.empty(n)
            for unit in _vector.widths():
                row["widths"][unit] = _best(lambda: _vector._correlate.correlate(
                    x, weights, out, 0, 1, unit), 5 * repeats)[0]
            row["identical"] = out.tobytes() == rows_out[:, :TILE].tobytes()
        rows.append(row)
    return rows


def streaming_part(repeats, quick):
    from streaming import pushes

    return {"one_11": pushes(2 * 10**4 if quick else 10**5, 1, repeats,
                             [(WINDOW, 1, MODE)])[0],
            "one_1001": pushes(2000 if quick else 10**4, 1, repeats, [(1001, 1, MODE)])[0],
            "thousand_11": pushes(10**6 if quick else 10**7, 10**3, repeats,
                                  [(WINDOW, 1, MODE)])[0]}


def cluster_part(x, reference, memory_s, quick):
    """3 workers x 4 threads; the data moved to the workers first, as bench/scale.py does."""
    try:
        import distributed
    except ImportError:
        return None
    import dask.array as da

    from scale import CLUSTER, _same_bits, local_cluster
    from tarvo._algos.voduv import chunked

    workers, threads = CLUSTER
    with local_cluster() as client:
        chunk = chunked.savitzky_golay(x, WINDOW, 1, MODE).chunks[0][0]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            data = client.persist(da.from_array(x, chunks=chunk))
        distributed.wait(data)
        chunked.savitzky_golay(data[:10**5], WINDOW, 1, MODE).compute()
        smoothed = chunked.savitzky_golay(data, WINDOW, 1, MODE)
        samples = []
        for _ in range(1 if quick else 3):
            started = time.perf_counter()
            held = client.persist(smoothed)
            distributed.wait(held)
            samples.append(time.perf_counter() - started)
            result = held.compute()
            client.cancel(held)
            del held
            while any(key[0] == smoothed.name for keys in client.has_what().values()
                      for key in keys if isinstance(key, tuple)):
                time.sleep(0.05)
        return {"workers": workers, "threads": threads, "chunk": chunk,
                "best_s": min(samples), "speedup": memory_s / min(samples),
                "identical": _same_bits(result, reference)}


def measure(quick, scipy_kernel):
    from tarvo._algos.voduv._exact import plan as _plan, vector as _vector

    if scipy_kernel:
        _vector._proven = False      # the plans take SciPy's kernel, as without the module
    started = time.perf_counter()
    repeats = 1 if quick else 3
    data = {"python": sys.version.split()[0], "machine": f"{platform.machine()}, {CORES} CPUs",
            "quick": quick, "path": "scipy" if scipy_kernel else "vector",
            "vector_kernel": _vector.available(), "widths": list(_vector.widths()),
            "scipy_kernel_proven": _plan.fast_path_proven() if scipy_kernel else None,
            "load": os.getloadavg()}
    points = 10**7 if quick else 10**8
    data["chunked"], reference, x = chunked_part(points, repeats)
    if not scipy_kernel:
        data["kernel"] = kernel_part(repeats)
    data["streaming"] = streaming_part(repeats, quick)
    if not scipy_kernel:
        data["cluster"] = cluster_part(x, reference, data["chunked"]["memory_1_s"], quick)
    data["load_end"] = os.getloadavg()
    data["duration_s"] = time.perf_counter() - started
    return data


def measure_in_subprocess(quick, env, scipy_kernel=False):
    return parts.measure_in_subprocess(__file__, quick, env,
                                       *(["--scipy-kernel"] if scipy_kernel else []))


def measure_both(quick, env):
    return {"vector": measure_in_subprocess(quick, env),
            "scipy": measure_in_subprocess(quick, env, scipy_kernel=True)}


# --- the report -------------------------------------------------------------------------------

def _figures(run):
    """(figure, value, text, must test, aim test, must text, aim text) of one run."""
    c, s = run["chunked"], run["streaming"]
    rows = [
        ("10⁸ points, window 11, 1 pass, all threads: chunked time / parallel copy",
         c["chunked_s"] / c["copy_s"], "{:.2f}×", lambda v: v <= 2.5, lambda v: v <= 1.5,
         "≤ 2.5×", "≤ 1.5×"),
        ("the same: in-memory / chunked", c["memory_1_s"] / c["chunked_s"], "{:.1f}×",
         lambda v: v >= 35, lambda v: v >= 50, "≥ 35×", "≥ 50×"),
        ("`times=3` / `times=1`, chunked", c["chunked_3_s"] / c["chunked_s"], "{:.2f}×",
         lambda v: v <= 1.6, lambda v: v <= 1.2, "≤ 1.6×", "≤ 1.2×"),
        ("`da.from_array` with 10⁶-point chunks: speed relative to the NumPy array as is",
         c["chunked_s"] / c["from_array_s"], "{:.2f}", lambda v: v >= 0.75, lambda v: v >= 0.9,
         "≥ 0.75", "≥ 0.9"),
    ]
    if run.get("kernel"):
        k = run["kernel"][0]
        widest = run["widths"][-1]
        rows.append((f"the kernel alone ({widest}), 1 thread, 10⁶ points in {TILE}-point "
                     "tiles / `correlate1d` on the same tiles: times faster",
                     k["correlate1d_s"] / k["widths"][widest], "{:.1f}×", lambda v: v >= 3,
                     lambda v: v >= 6, "≥ 3×", "≥ 6×"))
    rows += [
        ("streaming, one-point pushes, window 11, `'nearest'` (points/s)",
         s["one_11"]["points_per_s"], "{:,.0f}", lambda v: v >= 1e6, lambda v: v >= 3e6,
         "≥ 10⁶", "≥ 3·10⁶"),
        ("streaming, one-point pushes, window 1001 (points/s)", s["one_1001"]["points_per_s"],
         "{:,.0f}", lambda v: v >= 3e5, lambda v: v >= 1e6, "≥ 3·10⁵", "≥ 10⁶"),
        ("streaming, 10³-point pushes, window 11 (points/s)", s["thousand_11"]["points_per_s"],
         "{:.2e}", lambda v: v >= 1e8, lambda v: v >= 3e8, "≥ 10⁸", "≥ 3·10⁸"),
    ]
    if run.get("cluster"):
        cl = run["cluster"]
        rows.append((f"distributed, `LocalCluster` {cl['workers']} × {cl['threads']}, "
                     "against in memory", cl["speedup"], "{:.1f}×", lambda v: v >= 15,
                     lambda v: v >= 20, "≥ 15×", "≥ 20×"))
    return rows


def _load(run):
    return (f"{' '.join(f'{v:.1f}' for v in run['load'])} at the start, "
            f"{' '.join(f'{v:.1f}' for v in run['load_end'])} at the end")


def summary_lines(data):
    vector, scipy = data["vector"], data["scipy"]
    before = {label: (value, text) for label, value, text, *_ in _figures(scipy)}
    lines = [f"Measured by `bench/kernel.py`, as ratios within each run, on {CORES} threads; "
             f"load average {_load(vector)} (vector kernel run), {_load(scipy)} (SciPy "
             f"kernel run): the machine is shared. Vector kernel proven: "
             f"{'yes' if vector['vector_kernel'] else '**no**'}, units "
             f"{', '.join(vector['widths']) or 'none'}. *In memory* is the module's call on "
             f"SciPy's path (`VODUV_SLOW_PATH=1`), against which the targets were set"
             + (f"; on its own fast path one pass takes {vector['chunked']['memory_fast_1_s'] * 1e3:.0f} ms"
                if vector["chunked"].get("memory_fast_1_s") else "") + ".", "",
             "| figure | SciPy's kernel | vector kernel | must | aim | verdict |",
             "|---|---|---|---|---|---|"]
    for label, value, text, must, aim, must_text, aim_text in _figures(vector):
        old = before.get(label)
        old_text = old[1].format(old[0]) if old else "—"
        verdict = ("not judged in quick mode" if vector["quick"] else
                   "aim met" if aim(value) else "met" if must(value) else "**missed**")
        lines.append(f"| {label} | {old_text} | {text.format(value)} | {must_text} | "
                     f"{aim_text} | {verdict} |")
    same = all(r["chunked"]["identical"] for r in (vector, scipy)) and all(
        r["streaming"][k]["identical"] for r in (vector, scipy) for k in r["streaming"])
    lines += ["", f"Every chunked and streamed result identical to the in-memory call, bit for "
              f"bit: {'yes' if same else '**no**'}.", "", "Details: [kernel.md](kernel.md)."]
    return lines


def report(data):
    vector, scipy = data["vector"], data["scipy"]
    lines = ["# The chunked and streaming forms at the memory limit (the vector kernel)", "",
             f"Python {vector['python']}, {vector['machine']}; generated by `bench/kernel.py`"
             f"{' (quick mode)' if vector['quick'] else ''} in "
             f"{vector['duration_s'] + scipy['duration_s']:.0f} s. Times are the best of "
             f"{'1' if vector['quick'] else '3'} runs.", "", "## Figures", ""]
    lines += summary_lines(data)[:-2]
    lines += ["", "## Times", "", "| | SciPy's kernel | vector kernel |", "|---|---|---|"]
    for key, label in (("copy_s", "parallel copy of 10⁸ float64"),
                       ("memory_1_s", "in memory, 1 pass"), ("memory_3_s", "in memory, 3 passes"),
                       ("chunked_s", "chunked, NumPy as is, 1 pass"),
                       ("chunked_3_s", "chunked, 3 passes"),
                       ("from_array_s", "chunked, `da.from_array` 10⁶-point chunks"),
                       ("from_array_store_s", "`da.store` of that `da.from_array` alone "
                                              "(no smoothing)"),
                       ("one_thread_s", "chunked on 1 thread")):
        lines.append(f"| {label} | {scipy['chunked'][key] * 1e3:.0f} ms | "
                     f"{vector['chunked'][key] * 1e3:.0f} ms |")
    c = vector["chunked"]
    lines += ["", f"Tasks: {c['array_tasks']} for the NumPy array as is, "
              f"{c['from_array_tasks']} through `da.from_array` with 10⁶-point chunks.", ""]
    if vector.get("kernel"):
        lines += ["## The kernel alone", "",
                  f"One thread, 10⁶ points in {TILE}-point tiles: `correlate1d` over the tiles "
                  "as the rows of one call, against the kernel at each unit (which tiles by "
                  "itself). Times faster than `correlate1d`.", "",
                  "| window | polyorder | branch | correlate1d | " +
                  " | ".join(vector["widths"]) + " | identical |",
                  "|---|---|---|---|" + "---|" * len(vector["widths"]) + "---|"]
        for k in vector["kernel"]:
            cells = " | ".join(f"{k['widths'][u] * 1e3:.2f} ms ({k['correlate1d_s'] / k['widths'][u]:.1f}×)"
                               for u in vector["widths"])
            lines.append(f"| {k['window']} | {k['polyorder']} | {k['branch']} | "
                         f"{k['correlate1d_s'] * 1e3:.2f} ms | {cells} | "
                         f"{'yes' if k.get('identical') else '**no**'} |")
        lines.append("")
    return lines


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer points and runs")
    parser.add_argument("--json", action="store_true", help="print the figures as JSON")
    parser.add_argument("--scipy-kernel", action="store_true",
                        help="send the plans to SciPy's kernel (one process of the report)")
    args = parser.parse_args(argv)
    if args.json:
        print(json.dumps(measure(args.quick, args.scipy_kernel)))
        return 0
    env = dict(os.environ)
    env["PYTHONPATH"] = str(ROOT) + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH")
                                     else "")
    data = measure_both(args.quick, env)
    text = "\n".join(report(data)) + "\n"
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / "kernel.md").write_text(text)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
