"""The figures a user asks of the benchmarks, read from the reports that `make bench` writes.

``bench/results/savgol.md`` (the module's call against a plain ``savgol_filter`` call),
``bench/results/scale.md`` (the chunked form on this machine's cores) and
``bench/results/streaming.md`` (the streaming form). Nothing is copied into
the documentation: the Performance page and its figures are made from these files at every
build, so they follow the last benchmark run. A report that lacks a part gives None for it.
"""

import re
from pathlib import Path

from bench_report import find_table, is_rule, is_table_row, provenance

RESULTS = Path(__file__).resolve().parents[2] / "bench" / "results"
REPORT = RESULTS / "report.md"
SAVGOL = RESULTS / "savgol.md"
SCALE = RESULTS / "scale.md"
STREAMING = RESULTS / "streaming.md"

_UNITS = {"ns": 1e-9, "µs": 1e-6, "us": 1e-6, "ms": 1e-3, "s": 1.0}
_TIME = re.compile(r"^\s*([-+]?[\d.]+)\s*(ns|µs|us|ms|s)\b")
_RATIO = re.compile(r"^\s*([\d.]+)(?:\s*\(([\d.]+)\s*[–-]\s*([\d.]+)\))?")
_TIMES_X = re.compile(r"^\s*([\d.]+)\s*×")


def seconds(text):
    """'151.68 µs' → 1.5168e-04; '+1.07 µs' → 1.07e-06; None for anything else."""
    m = _TIME.match(text.replace(",", ""))
    return float(m.group(1)) * _UNITS[m.group(2)] if m else None


def ratio(text):
    """'1.007 (1.001–1.013)' → (1.007, 1.001, 1.013); a bare '1.007' → (1.007, None, None)."""
    m = _RATIO.match(text)
    if not m:
        return None
    return tuple(float(g) if g else None for g in m.groups())


def times_x(text):
    """'5.7×' → 5.7."""
    m = _TIMES_X.match(text.replace("*", ""))
    return float(m.group(1)) if m else None


def _lines(path):
    path = Path(path)
    return path.read_text(encoding="utf-8").splitlines() if path.is_file() else None


def _table_under(lines, heading_start, header_has):
    """The first table after the heading that starts with `heading_start` whose header holds
    every name in `header_has`, as a list of {column: cell}; None when there is none."""
    start = next((i for i, line in enumerate(lines) if line.startswith("#")
                  and line.lstrip("#").strip().startswith(heading_start)), None)
    while start is not None and start < len(lines):
        found = find_table(lines, start)
        if not found:
            return None
        _, header, body = found
        if all(name in header for name in header_has):
            return [dict(zip(header, row)) for row in body]
        rule = next(i for i in range(start, len(lines) - 1)
                    if is_table_row(lines[i]) and is_rule(lines[i + 1]))
        start = rule + 2 + len(body)
    return None


def points_of(label):
    """'1-D 1,000,000' → 1000000; '2-D 300×300' (or 300x300) → 90000."""
    label = label.replace(",", "")
    m = re.match(r"\s*1-D\s+(\d+)", label)
    if m:
        return int(m.group(1))
    m = re.match(r"\s*2-D\s+(\d+)\s*[x×]\s*(\d+)", label)
    return int(m.group(1)) * int(m.group(2)) if m else None


_CALL = re.compile(r"`?(\w+)\((.*)\)`?$")


def in_memory(path=SAVGOL):
    """Rows of the in-memory table (the module's call against a plain ``savgol_filter`` call):
    dicts with data, points, call, func, times, baseline (s), module (s), ratio and added (s)."""
    lines = _lines(path)
    if lines is None:
        return None
    rows = _table_under(lines, "In memory", ("data", "call", "`savgol_filter`", "module"))
    if not rows:
        return None
    out = []
    for row in rows:
        baseline, module = seconds(row["`savgol_filter`"]), seconds(row["module"])
        call = _CALL.match(row["call"])
        if baseline is None or module is None or not call:
            continue
        times = re.search(r"times=(\d+)", call.group(2))
        out.append({"data": row["data"], "points": points_of(row["data"]),
                    "call": row["call"].strip("`"), "func": call.group(1),
                    "times": int(times.group(1)) if times else 1,
                    "baseline": baseline, "module": module, "ratio": module / baseline,
                    "added": module - baseline})
    return out or None


