"""`make bench`, first use: what the first chunked compute and the first stream of a fresh
interpreter cost beyond the same call made again right after (the one-time work of first use,
such as checking the per-line kernel on a probe, falls on that first call).

    python3.14 bench/firstuse.py [--quick] [--json]

Each case runs in fresh processes, alternating, the imports done before the clock starts (and,
for the chunked case, one unrelated Dask compute: Dask's own first compute is not counted):

  chunked  `chunked.savitzky_golay(x, 11).compute()` on 10⁶ float64 points (several blocks), then
           again;
  stream   a stream of `streaming.savitzky_golay(11)` fed the same points in 10 pushes and closed,
           then a second stream the same.

The figure is the first call's time less the second's (median and quartiles of the processes).
"""

import argparse
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

import parts  # bench/, beside this script

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

CASES = ("chunked", "stream")
POINTS = 1_000_000


def _one(case):
    """In a fresh process: seconds of the first and of the second call."""
    sys.path.insert(0, str(ROOT))
    import numpy as np
    from tarvo._algos.voduv import chunked, streaming  # noqa: F401

    x = np.random.default_rng(0).standard_normal(POINTS)
    if case == "chunked":
        # Dask's own first compute (its thread pool, lazy imports) is not the module's.
        import dask.array as da

        da.ones(POINTS, chunks=POINTS // 4).sum().compute()

    def call():
        if case == "chunked":
            chunked.savitzky_golay(x, 11).compute()
        else:
            stream = streaming.savitzky_golay(11)
            for block in np.array_split(x, 10):
                stream.push(block)
            stream.close()

    times = []
    for _ in range(2):
        started = time.perf_counter()
        call()
        times.append(time.perf_counter() - started)
    return {"first": times[0], "second": times[1]}


def measure(quick, env=None):
    runs = 3 if quick else 9
    found = {case: [] for case in CASES}
    for _ in range(runs):
        for case in CASES:
            done = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--one", case],
                                  capture_output=True, text=True, env=env, cwd=ROOT)
            if done.returncode:
                raise RuntimeError(f"bench/firstuse.py --one {case} failed:\n{done.stderr}")
            found[case].append(json.loads(done.stdout))
    return {"points": POINTS, "runs": runs, "cases": found}


def _quartiles(values):
    if len(values) < 2:
        return values[0], values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[2]


def summary(data):
    """{case: (median, first quartile, third quartile) of first - second, in seconds}."""
    out = {}
    for case, runs in data["cases"].items():
        extra = [r["first"] - r["second"] for r in runs]
        out[case] = (statistics.median(extra), *_quartiles(extra))
    return out


def summary_lines(data):
    ms = lambda s: f"{s * 1e3:.0f} ms"  # noqa: E731
    lines = [
        f"What the first call of a fresh interpreter costs beyond the same call made again "
        f"(median of {data['runs']} fresh processes each, quartiles in brackets; imports "
        f"and one unrelated Dask compute before; {data['points']:,} float64 points, window 11; "
        "`bench/firstuse.py`). The "
        "one-time work of first use falls on that call, the check of the per-line kernel "
        "on a probe included.",
        "",
        "| first use | extra time (IQR) | first call | second call |",
        "|---|---|---|---|",
    ]
    labels = {"chunked": "`chunked.savitzky_golay(x, 11).compute()`",
              "stream": "a stream of 10 pushes and `close()`"}
    for case, (mid, low, high) in summary(data).items():
        runs = data["cases"][case]
        first = statistics.median(r["first"] for r in runs)
        second = statistics.median(r["second"] for r in runs)
        lines.append(f"| {labels[case]} | {ms(mid)} ({ms(low)} – {ms(high)}) | {ms(first)} | "
                     f"{ms(second)} |")
    return lines


def measure_in_subprocess(quick, env):
    """For bench/run.py: the figures, measured from a process of their own."""
    return parts.measure_in_subprocess(__file__, quick, env)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer processes")
    parser.add_argument("--json", action="store_true", help="the figures as JSON on stdout")
    parser.add_argument("--one", choices=CASES, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.one:
        print(json.dumps(_one(args.one)))
        return 0
    data = measure(args.quick)
    print(json.dumps(data) if args.json else "\n".join(summary_lines(data)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
