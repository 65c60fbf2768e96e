"""Argument binding of all seven functions, and the traceback entries of failures."""

import sys
import traceback

import numpy as np
import pytest

FILE = "tarvo/_algos/voduv/signal"
PREFIX = "tarvo._algos.voduv.signal."


@pytest.fixture
def x():
    return np.linspace(0.0, 1.0, 30)


@pytest.fixture
def s(sig, x):
    return sig.Smooth(x, 5)


def entries(exc):
    """(name, line) of the module's own traceback entries, outermost first."""
    return [(f.name.removeprefix(PREFIX), f.lineno)
            for f in traceback.extract_tb(exc.__traceback__) if f.filename == FILE]


# (call, message): each call is given the module, an instance and the data.
BAD_CALLS = [
    (lambda m, s, x: s.moving_average(1),
     "moving_average() takes exactly 1 positional argument (2 given)"),
    (lambda m, s, x: m.Smooth.moving_average(),
     "moving_average() takes exactly 1 positional argument (0 given)"),
    (lambda m, s, x: s.moving_average(1, extra=2),
     "moving_average() takes exactly 1 positional argument (2 given)"),
    (lambda m, s, x: m.Smooth.moving_average(s, self=s),
     "moving_average() got multiple values for keyword argument 'self'"),
    (lambda m, s, x: s.savitzky_golay(1, 2, 3),
     "savitzky_golay() takes at most 3 positional arguments (4 given)"),
    (lambda m, s, x: s._smooth_base_(1, 2, 3),
     "_smooth_base_() takes at most 3 positional arguments (4 given)"),
    (lambda m, s, x: m.Smooth._smooth_base_(),
     "_smooth_base_() takes at least 1 positional argument (0 given)"),
    (lambda m, s, x: m.Smooth._smooth_base_(polyorder=2),
     "_smooth_base_() takes at least 1 positional argument (0 given)"),
    (lambda m, s, x: m.SmoothUtils(x),
     "__init__() takes at least 3 positional arguments (2 given)"),
    (lambda m, s, x: m.SmoothUtils(data=x),
     "__init__() takes at least 3 positional arguments (2 given)"),
    (lambda m, s, x: m.SmoothUtils(x, times=2),
     "__init__() takes at least 3 positional arguments (2 given)"),
    (lambda m, s, x: m.Smooth(window_size=3),
     "__init__() takes at least 3 positional arguments (1 given)"),
    (lambda m, s, x: m.Smooth(x, 5, 1, "wrap", 0, 9),
     "__init__() takes at most 6 positional arguments (7 given)"),
    (lambda m, s, x: m.SmoothUtils(x, 3, window_size=5),
     "__init__() got multiple values for keyword argument 'window_size'"),
    (lambda m, s, x: m.Smooth(x, 3, Times=2),
     "__init__() got an unexpected keyword argument 'Times'"),
    (lambda m, s, x: m.savitzky_golay(),
     "savitzky_golay() takes at least 1 positional argument (0 given)"),
    (lambda m, s, x: m.savitzky_golay(window_size=7),
     "savitzky_golay() takes at least 1 positional argument (0 given)"),
    (lambda m, s, x: m.savitzky_golay(*range(8)),
     "savitzky_golay() takes at most 7 positional arguments (8 given)"),
    (lambda m, s, x: m.savitzky_golay(*range(8), window=1),
     "savitzky_golay() takes at most 7 positional arguments (8 given)"),
    (lambda m, s, x: m.savitzky_golay(x, data=x),
     "savitzky_golay() got multiple values for keyword argument 'data'"),
    (lambda m, s, x: m.savitzky_golay(x, windowsize=3),
     "savitzky_golay() got an unexpected keyword argument 'windowsize'"),
    (lambda m, s, x: m.moving_average(*range(6)),
     "moving_average() takes at most 5 positional arguments (6 given)"),
    (lambda m, s, x: m.moving_average(x, polyorder=2),
     "moving_average() got an unexpected keyword argument 'polyorder'"),
    (lambda m, s, x: m.moving_average(),
     "moving_average() takes at least 1 positional argument (0 given)"),
]

