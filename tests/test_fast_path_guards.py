"""Each guard of the smoothing loop's fast path: broken after warm-up, the next calls behave as
the loop as written (the forced slow path, or what its host calls show), and the table of
savgol_filter's call tree is the one the installed SciPy gives."""

import ctypes
import ctypes.util
import sys
import traceback
import types
import warnings
from pathlib import Path

import numpy as np
import pytest
import scipy.ndimage._filters as filters
import scipy.ndimage._nd_image as nd_image
import scipy.signal._polyutils as polyutils
import scipy.signal._savitzky_golay as savgol_module
import scipy._lib.array_api_compat.numpy as np_compat

from fast_path_cases import outcome, slow_path

ROOT = Path(__file__).resolve().parent.parent
X = np.random.default_rng(7).standard_normal(300)


def smooth(sig, mode="nearest", times=2):
    return sig.savitzky_golay(X, 11, times, mode, 2, 1)


def prime(sig):
    """The fast path warmed up: the tree proven, the coefficients of the key remembered. Called
    in the test's body, just before the guard is broken: between a fixture and the body, the
    test runner swaps sys.stdout (sys's dict is watched), which alone makes the next call prove
    the tree again, and that proof would see most breaks without the per-call checks."""
    for mode in ("nearest", "interp"):
        smooth(sig, mode)


@pytest.fixture
def warm(sig):
    return sig


class Counter:
    def __init__(self):
        self.n = 0

    def wrap(self, f):
        def counted(*args, **kwargs):
            self.n += 1
            return f(*args, **kwargs)
        return counted


def test_the_switch_forces_the_loop_as_written(python_run, tmp_path):
    # Set before the start, and set and cleared during the run: the use counters see the fast
    # path only while it is unset.
    code = """
        import os, numpy as np, tarvo._algos.voduv.signal as sig
        X = np.random.default_rng(1).standard_normal(200)
        for value in ("1", "", None, "yes"):
            if value is None:
                os.environ.pop("VODUV_SLOW_PATH", None)
            else:
                os.environ["VODUV_SLOW_PATH"] = value
            for _ in range(2):
                sig.savitzky_golay(X, 11, 2, 'nearest', 2, 1)
        """
    assert run_counting(python_run, code, tmp_path, env={"VODUV_SLOW_PATH": "1"}) == 4


@pytest.mark.parametrize("mode", ["nearest", "interp"])
def test_a_function_patched_deep_in_the_tree(warm, monkeypatch, mode):
    prime(warm)
    calls = Counter()
    monkeypatch.setattr(polyutils, "_lstsq", calls.wrap(polyutils._lstsq))
    result = smooth(warm, mode)
    assert calls.n == (2 + 4 if mode == "interp" else 2)  # two coefficient solves, four fits
    with slow_path():
        assert smooth(warm, mode).tobytes() == result.tobytes()


# A code object that records its calls where no dict changes: in a list of a module of its own,
# made before the change (the replaced code runs with the globals of the function it replaces).
PROBE = """
import sys, types
probe = sys.modules.setdefault("_voduv_probe", types.ModuleType("_voduv_probe"))
probe.seen = []
def _invalid_origin(origin, lenw):
    __import__("sys").modules["_voduv_probe"].seen.append(origin)
    return (origin < -(lenw // 2)) or (origin > (lenw - 1) // 2)
"""


PROBE_SPACE = {}
exec(PROBE, PROBE_SPACE)  # before any warm-up: its module in sys.modules is no event later


@pytest.mark.parametrize("name", ["isnan", "clip"])  # the all-NaN test, the window's bound
def test_the_host_calls_before_the_loop_replaced(warm, monkeypatch, name):
    prime(warm)
    calls = Counter()
    monkeypatch.setattr(np, name, calls.wrap(getattr(np, name)))
    smooth(warm)
    assert calls.n == 1


def test_the_window_bound_gives_numpys_result(sig):
    # exact ints, within and beyond the length, below 1, the length 0 (an empty axis)
    for window, length in ((5, 10), (50, 10), (-3, 10), (0, 10), (7, 0), (2**60, 5)):
        x = np.zeros(length)
        fast = sig.Smooth(x, window)._window_size
        with slow_path():
            slow = sig.Smooth(x, window)._window_size
        assert type(fast) is type(slow) is np.int64 and fast == slow == np.clip(window, 1, length)


