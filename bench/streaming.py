"""`make bench`, streaming section: smoothing blocks as they arrive (tarvo._algos.voduv.streaming).

    python3.14 bench/streaming.py [--quick] [--json]

Run alone, it measures and writes bench/results/streaming.md (also printed); `bench/run.py` runs
it in a fresh process (``--json``: the figures as JSON on stdout) and puts the summary into
bench/results/report.md. Parts:

  1. points per second with one-point pushes;
  2. points per second with 10³-point pushes;
  3. 10⁶-point pushes against the in-memory call on the same data;
  4. the window curve: points per second with one-point pushes against the window;
  5. the cost of making a stream (and of the chunked call's return) for long windows.

Parts 4 and 5 set today's figures beside those of the build before the one-point and
creation fixes (main at 5e4571b), measured on this machine with the same code (BEFORE below).

Every streamed result is checked against the in-memory one, bit for bit (column *identical*).
"""

import argparse
import json
import math
import os
import platform
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
RESULTS = HERE / "results"
BUILD = ROOT / "build" / "bench"
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

import numpy as np  # noqa: E402
import parts  # noqa: E402  (bench/, beside this script)

# The cases of the aims: window 11, one pass, 'nearest'; the others show the cost of passes and
# of the polynomial fits.
CASES = [(11, 1, "nearest"), (11, 2, "interp"), (51, 1, "mirror")]
# A long window with one-point pushes: each push computes its one point from its window.
LONG_WINDOW = (1001, 1, "nearest")
ONE_POINT_AIM = 1e5       # points per second
LARGE_PUSH_AIM = 1.5      # streamed time / in-memory time

# Part 4: one-point pushes, one pass, 'nearest', against the window. Each push costs O(window).
CURVE_WINDOWS = [11, 51, 101, 251, 501, 1001, 2001, 4001, 8001]
CURVE_AIM = (1001, 1e5)   # at least 10⁵ points/s at window 1001
# Part 5: making a stream, and the chunked call's return (the graph, nothing computed), for
# long windows; 'interp', polyorder 2.
CREATION_WINDOWS = [8001, 16001, 32001, 2**20 + 1]
CHUNKED_WINDOW = 32001
CREATION_AIM = (32001, 0.020)   # seconds, at window 32001, for both

# The same measurements on the build before the fixes (main at 5e4571b: each one-point push
# computed an output for every kept point, making a stream smoothed a zero array of the
# window's length and convolved 3 windows to find the kernel's reach), on this machine
# (15 CPUs shared, load average about 6), by window_curve(CURVE_WINDOWS, 0.5) and
# creation(..., 3) below with that build's streaming.py and _kernel.py. None: not measured
# (window 2**20 + 1: about 35 min, extrapolated).
BEFORE = {
    "curve": {11: 271_000, 51: 221_000, 101: 125_000, 251: 41_500, 501: 11_300, 1001: 2_930,
              2001: 775, 4001: 193, 8001: 41},
    "creation_s": {8001: 0.025, 16001: 0.085, 32001: 0.33, 2**20 + 1: None},
    "chunked_s": {32001: 0.34},
}


def _note(text):
    print(f"bench streaming: {text}", file=sys.stderr, flush=True)


def _stream_once(blocks, window, times, mode):
    from tarvo._algos.voduv import streaming

    started = time.perf_counter()
    stream = streaming.savitzky_golay(window, times, mode)
    outputs = [stream.push(block) for block in blocks]
    outputs.append(stream.close())
    return time.perf_counter() - started, outputs


def _in_memory_once(x, window, times, mode):
    from tarvo._algos.voduv.signal import savitzky_golay

    started = time.perf_counter()
    result = savitzky_golay(x, window, times, mode)
    return time.perf_counter() - started, result


def _identical(outputs, want):
    got = np.concatenate(outputs)
    return got.dtype == want.dtype and got.shape == want.shape and got.tobytes() == want.tobytes()


def pushes(points, block, repeats, cases=CASES):
    """Points per second for pushes of `block` points, best of `repeats` runs per case."""
    x = np.random.default_rng(21).normal(size=points)
    blocks = [x[start:start + block] for start in range(0, points, block)]
    rows = []
    for window, times, mode in cases:
        best, outputs = min((_stream_once(blocks, window, times, mode) for _ in range(repeats)),
                            key=lambda run: run[0])
        want = _in_memory_once(x, window, times, mode)[1]
        rows.append({"window": window, "times": times, "mode": mode, "block": block,
                     "points": points, "best_s": best, "points_per_s": points / best,
                     "per_push_us": best / len(blocks) * 1e6,
                     "identical": _identical(outputs, want)})
        _note(f"{block}-point pushes, window {window}, times {times}, {mode}: "
              f"{points / best:,.0f} points/s")
    return rows