# The function whose binding fails, by the message's short name and the call's target.
DEFINITION_LINES = {"SmoothUtils.__init__": 10, "Smooth.__init__": 27,
                    "Smooth._smooth_base_": 30, "Smooth.savitzky_golay": 42,
                    "Smooth.moving_average": 48, "savitzky_golay": 54, "moving_average": 93}


@pytest.mark.parametrize("call, message", BAD_CALLS, ids=[m for _, m in BAD_CALLS])
def test_bad_argument_lists(sig, s, x, call, message):
    with pytest.raises(TypeError) as info:
        call(sig, s, x)
    assert str(info.value) == message
    (name, line), = entries(info.value)
    assert DEFINITION_LINES[name] == line


def test_self_binds_by_keyword(sig, s):
    np.testing.assert_array_equal(sig.Smooth.moving_average(self=s), s.moving_average())
    np.testing.assert_array_equal(sig.Smooth.savitzky_golay(delta=1, self=s), s.savitzky_golay())


def test_method_from_class_and_instance_bind_alike(sig, s):
    np.testing.assert_array_equal(sig.Smooth.savitzky_golay(s, 2, 1), s.savitzky_golay(2, 1))
    np.testing.assert_array_equal(sig.Smooth.moving_average(s), s.moving_average())


class Key(str):
    """A str subclass keyword name."""


class EqualsData(str):
    def __eq__(self, other):
        return other == "data"

    __hash__ = str.__hash__


class Exploding(str):
    def __eq__(self, other):
        raise ZeroDivisionError("compared")

    __hash__ = str.__hash__


def test_str_subclass_keywords(sig, x):
    np.testing.assert_array_equal(sig.savitzky_golay(**{Key("data"): x}), sig.savitzky_golay(x))
    np.testing.assert_array_equal(sig.savitzky_golay(**{EqualsData("anything"): x}),
                                  sig.savitzky_golay(x))
    with pytest.raises(TypeError) as info:
        sig.savitzky_golay(x, **{Key("data"): x})
    assert str(info.value) == "savitzky_golay() got multiple values for keyword argument 'data'"
    with pytest.raises(TypeError) as info:
        sig.savitzky_golay(x, **{Key("nope"): x})
    assert str(info.value) == "savitzky_golay() got an unexpected keyword argument 'nope'"


def test_keyword_comparison_error_propagates(sig, x):
    with pytest.raises(ZeroDivisionError, match="compared") as info:
        sig.savitzky_golay(x, **{Exploding("data"): 1})
    assert entries(info.value) == [("savitzky_golay", 54)]


def test_keyword_names_match_by_content_not_identity(sig, x):
    name = "".join(["window", "_size"])  # a str equal to, but not the same object as, the name
    assert name is not "window_size"  # noqa: F632
    assert sig.Smooth(x, **{name: 7})._window_size == 7


# --- traceback entries ---------------------------------------------------------------------

def test_bad_mode_traceback(sig, x):
    with pytest.raises(Exception) as info:
        sig.savitzky_golay(x, edge_mode="bad")
    frames = traceback.extract_tb(info.value.__traceback__)
    assert [(f.filename, f.name, f.lineno) for f in frames[1:]] == [
        (FILE, PREFIX + "savitzky_golay", 91),
        (FILE, PREFIX + "Smooth.__init__", 28),
        (FILE, PREFIX + "SmoothUtils.__init__", 21),
    ]


def test_binding_failure_has_one_entry_at_the_definition_line(sig):
    with pytest.raises(TypeError) as info:
        sig.savitzky_golay()
    frames = traceback.extract_tb(info.value.__traceback__)
    assert [(f.filename, f.name, f.lineno) for f in frames[1:]] == [
        (FILE, PREFIX + "savitzky_golay", 54)]


def module_frames(exc):
    tb = exc.__traceback__
    while tb:
        if tb.tb_frame.f_code.co_filename == FILE:
            yield tb.tb_frame
        tb = tb.tb_next


def test_entry_frames_and_shared_code_objects(sig, x):
    codes = []
    for _ in range(2):
        with pytest.raises(Exception) as info:
            sig.moving_average(x, edge_mode="bad")
        frames = list(module_frames(info.value))
        assert [f.f_lineno for f in frames] == [124, 28, 21]
        for frame in frames:
            assert frame.f_globals is vars(sig)
            code = frame.f_code
            assert code.co_filename == FILE
            assert code.co_firstlineno == frame.f_lineno
            assert code.co_name == code.co_qualname
        codes.append([f.f_code for f in frames])
    assert all(a is b for a, b in zip(*codes))
    assert codes[0][0].co_name == PREFIX + "moving_average"


