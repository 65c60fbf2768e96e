"""Module overhead against a stub host: the worker process of run.py.

    overhead.py time                 time per call of every implementation and call form (JSON)
    overhead.py objects              objects created and blocks kept per call (JSON)
    overhead.py equivalence          differences between the two modules' host calls (JSON)
    overhead.py ir IMPL FORM N       N calls between callgrind start and stop; run under
                                     valgrind --tool=callgrind --instr-atstart=no

The host package is replaced by the stubs of hosts.StubHost before anything is imported, so
NumPy and SciPy never load; the stubs are also written into both modules' globals.

Implementations: ext (the extension), plain (bench/plain_signal.py), direct (the same stub calls
written out in Python), stubs (the stub calls alone, made from C by the probe), loop (an empty
loop: what the measuring loop itself costs per iteration).
"""

import gc
import json
import statistics
import sys
import time
from itertools import repeat
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import hosts  # noqa: E402
import probe as probe_builder  # noqa: E402

FORMS = {
    "sg": "savitzky_golay(x)",
    "sg_kw": "savitzky_golay(x, window_size=7, edge_mode='wrap')",
    "ma_obj": "Smooth(x, 5).moving_average()",
    "bad": "savitzky_golay(x, edge_mode='bad')",
}
IMPLS = ("ext", "plain", "direct", "stubs", "loop")

_STATEMENTS = {
    "sg": "fn(x)",
    "sg_kw": "fn(x, window_size=7, edge_mode='wrap')",
    "ma_obj": "fn(x, 5).moving_average()",
    "ma_direct": "fn(x, 5, axis=None)",
    "bad": "try:\n            fn(x, edge_mode='bad')\n        except E:\n            pass",
    "pass": "pass",
}

_LOOP = """
def loop(n):
    for _ in repeat(None, n):
        {statement}
"""


def _make_loop(statement, fn, x, exc):
    namespace = {"repeat": repeat, "fn": fn, "x": x, "E": exc}
    exec(_LOOP.format(statement=_STATEMENTS[statement]), namespace)
    return namespace["loop"]


class Setup:
    def __init__(self):
        self.host = hosts.StubHost()
        hosts.install_stub_package(self.host)
        self.extension, self.plain = hosts.load_modules()
        for module in (self.extension, self.plain):
            self.host.install(module)
        self.direct = hosts.direct_functions(self.host.names())
        self.probe = probe_builder.load()

    def loop(self, impl, form):
        """A callable loop(n) that runs `form` n times with `impl`."""
        h = self.host
        if impl == "loop":
            return _make_loop("pass", None, h.x, h.VoduvError)
        if impl == "stubs":
            if self.probe is None:
                raise RuntimeError("the probe is needed to call the stubs alone")
            steps, call_sequence = h.call_steps(form), self.probe.call_sequence
            return lambda n: call_sequence(n, steps)
        if impl == "direct":
            fn = self.direct.moving_average if form == "ma_obj" else self.direct.savitzky_golay
            statement = "ma_direct" if form == "ma_obj" else form
            return _make_loop(statement, fn, h.x, h.VoduvError)
        module = {"ext": self.extension, "plain": self.plain}[impl]
        fn = module.Smooth if form == "ma_obj" else module.savitzky_golay
        return _make_loop(form, fn, h.x, h.VoduvError)

    def impls(self):
        return [i for i in IMPLS if i != "stubs" or self.probe is not None]


def _calibrate(loop, target_s=0.01):
    n = 64
    while True:
        start = time.perf_counter()
        loop(n)
        elapsed = time.perf_counter() - start
        if elapsed > target_s / 4:
            return max(1, int(n * target_s / elapsed))
        n *= 4


def measure_time(rounds=21):
    setup = Setup()
    cases = [(impl, form) for form in FORMS for impl in setup.impls()
             if not (impl == "loop" and form != "sg")]
    loops = {case: setup.loop(*case) for case in cases}
    for loop in loops.values():
        loop(200)  # warm up the interpreter's specialisation
    counts = {case: _calibrate(loop) for case, loop in loops.items()}
    samples = {case: [] for case in cases}
    gc.disable()
    try:
        for r in range(rounds):
            # Rotate the order so that no implementation always runs right after another.
            order = cases[r % len(cases):] + cases[:r % len(cases)]
            for case in order:
                n = counts[case]
                start = time.perf_counter_ns()
                loops[case](n)
                samples[case].append((time.perf_counter_ns() - start) / n)
    finally:
        gc.enable()
    return {f"{impl}/{form}": values for (impl, form), values in samples.items()}


def measure_objects(n=1000):
    setup = Setup()
    probe = setup.probe
    result = {}
    gc.disable()
    try:
        for form in FORMS:
            for impl in setup.impls():
                if impl == "loop" and form != "sg":
                    continue
                loop = setup.loop(impl, form)
                loop(200)
                entry = {}
                if probe is not None:
                    counts = []
                    for k in (1, 2):
                        probe.count_start()
                        loop(k * n)
                        counts.append(probe.count_stop(True))
                    # The difference of n and 2n calls: what the loop makes once cancels.
                    per_type = {name: (counts[1].get(name, 0) - counts[0].get(name, 0)) / n
                                for name in set(counts[0]) | set(counts[1])}
                    entry["objects_by_type"] = {k: v for k, v in sorted(per_type.items()) if v}
                    entry["objects_per_call"] = sum(per_type.values())
                gc.collect()
                before = sys.getallocatedblocks()
                loop(5 * n)
                gc.collect()
                entry["blocks_kept"] = sys.getallocatedblocks() - before
                entry["calls"] = 5 * n
                result[f"{impl}/{form}"] = entry
    finally:
        gc.enable()
    return result


def run_ir(impl, form, n):
    setup = Setup()
    probe = setup.probe
    loop = setup.loop(impl, form)
    loop(200)
    gc.disable()
    if probe is not None:
        probe.callgrind_start()
    loop(n)
    if probe is not None:
        probe.callgrind_stop()


def main(argv):
    if argv[:1] == ["time"]:
        print(json.dumps(measure_time()))
    elif argv[:1] == ["objects"]:
        print(json.dumps(measure_objects()))
    elif argv[:1] == ["equivalence"]:
        import equivalence

        setup = Setup()
        print(json.dumps({"cases": equivalence.case_count(),
                          "problems": equivalence.check(setup.extension, setup.plain)}))
    elif argv[:1] == ["ir"] and len(argv) == 4:
        run_ir(argv[1], argv[2], int(argv[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