def large_pushes(points, block, repeats):
    """10⁶-point pushes against the in-memory call on the same data; runs alternate."""
    x = np.random.default_rng(22).normal(size=points)
    blocks = [x[start:start + block] for start in range(0, points, block)]
    rows = []
    for window, times, mode in CASES:
        streamed, memory, ratios = [], [], []
        identical = True
        for _ in range(repeats):
            s_time, outputs = _stream_once(blocks, window, times, mode)
            m_time, want = _in_memory_once(x, window, times, mode)
            identical = identical and _identical(outputs, want)
            del outputs, want
            streamed.append(s_time)
            memory.append(m_time)
            ratios.append(s_time / m_time)
        rows.append({"window": window, "times": times, "mode": mode, "block": block,
                     "points": points, "streamed_s": min(streamed), "memory_s": min(memory),
                     "ratio": min(streamed) / min(memory),
                     "ratio_median": float(np.median(ratios)), "identical": identical})
        _note(f"{block:.0e}-point pushes, window {window}, times {times}, {mode}: "
              f"{min(streamed) / min(memory):.2f} × in memory")
    return rows


def window_curve(windows, budget_s):
    """Points per second for one-point pushes, by window: the start-up arrives as one block,
    then as many one-point pushes as fit in about `budget_s`, then the rest and close()."""
    from tarvo._algos.voduv import streaming

    rows = []
    for window in windows:
        rng = np.random.default_rng(window)
        probe = streaming.savitzky_golay(window, 1, "nearest")
        first = probe.startup
        # A first short run to size the timed one.
        x = rng.normal(size=first + 20)
        probe.push(x[:first])
        started = time.perf_counter()
        for k in range(first, first + 20):
            probe.push(x[k:k + 1])
        per_push = (time.perf_counter() - started) / 20
        count = int(min(max(budget_s / per_push, 20), 10**5))
        x = rng.normal(size=first + count + window)
        stream = streaming.savitzky_golay(window, 1, "nearest")
        outputs = [stream.push(x[:first])]
        started = time.perf_counter()
        for k in range(first, first + count):
            outputs.append(stream.push(x[k:k + 1]))
        elapsed = time.perf_counter() - started
        outputs += [stream.push(x[first + count:]), stream.close()]
        want = _in_memory_once(x, window, 1, "nearest")[1]
        rows.append({"window": window, "points": count, "points_per_s": count / elapsed,
                     "per_push_us": elapsed / count * 1e6,
                     "before": BEFORE["curve"].get(window),
                     "identical": _identical(outputs, want)})
        _note(f"window curve, window {window}: {count / elapsed:,.0f} points/s")
    return rows


def creation(windows, repeats):
    """Seconds to make a stream ('interp', polyorder 2), best of `repeats`; and the chunked
    call's return (its graph, nothing computed) at CHUNKED_WINDOW."""
    from tarvo._algos.voduv import chunked, streaming

    rows = []
    for window in windows:
        best = math.inf
        for _ in range(repeats):
            started = time.perf_counter()
            streaming.savitzky_golay(window, 1, "interp", 2)
            best = min(best, time.perf_counter() - started)
        rows.append({"what": "stream", "window": window, "best_s": best,
                     "before_s": BEFORE["creation_s"].get(window)})
        _note(f"making a stream, window {window}: {best * 1e3:.1f} ms")
    x = np.random.default_rng(5).normal(size=2**20)
    best = math.inf
    for _ in range(repeats):
        started = time.perf_counter()
        chunked.savitzky_golay(x, CHUNKED_WINDOW, 1, "interp", 2)
        best = min(best, time.perf_counter() - started)
    rows.append({"what": "chunked call", "window": CHUNKED_WINDOW, "best_s": best,
                 "before_s": BEFORE["chunked_s"].get(CHUNKED_WINDOW)})
    _note(f"chunked call's return, window {CHUNKED_WINDOW}: {best * 1e3:.1f} ms")
    return rows