def failing(exc_type=RuntimeError):
    def fail(*args, **kwargs):
        raise exc_type("host failure")
    return fail


# (setup, call, expected entries): setup gets (module, fake host, monkeypatch).
FAILURE_SITES = [
    ("axis_init raises",
     lambda m, h, mp: mp.setattr(m, "axis_init", failing()),
     lambda m: m.savitzky_golay("raw"),
     [("savitzky_golay", 91), ("Smooth.__init__", 28), ("SmoothUtils.__init__", 12)]),
    ("axis_init missing",
     lambda m, h, mp: mp.delattr(m, "axis_init"),
     lambda m: m.SmoothUtils("raw", 5),
     [("SmoothUtils.__init__", 12)]),
    ("shape cannot be subscripted",
     lambda m, h, mp: setattr(h.data, "shape", None),
     lambda m: m.SmoothUtils("raw", 5),
     [("SmoothUtils.__init__", 14)]),
    ("clip raises",
     lambda m, h, mp: setattr(h.np, "clip", failing()),
     lambda m: m.SmoothUtils("raw", 5),
     [("SmoothUtils.__init__", 15)]),
    ("storing _times fails",
     lambda m, h, mp: None,
     lambda m: type("Picky", (m.SmoothUtils,), {"__setattr__": refuse_store("_times")})("raw", 5),
     [("SmoothUtils.__init__", 17)]),
    ("membership test raises",
     lambda m, h, mp: None,
     lambda m: m.SmoothUtils("raw", 5, 1, ExplodingEq()),
     [("SmoothUtils.__init__", 20)]),
    ("storing _edge_mode fails",
     lambda m, h, mp: None,
     lambda m: type("Picky", (m.SmoothUtils,), {"__setattr__": refuse_store("_edge_mode")})(
         "raw", 5),
     [("SmoothUtils.__init__", 23)]),
    ("error module missing",
     lambda m, h, mp: mp.delattr(m, "error"),
     lambda m: m.SmoothUtils("raw", 5, 1, "bad"),
     [("SmoothUtils.__init__", 21)]),
    ("super outside Smooth",
     lambda m, h, mp: None,
     lambda m: m.Smooth.__init__(object(), "raw", 5),
     [("Smooth.__init__", 28)]),
    ("isnan raises",
     lambda m, h, mp: setattr(h.np, "isnan", failing()),
     lambda m: m.Smooth("raw", 5).savitzky_golay(),
     [("Smooth.savitzky_golay", 44), ("Smooth._smooth_base_", 32)]),
    ("full raises",
     lambda m, h, mp: (setattr(h, "nan_count", h.data.size), setattr(h.np, "full", failing())),
     lambda m: m.Smooth("raw", 5).moving_average(),
     [("Smooth.moving_average", 50), ("Smooth._smooth_base_", 33)]),
    ("times refused by range",
     lambda m, h, mp: None,
     lambda m: m.moving_average("raw", times=1.5),
     [("moving_average", 124), ("Smooth.moving_average", 50), ("Smooth._smooth_base_", 36)]),
    ("signal missing",
     lambda m, h, mp: mp.delattr(m, "signal"),
     lambda m: m.Smooth("raw", 5)._smooth_base_(),
     [("Smooth._smooth_base_", 37)]),
    ("savgol_filter raises",
     lambda m, h, mp: setattr(h.signal, "savgol_filter", failing(ValueError)),
     lambda m: m.savitzky_golay("raw"),
     [("savitzky_golay", 91), ("Smooth.savitzky_golay", 44), ("Smooth._smooth_base_", 37)]),
    ("_edge_mode missing",
     lambda m, h, mp: None,
     lambda m: without(m.Smooth("raw", 5), "_edge_mode")._smooth_base_(),
     [("Smooth._smooth_base_", 39)]),
    ("_axis missing",
     lambda m, h, mp: None,
     lambda m: without(m.Smooth("raw", 5), "_axis")._smooth_base_(),
     [("Smooth._smooth_base_", 39)]),
]