def test_a_code_object_replaced(warm, monkeypatch):
    prime(warm)
    probe = PROBE_SPACE["probe"]
    probe.seen.clear()
    monkeypatch.setattr(filters._invalid_origin, "__code__",
                        PROBE_SPACE["_invalid_origin"].__code__)
    smooth(warm)
    assert probe.seen


def test_defaults_changed(warm, monkeypatch):
    prime(warm)
    # savgol_filter's deriv default becomes 1: the calls give derivatives
    defaults = savgol_module.savgol_filter.__defaults__
    monkeypatch.setattr(savgol_module.savgol_filter, "__defaults__", (1,) + defaults[1:])
    fast = smooth(warm)
    with slow_path():
        slow = smooth(warm)
    assert fast.tobytes() == slow.tobytes()
    monkeypatch.undo()
    assert smooth(warm).tobytes() != fast.tobytes()


def test_a_closure_cell_assigned(warm):
    prime(warm)
    # np_compat.zeros is a closure over the function it wraps; savgol_coeffs calls it
    wrapper = np_compat.zeros
    index = wrapper.__code__.co_freevars.index("f")
    cell = wrapper.__closure__[index]
    original = cell.cell_contents
    calls = Counter()
    cell.cell_contents = calls.wrap(original)  # savgol_coeffs calls it once per pass
    try:
        smooth(warm)
    finally:
        cell.cell_contents = original
    assert calls.n == 2


def test_a_module_class_assigned(warm):
    prime(warm)
    reads = []

    class Watching(types.ModuleType):
        def __getattribute__(self, name):
            reads.append(name)
            return super().__getattribute__(name)

    nd_image.__class__ = Watching
    try:
        smooth(warm)
    finally:
        nd_image.__class__ = types.ModuleType
    assert "correlate1d" in reads


def test_a_key_of_another_type_in_a_watched_dict(warm):
    prime(warm)
    compared = []

    class Key:
        def __hash__(self):
            return hash("divmod")  # savgol_coeffs looks divmod up in its globals first

        def __eq__(self, other):
            compared.append(other)
            return False

    key = Key()
    savgol_module.__dict__[key] = None
    try:
        smooth(warm)
    finally:
        del savgol_module.__dict__[key]
    assert compared


@pytest.mark.parametrize("kind", ["profile", "trace"])
def test_a_profile_or_trace_function(warm, kind):
    prime(warm)
    seen = set()

    def hook(frame, event, arg):
        seen.add(frame.f_code.co_name)
        return None

    setter = sys.setprofile if kind == "profile" else sys.settrace
    setter(hook)
    try:
        smooth(warm)
    finally:
        setter(None)
    assert "savgol_filter" in seen


@pytest.mark.parametrize("local", [False, True])
def test_a_monitoring_tool(warm, local):
    prime(warm)
    mon = sys.monitoring
    tool = next(i for i in range(6) if mon.get_tool(i) is None)
    starts = []
    mon.use_tool_id(tool, "test")
    try:
        mon.register_callback(tool, mon.events.PY_START, lambda code, offset: starts.append(code))
        if local:
            mon.set_local_events(tool, savgol_module.savgol_coeffs.__code__, mon.events.PY_START)
        else:
            mon.set_events(tool, mon.events.PY_START)
        smooth(warm)
    finally:
        mon.set_events(tool, 0)
        if local:
            mon.set_local_events(tool, savgol_module.savgol_coeffs.__code__, 0)
        mon.register_callback(tool, mon.events.PY_START, None)
        mon.free_tool_id(tool)
    assert any(code.co_name == "savgol_coeffs" for code in starts)


def test_tracemalloc_tracing(warm):
    prime(warm)
    import tracemalloc
    tracemalloc.start(30)
    try:
        smooth(warm)
        snapshot = tracemalloc.take_snapshot()
    finally:
        tracemalloc.stop()
    files = {frame.filename for trace in snapshot.traces for frame in trace.traceback}
    assert any(name.endswith("_savitzky_golay.py") for name in files)