def measure(quick):
    from tarvo._algos.voduv._exact import plan as _plan

    started = time.perf_counter()
    repeats = 3 if quick else 5
    data = {"python": sys.version.split()[0],
            "machine": f"{platform.machine()}, {os.cpu_count()} CPUs",
            "load": os.getloadavg(), "quick": quick,
            "fast_path": _plan.fast_path_proven()}
    data["one_point"] = pushes(2 * 10**4 if quick else 10**5, 1, repeats)
    data["one_point"] += pushes(2000 if quick else 5000, 1, repeats, [LONG_WINDOW])
    data["thousand"] = pushes(10**6 if quick else 10**7, 10**3, repeats)
    data["million"] = large_pushes(5 * 10**6 if quick else 2 * 10**7, 10**6, repeats)
    data["curve"] = window_curve(CURVE_WINDOWS, 0.2 if quick else 1.0)
    data["creation"] = creation(CREATION_WINDOWS, repeats)
    data["duration_s"] = time.perf_counter() - started
    return data


def _verdict(ok, data):
    if data["quick"]:
        return "not judged in quick mode"
    return "met" if ok else "**missed**"


def _aims(data):
    one = next(r for r in data["one_point"] if (r["window"], r["times"], r["mode"]) == CASES[0])
    big = next(r for r in data["million"] if (r["window"], r["times"], r["mode"]) == CASES[0])
    lines = [
        f"- One-point pushes, window 11, one pass, `nearest`: **{one['points_per_s']:,.0f} "
        f"points/s** ({one['per_push_us']:.1f} µs per push; aim ≥ {ONE_POINT_AIM:,.0f}: "
        f"{_verdict(one['points_per_s'] >= ONE_POINT_AIM, data)}).",
        f"- 10⁶-point pushes, the same case: **{big['ratio']:.2f}×** the in-memory time "
        f"({big['streamed_s']:.3f} s against {big['memory_s']:.3f} s for "
        f"{big['points']:.0e} points; aim ≤ {LARGE_PUSH_AIM}×: "
        f"{_verdict(big['ratio'] <= LARGE_PUSH_AIM, data)}).",
    ]
    curve = next((r for r in data.get("curve", []) if r["window"] == CURVE_AIM[0]), None)
    if curve:
        lines.append(
            f"- One-point pushes, window {CURVE_AIM[0]}, one pass, `nearest`: "
            f"**{curve['points_per_s']:,.0f} points/s** (before: {curve['before']:,}; aim ≥ "
            f"{CURVE_AIM[1]:,.0f}: {_verdict(curve['points_per_s'] >= CURVE_AIM[1], data)}).")
    for row in data.get("creation", []):
        if row["window"] == CREATION_AIM[0]:
            name = ("Making a stream" if row["what"] == "stream"
                    else "The chunked call's return (its graph)")
            lines.append(
                f"- {name}, window {row['window']}: **{row['best_s'] * 1e3:.1f} ms** (before: "
                f"{row['before_s']:.2f} s; aim ≤ {CREATION_AIM[1] * 1e3:.0f} ms: "
                f"{_verdict(row['best_s'] <= CREATION_AIM[1], data)}).")
    return lines


def summary_lines(data):
    """Short form for report.md: the aims and where the details are."""
    return _aims(data) + ["", "Details: [streaming.md](streaming.md)."]