def refuse_store(refused):
    def __setattr__(self, name, value):
        if name == refused:
            raise AttributeError(f"cannot store {name}")
        object.__setattr__(self, name, value)
    return __setattr__


class ExplodingEq:
    def __eq__(self, other):
        raise ArithmeticError("no comparison")


def without(obj, attr):
    delattr(obj, attr)
    return obj


@pytest.mark.parametrize("setup, call, expected", [c[1:] for c in FAILURE_SITES],
                         ids=[c[0] for c in FAILURE_SITES])
def test_failure_sites_carry_their_lines(sig, fake_host, monkeypatch, setup, call, expected):
    setup(sig, fake_host, monkeypatch)
    with pytest.raises(Exception) as info:
        call(sig)
    assert entries(info.value) == expected


@pytest.mark.parametrize("returned, error, message", [
    (lambda: KeyError, KeyError, None),
    (lambda: 5, TypeError, "raise: exception class must be a subclass of BaseException"),
    (lambda: NotReallyAnException, TypeError,
     "calling <class 'test_binding.NotReallyAnException'> should have returned an instance of "
     "BaseException, not <class 'int'>"),
])
def test_raise_semantics(sig, fake_host, returned, error, message):
    fake_host.error.VoduvError = lambda **kwargs: returned()
    with pytest.raises(error) as info:
        sig.SmoothUtils("raw", 5, 1, "bad")
    if message:
        assert str(info.value) == message
    assert entries(info.value) == [("SmoothUtils.__init__", 21)]


class NotReallyAnException(BaseException):
    def __new__(cls, *args):
        return 3 if not args else super().__new__(cls)


def test_failures_in_a_loop_reuse_the_code_cache(sig, x):
    def count_blocks():
        for _ in range(50):
            try:
                sig.savitzky_golay(x, edge_mode="bad")
            except Exception:
                pass
        return sys.getallocatedblocks()

    count_blocks()
    before = count_blocks()
    after = count_blocks()
    assert after - before < 50


# --- argument values that the caller lets go of during the call -------------------------------

# functools.partial calls with an array borrowed from its own argument tuple, and
# partial.__setstate__ (here from axis_init, while the call runs) replaces that tuple: each bound
# value must be held by the call itself, as a Python frame holds its locals. A fresh interpreter,
# so that a freed value is a crash (or a wrong edge mode) and not a test failure in passing; the
# plain-Python module is the reference.
PARTIAL_SETSTATE = """
    import functools, importlib.util, sys
    import numpy as np
    import tarvo._algos.voduv.signal as ext
    spec = importlib.util.spec_from_file_location("tarvo._algos.voduv._plain_signal", {plain!r})
    plain = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(plain)

    def fresh(text):  # a string that only the partial's tuple holds
        return "".join(list(text))

    FORMS = {{
        "function": (lambda m: m.savitzky_golay, lambda p: p()),
        "function, keyword at the call": (lambda m: m.savitzky_golay, lambda p: p(axis=0)),
        "class": (lambda m: m.Smooth, lambda p: p().savitzky_golay()),
        "class, keyword at the call": (lambda m: m.Smooth, lambda p: p(axis=0).moving_average()),
    }}

    def run(module, form):
        target, call = FORMS[form]
        real_axis_init = module.axis_init
        pending = []

        def axis_init(data, axis):
            if pending:
                p = pending.pop()
                fn, args, kwargs, state = p.__reduce__()[2]
                p.__setstate__((fn, tuple(object() for _ in args), kwargs, state))
            return real_axis_init(data, axis)

        module.axis_init = axis_init
        results = []
        for i in range(30):
            p = functools.partial(target(module), np.arange(float(i + 12)), 5, 1,
                                  fresh("nearest"))
            pending.append(p)
            results.append(call(p))
            del p
        module.axis_init = real_axis_init
        return results

    for form in FORMS:
        for a, b in zip(run(ext, form), run(plain, form), strict=True):
            assert a.dtype == b.dtype and np.array_equal(a, b), form
    print("ok")
"""


