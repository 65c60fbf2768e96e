"""`make bench`, in memory against `savgol_filter`: what a call costs next to SciPy's own call.

    python3.14 bench/savgol.py [--quick] [--json]

Run alone, it measures, writes bench/results/savgol.md (also printed) and brings the README's
figures up to date from it (bench/readme_figures.py); `bench/run.py` runs it in a fresh process
(``--json``: the figures as JSON on stdout) and puts the same table into
bench/results/report.md.

Per case, three sides get the same input array:

  savgol_filter  a plain ``scipy.signal.savgol_filter`` call with the window the module would
                 use (clipped to 1 … the length along the axis, as a Python int), the same
                 polyorder, ``delta``, ``mode`` and ``axis``, applied ``times`` times, each pass
                 on the previous one's output: what a SciPy user writes by hand;
  module         ``tarvo._algos.voduv.signal.savitzky_golay`` / ``moving_average``;
  plain Python   the same function of bench/plain_signal.py, the module written in Python.

Each side runs a batch of calls per round, the sides alternating round by round (the order
rotating), and its figure is the best round's time per call. The results are compared bit for
bit after the timing (shape, dtype and bytes). The load average is recorded at the start and the
end: the machine may be shared.

``CASES`` is the list of cases; a row is (label, shape, axis, function, window, times, mode).
"""

import datetime
import gc
import json
import os
import platform
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
RESULTS = HERE / "results"
REPORT = RESULTS / "savgol.md"
for path in (str(HERE), str(ROOT)):
    if path not in sys.path:
        sys.path.insert(0, path)

import parts  # noqa: E402  (bench/, beside this script)

TITLE = "In memory against `savgol_filter`"
SIDES = ("savgol_filter", "module", "plain")
POLYORDER = {"savitzky_golay": 2, "moving_average": 1}

CASES = [
    *((f"1-D {n:,}", (n,), 0, func, 5, times, "interp")
      for n in (10, 100, 10**4, 10**6)
      for func in ("savitzky_golay", "moving_average") for times in (1, 10)),
    *(("2-D 300×300", (300, 300), axis, func, 5, times, "interp")
      for axis in (0, 1) for func in ("savitzky_golay", "moving_average") for times in (1, 10)),
    # The most common 2-D layout, (channels, samples), smoothed along the samples.
    ("2-D 3×1,000", (3, 1000), 1, "savitzky_golay", 21, 1, "nearest"),
]


# The fast path's cases and targets: (label, shape, axis, func, window, times, mode, dtype,
# must, aim), the target being savgol_filter's time over the module's (a speed-up). Calls as
# `savitzky_golay(x, 11, 1, mode, 2)` and `moving_average(x, 9, 3, mode)`.
_SG, _MA = ("savitzky_golay", 11, 1), ("moving_average", 9, 3)
MUST_CASES = [
    *((f"1-D {n:,}", (n,), 0, *f, mode, "float64", must, aim)
      for n in (10, 100, 1000) for f in (_SG, _MA)
      for mode, must, aim in (("nearest", 3, 10), ("mirror", 3, 10), ("wrap", 3, 10),
                              ("interp", 1.3, 4))),
    *((f"1-D {10**6:,}", (10**6,), 0, *_SG, mode, "float64", 6, 8)
      for mode in ("nearest", "interp")),
    *((f"1-D {10**6:,}", (10**6,), 0, *_MA, mode, "float64", 8, 12)
      for mode in ("nearest", "interp")),
    ("2-D 1,000×1,000", (1000, 1000), 1, *_SG, "nearest", "float64", 3, 6),
    ("2-D 1,000×1,000", (1000, 1000), 0, *_SG, "nearest", "float64", 1.5, 3),
    (f"1-D {10**6:,} int64", (10**6,), 0, *_SG, "nearest", "int64", 3, 8),
    (f"1-D {10**6:,} float32", (10**6,), 0, *_SG, "nearest", "float32", 1.8, 3),
]
# The rest of the grid, without targets: sizes up to 10⁷, every mode, times 1 and 3, 2-D along
# both axes, float32 and int64.
GRID_CASES = [
    *((f"1-D {n:,}", (n,), 0, "savitzky_golay", 11, times, mode, "float64", None, None)
      for n in (10**4, 10**5, 10**7) for mode in ("nearest", "mirror", "wrap", "interp")
      for times in (1, 3)),
    *(("2-D 1,000×1,000", (1000, 1000), axis, "savitzky_golay", 11, times, mode, "float64",
       None, None) for axis in (0, 1) for mode in ("mirror", "wrap", "interp")
      for times in (1, 3)),
    *((f"1-D {10**6:,} {dtype}", (10**6,), 0, "savitzky_golay", 11, times, mode, dtype, None,
       None) for dtype in ("float32", "int64") for mode in ("mirror", "wrap", "interp")
      for times in (1, 3)),
]