def report(data):
    yes = {True: "yes", False: "**no**"}
    lines = [
        "# Streaming: smoothing blocks as they arrive (`tarvo._algos.voduv.streaming`)",
        "",
        f"Python {data['python']}, {data['machine']}; generated by `bench/streaming.py` in "
        f"{data['duration_s']:.0f} s{', quick mode' if data['quick'] else ''}; load average at "
        f"the start {' '.join(f'{v:.1f}' for v in data['load'])}. The shared kernel's fast path "
        f"was {'proven' if data['fast_path'] else '**not proven** (fallback)'} at first use. "
        "Every streamed result was compared with the in-memory one, bit for bit (column "
        "*identical*).",
        "",
        "## Aims",
        "",
        *_aims(data),
        "",
        "## 1. One-point pushes",
        "",
        "`stream.push(x[k:k + 1])` for every point, then `close()`; float64; the stream made by "
        "`streaming.savitzky_golay(window, times, mode)`. Best of the runs. A one-point push "
        "computes its one output from its window alone (about a window of multiply-adds), so "
        "the cost grows with the window: see part 4.",
        "",
        "| window | times | mode | points | points/s | µs per push | identical |",
        "|---|---|---|---|---|---|---|",
    ]
    for r in data["one_point"]:
        lines.append(f"| {r['window']} | {r['times']} | `{r['mode']}` | {r['points']:,} | "
                     f"{r['points_per_s']:,.0f} | {r['per_push_us']:.1f} | "
                     f"{yes[r['identical']]} |")
    lines += [
        "",
        "## 2. 10³-point pushes",
        "",
        "| window | times | mode | points | points/s | µs per push | identical |",
        "|---|---|---|---|---|---|---|",
    ]
    for r in data["thousand"]:
        lines.append(f"| {r['window']} | {r['times']} | `{r['mode']}` | {r['points']:,} | "
                     f"{r['points_per_s']:,.0f} | {r['per_push_us']:.1f} | "
                     f"{yes[r['identical']]} |")
    lines += [
        "",
        "## 3. 10⁶-point pushes against the in-memory call",
        "",
        "The same data pushed in 10⁶-point blocks, and given whole to "
        "`signal.savitzky_golay(x, window, times, mode)`; runs alternate. Ratio: best streamed "
        "time / best in-memory time (median of the per-run ratios in brackets).",
        "",
        "| window | times | mode | points | streamed | in memory | ratio | identical |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for r in data["million"]:
        lines.append(f"| {r['window']} | {r['times']} | `{r['mode']}` | {r['points']:.0e} | "
                     f"{r['streamed_s']:.3f} s | {r['memory_s']:.3f} s | {r['ratio']:.2f}× "
                     f"({r['ratio_median']:.2f}×) | {yes[r['identical']]} |")
    lines += [
        "",
        "## 4. The window curve: one-point pushes against the window",
        "",
        "One pass, `nearest`, float64: the start-up arrives as one block, then one-point pushes "
        "for about a second (the points column), then the rest and `close()`. Each push "
        "computes its new point from its own window, O(window): the curve falls as 1/window "
        "once the window's work outweighs the push's fixed cost. *Before*: the build before "
        "the fixes (each push computed an output for every kept point, O(window²)).",
        "",
        "| window | points | points/s | µs per push | before (points/s) | identical |",
        "|---|---|---|---|---|---|",
    ]
    for r in data.get("curve", []):
        before = f"{r['before']:,}" if r.get("before") else "–"
        lines.append(f"| {r['window']} | {r['points']:,} | {r['points_per_s']:,.0f} | "
                     f"{r['per_push_us']:.1f} | {before} | {yes[r['identical']]} |")
    lines += [
        "",
        "## 5. Making a stream, and the chunked call's return, for long windows",
        "",
        "`streaming.savitzky_golay(window, 1, 'interp', 2)` before any data, and "
        f"`chunked.savitzky_golay(x, {CHUNKED_WINDOW}, 1, 'interp', 2)` on 2²⁰ points (the "
        "graph only, nothing computed); best of the runs. Both check the window and polynomial "
        "order as the in-memory call would; the stream from the parameters alone, by the "
        "kernel's plan, in O(window). The chunked call's return is the plan's cost plus the "
        "chunked form's own check, which smooths a zero array of the window's length "
        "(O(window²)) until that form checks through the plan too. *Before*: making a stream "
        "smoothed such an array as well, and the plan measured the kernel's reach on three "
        "windows, O(window²).",
        "",
        "| what | window | time | before |",
        "|---|---|---|---|",
    ]
    for r in data.get("creation", []):
        before = f"{r['before_s']:.2f} s" if r.get("before_s") else "– (about 35 min)"
        lines.append(f"| {r['what']} | {r['window']:,} | {r['best_s'] * 1e3:.1f} ms | "
                     f"{before} |")
    return lines


def measure_in_subprocess(quick, env):
    """For bench/run.py: the figures of a run in a fresh process."""
    return parts.measure_in_subprocess(__file__, quick, env)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="less data and fewer runs")
    parser.add_argument("--json", action="store_true",
                        help="print the figures as JSON on stdout (for bench/run.py)")
    args = parser.parse_args(argv)
    data = measure(args.quick)
    BUILD.mkdir(parents=True, exist_ok=True)
    (BUILD / "streaming.json").write_text(json.dumps(data, indent=1))
    text = "\n".join(report(data)) + "\n"
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / "streaming.md").write_text(text)
    if args.json:
        print(json.dumps(data))
    else:
        print(text)
    print(f"bench streaming: wrote {RESULTS / 'streaming.md'}", file=sys.stderr)


if __name__ == "__main__":
    main()
