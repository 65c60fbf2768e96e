"""`make bench`, costs section: cases whose cost grew faster than the work, before and after.

    python3.14 bench/costs.py [--quick] [--json] [--save-before]

Run alone, it measures and writes bench/results/costs.md (also printed); `bench/run.py` runs it
in a fresh process (``--json``: the figures as JSON on stdout) and puts the summary into
bench/results/report.md. The figures of the build before the fixes are kept in
bench/results/costs-before.json (``--save-before`` writes it from the tree it runs in) and shown
beside the current ones. Cases of the chunked form (`tarvo._algos.voduv.chunked`):

  12. a Dask array in short blocks (500, 50, 25 points), 2**21 points, window 11, two passes,
      on 8 threads: the time against reading the same blocks (computing the source alone);
  13. a (300, 65536) float32 NumPy array along axis 0, window 51, four passes, on 8 threads,
      against the in-memory call;
  14. a Dask source of 40 blocks of 2**18 points with an all-NaN stretch of 10 blocks (or all
      of them): how many block reads and how many
      threads the computation takes under the synchronous scheduler and on 2 threads;
  11. the time the chunked call takes to return (the graph, no data read) at window 32001.

Every chunked result is checked against the in-memory one, bit for bit (column *identical*).
"""

import argparse
import collections
import json
import os
import platform
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
RESULTS = HERE / "results"
BUILD = ROOT / "build" / "bench"
BEFORE = RESULTS / "costs-before.json"
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

import numpy as np  # noqa: E402
import parts  # noqa: E402  (bench/, beside this script)

THREADS = 8
SHORT_BLOCKS = (500, 50, 25)
SHORT_BLOCK_AIM = 3.0         # chunked time / time to read the blocks
WIDE_AIM = 1.0                # chunked time on 8 threads / in-memory time
RETURN_AIM_S = 0.020          # the chunked call at window 32001


def _note(text):
    print(f"bench costs: {text}", file=sys.stderr, flush=True)


def _best(run, repeats):
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - started)
    return min(times), result


def _identical(got, want):
    got, want = np.asarray(got), np.asarray(want)
    return got.shape == want.shape and got.dtype == want.dtype and (
        np.array_equal(got, want) or np.array_equal(got, want, equal_nan=True))


def short_blocks(points, repeats, blocks=SHORT_BLOCKS):
    """Case 12."""
    import dask.array as da

    from tarvo._algos.voduv import chunked, signal

    x = np.random.default_rng(12).normal(size=points)
    want = signal.savitzky_golay(x, 11, 2, "nearest")
    memory_s, _ = _best(lambda: signal.savitzky_golay(x, 11, 2, "nearest"), repeats)
    rows = []
    for block in blocks:
        _note(f"case 12: blocks of {block}")
        source = da.from_array(x, chunks=block)
        run = dict(scheduler="threads", num_workers=THREADS)
        read_s, _ = _best(lambda: source.compute(**run), repeats)
        chunked_s, got = _best(
            lambda: chunked.savitzky_golay(source, 11, 2, "nearest").compute(**run),
            1 if block < 100 else repeats)
        rows.append({"block": block, "points": points, "read_s": read_s,
                     "chunked_s": chunked_s, "memory_s": memory_s,
                     "ratio": chunked_s / read_s, "identical": _identical(got, want)})
    return rows


def wide(rows, repeats):
    """Case 13."""
    from tarvo._algos.voduv import chunked, signal

    _note("case 13: (300, 65536) float32 along axis 0")
    x = np.random.default_rng(13).normal(size=(300, rows)).astype(np.float32)
    memory_s, want = _best(lambda: signal.savitzky_golay(x, 51, 4, "nearest", axis=0),
                           repeats)
    run = dict(scheduler="threads", num_workers=THREADS)
    chunked_s, got = _best(
        lambda: chunked.savitzky_golay(x, 51, 4, "nearest", axis=0).compute(**run), repeats)
    return {"shape": list(x.shape), "memory_s": memory_s, "chunked_s": chunked_s,
            "ratio": chunked_s / memory_s, "identical": _identical(got, want)}


def nan_stretch():
    """Case 14."""
    import dask.array as da

    from tarvo._algos.voduv import chunked, signal

    _note("case 14: an all-NaN stretch")
    out = []
    block = 2**18
    for stretch, (lo, hi) in (("leading", (0, 10)), ("middle", (15, 25)), ("entirely", (0, 40))):
        x = np.random.default_rng(14).normal(size=40 * block)
        x[lo * block:hi * block] = np.nan
        want = signal.savitzky_golay(x, 5, 2, "nearest")
        for label, run in (("synchronous", dict(scheduler="synchronous")),
                           ("2 threads", dict(scheduler="threads", num_workers=2))):
            reads, threads, lock = collections.Counter(), set(), threading.Lock()

            def read(block, block_info=None):
                with lock:
                    reads[block_info[0]["chunk-location"]] += 1
                    threads.add(threading.get_ident())
                return block

            source = da.from_array(x, chunks=block).map_blocks(read, dtype=float,
                                                            meta=np.empty(0))
            got = chunked.savitzky_golay(source, 5, 2, "nearest").compute(**run)
            out.append({"stretch": stretch, "scheduler": label, "blocks": 40,
                        "reads": sum(reads.values()), "threads": len(threads),
                        "identical": _identical(got, want)})
    return out


