"""`make bench`, streaming section: smoothing blocks as they arrive (tarvo._algos.voduv.streaming).

    python3.14 bench/streaming.py [--quick] [--json]

Run alone, it measures and writes bench/results/streaming.md (also printed); `bench/run.py` runs
it in a fresh process (``--json``: the figures as JSON on stdout) and puts the summary into
bench/results/report.md. Parts:

  1. points per second with one-point pushes;
  2. points per second with 10³-point pushes;
  3. 10⁶-point pushes against the in-memory call on the same data.

Every streamed result is checked against the in-memory one, bit for bit (column *identical*).
"""

import argparse
import json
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

# The cases of the aims: window 11, one pass, 'nearest'; the others show the cost of passes and
# of the polynomial fits.
CASES = [(11, 1, "nearest"), (11, 2, "interp"), (51, 1, "mirror")]
# A long window with one-point pushes: each push computes its point and about a window of
# points past it (SciPy's kernel writes as many outputs as it reads inputs), so ~window² work.
LONG_WINDOW = (1001, 1, "nearest")
ONE_POINT_AIM = 1e5       # points per second
LARGE_PUSH_AIM = 1.5      # streamed time / in-memory time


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


def measure(quick):
    from tarvo._algos.voduv import _kernel

    started = time.perf_counter()
    repeats = 3 if quick else 5
    data = {"python": sys.version.split()[0],
            "machine": f"{platform.machine()}, {os.cpu_count()} CPUs",
            "load": os.getloadavg(), "quick": quick,
            "fast_path": _kernel.fast_path_proven()}
    data["one_point"] = pushes(2 * 10**4 if quick else 10**5, 1, repeats)
    data["one_point"] += pushes(2000 if quick else 5000, 1, repeats, [LONG_WINDOW])
    data["thousand"] = pushes(10**6 if quick else 10**7, 10**3, repeats)
    data["million"] = large_pushes(5 * 10**6 if quick else 2 * 10**7, 10**6, repeats)
    data["duration_s"] = time.perf_counter() - started
    return data


def _verdict(ok, data):
    if data["quick"]:
        return "not judged in quick mode"
    return "met" if ok else "**missed**"


def _aims(data):
    one = next(r for r in data["one_point"] if (r["window"], r["times"], r["mode"]) == CASES[0])
    big = next(r for r in data["million"] if (r["window"], r["times"], r["mode"]) == CASES[0])
    return [
        f"- One-point pushes, window 11, one pass, `nearest`: **{one['points_per_s']:,.0f} "
        f"points/s** ({one['per_push_us']:.1f} µs per push; aim ≥ {ONE_POINT_AIM:,.0f}: "
        f"{_verdict(one['points_per_s'] >= ONE_POINT_AIM, data)}).",
        f"- 10⁶-point pushes, the same case: **{big['ratio']:.2f}×** the in-memory time "
        f"({big['streamed_s']:.3f} s against {big['memory_s']:.3f} s for "
        f"{big['points']:.0e} points; aim ≤ {LARGE_PUSH_AIM}×: "
        f"{_verdict(big['ratio'] <= LARGE_PUSH_AIM, data)}).",
    ]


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
        "`streaming.savitzky_golay(window, times, mode)`. Best of the runs. With a long "
        "window each one-point push costs about window² multiply-adds (SciPy's kernel writes "
        "as many outputs as it reads inputs, and all but one are dropped): push blocks of "
        "about a window or more there.",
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
    return lines


def measure_in_subprocess(quick, env):
    """For bench/run.py: the figures of a run in a fresh process."""
    import subprocess

    done = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--json",
                           *(["--quick"] if quick else [])],
                          stdout=subprocess.PIPE, text=True, env=env, cwd=ROOT)
    if done.returncode:
        raise RuntimeError("bench/streaming.py failed (its output is above)")
    return json.loads(done.stdout)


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
