"""Measurements with the real host package (NumPy and SciPy): the worker process of run.py.

    realhost.py endtoend [--quick]   time per call of ext, plain and direct host calls (JSON)
    realhost.py failures             blocks kept over many failing and successful calls (JSON)
    realhost.py memory               tracemalloc peak of times=1 and times=50 (JSON)
    realhost.py import-one IMPL      (internal) time one import of IMPL, NumPy and SciPy loaded
    realhost.py ir IMPL N            N calls savitzky_golay(10 points) between callgrind's start
                                     and stop; run under valgrind --tool=callgrind

`direct` is hosts.direct_functions: the same host calls in the same order, from Python. All
three take the same host names; SciPy's module is the host package's `_scipy_signal`.
"""

import gc
import json
import sys
import time
import tracemalloc
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))


def _modules():
    import hosts

    extension, plain = hosts.load_modules()
    direct = hosts.direct_functions({name: getattr(extension, name) for name in hosts.HOST_NAMES})
    return {"ext": extension, "plain": plain, "direct": direct}


def _data():
    import numpy as np

    rng = np.random.default_rng(20240607)
    cases = [(f"1-D {n}", rng.standard_normal(n), 0, n) for n in (10, 100, 10**4, 10**6)]
    image = rng.standard_normal((300, 300))
    cases += [(f"2-D 300x300 axis {axis}", image, axis, image.size) for axis in (0, 1)]
    return cases


def endtoend(quick=False):
    """Per case, the three implementations are called in turn, one call each, the order
    rotating from one triplet to the next, so that a slow spell of the machine hits all three
    alike. Triplets are grouped into rounds; each round gives one time per implementation."""
    import numpy as np

    impls = _modules()
    budget = 0.3 if quick else 1.5  # seconds per case, all three implementations together
    max_rounds = 7 if quick else 15
    min_calls = 5 if quick else 15
    results = []
    for label, data, axis, points in _data():
        for func in ("savitzky_golay", "moving_average"):
            for times in (1, 10):
                fs = {name: getattr(m, func) for name, m in impls.items()}
                # All three must give the same array, or the comparison means nothing.
                outputs = [f(data, times=times, axis=axis) for f in fs.values()]
                if not all(np.array_equal(outputs[0], o, equal_nan=True) for o in outputs[1:]):
                    raise AssertionError(f"{label} {func} times={times}: results differ")
                del outputs
                start = time.perf_counter()
                for f in fs.values():
                    f(data, times=times, axis=axis)
                per_triplet = time.perf_counter() - start
                triplets = max(min_calls, int(budget / per_triplet))
                rounds = min(max_rounds, triplets)
                per_round = triplets // rounds
                names = list(fs)
                samples = {name: [] for name in names}
                gc.collect()
                gc.disable()
                try:
                    for r in range(rounds):
                        spent = dict.fromkeys(names, 0)
                        for k in range(per_round):
                            shift = (r * per_round + k) % 3
                            for name in names[shift:] + names[:shift]:
                                f = fs[name]
                                t0 = time.perf_counter_ns()
                                f(data, times=times, axis=axis)
                                spent[name] += time.perf_counter_ns() - t0
                        for name in names:
                            samples[name].append(spent[name] / per_round)
                finally:
                    gc.enable()
                results.append({"data": label, "points": points, "axis": axis, "func": func,
                                "times": times, "calls_per_sample": per_round,
                                "samples_ns": samples})
    return results


