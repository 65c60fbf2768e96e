"""The README's speed figures, written from the benchmark reports in bench/results/.

    python3.14 bench/readme_figures.py [--check]

The README marks each place that states a measured figure with a pair of comments,
``<!-- figures: NAME -->`` … ``<!-- /figures -->``; what lies between them is made here from
the report that NAME names, never by hand:

  savgol   the table of bench/results/savgol.md (bench/savgol.py): the module's call against a
           plain ``savgol_filter`` call;
  scale    the chunked form at 10⁸ points, from bench/results/scale.md (bench/scale.py).

Without ``--check`` the README is rewritten (bench/savgol.py does this after each run); with it,
nothing is written and the exit status says whether the README matches the reports.
"""

import argparse
import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
README = ROOT / "README.md"
RESULTS = HERE / "results"
SAVGOL = RESULTS / "savgol.md"
SCALE = RESULTS / "scale.md"

BLOCK = re.compile(r"(<!-- figures: (\w+) -->\n)(.*?)(<!-- /figures -->)", re.S)


def _split(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def tables(path):
    """[(heading, header, rows as dicts)] of every Markdown table of a report."""
    lines = path.read_text(encoding="utf-8").splitlines()
    out, heading, i = [], "", 0
    while i < len(lines) - 1:
        line = lines[i]
        if line.startswith("#"):
            heading = line.lstrip("#").strip()
        if line.startswith("|") and re.fullmatch(r"\|(\s*:?-+:?\s*\|)+", lines[i + 1].strip()):
            header = _split(line)
            rows = []
            i += 2
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(dict(zip(header, _split(lines[i]))))
                i += 1
            out.append((heading, header, rows))
            continue
        i += 1
    return out


def first_paragraph(path):
    """The paragraph after the title: which run made the report."""
    lines = path.read_text(encoding="utf-8").splitlines()
    paragraph = []
    for line in lines[1:]:
        if not line.strip():
            if paragraph:
                break
            continue
        paragraph.append(line.strip())
    return " ".join(paragraph)


def savgol_block():
    """The module's call against a plain ``savgol_filter`` call: 1-D data, one pass each, and
    the (channels, samples) case."""
    _, _, rows = tables(SAVGOL)[0]
    chosen = [r for r in rows if "times=1" in r["call"] and "times=10" not in r["call"]]
    out = ["| data | call | `savgol_filter` alone | through the module | ratio |",
           "|---|---|---|---|---|"]
    for r in chosen:
        out.append(f"| {r['data']} | {r['call']} | {r['`savgol_filter`']} | {r['module']} | "
                   f"{r['module / `savgol_filter`']}× |")
    ratios = [float(r["module / `savgol_filter`"]) for r in rows]
    out += ["", f"Over all {len(rows)} cases of the report (both functions, 1 and 10 passes, 1-D "
            f"and 2-D) the module's call takes {min(ratios):.2f} to {max(ratios):.2f} times as "
            "long as `savgol_filter` alone, with identical results. From "
            f"`bench/results/savgol.md`: {first_paragraph(SAVGOL)} Rerun with "
            "`tools/env python3.14 bench/savgol.py` to see your machine's."]
    return "\n".join(out)


def scale_block():
    """The chunked form on 10⁸ points: time and speed-up against the in-memory call."""
    for heading, header, rows in tables(SCALE):
        if "input" in header and "speedup" in header and "in memory" in header:
            break
    else:
        raise LookupError(f"{SCALE}: no table of in-memory against chunked times")
    column = next(h for h in header if h.startswith("chunked"))
    threads = re.search(r"(\d+) threads", column).group(1)
    row = next(r for r in rows if r["input"] == "NumPy as is" and r["mode"] == "`nearest`"
               and r["times"] == "1")
    points = re.search(r"(1e\+0*\d+) float64 points", heading)
    exponent = int(points.group(1).split("+")[1]) if points else 8
    power = "10" + str(exponent).translate(str.maketrans("0123456789", "⁰¹²³⁴⁵⁶⁷⁸⁹"))
    text = SCALE.read_text(encoding="utf-8")
    load = re.search(r"load average [^;]*? at the end", text)
    fast = re.search(r"on its own fast path the same call takes ([^,]+), [^,]+, and the chunked "
                     r"form on \d+ threads is ([\d.]+×) faster than that", text)
    return (f"On {threads} threads, {power} float64 points handed over as a NumPy array "
            f"(window 11, `'nearest'`, one pass, the default chunking) smooth in {row[column]}, "
            f"{row['speedup']} faster than the same call in memory through `savgol_filter` "
            f"({row['in memory']})"
            + (f", and {fast.group(2)} faster than the module's own in-memory call on its "
               f"fast path ({fast.group(1)})" if fast else "")
            + f". From `bench/results/scale.md`: {first_paragraph(SCALE)}"
            + (f" That run's {load.group(0)}." if load else ""))


MAKERS = {"savgol": savgol_block, "scale": scale_block}


def render(text):
    """The README text with every figures block made afresh."""
    def replace(m):
        return m.group(1) + MAKERS[m.group(2)]().rstrip("\n") + "\n" + m.group(4)

    return BLOCK.sub(replace, text)


def update(path=README):
    text = path.read_text(encoding="utf-8")
    new = render(text)
    if new != text:
        path.write_text(new, encoding="utf-8")
    return new != text


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="write nothing; fail when the README differs from the reports")
    args = parser.parse_args(argv)
    if args.check:
        text = README.read_text(encoding="utf-8")
        if render(text) != text:
            print("README.md: its figures differ from bench/results/ "
                  "(python3.14 bench/readme_figures.py rewrites them)", file=sys.stderr)
            return 1
        return 0
    changed = update()
    print(f"README.md: {'figures rewritten' if changed else 'figures already match'}",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