def test_a_rounding_mode(warm):
    prime(warm)
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    FE_UPWARD, FE_TONEAREST = 0x800, 0
    assert libm.fegetround() == FE_TONEAREST
    libm.fesetround(FE_UPWARD)
    try:
        fast = smooth(warm)
        with slow_path():
            slow = smooth(warm)
    finally:
        libm.fesetround(FE_TONEAREST)
    default = smooth(warm)
    assert fast.tobytes() == slow.tobytes()
    assert fast.tobytes() != default.tobytes()  # the coefficients' bits differ upward


def test_little_recursion_depth_left(warm):
    prime(warm)
    def at_depth(depth, call):
        if depth:
            return at_depth(depth - 1, call)
        try:
            call()
            return None
        except RecursionError as exc:
            # the traceback's code names, read without calls (no depth is left for them)
            names, tb = [], exc.__traceback__
            while tb is not None:
                names.append((tb.tb_frame.f_code.co_name, tb.tb_lineno))
                tb = tb.tb_next
            return type(exc), tuple(names)

    def probe(depth):
        try:
            return at_depth(depth, lambda: smooth(warm))
        except RecursionError:
            return "too deep before the call"

    limit = sys.getrecursionlimit()
    here = len(__import__("inspect").stack(0))
    sys.setrecursionlimit(here + 80)
    try:
        outcomes = []
        for depth in range(0, 100):
            fast = probe(depth)
            with slow_path():
                slow = probe(depth)
            outcomes.append(fast)
            assert fast == slow, depth
    finally:
        sys.setrecursionlimit(limit)
    assert any(isinstance(o, tuple) for o in outcomes), set(map(str, outcomes))  # the call itself ran out of depth


def test_a_changed_class(warm, monkeypatch):
    prime(warm)
    reads = []

    class Watched:
        def __set_name__(self, owner, name):
            self.name = name

        def __get__(self, obj, owner=None):
            reads.append(obj)
            return obj.__dict__["_axis"]

        def __set__(self, obj, value):
            obj.__dict__["_axis"] = value

    monkeypatch.setattr(warm.Smooth, "_axis", Watched(), raising=False)
    obj = warm.Smooth(X, 11, 2, "nearest", 0)
    reads.clear()  # construction reads it too
    obj.savitzky_golay(2, 1)
    assert reads


def test_the_instance_keeps_its_attributes_inline(warm):
    # Reading the attributes does not make the instance's __dict__ (which gc would then see).
    import gc
    prime(warm)
    objects = [warm.Smooth(X, 11, 2, "nearest", 0) for _ in range(2)]
    objects[0].savitzky_golay(2, 1)
    with slow_path():
        objects[1].savitzky_golay(2, 1)
    kinds = [sorted(type(r).__name__ for r in gc.get_referents(o)) for o in objects]
    assert kinds[0] == kinds[1]


def test_a_key_of_another_type_in_the_instance_dict(warm):
    compared = []

    class Key:
        def __hash__(self):
            return hash("_edge_mode")

        def __eq__(self, other):
            compared.append(other)
            return False

    def count(slow):
        obj = warm.Smooth(X, 11, 3, "nearest", 0)
        # the key before the attribute in the probe order: each read of it compares
        mode = obj.__dict__.pop("_edge_mode")
        obj.__dict__[Key()] = None
        obj.__dict__["_edge_mode"] = mode
        compared.clear()
        with slow_path(slow):
            obj.savitzky_golay(2, 1)
        return len(compared)

    prime(warm)
    assert count(False) == count(True) > 0


def run_counting(python_run, code, tmp_path, env=None):
    """Runs `code` under the debug interpreter with the use counters; the fast path's count."""
    from test_cache_fuzz import debug_python, read_counters

    python = debug_python()
    if python is None:
        pytest.skip("no debug interpreter")
    stats = tmp_path / "uses"
    done = python_run(code, python=python, env={"VODUV_CACHE_STATS": str(stats), **(env or {})})
    assert done.returncode == 0, done.stderr
    return read_counters(stats).get("fast_path", 0)


BREAKS = {
    "array api switch": "import scipy._lib._array_api_override as o; o.SCIPY_ARRAY_API = '1'",
    "ndarray subclass": "call = lambda: obj._smooth_base_(P, D); "
                        "obj._data = X.view(type('Sub', (np.ndarray,), {}))",
    "np.int64 polyorder": "P = np.int64(2)",
    "np.float64 delta": "D = np.float64(1.0)",
    "signal rebound": "sig.signal = __import__('scipy.signal', fromlist=['x'])._savitzky_golay",
    "np rebound": "sig.np = __import__('numpy')._core",
    "Smooth subclass": "sig.Smooth = type('Sub', (sig.Smooth,), {})",
}


