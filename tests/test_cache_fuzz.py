"""The stateful differential fuzzer of what the module remembers (tests/cache_twins.py), run in
batches in fresh interpreters, the examples that batches once failed on (replayed as they were
shrunk), and the cases that need a fresh interpreter of their own.

Each batch is a new process: a class modified about a thousand times never gets a version tag
again, and a long run in one process would quietly stop exercising the class caches. A batch
reports whether the classes could still be tagged at its end, and under the debug interpreter the
debug build's use counters (VODUV_CACHE_STATS) show that each kind of remembered answer was used.

`make fuzz` (VODUV_FUZZ_EXAMPLES=N) runs N random examples in batches of BATCH_EXAMPLES.
"""

import os
import random
import shutil
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from conftest import ROOT, run_python, take_every_watcher

TESTS = Path(__file__).resolve().parent
SANITIZER_RUN = bool(os.environ.get("VODUV_SANITIZER_RUN"))
LONG_RUN = int(os.environ.get("VODUV_FUZZ_EXAMPLES", "0") or 0)
COUNTERS = ("global_hit", "module_attr_hit", "class_facts_hit", "super_init_hit",
            "construct_direct")
BATCH_EXAMPLES = 60
STEPS = 25


def debug_python():
    """The debug interpreter, when it is there and the debug build of the module sits beside the
    release one (the sanitizer pass stages the release build only)."""
    python = shutil.which("python3.14-dbg")
    package = ROOT / "tarvo" / "_algos" / "voduv"
    if SANITIZER_RUN or not python or not list(package.glob("signal.cpython-314d-*.so")):
        return None
    return python


def batch_script(seed, examples, steps, prelude, shrink_seconds):
    return f"""
        import sys
        sys.path.insert(0, {str(TESTS)!r})
        {prelude}
        import cache_twins
        cache_twins.main({seed}, {examples}, {steps}, {shrink_seconds})
    """


def run_batch(seed, examples, steps, *, python=None, env=None, prelude="", long=False):
    """One batch in a fresh interpreter. A difference is shrunk for a minute in the regular run
    and for two in the long one, which the process time limit leaves room for."""
    shrink_seconds = 120 if long else 60
    done = run_python(batch_script(seed, examples, steps, prelude, shrink_seconds),
                      python=python, env=env, timeout=1800 if long else 600)
    assert done.returncode == 0 and "batch done" in done.stdout, (
        f"batch {seed} failed (exit {done.returncode}):\n{done.stdout[-3000:]}\n"
        f"{done.stderr[-12000:]}")
    return done.stdout


def read_counters(path):
    counts = {}
    for line in Path(path).read_text().splitlines():
        name, _, count = line.partition(" ")
        counts[name] = int(count)
    return counts


# Two batches in the regular run (and in the sanitizer pass): the first under the debug
# interpreter when it is there, whose counters must show every kind of remembered answer in use.
@pytest.mark.parametrize("seed, debug", [(1, True), (2, False)], ids=["batch-1", "batch-2"])
def test_the_extension_behaves_as_plain_python_under_random_changes(seed, debug, tmp_path):
    python = debug_python() if debug else None
    stats = tmp_path / "uses"
    out = run_batch(seed, 8 if python else 12, STEPS, python=python,
                    env={"VODUV_CACHE_STATS": str(stats)})
    assert "classes still tagged: False" not in out, "the batch outran the classes' version tags"
    if python is None or not stats.exists():
        return  # release and sanitizer builds count nothing
    counts = read_counters(stats)
    unused = [name for name in COUNTERS if not counts.get(name)]
    assert not unused, f"remembered answers never used in the batch: {unused} ({counts})"


