"""`make bench`: the extension's cost against its plain-Python form and against the host calls.

    python3.14 bench/run.py [--quick] [--no-valgrind] [--no-scale | --only scale|latency|streaming|costs|kernel|savgol]

Runs, each in its own process:
  0. an equivalence check: both modules make the same host calls in the same order;
  1. module overhead against a stub host: time per call, objects per call and, under callgrind,
     instructions per call (N, 2N and 3N calls: the differences cancel start-up);
  2. end to end with NumPy and SciPy against the same host calls made directly from Python;
  3. the failure path: code objects reused, no blocks kept;
  4. import time with NumPy and SciPy already imported;
  5. peak memory of times=50 on a large array;
  6. scale: the chunked smoothing through Dask on large data (bench/scale.py, which also writes
     its own report bench/results/scale.md; `--only scale` runs just that part), and the same
     on a cluster whose links are delayed (bench/latency.py; `--only latency`);
  7. streaming: blocks smoothed as they arrive (bench/streaming.py, which also writes its own
     report bench/results/streaming.md; `--only streaming` runs just that part);
  8. first use: the first chunked compute and the first stream of a fresh interpreter, against
     the same call made again (bench/firstuse.py);
  9. scheduling cost: what one Dask task costs, threaded and distributed (bench/taskcost.py);
  10. costs: cases whose cost grew faster than the work, before and after their fixes
     (bench/costs.py, which also writes bench/results/costs.md; `--only costs`);
  11. the vector kernel: the chunked and streaming figures at the memory limit, on the kernel and
     on SciPy's (bench/kernel.py, which also writes its own report bench/results/kernel.md;
     `--only kernel` runs just that part);
  12. in memory against `savgol_filter`: the module's call against the plain SciPy call a user
     would write, and the plain-Python form beside it (bench/savgol.py, which also writes its
     own report bench/results/savgol.md and the README's figures from it; `--only savgol`).

Writes bench/results/report.md (also printed) and bench/results/overhead.png; the raw figures go
to build/bench/results.json.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
RESULTS = HERE / "results"
BUILD = ROOT / "build" / "bench"
sys.path.insert(0, str(HERE))

import probe  # noqa: E402
from parts import fmt_ns  # noqa: E402

FORMS = {
    "sg": "savitzky_golay(x)",
    "sg_kw": "savitzky_golay(x, window_size=7, edge_mode='wrap')",
    "ma_obj": "Smooth(x, 5).moving_average()",
    "bad": "savitzky_golay(x, edge_mode='bad')",
}


def _env(**extra):
    env = dict(os.environ)
    env["PYTHONPATH"] = str(ROOT) + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    env.update(extra)
    return env


def _worker(script, *args, **env):
    done = subprocess.run([sys.executable, str(HERE / script), *args], capture_output=True,
                          text=True, env=_env(**env), cwd=ROOT)
    if done.returncode != 0:
        raise RuntimeError(f"{script} {' '.join(args)} failed:\n{done.stderr}")
    return json.loads(done.stdout)


def _step(title):
    print(f"bench: {title} ...", file=sys.stderr, flush=True)


# --- statistics ------------------------------------------------------------------------------

def median(values):
    return statistics.median(values)


def quartiles(values):
    if len(values) < 2:
        return values[0], values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[2]


def ratio_stats(numerators, denominators):
    """Median and quartiles of the per-round ratios (rounds interleave the implementations)."""
    ratios = [a / b for a, b in zip(numerators, denominators)]
    low, high = quartiles(ratios)
    return median(ratios), low, high


# --- 1. overhead with the stub host ----------------------------------------------------------

def _callgrind_run(valgrind, script, args, out):
    cmd = [valgrind, "--tool=callgrind", f"--callgrind-out-file={out}"]
    if probe.build() is not None:
        cmd.append("--instr-atstart=no")
    cmd += [sys.executable, str(HERE / script), *map(str, args)]
    done = subprocess.run(cmd, capture_output=True, text=True, env=_env(PYTHONHASHSEED="0"),
                          cwd=ROOT)
    if done.returncode != 0:
        raise RuntimeError(f"callgrind {script} {args} failed:\n{done.stderr[-2000:]}")
    for line in done.stderr.splitlines():
        if "Collected :" in line:
            return int(line.split("Collected :")[1].strip().replace(",", ""))
    raise RuntimeError(f"no instruction count from callgrind:\n{done.stderr[-2000:]}")


def _callgrind_jobs(jobs, keep_dir):
    """Runs (script, args) under callgrind, in parallel: {job: instructions}."""
    valgrind = shutil.which("valgrind")
    out_dir = Path(keep_dir or tempfile.mkdtemp(prefix="bench-cg-", dir=BUILD))
    out_dir.mkdir(parents=True, exist_ok=True)

    def run(job):
        script, args = job
        out = out_dir / ("-".join([Path(script).stem, *map(str, args)]) + ".out")
        return _callgrind_run(valgrind, script, args, out)

    with ThreadPoolExecutor(max_workers=max(1, min(8, (os.cpu_count() or 2) - 1))) as pool:
        totals = dict(zip(jobs, pool.map(run, jobs)))
    if keep_dir is None:
        shutil.rmtree(out_dir, ignore_errors=True)
    return totals


def _per_call(c1, c2, c3, n):
    first, second = (c2 - c1) / n, (c3 - c2) / n
    return {"per_call": (c3 - c1) / (2 * n), "spread": abs(second - first), "n": n,
            "whole_process": probe.build() is None}


def callgrind_counts(n, real_n, keep_dir=None):
    """Instructions per call with the stub host (every implementation and call form) and with
    the real host (savitzky_golay on 10 points): runs of n, 2n and 3n calls."""
    have_probe = probe.build() is not None
    impls = ["ext", "plain", "direct"] + (["stubs"] if have_probe else [])
    cases = [(impl, form) for form in FORMS for impl in impls] + [("loop", "sg")]
    jobs = [("overhead.py", ("ir", impl, form, k * n)) for impl, form in cases for k in (1, 2, 3)]
    jobs += [("realhost.py", ("ir", impl, k * real_n))
             for impl in ("ext", "plain", "direct") for k in (1, 2, 3)]
    totals = _callgrind_jobs(jobs, keep_dir)
    stub = {f"{impl}/{form}": _per_call(*(totals[("overhead.py", ("ir", impl, form, k * n))]
                                          for k in (1, 2, 3)), n)
            for impl, form in cases}
    real = {impl: _per_call(*(totals[("realhost.py", ("ir", impl, k * real_n))]
                              for k in (1, 2, 3)), real_n)
            for impl in ("ext", "plain", "direct")}
    return stub, real


def _annotate_self(out, n, top=20):
    """callgrind_annotate's exclusive counts of one run, per call and merged by function name
    (inlined header code is listed under the header's file, so one function can appear several
    times): [(function, where, instructions per call)], most first, then the rest as one row."""
    done = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", str(out)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"callgrind_annotate failed:\n{done.stderr[-2000:]}")
    merged, total = {}, None
    for line in done.stdout.splitlines():
        m = re.match(r"\s*([\d,]+) \([ \d.]+%\)\s+(.*)$", line)
        if not m:
            continue
        count, entry = int(m.group(1).replace(",", "")), m.group(2)
        if entry.startswith("PROGRAM TOTALS"):
            total = count
            continue
        name = re.sub(r"\s*\[.*\]\s*$", "", entry).split(":", 1)[-1]
        name = re.sub(r"'\d+$", "", name.replace("(anonymous namespace)::", ""))
        name = re.sub(r"\(.*\)$", "", name)
        name = re.sub(r"\.(lto_priv|constprop|cold|isra|part)\.?\d*", "", name)
        key = (name, "module" if name.startswith("voduv::") else "interpreter")
        merged[key] = merged.get(key, 0) + count
    rows = sorted(((k[0], k[1], v / n) for k, v in merged.items()), key=lambda r: -r[2])
    shown = rows[:top]
    rest = (total or sum(v for *_, v in rows) * n) / n - sum(v for *_, v in shown)
    return shown + [("everything else", "", rest)], (total or 0) / n


def callgrind_breakdown(n):
    """Where the extension's instructions go, per call form: one kept callgrind run each."""
    valgrind = shutil.which("valgrind")
    out_dir = BUILD / "callgrind-breakdown"
    out_dir.mkdir(parents=True, exist_ok=True)

    def run(form):
        out = out_dir / f"ext-{form}.out"
        _callgrind_run(valgrind, "overhead.py", ("ir", "ext", form, n), out)
        rows, total = _annotate_self(out, n)
        return form, {"rows": rows, "total": total, "n": n}

    with ThreadPoolExecutor(max_workers=len(FORMS)) as pool:
        return dict(pool.map(run, FORMS))