def _note(text):
    print(f"bench savgol: {text}", file=sys.stderr, flush=True)


def _load():
    return [round(v, 2) for v in os.getloadavg()]


def _sides(func, x, window, times, mode, axis):
    """The three callables of one case, each taking no argument and returning the result."""
    import numpy as np
    import hosts
    from scipy.signal import savgol_filter

    extension, plain = hosts.load_modules()
    polyorder, delta = POLYORDER[func], 1
    # The module's window: np.clip(window, 1, length), here as the plain int SciPy users pass.
    w = int(np.clip(window, 1, x.shape[axis]))

    def baseline():
        y = x
        for _ in range(times):
            y = savgol_filter(y, w, polyorder, delta=delta, mode=mode, axis=axis)
        return y

    ext_f, plain_f = getattr(extension, func), getattr(plain, func)
    if func == "savitzky_golay":
        return {"savgol_filter": baseline,
                "module": lambda: ext_f(x, window, times, mode, polyorder, delta, axis),
                "plain": lambda: plain_f(x, window, times, mode, polyorder, delta, axis)}
    return {"savgol_filter": baseline,
            "module": lambda: ext_f(x, window, times, mode, axis),
            "plain": lambda: plain_f(x, window, times, mode, axis)}


def _identical(a, b):
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


def measure_case(case, rounds, budget_s):
    import numpy as np

    label, shape, axis, func, window, times, mode = case[:7]
    dtype = case[7] if len(case) > 7 else "float64"
    x = np.random.default_rng(20270104).standard_normal(shape)
    x = (x * 1000).astype(dtype) if dtype == "int64" else x.astype(dtype)
    sides = _sides(func, x, window, times, mode, axis)
    for f in sides.values():  # warm up: first calls load SciPy's parts and fill caches
        f()
    started = time.perf_counter()
    for f in sides.values():
        f()
    per_call = (time.perf_counter() - started) / len(sides)
    batch = max(1, int(budget_s / rounds / len(sides) / max(per_call, 1e-9)))
    best = dict.fromkeys(SIDES, float("inf"))
    gc.collect()
    gc.disable()
    try:
        for r in range(rounds):
            order = SIDES[r % 3:] + SIDES[:r % 3]
            for name in order:
                f = sides[name]
                t0 = time.perf_counter_ns()
                for _ in range(batch):
                    f()
                best[name] = min(best[name], (time.perf_counter_ns() - t0) / batch)
    finally:
        gc.enable()
    outputs = {name: f() for name, f in sides.items()}
    return {"label": label, "shape": list(shape), "axis": axis, "func": func, "window": window,
            "times": times, "mode": mode, "dtype": dtype,
            "must": case[8] if len(case) > 8 else None, "aim": case[9] if len(case) > 9 else None,
            "rounds": rounds, "calls_per_round": batch,
            "best_ns": best,
            "identical": all(_identical(outputs["savgol_filter"], outputs[name])
                             for name in ("module", "plain"))}