def call_return(repeats):
    """Case 11, the chunked call."""
    from tarvo._algos.voduv import chunked

    _note("case 11: the chunked call at window 32001")
    x = np.random.default_rng(11).normal(size=2**20)
    rows = []
    for window, mode in ((32001, "nearest"), (32001, "interp")):
        first = time.perf_counter()
        chunked.savitzky_golay(x, window, 2, mode, 2)
        first_s = time.perf_counter() - first
        best_s, _ = _best(lambda: chunked.savitzky_golay(x, window, 2, mode, 2), repeats)
        rows.append({"window": window, "mode": mode, "first_s": first_s, "best_s": best_s})
    return rows


def measure(quick):
    started = time.perf_counter()
    repeats = 2 if quick else 3
    data = {"python": sys.version.split()[0],
            "machine": f"{platform.machine()}, {os.cpu_count()} CPUs",
            "load": os.getloadavg(), "quick": quick}
    data["short_blocks"] = short_blocks(2**19 if quick else 2**21, repeats,
                                        SHORT_BLOCKS[:2] if quick else SHORT_BLOCKS)
    data["wide"] = wide(2**14 if quick else 2**16, repeats)
    data["nan_stretch"] = nan_stretch()
    data["call_return"] = call_return(repeats)
    data["load_end"] = os.getloadavg()
    data["duration_s"] = time.perf_counter() - started
    return data


def _before():
    try:
        return json.loads(BEFORE.read_text())
    except (OSError, ValueError):
        return None


def _verdict(ok, data):
    if data["quick"]:
        return "not judged in quick mode"
    return "met" if ok else "**missed**"


def _aims(data):
    lines = []
    for r in data["short_blocks"]:
        lines.append(f"- Dask input in blocks of {r['block']}: **{r['ratio']:.2f}×** the time "
                     f"to read the blocks ({r['chunked_s']:.2f} s against {r['read_s']:.2f} s; "
                     f"aim ≤ {SHORT_BLOCK_AIM}×: "
                     f"{_verdict(r['ratio'] <= SHORT_BLOCK_AIM, data)}).")
    w = data["wide"]
    lines.append(f"- (300, 65536) float32 along axis 0, window 51, four passes, {THREADS} "
                 f"threads: **{w['ratio']:.2f}×** the in-memory time ({w['chunked_s']:.2f} s "
                 f"against {w['memory_s']:.2f} s; aim ≤ {WIDE_AIM}×: "
                 f"{_verdict(w['ratio'] <= WIDE_AIM, data)}).")
    reads = max(r["reads"] - r["blocks"] for r in data["nan_stretch"]
                if r["stretch"] != "entirely")
    lines.append(f"- An all-NaN stretch in 40 blocks (not all of the data): at most "
                 f"**{reads}** block reads beyond one per block; threads: "
                 + ", ".join(f"{r['scheduler']} {r['threads']}" for r in data["nan_stretch"]
                             if r["stretch"] == "middle") + ".")
    worst = max(r["best_s"] for r in data["call_return"])
    lines.append(f"- The chunked call at window 32001 returns in **{worst * 1e3:.1f} ms** "
                 f"(aim ≤ {RETURN_AIM_S * 1e3:.0f} ms: {_verdict(worst <= RETURN_AIM_S, data)}).")
    return lines


def summary_lines(data):
    """Short form for report.md: the aims and where the details are."""
    return _aims(data) + ["", "Details, with the figures before the fixes: [costs.md](costs.md)."]


def _was(before, key, match, field, fmt):
    if not before:
        return "–"
    for r in before.get(key, []):
        if all(r.get(k) == v for k, v in match.items()):
            return fmt.format(r[field]) if r.get(field) is not None else "–"
    return "–"