@pytest.mark.parametrize("name", BREAKS)
def test_guards_seen_by_the_use_counters(python_run, tmp_path, name):
    code = f"""
        import numpy as np, tarvo._algos.voduv.signal as sig
        X = np.random.default_rng(1).standard_normal(200)
        P, D = 2, 1
        obj = sig.Smooth(X, 11, 2, 'nearest', 0)
        call = lambda: sig.savitzky_golay(X, 11, 2, 'nearest', P, D)
        call()   # the fast path
        {BREAKS[name]}
        for _ in range(3):
            try:
                call()
            except Exception:
                pass
        """
    assert run_counting(python_run, code, tmp_path) == 1


@pytest.mark.parametrize("kind", ["func", "dict"])
def test_no_free_watcher_slot(python_run, kind):
    # Every slot of the kind taken before the import: the change that only that watcher would
    # announce (a code object replaced; a module attribute rebound) is still seen.
    change = ("filters._invalid_origin.__code__ = _invalid_origin.__code__" if kind == "func"
              else "filters._invalid_origin = _invalid_origin")
    code = f"""
        import ctypes
        api = ctypes.pythonapi
        # A C function that ignores its arguments and returns 1 (no error) stands in for the
        # watchers' callbacks: no Python code runs at every event.
        add = api.PyFunction_AddWatcher if {kind!r} == "func" else api.PyDict_AddWatcher
        add.argtypes = [ctypes.c_void_p]
        callback = ctypes.cast(api.Py_IsInitialized, ctypes.c_void_p)
        taken = []
        while True:
            try:
                taken.append(add(callback))
            except Exception:  # no free slot: the error the API sets
                break
        assert len(taken) >= 2, taken
        import numpy as np, tarvo._algos.voduv.signal as sig
        import scipy.ndimage._filters as filters
        X = np.random.default_rng(1).standard_normal(200)
        sig.savitzky_golay(X, 11, 2, 'nearest', 2, 1)
        exec({PROBE!r})
        {change}
        sig.savitzky_golay(X, 11, 2, 'nearest', 2, 1)
        assert probe.seen, "the change was not seen"
        """
    done = python_run(code)
    assert done.returncode == 0, done.stderr


def test_the_table_is_the_installed_scipys(python_run):
    done = python_run(f"import runpy, sys; sys.argv = ['x']; runpy.run_path({str(ROOT / 'tools' / 'savgol_tree.py')!r}, run_name='__main__')")
    assert done.returncode == 0, done.stderr
    assert done.stdout == (ROOT / "src" / "frame" / "savgol_tree.def").read_text()


def test_interrupts_are_never_swallowed(warm):
    # A timer's handler raises KeyboardInterrupt wherever it finds the calls, the Python code
    # that the fast path runs itself included (savgol_coeffs for each new key, the end-fit
    # probe): each one raised in SciPy's or NumPy's code reaches the caller. (One raised in
    # this test's own loop can go astray, with or without the fast path: not counted.)
    import signal as signals

    state = {"armed": False, "where": []}

    def handler(signum, frame):
        if state["armed"]:
            state["armed"] = False
            state["where"].append(frame.f_code.co_filename)
            raise KeyboardInterrupt

    caught = []
    old = signals.signal(signals.SIGALRM, handler)
    signals.setitimer(signals.ITIMER_REAL, 0.0002, 0.0002)
    try:
        for window in range(5, 205):
            try:
                state["armed"] = True
                warm.savitzky_golay(X, window, 1, "interp", 2)
                state["armed"] = False
            except KeyboardInterrupt:
                caught.append(len(state["where"]) - 1)
    finally:
        signals.setitimer(signals.ITIMER_REAL, 0, 0)
        signals.signal(signals.SIGALRM, old)
    inside = [i for i, name in enumerate(state["where"]) if "-packages/" in name]
    assert len(inside) > 20
    assert set(inside) <= set(caught)