def measure(quick):
    rounds = 5 if quick else 15
    budget = 0.15 if quick else 1.0  # seconds per case, all three sides together
    load_start, started = _load(), time.perf_counter()
    rows, musts = [], []
    for case in CASES:
        _note(f"{case[0]} {case[3]} times={case[5]}")
        rows.append(measure_case(case, rounds, budget))
    for case in MUST_CASES + ([] if quick else GRID_CASES):
        _note(f"{case[0]} {case[3]} times={case[5]} {case[6]}")
        musts.append(measure_case(case, rounds, budget))
    return {"python": sys.version.split()[0],
            "machine": f"{platform.machine()}, {os.cpu_count()} CPUs",
            "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "duration_s": time.perf_counter() - started, "quick": quick,
            "load_start": load_start, "load_end": _load(), "rows": rows, "musts": musts}


# --- the report --------------------------------------------------------------------------------

fmt_time = parts.fmt_ns


def fmt_added(ns):
    sign = "+" if ns >= 0 else "−"
    return sign + fmt_time(abs(ns))


def provenance(data):
    """The report's first paragraph: which run made it."""
    load = lambda values: " ".join(f"{v:.1f}" for v in values)
    return (f"Python {data['python']}, {data['machine']}; generated by `bench/savgol.py` on "
            f"{data['date']} in {data['duration_s']:.0f} s"
            f"{', quick mode' if data['quick'] else ''}; load average {load(data['load_start'])} "
            f"at the start, {load(data['load_end'])} at the end (the machine may be shared).")


def _call(row):
    args = f"x, {row['window']}, times={row['times']}"
    if row["mode"] != "interp":
        args += f", edge_mode='{row['mode']}'"
    if len(row["shape"]) > 1:
        args += f", axis={row['axis']}"
    return f"{row['func']}({args})"


def _positional_call(row):
    """The call as the targets write it: savitzky_golay(x, 11, 1, 'nearest', 2)."""
    args = f"x, {row['window']}, {row['times']}, '{row['mode']}'"
    if row["func"] == "savitzky_golay":
        args += f", {POLYORDER['savitzky_golay']}"
        if len(row["shape"]) > 1:
            args += f", 1, {row['axis']}"
    elif len(row["shape"]) > 1:
        args += f", {row['axis']}"
    return f"{row['func']}({args})"


def verdict(speedup, must, aim):
    if must is None:
        return ""
    if speedup >= (aim or must):
        return "aim met"
    return "met" if speedup >= must else "**missed**"