def report(data):
    yes = {True: "yes", False: "**no**"}
    before = _before()
    lines = [
        "# Costs that grew faster than the work (`tarvo._algos.voduv.chunked`)",
        "",
        f"Python {data['python']}, {data['machine']}; generated by `bench/costs.py` in "
        f"{data['duration_s']:.0f} s{', quick mode' if data['quick'] else ''}; load average "
        f"{' '.join(f'{v:.1f}' for v in data['load'])} at the start, "
        f"{' '.join(f'{v:.1f}' for v in data['load_end'])} at the end (the machine may be "
        "shared: read the ratios within one run). *Before*: the same cases on the build before "
        "the fixes (bench/results/costs-before.json"
        + (f", {before['machine']}, load {before['load'][0]:.1f}" if before else ", not recorded")
        + ").",
        "",
        "## Aims",
        "",
        *_aims(data),
        "",
        f"## 12. Dask input in short blocks ({THREADS} threads)",
        "",
        "`chunked.savitzky_golay(da.from_array(x, chunks=block), 11, 2, 'nearest')`, computed "
        "on the threaded scheduler; *read*: computing the source alone (`source.compute()`), "
        "the cost of the blocks themselves. Best of the runs (one run for blocks under 100).",
        "",
        "| block | points | read | chunked | chunked before | ratio | ratio before | in memory | "
        "identical |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for r in data["short_blocks"]:
        match = {"block": r["block"], "points": r["points"]}
        lines.append(
            f"| {r['block']} | {r['points']:,} | {r['read_s']:.2f} s | {r['chunked_s']:.2f} s | "
            f"{_was(before, 'short_blocks', match, 'chunked_s', '{:.2f} s')} | "
            f"{r['ratio']:.2f}× | {_was(before, 'short_blocks', match, 'ratio', '{:.2f}×')} | "
            f"{r['memory_s']:.2f} s | {yes[r['identical']]} |")
    w = data["wide"]
    bw = (before or {}).get("wide") or {}
    lines += [
        "",
        f"## 13. A wide array along a short axis ({THREADS} threads)",
        "",
        f"A {tuple(w['shape'])} float32 NumPy array, `chunked.savitzky_golay(x, 51, 4, "
        "'nearest', axis=0)` against `signal.savitzky_golay` on the same data.",
        "",
        "| in memory | chunked | chunked before | ratio | ratio before | identical |",
        "|---|---|---|---|---|---|",
        f"| {w['memory_s']:.2f} s | {w['chunked_s']:.2f} s | "
        + (f"{bw['chunked_s']:.2f} s" if bw.get("shape") == w["shape"] else "–") + " | "
        f"{w['ratio']:.2f}× | "
        + (f"{bw['ratio']:.2f}×" if bw.get("shape") == w["shape"] else "–") + " | "
        f"{yes[w['identical']]} |",
        "",
        "## 14. A Dask source with an all-NaN stretch",
        "",
        "40 blocks of 2**18 points, 10 of them NaN (or all), window 5, two passes, "
        "`'nearest'`; every block read "
        "is counted, with the threads that read. Data entirely NaN needs every block seen "
        "before any output: its blocks are read a second time, one at a time, in the asking "
        "thread.",
        "",
        "| stretch | scheduler | block reads | reads before | threads | threads before | "
        "identical |",
        "|---|---|---|---|---|---|---|",
    ]
    for r in data["nan_stretch"]:
        match = {"stretch": r["stretch"], "scheduler": r["scheduler"]}
        lines.append(
            f"| {r['stretch']} | {r['scheduler']} | {r['reads']} | "
            f"{_was(before, 'nan_stretch', match, 'reads', '{}')} | {r['threads']} | "
            f"{_was(before, 'nan_stretch', match, 'threads', '{}')} | {yes[r['identical']]} |")
    lines += [
        "",
        "## 11. The chunked call's return time at window 32001",
        "",
        "`chunked.savitzky_golay(x, 32001, 2, mode, 2)` on 2**20 float64 points: the graph "
        "only. *First*: the first call at the window in the process, which includes the "
        "kernel's one-time measure of the coefficients' alignment for that window "
        "(`_exact.plan._reach`, cached afterwards).",
        "",
        "| window | mode | first call | best call | best before |",
        "|---|---|---|---|---|",
    ]
    for r in data["call_return"]:
        match = {"window": r["window"], "mode": r["mode"]}
        lines.append(f"| {r['window']} | `{r['mode']}` | {r['first_s'] * 1e3:.1f} ms | "
                     f"{r['best_s'] * 1e3:.1f} ms | "
                     f"{_was(before, 'call_return', match, 'best_s', '{:.3f} s')} |")
    return lines


def measure_in_subprocess(quick, env):
    """For bench/run.py: the figures of a run in a fresh process."""
    return parts.measure_in_subprocess(__file__, quick, env)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="less data and fewer runs")
    parser.add_argument("--json", action="store_true",
                        help="print the figures as JSON on stdout (for bench/run.py)")
    parser.add_argument("--save-before", action="store_true",
                        help=f"write the figures to {BEFORE.relative_to(ROOT)} (run on the "
                             "build before the fixes)")
    args = parser.parse_args(argv)
    data = measure(args.quick)
    BUILD.mkdir(parents=True, exist_ok=True)
    (BUILD / "costs.json").write_text(json.dumps(data, indent=1))
    RESULTS.mkdir(parents=True, exist_ok=True)
    if args.save_before:
        BEFORE.write_text(json.dumps(data, indent=1) + "\n")
        print(f"bench costs: wrote {BEFORE}", file=sys.stderr)
        return
    text = "\n".join(report(data)) + "\n"
    (RESULTS / "costs.md").write_text(text)
    if args.json:
        print(json.dumps(data))
    else:
        print(text)
    print(f"bench costs: wrote {RESULTS / 'costs.md'}", file=sys.stderr)


if __name__ == "__main__":
    main()