@pytest.mark.parametrize("python", ["python3.14", "python3.14-dbg"])
def test_values_bound_from_a_partial_outlive_its_setstate(python_run, python):
    import shutil
    from conftest import ROOT

    if not shutil.which(python):
        pytest.skip(f"{python} is not installed")
    if python.endswith("-dbg") and not list((ROOT / "tarvo/_algos/voduv").glob("signal.*314d*.so")):
        pytest.skip("no debug build of the module")
    done = python_run(PARTIAL_SETSTATE.format(plain=str(ROOT / "bench" / "plain_signal.py")),
                      python=shutil.which(python))
    assert done.returncode == 0 and done.stdout.strip() == "ok", (done.returncode,
                                                                   done.stderr[-4000:])


# --- code that making a traceback entry runs --------------------------------------------------

# Making an entry's frame runs code: a function watcher sees the frame's temporary function, and
# the globals are searched for "__name__" and "__builtins__", which compares a str-subclass key
# of the same hash. None of it may run while the exception is pending (that gave SystemError, or
# a crash in the traceback step), on the first failure at a line and on later ones alike.
ENTRY_CODE = """
    import traceback
    import _testcapi
    import numpy as np
    import tarvo._algos.voduv.signal as sig

    PREFIX = "tarvo._algos.voduv.signal."
    seen = []
    armed = False

    class Colliding(str):
        def __hash__(self):
            return hash({name!r})

        def __eq__(self, other):
            seen.append("eq")
            if {raising} and armed:
                raise LookupError("compared")
            return str.__eq__(self, other)

    def watcher(event, func, new_value):
        seen.append(event)

    if {watch}:
        watcher_id = _testcapi.add_func_watcher(watcher)
    if {collide}:
        # Put back after the colliding key, so that a lookup of the name compares that key first.
        real = sig.__dict__.pop({name!r})
        sig.__dict__[Colliding("colliding key")] = 1
        sig.__dict__[{name!r}] = real
        armed = True

    def entries(call):
        try:
            call()
        except Exception as e:
            assert not isinstance(e, SystemError), repr(e)
            return type(e).__name__, [(f.name.removeprefix(PREFIX), f.lineno)
                                      for f in traceback.extract_tb(e.__traceback__)
                                      if f.filename == "tarvo/_algos/voduv/signal"]
        raise AssertionError("no exception")

    x = np.arange(20.0)
    # With a raising comparison no frame can be made: the exception propagates, with no entry.
    full = not {raising}
    for round in range(3):  # the first failure at each line makes its code object
        assert entries(lambda: sig.savitzky_golay(x, edge_mode="bad")) == (
            "VoduvError", [("savitzky_golay", 91), ("Smooth.__init__", 28),
                           ("SmoothUtils.__init__", 21)] if full else [])
        assert entries(lambda: sig.savitzky_golay()) == (
            "TypeError", [("savitzky_golay", 54)] if full else [])
    assert seen
    if {watch}:
        _testcapi.clear_func_watcher(watcher_id)
    print("ok")
"""

ENTRY_CASES = {
    "function watcher": dict(watch=True, collide=False, raising=False, name="__name__"),
    "key colliding with __name__": dict(watch=False, collide=True, raising=False, name="__name__"),
    "key colliding with __builtins__": dict(watch=False, collide=True, raising=False,
                                            name="__builtins__"),
    "colliding key whose comparison raises": dict(watch=False, collide=True, raising=True,
                                                  name="__builtins__"),
    "watcher and colliding key": dict(watch=True, collide=True, raising=False,
                                      name="__builtins__"),
}


@pytest.mark.parametrize("python", ["python3.14", "python3.14-dbg"])
@pytest.mark.parametrize("case", ENTRY_CASES.values(), ids=ENTRY_CASES.keys())
def test_making_an_entry_runs_no_code_with_the_exception_pending(python_run, python, case):
    import shutil
    from conftest import ROOT

    if not shutil.which(python):
        pytest.skip(f"{python} is not installed")
    if python.endswith("-dbg") and not list((ROOT / "tarvo/_algos/voduv").glob("signal.*314d*.so")):
        pytest.skip("no debug build of the module")
    done = python_run(ENTRY_CODE.format(**case), python=shutil.which(python))
    assert done.returncode == 0 and done.stdout.strip() == "ok", (done.returncode,
                                                                   done.stderr[-4000:])
