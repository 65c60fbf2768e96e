"""`make bench`, scheduling cost: what one Dask task costs the scheduler, the figure the
documentation gives for choosing chunks.

    python3.14 bench/taskcost.py [--quick] [--json]

A graph of many tasks that do almost nothing (`map_blocks` adding 1 to blocks of 8 points),
computed with Dask's threaded scheduler (its default for arrays) and with a `distributed`
cluster of two workers in this process; the time per task is the best of several computes
divided by the number of tasks in the graph.
"""

import argparse
import json
import logging
import sys
import time
from pathlib import Path

import parts  # bench/, beside this script

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def _per_task(blocks, rounds, scheduler=None):
    import dask.array as da

    y = da.zeros(blocks * 8, chunks=8).map_blocks(lambda b: b + 1)
    tasks = len(y.__dask_graph__())
    y.compute(scheduler=scheduler)  # not timed: the pool starts, the workers warm up
    best = float("inf")
    for _ in range(rounds):
        started = time.perf_counter()
        y.compute(scheduler=scheduler)
        best = min(best, time.perf_counter() - started)
    return {"per_task": best / tasks, "tasks": tasks}


def measure(quick):
    rounds = 2 if quick else 5
    found = {"threads": _per_task(1000 if quick else 5000, rounds, "threads")}
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        return found
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                      dashboard_address=":0", silence_logs=logging.CRITICAL) as cluster, \
            Client(cluster):
        found["distributed"] = _per_task(500 if quick else 2000, rounds)
    return found


def summary_lines(data):
    labels = {"threads": "threaded scheduler (Dask's default for arrays)",
              "distributed": "`distributed` cluster, 2 workers in this process"}
    lines = ["What one task costs the scheduler: many tasks that do almost nothing, the best of "
             "several computes divided by the number of tasks (`bench/taskcost.py`).", "",
             "| scheduler | per task | tasks |", "|---|---|---|"]
    for name, row in data.items():
        lines.append(f"| {labels[name]} | {row['per_task'] * 1e3:.2f} ms | {row['tasks']:,} |")
    return lines


def measure_in_subprocess(quick, env):
    """For bench/run.py: the figures, measured in a process of their own."""
    return parts.measure_in_subprocess(__file__, quick, env)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer tasks and rounds")
    parser.add_argument("--json", action="store_true", help="the figures as JSON on stdout")
    args = parser.parse_args(argv)
    data = measure(args.quick)
    print(json.dumps(data) if args.json else "\n".join(summary_lines(data)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