# --- 4. import time --------------------------------------------------------------------------

def import_times(runs):
    samples = {"ext": [], "plain": []}
    for impl in samples:  # first runs write the bytecode cache; not counted
        _worker("realhost.py", "import-one", impl)
    for _ in range(runs):
        for impl in samples:
            samples[impl].append(_worker("realhost.py", "import-one", impl))
    return samples


# --- the report ------------------------------------------------------------------------------

def fmt_ratio(stats):
    m, low, high = stats
    return f"{m:.3f} ({low:.3f}–{high:.3f})"


def yes(flag):
    return "met" if flag else "**missed**"


def verdict(stats, limit):
    """met: median within the limit; borderline: the median is over it but the lower
    quartile is not; missed: the lower quartile is over it too."""
    m, low, _ = stats
    if m <= limit:
        return "met"
    return "borderline" if low <= limit else "**missed**"


def overhead_rows(times, irs):
    rows = []
    for form, label in FORMS.items():
        t = {impl: times.get(f"{impl}/{form}") for impl in ("ext", "plain", "direct", "stubs")}
        loop_t = median(times["loop/sg"])
        row = {"form": form, "label": label,
               "time": {impl: median(v) - (loop_t if impl != "stubs" else 0)
                        for impl, v in t.items() if v},
               "time_iqr": {impl: tuple(q - (loop_t if impl != "stubs" else 0)
                                        for q in quartiles(v))
                            for impl, v in t.items() if v},
               "time_ratio": ratio_stats(t["ext"], t["plain"])}
        if irs:
            loop_ir = irs["loop/sg"]["per_call"]
            ir = {impl: irs[f"{impl}/{form}"]["per_call"] - (loop_ir if impl != "stubs" else 0)
                  for impl in ("ext", "plain", "direct", "stubs") if f"{impl}/{form}" in irs}
            row["ir"] = ir
            row["ir_spread"] = max(irs[f"{impl}/{form}"]["spread"]
                                   for impl in ("ext", "plain", "direct", "stubs")
                                   if f"{impl}/{form}" in irs)
            stubs = ir.get("stubs", 0.0)
            row["own"] = {impl: ir[impl] - stubs for impl in ("ext", "plain", "direct")}
        rows.append(row)
    return rows


