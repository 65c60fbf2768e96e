"""How bench/run.py runs a part of the benchmark: the part's own script in a fresh process;
and what the parts share: their command line, where their raw figures go, how times read."""

import argparse
import json
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def measure_in_subprocess(script, quick, env, *extra):
    """The figures that `script --json` prints, run with `env` from the checkout's root.

    Its progress goes to stderr, which shows; a failure raises, naming the script.
    """
    script = Path(script).resolve()
    done = subprocess.run([sys.executable, str(script), "--json",
                           *(["--quick"] if quick else []), *extra],
                          stdout=subprocess.PIPE, text=True, env=env, cwd=ROOT)
    if done.returncode:
        raise RuntimeError(f"bench/{script.name} failed (its output is above)")
    return json.loads(done.stdout)


def arguments(doc, argv=None):
    """The command line of a part: --quick and --json (the figures on stdout, for run.py)."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer and shorter rounds")
    parser.add_argument("--json", action="store_true",
                        help="print the figures as JSON on stdout (for bench/run.py)")
    return parser.parse_args(argv)


def keep_raw(data, name):
    """The raw figures of a part, into build/bench/NAME.json."""
    folder = ROOT / "build" / "bench"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / f"{name}.json").write_text(json.dumps(data, indent=1))


def fmt_ns(ns):
    """A time in nanoseconds as the reports write it: '812 ns', '15.40 µs', '10.17 ms'."""
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} µs"
    return f"{ns:.0f} ns"