def report_provenance(path=SAVGOL):
    lines = _lines(path)
    if lines is None:
        return None
    title_end = next((i + 1 for i, line in enumerate(lines) if line.startswith("# ")), 0)
    return provenance(lines[title_end:]) or None


def chunked_modes(path=SCALE):
    """The in-memory against chunked table of the scale report: dicts with mode, times,
    in_memory (s), chunked (s), speedup and the chunked column's heading."""
    lines = _lines(path)
    if lines is None:
        return None
    found = None
    for i, line in enumerate(lines):
        if line.startswith("#"):
            table = find_table(lines, i)
            if table and "in memory" in table[1] and "speedup" in table[1]:
                found = table
                break
    if not found:
        return None
    _, header, body = found
    chunked_col = next((h for h in header if h.startswith("chunked")), None)
    out = []
    for cells in body:
        row = dict(zip(header, cells))
        speed = times_x(row.get("speedup", ""))
        if speed is None:
            continue
        out.append({"input": row.get("input", ""),
                    "mode": row.get("mode", "").strip("`"), "times": row.get("times", ""),
                    "in_memory": seconds(row.get("in memory", "")),
                    "chunked": seconds(row.get(chunked_col, "")) if chunked_col else None,
                    "speedup": speed, "column": chunked_col})
    return out or None


def chunked_threads(path=SCALE):
    """The thread-count table of the scale report: dicts with threads, chunked (s), speedup
    (against the in-memory call) and heading (the table's caption)."""
    lines = _lines(path)
    if lines is None:
        return None
    for i, line in enumerate(lines):
        if line.startswith("#") and "threads" in line.lower() and "against" in line.lower():
            table = find_table(lines, i)
            if not table or "threads" not in table[1]:
                continue
            caption, header, body = table
            out = []
            for cells in body:
                row = dict(zip(header, cells))
                speed = times_x(row.get("speedup", ""))
                if speed is None or not row["threads"].strip().isdigit():
                    continue
                out.append({"threads": int(row["threads"]), "chunked": seconds(row["chunked"]),
                            "speedup": speed, "heading": caption})
            return out or None
    return None


def points_label(path=SCALE):
    """'10⁸' for a scale report about '1e+08 float64 points', else the number as written."""
    text = " ".join(_lines(path) or [])
    m = re.search(r"(\d+(?:\.\d+)?)e\+0*(\d+) float64 points", text)
    if not m:
        return "the benchmark's"
    digits = str.maketrans("0123456789", "⁰¹²³⁴⁵⁶⁷⁸⁹")
    power = "10" + m.group(2).translate(digits)
    return power if float(m.group(1)) == 1 else f"{m.group(1)} × {power}"


def cpus(path=SCALE):
    """The CPU count that the scale report names ('15 CPUs'), or None."""
    lines = _lines(path)
    text = " ".join(lines or [])
    m = re.search(r"(\d+)\s+CPUs", text)
    return int(m.group(1)) if m else None


def _number(text):
    """'93,861' → 93861.0; None for '–' or anything else."""
    try:
        return float(text.replace(",", "").strip())
    except ValueError:
        return None


def streaming_window_curve(path=STREAMING):
    """The window curve of the streaming report: dicts with window, points_per_s and before
    (points per second on the build before the fix, or None)."""
    lines = _lines(path)
    if lines is None:
        return None
    rows = _table_under(lines, "4.", ["window", "points/s"]) or []
    out = []
    for row in rows:
        window, speed = _number(row["window"]), _number(row["points/s"])
        if window is None or speed is None:
            continue
        out.append({"window": int(window), "points_per_s": speed,
                    "before": _number(row.get("before (points/s)", ""))})
    return out or None


# --- figures, drawn by the plot directive of the Performance page ------------------------------