def endtoend_rows(e2e):
    rows = []
    for case in e2e:
        s = case["samples_ns"]
        diffs = [a - b for a, b in zip(s["ext"], s["direct"])]
        pdiffs = [a - b for a, b in zip(s["plain"], s["direct"])]
        rows.append({**{k: case[k] for k in ("data", "points", "axis", "func", "times")},
                     "direct": median(s["direct"]), "ext": median(s["ext"]),
                     "plain": median(s["plain"]),
                     "ext_direct": ratio_stats(s["ext"], s["direct"]),
                     "plain_direct": ratio_stats(s["plain"], s["direct"]),
                     "ext_plain": ratio_stats(s["ext"], s["plain"]),
                     "ext_minus_direct": (median(diffs), *quartiles(diffs)),
                     "plain_minus_direct": (median(pdiffs), *quartiles(pdiffs))})
    return rows


def write_report(data, path):
    lines = []
    add = lines.append
    rows = overhead_rows(data["time"], data.get("ir"))
    e2e = endtoend_rows(data["endtoend"])
    irs = data.get("ir")

    add("# Benchmarks: `tarvo._algos.voduv.signal` against its plain-Python form")
    add("")
    add(f"Python {data['python']}, {data['machine']}; generated by `make bench` "
        f"({data['duration_s']:.0f} s{', quick mode' if data['quick'] else ''}).")
    add("")
    add("Implementations: **ext** the extension; **plain** `bench/plain_signal.py`, the same "
        "classes and functions in Python, making the same host calls in the same order; "
        "**direct** the same host calls written out by hand in Python (`bench/hosts.py`); "
        "**stubs** the stub host calls alone, made from C (`bench/_probe.c`). "
        f"Equivalence check before measuring: {data['equivalence']['cases']} call cases, "
        + ("no difference in host calls, results, exceptions or traceback lines."
           if not data["equivalence"]["problems"]
           else f"**{len(data['equivalence']['problems'])} differences** (see raw results)."))
    add("")

    # Targets first.
    add("## Targets")
    add("")
    add("| Target | Measured | Met |")
    add("|---|---|---|")
    if irs:
        worst = max(r["ir"]["ext"] / r["ir"]["plain"] for r in rows)
        best = min(r["ir"]["ext"] / r["ir"]["plain"] for r in rows)
        ok = [r for r in rows if r["form"] != "bad"]
        bad = next(r for r in rows if r["form"] == "bad")
        cells = ", ".join(f"{r['form']} {r['ir']['ext'] / r['ir']['plain']:.2f}" for r in ok)
        add(f"| ext instructions per call against plain for each successful form (earlier "
            f"≤ 0.90, aim 0.8; the target is the next row's) | ext/plain {cells} | – |")
        budget = ", ".join(f"{r['form']} {r['ir']['ext']:.0f} of {HELD_VALUES_IR[r['form']]}"
                           f" + {GUARD_BUDGET_IR}" for r in ok if r["form"] in HELD_VALUES_IR)
        within = all(r["ir"]["ext"] <= HELD_VALUES_IR[r["form"]] + GUARD_BUDGET_IR
                     for r in ok if r["form"] in HELD_VALUES_IR)
        add(f"| ext instructions per call ≤ the count measured once an outside caller's values "
            f"are held by the call, + {GUARD_BUDGET_IR} for the fast path's guard check (the "
            f"stub host fails it) | {budget} | {yes(within)} |")
        bad_ratio = bad["ir"]["ext"] / bad["ir"]["plain"]
        add(f"| the failing call (`edge_mode='bad'`) ≤ 1.1 × plain (a new frame per traceback "
            f"entry) | ext/plain {bad_ratio:.2f} | {yes(bad_ratio <= 1.1)} |")
    big = [r for r in e2e if r["points"] >= 10**4]
    worst_big = max(r["ext_direct"][0] for r in big)
    verdicts = [verdict(r["ext_direct"], 1.02) for r in big]
    summary = ("**missed**" if "**missed**" in verdicts
               else "borderline" if "borderline" in verdicts else "met")
    noisy = ", ".join(f"{r['data']} {r['func']} times={r['times']}: {fmt_ratio(r['ext_direct'])}"
                      for r, v in zip(big, verdicts) if v != "met")
    add(f"| end to end within 2 % of direct host calls for ≥ 10⁴ points | ext/direct median "
        f"{min(r['ext_direct'][0] for r in big):.3f} … {worst_big:.3f}; median above 1.02 in "
        f"{sum(v != 'met' for v in verdicts)} of {len(big)} cases"
        f"{' (' + noisy + ')' if noisy else ''} | {summary} |")
    slower = [r for r in e2e if r["ext_plain"][0] >= 1.0]
    clearly = [r for r in e2e if r["ext_plain"][1] > 1.0]
    add(f"| end to end faster than plain at every size | ext/plain median < 1 in "
        f"{len(e2e) - len(slower)} of {len(e2e)} cases (medians "
        f"{min(r['ext_plain'][0] for r in e2e):.3f} … {max(r['ext_plain'][0] for r in e2e):.3f}; "
        f"whole IQR above 1 in {len(clearly)}) | {yes(not slower)} |")
    objs = data.get("objects")
    if objs and "objects_per_call" not in objs.get("ext/sg", {}):
        objs = None  # no probe: nothing was counted
    if objs:
        extra = {f: objs[f"ext/{f}"]["objects_per_call"] - objs[f"stubs/{f}"]["objects_per_call"]
                 for f in ("sg", "sg_kw", "ma_obj")}
        same_binding = objs["ext/sg"]["objects_by_type"] == objs["ext/sg_kw"]["objects_by_type"]
        add(f"| binding and successful calls allocate nothing beyond the host calls | binding: "
            f"{'no' if same_binding else 'some'} objects (keyword form makes the same objects as "
            f"the positional one); successful call: {max(extra.values()):.0f} objects per call "
            f"beyond the stubs' (plain: "
            f"{objs['plain/sg']['objects_per_call'] - objs['stubs/sg']['objects_per_call']:.0f}) "
            f"| {yes(max(extra.values()) == 0)} |")
    add("")

    breakdown = data.get("ir_breakdown")

    # 1. Overhead.
    add("## 1. Module overhead with a stub host")
    add("")
    add("The stub host (`bench/hosts.py` `StubHost`) returns at once: `axis_init` is `dict.get`, "
        "`np.clip` the builtin `max`, `np.isnan` the builtin `type`, `.sum()` `int.bit_length`, "
        "`savgol_filter` a one-line Python function, `VoduvError` an exception class with an "
        "empty `__init__`. It is the host package of the worker process (NumPy and SciPy never "
        "load) and is also written into both modules' globals.")
    add("")
    loop_t = median(data["time"]["loop/sg"])
    add(f"Time per call: median of {len(data['time']['loop/sg'])} interleaved samples, "
        f"IQR in brackets, the measuring loop's own {loop_t:.0f} ns per iteration "
        "subtracted (stubs: called from C, no loop to subtract).")
    add("")
    add("| call | ext | plain | direct | stubs | ext/plain (IQR) |")
    add("|---|---|---|---|---|---|")
    for r in rows:
        t, q = r["time"], r["time_iqr"]
        cells = [f"{t[i]:.0f} ns [{q[i][0]:.0f}–{q[i][1]:.0f}]" if i in t else "–"
                 for i in ("ext", "plain", "direct", "stubs")]
        add(f"| `{r['label']}` | " + " | ".join(cells) + f" | {fmt_ratio(r['time_ratio'])} |")
    add("")
    if irs:
        some = next(iter(irs.values()))
        method = ("between callgrind's start and stop requests" if not some["whole_process"]
                  else "whole processes")
        add(f"Instructions per call (callgrind, {method}; runs of N = {some['n']}, 2N and 3N "
            f"calls, per call = (I(3N) − I(N)) / 2N; the two single differences agree within "
            f"{max(r['ir_spread'] for r in rows):.1f} instructions). The measuring loop's "
            f"{irs['loop/sg']['per_call']:.0f} instructions per iteration are subtracted. "
            "*Own* = total − stubs: what the implementation adds to the host calls.")
        add("")
        add("| call | ext | plain | ext/plain | direct | stubs | ext own | plain own | "
            "own ext/plain |")
        add("|---|---|---|---|---|---|---|---|---|")
        for r in rows:
            i, o = r["ir"], r["own"]
            add(f"| `{r['label']}` | {i['ext']:.0f} | {i['plain']:.0f} | "
                f"**{i['ext'] / i['plain']:.2f}** | {i['direct']:.0f} | {i.get('stubs', 0):.0f} | "
                f"{o['ext']:.0f} | {o['plain']:.0f} | {o['ext'] / o['plain']:.2f} |")
        add("")
    if objs:
        add("Objects created per call (a reference tracer counts every new object, free-list "
            "reuse included; difference of N and 2N calls) and blocks still allocated after "
            f"{objs['ext/sg']['calls']} more calls (`sys.getallocatedblocks()`, after "
            "`gc.collect()`):")
        add("")
        add("| call | impl | objects | by type | blocks kept |")
        add("|---|---|---|---|---|")
        for form, label in FORMS.items():
            for impl in ("ext", "plain", "direct", "stubs"):
                e = objs.get(f"{impl}/{form}")
                if e is None:
                    continue
                types = ", ".join(f"{k.rsplit('.', 1)[-1]} {v:g}"
                                  for k, v in e.get("objects_by_type", {}).items())
                add(f"| `{label}` | {impl} | {e.get('objects_per_call', float('nan')):g} | "
                    f"{types or '–'} | {e['blocks_kept']} |")
        add("")

    # 2. End to end.
    if breakdown:
        add("### Where the extension's instructions go")
        add("")
        some = next(iter(breakdown.values()))
        add(f"Exclusive instructions per call by function (callgrind_annotate of one run of "
            f"N = {some['n']} calls per form, merged by function name; *module* is the "
            "extension's own code, *interpreter* CPython (and libc), which includes the generic "
            "attribute protocol on the instance, the stub host's Python function and the "
            "instance's deallocation). The measuring loop's instructions are in the totals.")
        add("")
        for form, label in FORMS.items():
            entry = breakdown.get(form)
            if not entry:
                continue
            add(f"`{label}`: {entry['total']:.0f} instructions per call")
            add("")
            add("| function | in | per call | share |")
            add("|---|---|---|---|")
            for name, where, per_call in entry["rows"]:
                add(f"| `{name}` | {where} | {per_call:.0f} | "
                    f"{100 * per_call / entry['total']:.1f} % |")
            add("")

    add("## 2. End to end with NumPy and SciPy")
    add("")
    add("Every case calls `f(data, times=t, axis=a)`; the three implementations give identical "
        "arrays (checked). Each round times all three, in rotating order; ratios are medians of "
        "the per-round ratios, with the IQR in brackets. ext − direct is the median per-round "
        "difference.")
    add("")
    add("| data | function | times | direct | ext/direct | plain/direct | ext/plain | "
        "ext − direct | plain − direct |")
    add("|---|---|---|---|---|---|---|---|---|")
    for r in e2e:
        add(f"| {r['data']} | {r['func']} | {r['times']} | {fmt_ns(r['direct'])} | "
            f"{fmt_ratio(r['ext_direct'])} | {fmt_ratio(r['plain_direct'])} | "
            f"{fmt_ratio(r['ext_plain'])} | {r['ext_minus_direct'][0] / 1e3:+.2f} µs | "
            f"{r['plain_minus_direct'][0] / 1e3:+.2f} µs |")
    add("")
    real_ir = data.get("ir_real")
    if real_ir:
        first = next(r for r in e2e if r["data"] == "1-D 10" and r["func"] == "savitzky_golay"
                     and r["times"] == 1)
        ext_extra = real_ir["ext"]["per_call"] - real_ir["direct"]["per_call"]
        plain_extra = real_ir["plain"]["per_call"] - real_ir["direct"]["per_call"]
        add(f"Instructions per call with the real host, `savitzky_golay(x)` on 10 points "
            f"(callgrind, N = {real_ir['ext']['n']}, 2N, 3N; NumPy's and SciPy's paths vary "
            f"a little from process to process here: the two single differences disagree by up "
            f"to {max(v['spread'] for v in real_ir.values()):,.0f}): direct "
            f"{real_ir['direct']['per_call']:,.0f}, ext {real_ir['ext']['per_call']:,.0f} "
            f"(+{ext_extra:,.0f}, {ext_extra / real_ir['direct']['per_call']:+.2%}), plain "
            f"{real_ir['plain']['per_call']:,.0f} (+{plain_extra:,.0f}, "
            f"{plain_extra / real_ir['direct']['per_call']:+.2%}), against the "
            f"{first['ext_direct'][0] - 1:+.1%} and {first['plain_direct'][0] - 1:+.1%} in time "
            "measured above for the same case: what time adds beyond the instructions comes "
            "from how they run (caches, branch prediction, memory layout), which this "
            "environment, without hardware counters, cannot split further.")
        add("")
    add("![overhead against data size](overhead.png)")
    add("")

    # 3. Failures.
    add("## 3. Failure path")
    add("")
    add("Real host. Each case: three warm-up rounds, then five measured rounds; *blocks per "
        "round* is the growth of `sys.getallocatedblocks()` over each measured round (after "
        "`gc.collect()`). *Same code objects*: the traceback entries of two failures carry the "
        "very same code objects.")
    add("")
    add("| case | impl | calls | module traceback entries | same code objects | "
        "blocks per round |")
    add("|---|---|---|---|---|---|")
    for f in data["failures"]:
        same = ("–" if not f["entries"]
                else {True: "yes", False: "no", None: "–"}[f["same_code_objects"]])
        entries = "–" if f["entries"] is None else f["entries"]
        add(f"| `{f['case']}` | {f['impl']} | {f['calls']} | {entries} | {same} | "
            f"{', '.join(map(str, f['blocks_per_round']))} |")
    add("")

    # 4. Import.
    add("## 4. Import time")
    add("")
    imp = data["import"]
    add(f"One import per fresh process, NumPy, SciPy's signal module and the host package "
        f"already imported; {len(imp['ext'])} processes each, alternating; the plain module "
        "from its bytecode cache. Phases as importlib runs them: find the module, create it "
        "(for the extension: load the shared object and run the create slot), exec it. "
        "*Empty C extension*: loading `bench/_probe.c`'s module, which does nothing at exec, in "
        "the same processes: what the dynamic loader costs for any shared object here.")
    add("")
    add("| module | total (IQR) | find | create | exec |")
    add("|---|---|---|---|---|")
    for impl in ("ext", "plain"):
        phase = lambda key: median([p[key] for p in imp[impl]])
        totals = [p["total"] for p in imp[impl]]
        low, high = quartiles(totals)
        add(f"| {impl} | {fmt_ns(median(totals))} ({fmt_ns(low)} – {fmt_ns(high)}) | "
            f"{fmt_ns(phase('find'))} | {fmt_ns(phase('create'))} | {fmt_ns(phase('exec'))} |")
    empties = [p["empty_extension"] for p in imp["ext"] if "empty_extension" in p]
    if empties:
        low, high = quartiles(empties)
        add(f"| empty C extension | {fmt_ns(median(empties))} ({fmt_ns(low)} – {fmt_ns(high)}) "
            "| | | |")
    add("")

    # 5. Memory.
    add("## 5. Peak memory")
    add("")
    mem = data["memory"]
    add(f"`f(x, times=t)` on {mem[0]['array_bytes'] // 8:,} float64 points "
        f"({mem[0]['array_bytes'] / 1e6:.0f} MB); tracemalloc (to which NumPy reports its "
        "buffers), measured from after `x` exists; in units of `x`'s size.")
    add("")
    add("| function | times | impl | peak / array | still held (the result) / array |")
    add("|---|---|---|---|---|")
    for m in mem:
        add(f"| {m['func']} | {m['times']} | {m['impl']} | {m['peak_over_array']:.3f} | "
            f"{m['kept_over_array']:.3f} |")
    add("")
    scale_heading = "## 6. Scale: chunked smoothing through Dask"
    if data.get("scale"):
        import scale

        add(scale_heading)
        add("")
        lines.extend(scale.summary_lines(data["scale"]))
        add("")
        if data.get("latency"):
            import latency

            lines.extend(latency.report(data["latency"], "###"))
    elif path.exists() and scale_heading in (previous := path.read_text()):
        # `--no-scale` keeps the scale section of the report it replaces (its details are in
        # scale.md, which only the scale section writes).
        kept = previous[previous.index(scale_heading):].split("\n## ")[0].rstrip("\n")
        lines.extend(kept.splitlines())
        add("")
        add("(From the last run of the scale section: this report was made with `--no-scale`.)")
        add("")
    if data.get("streaming"):
        import streaming

        add("## 7. Streaming")
        add("")
        lines.extend(streaming.summary_lines(data["streaming"]))
        add("")
    if data.get("firstuse"):
        import firstuse

        add("## 8. First use")
        add("")
        lines.extend(firstuse.summary_lines(data["firstuse"]))
        add("")
    if data.get("taskcost"):
        import taskcost

        add("## 9. Scheduling cost per task")
        add("")
        lines.extend(taskcost.summary_lines(data["taskcost"]))
        add("")
    if data.get("costs"):
        import costs

        add("## 10. Costs that grew faster than the work")
        add("")
        lines.extend(costs.summary_lines(data["costs"]))
        add("")
    if data.get("savgol"):
        import savgol

        add(f"## 12. {savgol.TITLE}")
        add("")
        lines.extend(savgol.summary_lines(data["savgol"]))
        add("")
    if data.get("kernel"):
        import kernel

        add("## 11. The vector kernel: chunked and streaming at the memory limit")
        add("")
        lines.extend(kernel.summary_lines(data["kernel"]))
        add("")
    path.write_text("\n".join(lines))
    return "\n".join(lines)