@pytest.mark.skipif(not LONG_RUN, reason="the long run is `make fuzz` (VODUV_FUZZ_EXAMPLES)")
def test_long_run(tmp_path):
    seeds = random.Random().sample(range(1, 2**31), max(1, -(-LONG_RUN // BATCH_EXAMPLES)))
    python = debug_python()

    def one(index_seed):
        index, seed = index_seed
        # Every fourth batch under the debug interpreter, which also checks its own invariants.
        use = python if python and index % 4 == 3 else None
        return seed, run_batch(seed, BATCH_EXAMPLES, STEPS, python=use, long=True)

    workers = max(1, min(4, (os.cpu_count() or 2) // 2))
    with ThreadPoolExecutor(workers) as pool:
        for seed, out in pool.map(one, enumerate(seeds)):
            assert "classes still tagged: False" not in out, f"batch {seed} outran the tags"


# Examples that batches once failed on, as they were shrunk: (rule, arguments) steps that
# cache_twins.replay makes in a fresh interpreter.
FAILING_CHANGE_ON_A_THREAD = ("change on a thread", ("method", "SmoothUtils", "moving_average",
                                                     "deleted"))
FIXED_EXAMPLES = {
    # A hook's change on a thread fails: the exception it re-raises must not keep the hook's
    # frame (and through it, in plain Python, the frames of the running call) alive.
    "a failing change on a thread during construction": [
        ("change", {"change": ("tracked", True)}),
        ("arm_hook", {"host_call": "clip", "skip": 0,
                      "action": (("shadow", "__class__"), FAILING_CHANGE_ON_A_THREAD)}),
        ("call", {"call": ("function", "savitzky_golay", {"delta": 1, "axis": None,
                                                          "edge_mode": "wrap", "polyorder": 3},
                           2)}),
    ],
    "a failing change on a thread before the result is made": [
        ("change", {"change": ("tracked", True)}),
        ("change", {"change": ("all nan", True)}),
        ("arm_hook", {"host_call": "full", "skip": 0,
                      "action": (FAILING_CHANGE_ON_A_THREAD,)}),
        ("call", {"call": ("function", "moving_average", {"edge_mode": "wrap", "axis": None},
                           0)}),
    ],
}


@pytest.mark.parametrize("steps", FIXED_EXAMPLES.values(), ids=FIXED_EXAMPLES.keys())
def test_fixed_example(steps):
    done = run_python(f"""
        import sys
        sys.path.insert(0, {str(TESTS)!r})
        import cache_twins
        cache_twins.replay({steps!r})
        print("ok")
    """)
    assert done.returncode == 0 and done.stdout.strip().endswith("ok"), done.stderr[-6000:]


# --- fresh interpreters --------------------------------------------------------------------------

SUPER_AND_RANGE = """
    import builtins, importlib.util, sys, types
    import numpy, scipy.signal
    assert "tarvo._algos.voduv.signal" not in sys.modules
    real_super, real_range = builtins.super, builtins.range
    calls = []

    class LoggingSuper(real_super):
        def __new__(cls, *args):
            calls.append("super")
            return real_super.__new__(cls)

    def logging_range(*args):
        calls.append("range")
        return real_range(*args)

    builtins.super, builtins.range = LoggingSuper, logging_range
    import tarvo._algos.voduv.signal as ext
    # The plain module reads super and range at each call: when it is loaded does not matter.
    spec = importlib.util.spec_from_file_location("tarvo._algos.voduv._plain_signal", {plain!r})
    plain = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(plain)
    assert ext.__dict__.get("super") is None and plain.__dict__.get("super") is None

    class Data:
        shape = (4, 10)
        size = 40

    class Mask:
        def sum(self):
            return 0

    for module in (ext, plain):
        module.np = types.SimpleNamespace(clip=lambda w, lo, hi: w, isnan=lambda d: Mask())
        module.signal = types.SimpleNamespace(savgol_filter=lambda d, w, p, **k: ("f", d))
        module.axis_init = lambda d, a: (d, 0)

    def seen(module, call):
        calls.clear()
        call(module)
        return list(calls)

    entry_points = [
        lambda m: m.savitzky_golay(Data()),
        lambda m: m.moving_average(Data(), times=2),
        lambda m: m.Smooth(Data(), 5).savitzky_golay(),
        lambda m: m.Smooth(Data(), 5, 3).moving_average(),
        lambda m: m.Smooth(Data(), 5)._smooth_base_(),
    ]
    for round in range(4):  # the first calls and the warm ones
        for call in entry_points:
            ext_calls, plain_calls = seen(ext, call), seen(plain, call)
            assert ext_calls == plain_calls, (round, ext_calls, plain_calls)
            assert "range" in ext_calls
    assert "super" in seen(ext, entry_points[0])
    print("ok")
"""

# Both classes modified until they cannot get a version tag any more; the batch must still see
# no difference (nothing is remembered about them), and they must still be untagged at the end.
UNTAGGED_CLASSES = """
import _testcapi
import tarvo._algos.voduv.signal as ext
for cls in (ext.Smooth, ext.SmoothUtils):
    for _ in range(5000):
        cls.fuzz_tag_spender = 1
        del cls.fuzz_tag_spender
        if not _testcapi.type_assign_version(cls):
            break
    assert not _testcapi.type_assign_version(cls), "the class still gets version tags"
"""

# (what runs, the code before it, whether the classes end the batch without a version tag)
FRESH_CASES = {
    "super and range replaced before the import": ("script", SUPER_AND_RANGE, None),
    "no free dict watcher": ("batch", take_every_watcher("dict"), False),
    "no free type watcher": ("batch", take_every_watcher("type"), False),
    "no free watcher at all": ("batch", take_every_watcher("dict") + take_every_watcher("type"),
                               False),
    "classes without a version tag": ("batch", UNTAGGED_CLASSES, True),
}


@pytest.mark.parametrize("kind, code, untagged", FRESH_CASES.values(), ids=FRESH_CASES.keys())
def test_fresh_interpreter(kind, code, untagged):
    if kind == "script":
        done = run_python(code.format(plain=str(ROOT / "bench" / "plain_signal.py")))
        assert done.returncode == 0 and done.stdout.strip().endswith("ok"), done.stderr[-6000:]
        return
    prelude = code.strip().replace("\n", "\n        ")
    out = run_batch(3, 6, STEPS, prelude=prelude)
    assert f"classes still tagged: {not untagged}" in out