def figure_overhead(path=SAVGOL):
    import matplotlib.pyplot as plt

    rows = [r for r in (in_memory(path) or []) if r["data"].startswith("1-D")
            and r["times"] == 1]
    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 3.8), layout="constrained")
    if not rows:
        for ax in (left, right):
            ax.text(0.5, 0.5, "no benchmark report yet: make bench", ha="center",
                    transform=ax.transAxes)
        return fig
    for func, marker in (("savitzky_golay", "o"), ("moving_average", "s")):
        mine = sorted((r for r in rows if r["func"] == func), key=lambda r: r["points"])
        if not mine:
            continue
        points = [r["points"] for r in mine]
        left.plot(points, [r["baseline"] * 1e3 for r in mine], marker=marker, ls="-",
                  label=f"savgol_filter alone ({func})")
        left.plot(points, [r["module"] * 1e3 for r in mine], marker=marker, ls="--",
                  mfc="none", ms=10, label=f"through the module ({func})")
        right.plot(points, [100 * (r["ratio"] - 1) for r in mine], marker=marker, ls="-",
                   label=func)
    left.set(xscale="log", yscale="log", xlabel="points in the array",
             ylabel="time per call (ms)", title="One call, times 1")
    left.legend(fontsize=9)
    right.axhline(0, color="0.5", lw=0.8)
    right.set(xscale="log", xlabel="points in the array",
              ylabel="added time (% of savgol_filter)", title="What the module adds (best rounds)")
    right.legend(fontsize=9)
    return fig


def figure_chunked(path=SCALE):
    import matplotlib.pyplot as plt

    rows = chunked_threads(path) or []
    fig, ax = plt.subplots(figsize=(7, 3.6), layout="constrained")
    if not rows:
        ax.text(0.5, 0.5, "no scale report yet: make bench", ha="center",
                transform=ax.transAxes)
        return fig
    threads = [r["threads"] for r in rows]
    ax.bar([str(t) for t in threads], [r["speedup"] for r in rows], color="#4878a8")
    for i, r in enumerate(rows):
        ax.annotate(f"{r['speedup']:.1f}×", (i, r["speedup"]), ha="center",
                    va="bottom", fontsize=9)
    ax.axhline(1, color="0.4", lw=0.8)
    ax.set(xlabel="threads of the threaded scheduler",
           ylabel="times faster than savgol_filter in memory",
           title=f"Chunked smoothing of {points_label(path)} points against savgol_filter")
    return fig


def figure_streaming_window(path=STREAMING):
    import matplotlib.pyplot as plt

    rows = streaming_window_curve(path) or []
    fig, ax = plt.subplots(figsize=(7, 3.6), layout="constrained")
    if not rows:
        ax.text(0.5, 0.5, "no streaming report yet: make bench", ha="center",
                transform=ax.transAxes)
        return fig
    ax.plot([r["window"] for r in rows], [r["points_per_s"] for r in rows], marker="o",
            label="now")
    before = [(r["window"], r["before"]) for r in rows if r["before"]]
    if before:
        ax.plot(*zip(*before), marker="s", ls="--", mfc="none", color="0.45",
                label="before (every kept point recomputed)")
    ax.axhline(1e5, color="0.7", lw=0.8)
    ax.set(xscale="log", yscale="log", xlabel="window (points)", ylabel="points per second",
           title="One-point pushes, one pass, 'nearest'")
    ax.legend(fontsize=9)
    return fig


# --- the Performance page's summaries ----------------------------------------------------------

def _us(value):
    if value is None:
        return "–"
    if abs(value) >= 1e-3:
        return f"{value * 1e3:.2f} ms"
    return f"{value * 1e6:.2f} µs"


