"""Several threads calling the module at once get what sequential calls get.

The work runs in a fresh interpreter, threads first, so that the process-wide parts that fill up
on first use (the traceback code cache, the function objects' lazily made attributes) are filled
while the threads race; the same calls made one by one afterwards must agree with every thread.
"""

from .support import ROOT, run_script

SCRIPT = r"""
import random, sys, threading
import numpy as np
import tarvo._algos.voduv.signal as sig

FILE = "tarvo/_algos/voduv/signal"
THREADS, ROUNDS = 8, 12
sys.setswitchinterval(1e-6)  # switch threads as often as the interpreter allows

x1 = np.sin(np.linspace(0.0, 6.0, 40))
x2 = np.arange(60.0).reshape(3, 20) ** 1.5
xn = np.full(9, np.nan)
s1 = sig.Smooth(x1, 7, 2, "mirror")
s2 = sig.Smooth(x2, 5, 1, "wrap", 1)
f = sig.savitzky_golay

TASKS = [
    lambda: sig.savitzky_golay(x1, 7),
    lambda: sig.savitzky_golay(x2, 5, 2, "nearest", 3, 0.5, 1),
    lambda: sig.moving_average(x1, window_size=9, times=3, edge_mode="wrap"),
    lambda: sig.moving_average(x2, axis=None),
    lambda: sig.moving_average(xn),
    lambda: s1.savitzky_golay(),
    lambda: s1.moving_average(),
    lambda: sig.Smooth.savitzky_golay(s2, 3, 2.0),
    lambda: s2._smooth_base_(polyorder=1),
    lambda: sig.Smooth(x1, 5, times=0).moving_average(),
    lambda: sig.savitzky_golay.__call__(x1, window_size=11),
    lambda: sig.savitzky_golay(x1, edge_mode="bad"),
    lambda: sig.moving_average(x1, times="x"),
    lambda: sig.savitzky_golay(x1, 5, 1, "interp", 7),
    lambda: sig.Smooth(x2, 5, axis=4),
    lambda: sig.moving_average(),
    lambda: s1.moving_average(1),
    lambda: sig.SmoothUtils(x1),
    lambda: f.__call__(x1, **{1: 2}),
    # Attributes made on first read: every thread must see the same objects.
    lambda: tuple(id(getattr(g, a)) for g in (f, sig.Smooth.__init__, sig.Smooth.moving_average)
                  for a in ("__name__", "__doc__", "__dict__", "__annotations__")),
]


def entries(e):
    out, tb = [], e.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == FILE:
            out.append((tb.tb_frame.f_code.co_name, tb.tb_lineno, id(tb.tb_frame.f_code)))
        tb = tb.tb_next
    return tuple(out)


def outcome(task):
    try:
        result = task()
    except Exception as e:
        return ("raised", type(e).__name__, str(e), entries(e))
    if isinstance(result, np.ndarray):
        return ("array", result.dtype.str, result.shape, result.tobytes())
    return ("returned", result)


results = [[] for _ in range(THREADS)]
start = threading.Barrier(THREADS)


def worker(n):
    order = [i for i in range(len(TASKS)) for _ in range(ROUNDS)]
    random.Random(n).shuffle(order)
    start.wait()
    for i in order:
        results[n].append((i, outcome(TASKS[i])))


threads = [threading.Thread(target=worker, args=(n,)) for n in range(THREADS)]
for t in threads:
    t.start()
for t in threads:
    t.join()

sequential = [outcome(task) for task in TASKS]
mismatches = [(n, i, got, sequential[i]) for n in range(THREADS) for i, got in results[n]
              if got != sequential[i]]
calls = sum(len(r) for r in results)
print(f"{calls} threaded calls, {len(mismatches)} differ from the sequential ones")
for n, i, got, want in mismatches[:5]:
    print(f"thread {n}, task {i}: {str(got)[:300]} != {str(want)[:300]}")
kinds = sorted({o[0] for o in sequential})
print("kinds", kinds)
"""


def test_threads_get_the_results_of_sequential_calls():
    result = run_script(SCRIPT, pythonpath=ROOT)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"{8 * 12 * 20} threaded calls, 0 differ from the sequential ones", \
        result.stdout
    # The workload mixes results and failures, so both paths ran concurrently.
    assert lines[-1] == "kinds ['array', 'raised', 'returned']", result.stdout