def test_an_interrupt_inside_savgol_coeffs_run_by_the_fast_path_propagates(python_run):
    # A collection that runs inside savgol_coeffs (called by the fast path itself for a new
    # key, so with no savgol_filter frame above it) sets off a timer whose handler raises
    # KeyboardInterrupt there, once the collection's callback has returned (a handler run inside
    # the callback would be reported, not raised): it must reach the caller, not be taken for a
    # failure of the fast path. The handler raises only where it finds savgol_coeffs on the
    # stack and is not inside the callback; a timer that fires elsewhere tries again with the
    # next key. In a
    # fresh interpreter (a test that changes Smooth turns the fast path off for the rest of its
    # process).
    code = """
        import gc, signal as signals, sys
        import numpy as np, tarvo._algos.voduv.signal as sig
        X = np.random.default_rng(7).standard_normal(300)
        sig.savitzky_golay(X, 11, 1, "nearest", 2)
        armed, inside = [], []

        def names_from(frame):
            names = []
            while frame is not None:
                names.append(frame.f_code.co_name)
                frame = frame.f_back
            return names

        def on_collection(phase, info):
            if armed or inside or phase != "start":
                return
            names = names_from(sys._getframe(1))
            if "savgol_coeffs" in names and "savgol_filter" not in names:
                armed.append(True)
                signals.setitimer(signals.ITIMER_REAL, 0.00003)

        def handler(signum, frame):
            names = names_from(frame)
            # Not inside the collection's callback itself, where it would be reported only.
            if armed and "savgol_coeffs" in names and "on_collection" not in names:
                inside.append(True)
                raise KeyboardInterrupt
            armed.clear()   # too early or too late: the next new key tries again

        signals.signal(signals.SIGALRM, handler)
        gc.callbacks.append(on_collection)
        gc.set_threshold(1)
        outcome = "no interrupt"
        for window in range(15, 1015, 2):  # new keys: savgol_coeffs runs for each
            try:
                sig.savitzky_golay(X, window, 1, "nearest", 2)
            except KeyboardInterrupt:
                outcome = "raised"
            if inside:
                break
        gc.callbacks.remove(on_collection)
        gc.set_threshold(2000)
        signals.setitimer(signals.ITIMER_REAL, 0)
        assert inside and outcome == "raised", (inside, outcome)
        """
    done = python_run(code)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("name", ["scipy.ndimage._nd_image.correlate1d", "math.factorial"])
def test_a_c_function_the_tree_reads_rebound(python_run, name):
    # A C function under a name the tree reads (no row of the table compares it), rebound after
    # warm-up: the next call, with a key whose coefficients are remembered, is the loop's as
    # written, which calls the replacement; and so are the calls after it is put back. In a
    # fresh interpreter: such a change ends the fast path for the rest of the process.
    module, _, attr = name.rpartition(".")
    code = f"""
        import importlib, numpy as np, tarvo._algos.voduv.signal as sig
        y = np.sin(np.arange(100) * 0.2)
        call = lambda: sig.Smooth(y, 7, 1, 'nearest', 0).savitzky_golay(2)
        expected = call().tobytes()      # the fast path, warm
        module = importlib.import_module({module!r})
        real, calls = getattr(module, {attr!r}), []

        def counted(*args):
            calls.append(1)
            return real(*args)

        setattr(module, {attr!r}, counted)
        assert call().tobytes() == expected and calls, calls
        setattr(module, {attr!r}, real)
        del calls[:]
        setattr(module, {attr!r}, counted)   # rebound again, once the real one was back
        assert call().tobytes() == expected and calls, calls
        """
    done = python_run(code)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("state", [{"under": "raise"}, {"under": "warn"}, {"all": "raise"},
                                   {"all": "ignore"}])
def test_numpys_error_state(warm, state):
    # 1-D 'interp' takes the kernel's own end fits, where savgol_filter's run NumPy's
    # arithmetic, which honours np.errstate (an underflow here): the fast path is not taken
    # under any error state but NumPy's default.
    x = np.sin(np.arange(200) * 0.1) * 1e-300
    x[:20] = 1e-310
    prime(warm)

    def seen():
        with np.errstate(**state), warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                got = warm.Smooth(x, 11, 1, "interp", 0).savitzky_golay(3).tobytes()
            except FloatingPointError as exc:
                got = ("FloatingPointError", str(exc))
        return got, [(w.category, str(w.message)) for w in caught]

    fast = seen()
    with slow_path():
        assert seen() == fast