def _blocks_kept(call, calls, catch=(), warm_rounds=3, rounds=5):
    """Blocks still allocated after `calls` calls, counted over `rounds` rounds that follow
    `warm_rounds` rounds of the same size (free lists and caches fill while warming up).
    Returns the growth of each measured round."""
    per_round = max(1, calls // rounds)

    def run():
        for _ in range(per_round):
            try:
                call()
            except catch:
                pass

    for _ in range(warm_rounds):
        run()
    growth = []
    for _ in range(rounds):
        gc.collect()
        before = sys.getallocatedblocks()
        run()
        gc.collect()
        growth.append(sys.getallocatedblocks() - before)
    return growth


def _module_codes(exc):
    """The code objects of the traceback entries that the module's own functions added."""
    codes, tb = [], exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == "tarvo/_algos/voduv/signal" or code.co_filename.endswith(
                "plain_signal.py"):
            codes.append(code)
        tb = tb.tb_next
    return codes


def failures(n=20000):
    import numpy as np

    impls = _modules()
    from tarvo._algos.voduv.error import VoduvError

    x = np.random.default_rng(1).standard_normal(50)
    cases = {
        "savitzky_golay(x, edge_mode='bad')": (lambda m: m.savitzky_golay(x, edge_mode="bad"),
                                               VoduvError),
        "savitzky_golay() (bad argument list)": (lambda m: m.savitzky_golay(), TypeError),
        "Smooth(x, 5, times='2').moving_average()": (
            lambda m: m.Smooth(x, 5, times="2").moving_average(), TypeError),
    }
    out = []
    for label, (call, exc_type) in cases.items():
        for name in ("ext", "plain"):
            module = impls[name]
            codes = []
            for _ in range(2):
                try:
                    call(module)
                except exc_type as exc:
                    codes.append(_module_codes(exc))
            same = (all(a is b for a, b in zip(*codes)) and len(codes[0]) == len(codes[1])
                    if codes[0] else None)
            kept = _blocks_kept(lambda: call(module), n, exc_type)
            out.append({"case": label, "impl": name, "calls": n, "blocks_per_round": kept,
                        "entries": len(codes[0]), "same_code_objects": same})
    for name in ("ext", "plain", "direct"):
        f = impls[name].savitzky_golay
        kept = _blocks_kept(lambda: f(x), 1000, warm_rounds=1)
        out.append({"case": "savitzky_golay(x) (successful)", "impl": name, "calls": 1000,
                    "blocks_per_round": kept, "entries": None, "same_code_objects": None})
    return out


def memory(points=10**6):
    import numpy as np

    impls = _modules()
    x = np.random.default_rng(2).standard_normal(points)
    out = []
    for func in ("savitzky_golay", "moving_average"):
        for times in (1, 50):
            for name in ("ext", "plain", "direct"):
                f = getattr(impls[name], func)
                gc.collect()
                tracemalloc.start()
                base = tracemalloc.get_traced_memory()[0]
                tracemalloc.reset_peak()
                result = f(x, times=times)
                current, peak = tracemalloc.get_traced_memory()
                tracemalloc.stop()
                out.append({"func": func, "times": times, "impl": name, "array_bytes": x.nbytes,
                            "peak_over_array": (peak - base) / x.nbytes,
                            "kept_over_array": (current - base) / x.nbytes,
                            "result_bytes": result.nbytes})
                del result
    return out


def _timed_import(spec):
    """find (done by the caller), create and exec of one module, in ns."""
    import importlib.util

    t0 = time.perf_counter_ns()
    module = importlib.util.module_from_spec(spec)
    t1 = time.perf_counter_ns()
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    t2 = time.perf_counter_ns()
    return {"create": t1 - t0, "exec": t2 - t1}


def import_one(impl):
    """One import of `impl` in this fresh process, NumPy, SciPy and the host package loaded:
    {phase: ns}. For the extension also the load of an empty C extension (the probe), which
    shows what loading any shared object costs in this process.

    The host package imports the extension as its last step; here that step is blocked (a None
    in sys.modules halts the import, and the package then keeps SciPy's module as `signal`), so
    that the import timed below is the first one."""
    import importlib.util

    import numpy  # noqa: F401
    import scipy.signal  # noqa: F401
    import hosts
    import probe

    sys.modules[hosts.EXTENSION] = None
    import tarvo._algos.voduv  # noqa: F401
    del sys.modules[hosts.EXTENSION]
    if tarvo._algos.voduv.signal is not tarvo._algos.voduv._scipy_signal:
        raise RuntimeError("the extension was loaded before the timed import")

    t0 = time.perf_counter_ns()
    if impl == "ext":
        spec = importlib.util.find_spec(hosts.EXTENSION)
    else:
        spec = importlib.util.spec_from_file_location(hosts.PLAIN, hosts.HERE / "plain_signal.py")
    phases = {"find": time.perf_counter_ns() - t0, **_timed_import(spec)}
    phases["total"] = sum(phases.values())
    if impl == "ext":
        empty = importlib.util.spec_from_file_location("_probe", probe.TARGET)
        phases["empty_extension"] = sum(_timed_import(empty).values())
    return phases


def run_ir(impl, n):
    import numpy as np
    import probe

    helper = probe.load()
    f = _modules()[impl].savitzky_golay
    x = np.random.default_rng(3).standard_normal(10)
    for _ in range(20):
        f(x)
    gc.disable()
    if helper is not None:
        helper.callgrind_start()
    for _ in range(n):
        f(x)
    if helper is not None:
        helper.callgrind_stop()


def main(argv):
    if argv[:1] == ["endtoend"]:
        print(json.dumps(endtoend(quick="--quick" in argv)))
    elif argv[:1] == ["failures"]:
        print(json.dumps(failures()))
    elif argv[:1] == ["memory"]:
        print(json.dumps(memory()))
    elif argv[:1] == ["ir"] and len(argv) == 3:
        run_ir(argv[1], int(argv[2]))
    elif argv[:1] == ["import-one"] and len(argv) == 2:
        print(json.dumps(import_one(argv[1])))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