def overhead_summary(path=SAVGOL):
    """reStructuredText: what a call through the module costs next to ``savgol_filter``."""
    rows = in_memory(path)
    if not rows:
        return ("*There is no in-memory benchmark in* ``bench/results/savgol.md`` *yet: run*"
                " ``make bench``.")
    said = report_provenance(path) or ""
    out = [f"Measured by the last benchmark run ({said.rstrip('.')}): each call through the "
           "module against the plain :func:`scipy.signal.savgol_filter` call that does the same "
           "work, written by hand with the window the module uses (clipped to the data's length, "
           "as a Python int), the same polyorder, ``delta``, mode and axis, ``times`` times. Same "
           "input for both, the best of several alternating rounds each; the results are the "
           "same bits.", "",
           ".. list-table:: A call through the module against ``savgol_filter`` alone",
           "   :header-rows: 1", "   :class: summary", "",
           "   * - data", "     - call", "     - ``savgol_filter``", "     - through the module",
           "     - ratio"]
    for r in rows:
        out += [f"   * - {r['data']}", f"     - ``{r['call']}``", f"     - {_us(r['baseline'])}",
                f"     - {_us(r['module'])}", f"     - {r['ratio']:.3f}"]
    ratios = [r["ratio"] for r in rows]
    one = [r for r in rows if r["times"] == 1]
    added = sorted(r["added"] for r in one)
    out += ["", f"Over these {len(rows)} cases the module's call takes {min(ratios):.2f} to "
            f"{max(ratios):.2f} times as long as ``savgol_filter`` alone: below 1 where it "
            "runs the passes on the package's own kernel (see below), which is where nothing "
            "a caller can observe tells the difference. With one pass the difference per call "
            f"runs from {_us(added[0])} to {_us(added[-1])} per call (negative: the module is "
            "faster); what it adds of its own is argument binding, ``axis_init``, "
            "``np.clip`` and the ``Smooth`` object."]
    return "\n".join(out)


def _rst_cell(text):
    """A Markdown cell for reStructuredText: `code` becomes ``code``."""
    return re.sub(r"`([^`]+)`", r"``\1``", text) or "–"


def chunked_summary(path=SCALE):
    """reStructuredText: how much faster the chunked form is on this machine's cores."""
    modes, threads, n = chunked_modes(path), chunked_threads(path), cpus(path)
    if not modes and not threads:
        return ("*There is no scale benchmark in* ``bench/results/scale.md`` *yet: run*"
                " ``make bench``.")
    out = []
    if modes:
        column = modes[0]["column"] or "chunked"
        out += [f"{points_label(path)} float64 points on {n or 'all the'} CPUs: one in-memory call "
                "through ``savgol_filter`` (the module's call with ``VODUV_SLOW_PATH=1``: SciPy's "
                "filter runs on one core; the module's own fast path is about 13 times faster, "
                "see ``bench/results/scale.md``) against "
                ":func:`tarvo._algos.voduv.chunked.savitzky_golay` on Dask's threaded "
                f"scheduler ({column}), written into a preallocated array with "
                ":func:`dask.array.store`.", "",
                ".. list-table:: In memory against chunked", "   :header-rows: 1",
                "   :class: summary", "",
                "   * - input", "     - edge mode", "     - times", "     - in memory",
                "     - chunked", "     - faster"]
        for r in modes:
            out += [f"   * - {_rst_cell(r['input'])}", f"     - ``{r['mode']}``",
                    f"     - {r['times']}",
                    f"     - {r['in_memory']:.2f} s" if r["in_memory"] else "     - –",
                    f"     - {r['chunked']:.2f} s" if r["chunked"] else "     - –",
                    f"     - {r['speedup']:.1f}×"]
        out.append("")
    if threads:
        best = max(threads, key=lambda r: r["speedup"])
        out += [f"With the default chunks the speed-up grows with the threads up to "
                f"{best['speedup']:.1f}× at {best['threads']} (figure below); even one thread "
                f"is {threads[0]['speedup']:.1f}× faster than that in-memory call, since each "
                "block fits the processor's caches. Larger chunks, fewer than one per thread, "
                "leave cores idle; much smaller ones spend the time on scheduling (see "
                ":doc:`long-computations`)."]
    return "\n".join(out)


def setup(app):
    """``.. bench-summary:: overhead`` and ``.. bench-summary:: chunked``."""
    from sphinx.util.docutils import SphinxDirective

    class Directive(SphinxDirective):
        required_arguments = 1

        def run(self):
            which = self.arguments[0]
            path = {"overhead": SAVGOL, "chunked": SCALE}[which]
            self.env.note_dependency(str(path))
            text = overhead_summary(path) if which == "overhead" else chunked_summary(path)
            return self.parse_text_to_nodes(text)

    app.add_directive("bench-summary", Directive)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