def plot(data, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = endtoend_rows(data["endtoend"])
    colors = {"ext": "tab:blue", "plain": "tab:orange"}
    styles = {"savitzky_golay": ("o", "-"), "moving_average": ("s", "--")}
    two_d = {0: "^", 1: "v"}
    fig, axes = plt.subplots(2, 2, figsize=(12, 8.5), sharex=True)
    stub = next(r for r in overhead_rows(data["time"], None) if r["form"] == "sg")["time"]
    for row, times in enumerate((1, 10)):
        left, right = axes[row]
        for impl in ("ext", "plain"):
            for func, (marker, ls) in styles.items():
                rs = sorted((r for r in rows if r["func"] == func and r["times"] == times
                             and r["data"].startswith("1-D")), key=lambda r: r["points"])
                shift = 1.07 if impl == "plain" else 1 / 1.07
                xs = [r["points"] * shift for r in rs]
                for axis_, key, scale in ((left, f"{impl}_minus_direct", 1e-3),
                                          (right, f"{impl}_direct", None)):
                    if scale:
                        v = [tuple(x * scale for x in r[key]) for r in rs]
                    else:
                        v = [tuple((x - 1) * 100 for x in r[key]) for r in rs]
                    axis_.errorbar(xs, [m for m, _, _ in v],
                                   yerr=[[m - lo for m, lo, _ in v], [hi - m for m, _, hi in v]],
                                   color=colors[impl], ls=ls, marker=marker, ms=5, capsize=2,
                                   label=f"{impl} {func}")
                for r in rows:
                    if r["func"] == func and r["times"] == times and r["data"].startswith("2-D"):
                        x = r["points"] * shift * (1.15 if r["axis"] else 1 / 1.15)
                        m, lo, hi = (v * 1e-3 for v in r[f"{impl}_minus_direct"])
                        left.errorbar([x], [m], yerr=[[m - lo], [hi - m]], color=colors[impl],
                                      marker=two_d[r["axis"]], mfc="none", ms=6, capsize=2,
                                      ls="none")
                        m, lo, hi = ((v - 1) * 100 for v in r[f"{impl}_direct"])
                        right.errorbar([x], [m], yerr=[[m - lo], [hi - m]], color=colors[impl],
                                       marker=two_d[r["axis"]], mfc="none", ms=6, capsize=2,
                                       ls="none")
        for impl in ("ext", "plain"):
            own = stub[impl] - stub["direct"]
            left.axhline(own / 1e3, color=colors[impl], lw=0.8, ls=":")
        left.set_xscale("log")
        left.set_xlim(5, 2e6)
        left.set_yscale("symlog", linthresh=1)
        left.axhline(0, color="grey", lw=0.8)
        left.set_ylabel("per call over direct host calls (µs)")
        left.set_title(f"times={times}: absolute overhead (median, IQR)")
        right.set_xscale("log")
        right.axhspan(-2, 2, color="tab:green", alpha=0.08)
        right.axhline(0, color="grey", lw=0.8)
        right.set_ylim(-4, 4)
        right.set_ylabel("time relative to direct host calls (%)")
        right.set_title(f"times={times}: relative overhead (median, IQR; band ±2 %)")
    for ax in axes[1]:
        ax.set_xlabel("data points (1-D lines; open triangles: 2-D 300×300, axis 0 ▲, axis 1 ▼)")
    handles, labels = axes[0][1].get_legend_handles_labels()
    handles.append(plt.Line2D([], [], color="grey", ls=":"))
    labels.append("dotted: overhead with the stub host (section 1)")
    fig.legend(handles, labels, loc="lower center", ncol=5, fontsize=9, frameon=False)
    fig.suptitle("tarvo._algos.voduv.signal end to end with NumPy and SciPy: extension (ext) and "
                 "plain Python against the same host calls made directly")
    fig.tight_layout(rect=(0, 0.05, 1, 0.96))
    fig.savefig(path, dpi=100)
    plt.close(fig)


# Instructions per successful call with the stub host, measured when the binding began to hold
# every value of an outside caller's argument array with a reference of its own (a caller such
# as functools.partial may free its array during the call): the per-call target is re-set from
# these, and the smoothing loop's fast path may add GUARD_BUDGET_IR on top (the stub host's data
# fails its first guard).
HELD_VALUES_IR = {"sg": 6585, "sg_kw": 6826, "ma_obj": 6347}
GUARD_BUDGET_IR = 150


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds, for trying out")
    parser.add_argument("--no-valgrind", action="store_true", help="skip the callgrind counts")
    parser.add_argument("--keep-callgrind", action="store_true",
                        help="keep callgrind's output files in build/bench/callgrind")
    parser.add_argument("--no-scale", action="store_true", help="skip the scale section")
    parser.add_argument("--only", choices=["scale", "latency", "streaming", "costs", "kernel",
                                           "savgol"],
                        help="run only the scale, the latency, the streaming, the costs, the "
                             "kernel or the savgol_filter section")
    args = parser.parse_args(argv)
    if args.only == "scale":
        import scale

        return scale.main(["--quick"] if args.quick else [])
    if args.only == "latency":
        import latency

        return latency.main(["--quick"] if args.quick else [])
    if args.only == "streaming":
        import streaming

        return streaming.main(["--quick"] if args.quick else [])
    if args.only == "costs":
        import costs

        return costs.main(["--quick"] if args.quick else [])
    if args.only == "kernel":
        import kernel

        return kernel.main(["--quick"] if args.quick else [])
    if args.only == "savgol":
        import savgol

        return savgol.main(["--quick"] if args.quick else [])
    started = time.perf_counter()
    BUILD.mkdir(parents=True, exist_ok=True)
    RESULTS.mkdir(parents=True, exist_ok=True)
    if probe.build() is None:
        print("bench: no probe (no C compiler?): objects are not counted and callgrind counts "
              "whole processes", file=sys.stderr)

    import platform

    data = {"python": sys.version.split()[0], "machine": f"{platform.machine()}, "
            f"{os.cpu_count()} CPUs", "quick": args.quick}
    _step("equivalence check")
    data["equivalence"] = _worker("overhead.py", "equivalence")
    for problem in data["equivalence"]["problems"]:
        print(f"bench: difference: {problem}", file=sys.stderr)
    if not args.no_valgrind and shutil.which("valgrind"):
        _step("callgrind instruction counts (stub host)")
        keep = BUILD / "callgrind" if args.keep_callgrind else None
        data["ir"], data["ir_real"] = callgrind_counts(200 if args.quick else 1000,
                                                       10 if args.quick else 100, keep)
        if shutil.which("callgrind_annotate"):
            _step("callgrind breakdown by function (stub host)")
            data["ir_breakdown"] = callgrind_breakdown(200 if args.quick else 1000)
    _step("time per call (stub host)")
    data["time"] = _worker("overhead.py", "time")
    _step("objects per call (stub host)")
    data["objects"] = _worker("overhead.py", "objects")
    _step("end to end (NumPy, SciPy)")
    data["endtoend"] = _worker("realhost.py", "endtoend", *(["--quick"] if args.quick else []))
    _step("failure path")
    data["failures"] = _worker("realhost.py", "failures")
    _step("import time")
    data["import"] = import_times(5 if args.quick else 15)
    _step("peak memory")
    data["memory"] = _worker("realhost.py", "memory")
    if not args.no_scale:
        _step("scale: chunked smoothing through Dask (bench/scale.py)")
        import scale

        data["scale"] = scale.measure_in_subprocess(args.quick, _env())
        _step("latency: the chunked smoothing behind delayed links (bench/latency.py)")
        import latency

        data["latency"] = latency.measure_in_subprocess(args.quick, _env())
    _step("streaming: blocks smoothed as they arrive (bench/streaming.py)")
    import streaming

    data["streaming"] = streaming.measure_in_subprocess(args.quick, _env())
    _step("first use: the first chunked compute and stream (bench/firstuse.py)")
    import firstuse

    data["firstuse"] = firstuse.measure_in_subprocess(args.quick, _env())
    _step("scheduling cost per Dask task (bench/taskcost.py)")
    import taskcost

    data["taskcost"] = taskcost.measure_in_subprocess(args.quick, _env())
    _step("costs that grew faster than the work (bench/costs.py)")
    import costs

    data["costs"] = costs.measure_in_subprocess(args.quick, _env())
    _step("the vector kernel: chunked and streaming at the memory limit (bench/kernel.py)")
    import kernel

    data["kernel"] = kernel.measure_both(args.quick, _env())
    (RESULTS / "kernel.md").write_text("\n".join(kernel.report(data["kernel"])) + "\n")
    _step("in memory against savgol_filter (bench/savgol.py)")
    import savgol

    data["savgol"] = savgol.measure_in_subprocess(args.quick, _env())
    savgol.write(data["savgol"])
    data["duration_s"] = time.perf_counter() - started

    (BUILD / "results.json").write_text(json.dumps(data, indent=1))
    report = write_report(data, RESULTS / "report.md")
    plot(data, RESULTS / "overhead.png")
    print(report)
    print(f"\nbench: wrote {RESULTS / 'report.md'} and {RESULTS / 'overhead.png'}",
          file=sys.stderr)


if __name__ == "__main__":
    main()