def musts_report(data):
    """The fast path's cases: savgol_filter's time over the module's, with the targets."""
    rows = data.get("musts") or []
    if not rows:
        return []
    out = ["", "## The smoothing loop's fast path: cases and targets", "",
           "The same method on the cases the fast path is measured on: *speed-up* is the "
           "plain `savgol_filter` call's time (the same clipped window as an int, mode, axis, "
           "delta, applied `times` times) over the module's; *must* and *aim* are the targets "
           "(one thread). The plain-Python form is the last column.", "",
           "| data | call | dtype | `savgol_filter` | module | speed-up | must | aim | verdict "
           "| plain Python | identical |",
           "|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        b = r["best_ns"]
        speedup = b["savgol_filter"] / b["module"]
        out.append(f"| {r['label']} | `{_positional_call(r)}` | {r['dtype']} | "
                   f"{fmt_time(b['savgol_filter'])} | {fmt_time(b['module'])} | "
                   f"{speedup:.2f}× | {'' if r['must'] is None else str(r['must']) + '×'} | "
                   f"{'' if r['aim'] is None else str(r['aim']) + '×'} | "
                   f"{verdict(speedup, r['must'], r['aim'])} | {fmt_time(b['plain'])} | "
                   f"{'yes' if r['identical'] else '**no**'} |")
    targeted = [r for r in rows if r["must"] is not None]
    missed = [r for r in targeted
              if r["best_ns"]["savgol_filter"] / r["best_ns"]["module"] < r["must"]]
    out += ["", f"Targets: {len(targeted) - len(missed)} of {len(targeted)} musts met"
            f"{'' if not missed else ' (missed: ' + ', '.join(r['label'] + ' ' + r['mode'] for r in missed) + ')'}; "
            f"every result identical: {'yes' if all(r['identical'] for r in rows) else '**no**'}."]
    return out


def report(data):
    rows = data["rows"]
    ratios = [r["best_ns"]["module"] / r["best_ns"]["savgol_filter"] for r in rows]
    out = [f"# {TITLE}", "", provenance(data), "",
           "What one call costs next to the `savgol_filter` call that a SciPy user writes by "
           "hand: the same input, the window the module uses (clipped to 1 … the length along "
           "the axis, as a Python int), the same polyorder (2; 1 for the moving average), "
           "`delta=1`, mode and axis, applied `times` times. Each side runs a batch of calls "
           f"per round, the sides alternating, {rows[0]['rounds']} rounds; a figure is the best "
           "round's time per call. *module / savgol_filter* is the ratio of the two; *added* "
           "their difference. The results were compared after the timing: *identical* means the "
           "same shape, dtype and bytes on all three sides.", "",
           f"Over the {len(rows)} cases a call through the module takes {min(ratios):.2f} to "
           f"{max(ratios):.2f} times as long as the plain `savgol_filter` call.", "",
           "<!-- headline -->",
           "| data | call | `savgol_filter` | module | module / `savgol_filter` | added | "
           "identical |",
           "|---|---|---|---|---|---|---|"]
    for r in rows:
        b = r["best_ns"]
        out.append(f"| {r['label']} | `{_call(r)}` | {fmt_time(b['savgol_filter'])} | "
                   f"{fmt_time(b['module'])} | {b['module'] / b['savgol_filter']:.3f} | "
                   f"{fmt_added(b['module'] - b['savgol_filter'])} | "
                   f"{'yes' if r['identical'] else '**no**'} |")
    out += ["", "## The plain-Python form of the module", "",
            "The same cases through `bench/plain_signal.py`, the module's classes and functions "
            "written in Python, timed in the same rounds.", "",
            "| data | call | `savgol_filter` | plain Python | plain / `savgol_filter` | "
            "module / plain |",
            "|---|---|---|---|---|---|"]
    for r in rows:
        b = r["best_ns"]
        out.append(f"| {r['label']} | `{_call(r)}` | {fmt_time(b['savgol_filter'])} | "
                   f"{fmt_time(b['plain'])} | {b['plain'] / b['savgol_filter']:.3f} | "
                   f"{b['module'] / b['plain']:.3f} |")
    return out + musts_report(data)


def summary_lines(data):
    """For bench/results/report.md: the report without its title and headline mark."""
    lines = report(data)
    return [line.replace("## ", "### ", 1) if line.startswith("## ") else line
            for line in lines[2:] if line != "<!-- headline -->"]


def measure_in_subprocess(quick, env):
    """For bench/run.py: the figures of a run in a fresh process."""
    return parts.measure_in_subprocess(__file__, quick, env)


def write(data):
    """bench/results/savgol.md, and the README's figures from it."""
    import readme_figures

    RESULTS.mkdir(parents=True, exist_ok=True)
    text = "\n".join(report(data)) + "\n"
    REPORT.write_text(text, encoding="utf-8")
    readme_figures.update()
    return text


def main(argv=None):
    args = parts.arguments(__doc__, argv)
    data = measure(args.quick)
    parts.keep_raw(data, "savgol")
    if args.json:
        print(json.dumps(data))
        return
    print(write(data))
    _note(f"wrote {REPORT} and the README's figures")


if __name__ == "__main__":
    main()
