"""Hostile argument lists: whatever a caller passes, the outcome is a result or an exception.

Three properties, each checked with hypothesis:

* argument lists of random shape (positional counts, keyword names that are valid, invalid,
  repeated, str subclasses with odd equality or hashing, and non-strings where a route can carry
  them) bind exactly as the module's binding rules say: either the exact TypeError, or the same
  outcome as the bound values passed positionally;
* arbitrary objects as data, window_size, times, edge_mode, polyorder, delta and axis, with the
  real host package, give a result or an exception, never a crash or a SystemError, and no
  reference to them is left behind;
* a host that hands back arbitrary objects (unpackable or not, odd shapes, odd NaN counts, odd
  exception classes) is met the same way.

Every route that reaches the functions from Python is used: plain calls, `f.__call__` and
`type(f).__call__` (the generic call slot, which is the one route from Python on which a keyword
dict with non-string keys reaches the module), calls through an instance, class construction,
and PyObject_Vectorcall through ctypes, which can pass any keyword-name tuple at all (repeated
names, non-strings).

The regular run is bounded and derandomized; `make fuzz` (VODUV_FUZZ_EXAMPLES=N) runs N random
examples per property instead.
"""

import functools
import sys
import types

import numpy as np
import pytest
from hypothesis import event, given, strategies as st

import tarvo._algos.voduv.signal as sig

from .support import Globals, Recorder, check_outcome, fuzz_settings, leakcheck, module_entries

MODES = ["mirror", "nearest", "wrap", "interp"]
INIT = ["self", "data", "window_size", "times", "edge_mode", "axis"]
METHOD = ["self", "polyorder", "delta"]
CLASS_DEFAULTS = {"times": 1, "edge_mode": "interp", "axis": None}
METHOD_DEFAULTS = {"polyorder": 2, "delta": 1}


class FunctionRow:
    def __init__(self, qualname, params, required, short, line, kind, defaults, owner=None):
        self.qualname = qualname
        self.params = params
        self.required = required
        self.short = short
        self.line = line
        self.kind = kind  # "module", "init" or "method"
        self.defaults = defaults
        self.owner = owner
        self.attribute = qualname.rpartition(".")[2]

    def function(self):
        return getattr(getattr(sig, self.owner), self.attribute) if self.owner else \
            getattr(sig, self.attribute)

    def __repr__(self):
        return self.qualname


FUNCTIONS = [
    FunctionRow("savitzky_golay",
         ["data", "window_size", "times", "edge_mode", "polyorder", "delta", "axis"], 1,
         "savitzky_golay", 54, "module",
         {"window_size": 5, "times": 1, "edge_mode": "interp", "polyorder": 2, "delta": 1,
          "axis": 0}),
    FunctionRow("moving_average", ["data", "window_size", "times", "edge_mode", "axis"], 1,
         "moving_average", 93, "module",
         {"window_size": 5, "times": 1, "edge_mode": "interp", "axis": 0}),
    FunctionRow("SmoothUtils.__init__", INIT, 3, "__init__", 10, "init", CLASS_DEFAULTS, "SmoothUtils"),
    FunctionRow("Smooth.__init__", INIT, 3, "__init__", 27, "init", CLASS_DEFAULTS, "Smooth"),
    FunctionRow("Smooth._smooth_base_", METHOD, 1, "_smooth_base_", 30, "method", METHOD_DEFAULTS,
         "Smooth"),
    FunctionRow("Smooth.savitzky_golay", METHOD, 1, "savitzky_golay", 42, "method", METHOD_DEFAULTS,
         "Smooth"),
    FunctionRow("Smooth.moving_average", ["self"], 1, "moving_average", 48, "method", {}, "Smooth"),
]


class Label:
    """A value that can only be told apart by identity."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"<{self.name}>"


VALUES = {"data": Label("data"), "window_size": Label("window_size"), "times": 2,
          "edge_mode": "wrap", "polyorder": Label("polyorder"), "delta": Label("delta"),
          "axis": Label("axis")}
JUNK = Label("junk")

Text = leakcheck.Text            # binds by equality
OtherHash = leakcheck.OtherHash  # equal to the plain string, but another dict key
RaisingEq = leakcheck.RaisingEq  # its equality test raises LookupError
RAISING = RaisingEq("raising-eq")

ALL_NAMES = sorted({p for row in FUNCTIONS for p in row.params}
                   | {"Times", "dat", "data ", "", "ümlaut", "self_", "window"})
NON_STRINGS = [1, b"data", None, ("data",), 2.5]


# --- what the binding rules say -----------------------------------------------------------------

def count_error(row, too_few, given):
    low, high = row.required, len(row.params)
    if low == high:
        word, n = "exactly", high
    elif too_few:
        word, n = "at least", low
    else:
        word, n = "at most", high
    return TypeError, (f"{row.short}() takes {word} {n} positional argument"
                       f"{'' if n == 1 else 's'} ({given} given)")


def expected_failure(row, nargs, names):
    """None when the arguments bind; otherwise (exception type, message)."""
    params = row.params
    if not names:
        if nargs < row.required:
            return count_error(row, True, nargs)
        if nargs > len(params):
            return count_error(row, False, nargs)
        return None
    if nargs > len(params):
        return count_error(row, False, nargs)
    filled = set(range(nargs))
    for name in names:
        if not isinstance(name, str):
            return TypeError, f"{row.short}() keywords must be strings"
        if isinstance(name, RaisingEq):
            return LookupError, "keyword comparison"
        text = str.__str__(name)
        if text in params[nargs:]:
            at = params.index(text)
        elif text in params[:nargs]:
            at = None
        else:
            return TypeError, f"{row.short}() got an unexpected keyword argument '{text}'"
        if at is None or at in filled:
            return TypeError, f"{row.short}() got multiple values for keyword argument '{text}'"
        filled.add(at)
    for position in range(nargs, row.required):
        if position not in filled:
            return count_error(row, True, position)
    return None


def failure_kind(failure):
    exc_type, message = failure
    for words in ("positional argument", "unexpected keyword", "multiple values",
                  "must be strings"):
        if words in message:
            return words
    return exc_type.__name__


# --- calls ---------------------------------------------------------------------------------------

def new_self(row):
    """A self for one call: a fresh instance for the initialisers, a ready one for methods."""
    cls = getattr(sig, row.owner)
    if row.kind == "init":
        return cls.__new__(cls)
    with Globals(sig, Recorder().globals):
        return sig.Smooth(VALUES["data"], VALUES["window_size"])


def value_of(name, self_obj):
    if isinstance(name, str) and not isinstance(name, RaisingEq):
        text = str.__str__(name)
        if text == "self":
            return self_obj
        return VALUES.get(text, JUNK)
    return JUNK


# Partials whose argument tuple the host's first call replaces.
PENDING_PARTIALS = []


def replacing_partial_args(function):
    def host_call(*args, **kwargs):
        for p in PENDING_PARTIALS:
            fn, old, keywords, state = p.__reduce__()[2]
            p.__setstate__((fn, tuple(Label("replaced") for _ in old), keywords, state))
            del old
        PENDING_PARTIALS.clear()
        return function(*args, **kwargs)
    return host_call


def outcome(call, self_obj):
    """What a call gives with a fresh recording host: its result (or exception), the host's log
    and the attributes of the instance it ran on."""
    recorder = Recorder()
    recorder.globals["axis_init"] = replacing_partial_args(recorder.globals["axis_init"])
    with Globals(sig, recorder.globals):
        try:
            result = call()
        except Exception as e:
            return ("raised", type(e), str(e), module_entries(e), recorder.log)
    state = dict(vars(self_obj)) if self_obj is not None else None
    return ("returned", result, recorder.log, state)


def make_call(row, route, positional, names, values, offset):
    fn = row.function()
    kwargs = dict(zip(names, values))
    if route == "direct":
        return lambda: fn(*positional, **kwargs)
    if route == "generic":
        return lambda: fn.__call__(*positional, **kwargs)
    if route == "type-generic":
        return lambda: type(fn).__call__(fn, *positional, **kwargs)
    if route == "bound":
        return lambda: getattr(positional[0], row.attribute)(*positional[1:], **kwargs)
    if route == "construct":
        # The class makes the instance itself and puts it in front of the other arguments.
        cls = getattr(sig, row.owner)
        return lambda: dict(vars(cls(*positional[1:], **kwargs)))
    if route == "vectorcall":
        return lambda: leakcheck.raw_vectorcall(fn, (*positional, *values),
                                                tuple(names) if names else None, offset)
    if route == "partial":
        # functools.partial calls with an array borrowed from its own tuple, and the host's
        # first call replaces that tuple (partial.__setstate__): the bound values must stay.
        p = functools.partial(fn, *positional)
        PENDING_PARTIALS.append(p)

        def call():
            try:
                return p(**kwargs)
            finally:
                PENDING_PARTIALS.clear()
        return call
    raise AssertionError(route)


@st.composite
def argument_lists(draw):
    row = draw(st.sampled_from(FUNCTIONS))
    nargs = draw(st.integers(0, len(row.params) + 2))
    routes = ["direct", "generic", "type-generic", "vectorcall", "partial"]
    if row.kind != "module" and nargs >= 1:
        routes.append("bound")
    if row.kind == "init" and nargs >= 1:
        routes.append("construct")
    route = draw(st.sampled_from(routes))
    own = st.sampled_from(row.params)
    name = st.one_of(  # mostly the function's own names, so that many lists bind
        own, own, own, st.sampled_from(ALL_NAMES), own.map(Text), own.map(OtherHash),
        st.sampled_from(ALL_NAMES).map(Text), st.just(RAISING), st.sampled_from(NON_STRINGS))
    names = draw(st.lists(name, max_size=4))
    offset = draw(st.booleans())
    return row, nargs, route, names, offset


@fuzz_settings(1000)
@given(argument_lists())
def test_argument_lists_bind_by_the_rules(args):
    row, nargs, route, names, offset = args
    self_obj = new_self(row) if row.kind != "module" else None
    positional = [self_obj if i < len(row.params) and row.params[i] == "self"
                  else VALUES.get(row.params[i], JUNK) if i < len(row.params)
                  else Label(f"extra{i}") for i in range(nargs)]
    if route == "vectorcall":
        effective = list(names)  # any tuple at all: repeated names, non-strings
    else:
        kwargs = {}  # what a keyword dict keeps of the names
        for n in names:
            kwargs[n] = value_of(n, self_obj)
        effective = list(kwargs)
    values = [value_of(n, self_obj) for n in effective]
    got = outcome(make_call(row, route, positional, effective, values, offset),
                  self_obj if route != "construct" else None)

    if route != "vectorcall" and any(not isinstance(n, str) for n in effective):
        # A keyword dict is checked as a whole before anything binds.
        event("non-string key in a keyword dict")
        assert got[:4] == ("raised", TypeError, "keywords must be strings", []), got
        return
    failure = expected_failure(row, nargs, effective)
    event(f"{route}: " + ("binds" if failure is None else failure_kind(failure)))
    if failure is not None:
        assert got[:3] == ("raised", *failure), (got, failure)
        assert got[3] == [(row.qualname, row.line)], got  # the definition-line entry
        assert got[4] == [], got  # the body did not run
        return

    # It binds: the outcome is that of the bound values passed by position.
    bound = {row.params[i]: positional[i] for i in range(nargs)}
    bound.update((str.__str__(n), v) for n, v in zip(effective, values))
    reference_self = self_obj
    if row.kind == "init":
        reference_self = new_self(row)
        bound = {p: reference_self if v is self_obj else v for p, v in bound.items()}
    ordered = [bound[p] if p in bound else row.defaults[p] for p in row.params]
    if route == "construct":
        expected = outcome(make_call(row, route, ordered, [], [], False), None)
    else:
        expected = outcome(lambda: row.function()(*ordered), reference_self)
    assert got == expected


# --- arbitrary objects with the real host -------------------------------------------------------

class Odd:
    """An object that fails wherever it is used: comparison, truth, index, iteration, array."""

    def __eq__(self, other):
        raise LookupError("odd comparison")

    __hash__ = object.__hash__

    def __bool__(self):
        raise LookupError("odd truth")

    def __index__(self):
        raise LookupError("odd index")

    def __iter__(self):
        raise LookupError("odd iteration")

    def __array__(self, *args, **kwargs):
        raise LookupError("odd array")

    def __len__(self):
        raise LookupError("odd length")

    def __float__(self):
        raise LookupError("odd float")


class BadBoolEq:
    def __eq__(self, other):
        return leakcheck.BadBool()

    __hash__ = object.__hash__


class Unhashable:
    __hash__ = None


class SmallIndex:
    def __index__(self):
        return 2


ODD_OBJECTS = [object(), Odd(), BadBoolEq(), Unhashable(), SmallIndex(), leakcheck.EqualsWrap(),
               Text("wrap"), Text("bad"), leakcheck.Int(3), np.int64(3), np.float32(1.5),
               np.bool_(True), np.array(2.0), np.array(["a", "b"]), np.array([1 + 2j, 3j]),
               np.array([object(), 1]), np.array(["2020-01-01"], dtype="datetime64[D]"),
               np.zeros((0,)), np.zeros((2, 0)), np.full(7, np.nan), sig.Smooth, sig.savitzky_golay,
               ..., NotImplemented, type, {"a": 1}, frozenset(), range(3)]

floats = st.floats(allow_nan=True, allow_infinity=True, width=64)
small_arrays = st.one_of(
    st.integers(1, 12).flatmap(lambda n: st.lists(floats, min_size=n, max_size=n)
                               .map(lambda v: np.array(v))),
    st.tuples(st.integers(1, 3), st.integers(1, 9)).map(
        lambda shape: np.arange(shape[0] * shape[1], dtype=float).reshape(shape)),
    st.lists(st.integers(-5, 5), min_size=1, max_size=9).map(np.array),
    st.lists(st.booleans(), min_size=1, max_size=9).map(lambda v: np.array(v, dtype=bool)))
anything = st.one_of(
    st.none(), st.booleans(), st.integers(-3, 12), st.integers(2 ** 62, 2 ** 70), floats,
    st.text(max_size=6), st.binary(max_size=4), st.sampled_from(MODES + ["MIRROR", "Wrap", ""]),
    st.complex_numbers(max_magnitude=10), small_arrays,
    st.lists(st.one_of(floats, st.lists(floats, max_size=3)), max_size=6),
    st.sampled_from(ODD_OBJECTS))
# A `times` never asks for a huge number of passes.
times_values = st.one_of(st.integers(-2, 3), st.none(), floats, st.text(max_size=3),
                         st.sampled_from([Odd(), SmallIndex(), np.int64(2), leakcheck.Int(2), 2.0,
                                          object(), "2", True]))


PARAMS = ["window_size", "times", "edge_mode", "polyorder", "delta", "axis"]


@st.composite
def smoothing_calls(draw):
    data = draw(st.one_of(small_arrays, anything))
    values = {"window_size": draw(anything), "times": draw(times_values),
              "edge_mode": draw(st.one_of(st.sampled_from(MODES), anything)),
              "polyorder": draw(anything), "delta": draw(anything), "axis": draw(anything)}
    given = draw(st.lists(st.sampled_from(PARAMS), unique=True))
    target = draw(st.sampled_from(["savitzky_golay", "moving_average", "Smooth.savitzky_golay",
                                   "Smooth.moving_average", "Smooth._smooth_base_"]))
    by_keyword = draw(st.booleans())
    return data, {p: values[p] for p in given}, target, by_keyword


@fuzz_settings(500)
@given(smoothing_calls())
def test_arbitrary_objects_give_a_result_or_an_exception(args):
    data, values, target, by_keyword = args
    objects = [data, *values.values()]
    if target in ("savitzky_golay", "moving_average"):
        fn = getattr(sig, target)
        params = [p for p in PARAMS if target == "savitzky_golay" or p not in ("polyorder", "delta")]
        kwargs = {p: v for p, v in values.items() if p in params}
        defaults = FUNCTIONS[0 if target == "savitzky_golay" else 1].defaults
        positional = [kwargs.get(p, defaults[p]) for p in params]
        call = (lambda: fn(data, **kwargs)) if by_keyword else (lambda: fn(data, *positional))
    else:
        method = target.partition(".")[2]
        init = {p: v for p, v in values.items() if p in ("times", "edge_mode", "axis")}
        window = values.get("window_size", 5)
        extra = {p: v for p, v in values.items() if p in ("polyorder", "delta")}

        def call():
            obj = sig.Smooth(data, window, **init)
            if method == "moving_average":
                return obj.moving_average()
            return getattr(obj, method)(**extra)
    check_outcome(call, objects)


# --- a host that hands back arbitrary objects ---------------------------------------------------

class Shape:
    def __getitem__(self, key):
        raise LookupError("shape subscript")


def iterator_failing_at(n):
    def make(data, axis):
        for i in range(n):
            yield data if i == 0 else 0
        raise LookupError("iteration")
    return make


class FakeData:
    def __init__(self, shape, size):
        self.shape = shape
        self.size = size


class Count:
    def __init__(self, value):
        self.value = value

    def sum(self):
        return self.value


class NotAnException(type):
    def __call__(cls, *args, **kwargs):
        return 3


class MakesNoException(Exception, metaclass=NotAnException):
    pass


hostile_shapes = st.one_of(st.tuples(st.integers(0, 12)), st.tuples(st.integers(0, 5), st.integers(0, 5)),
                           st.sampled_from([5, None, {0: 3}, [4], "ab", Shape(), Odd(), ()]))
returned = st.one_of(anything, st.sampled_from(ODD_OBJECTS))


@st.composite
def hostile_hosts(draw):
    data = FakeData(draw(hostile_shapes), draw(st.one_of(st.integers(0, 40), anything)))
    axis = draw(st.one_of(st.integers(-3, 3), anything))
    unpack = draw(st.sampled_from(["pair", "triple", "single", "empty", "object", "generator",
                                   "failing iterator", "tuple subclass"]))
    failing = draw(st.sampled_from([None, "axis_init", "clip", "isnan", "sum", "full",
                                    "savgol_filter", "VoduvError"]))
    host = {
        "clip": draw(returned), "count": draw(st.one_of(st.integers(0, 40), returned)),
        "full": draw(returned), "filtered": draw(returned), "object": draw(returned),
        "error": draw(st.sampled_from(["class", "non-exception", "exception class",
                                       "makes no exception", "function"])),
    }
    edge_mode = draw(st.one_of(st.sampled_from(MODES), anything))
    times = draw(st.integers(-1, 3))
    return data, axis, unpack, failing, host, edge_mode, times


def boom(*args, **kwargs):
    raise LookupError("host call")


@fuzz_settings(500)
@given(hostile_hosts(), st.sampled_from(["savitzky_golay", "moving_average"]))
def test_hostile_host_results_give_a_result_or_an_exception(case, target):
    data, axis, unpack, failing, host, edge_mode, times = case

    def axis_init(d, a):
        if unpack == "pair":
            return data, axis
        if unpack == "triple":
            return data, axis, axis
        if unpack == "single":
            return [data]
        if unpack == "empty":
            return []
        if unpack == "object":
            return host["object"]
        if unpack == "generator":
            return (v for v in (data, axis))
        if unpack == "failing iterator":
            return iterator_failing_at(1)(data, axis)
        return type("Pair", (tuple,), {})((data, axis))

    class VoduvError(Exception):
        def __init__(self, **kwargs):
            super().__init__()

    error_class = {"class": VoduvError, "non-exception": lambda **k: host["object"],
                   "exception class": lambda **k: LookupError,
                   "makes no exception": lambda **k: MakesNoException,
                   "function": lambda **k: VoduvError()}[host["error"]]
    functions = {
        "axis_init": axis_init,
        "clip": lambda w, lo, hi: host["clip"],
        "isnan": lambda d: Count(host["count"]),
        "full": lambda shape, fill: host["full"],
        "savgol_filter": lambda *a, **k: host["filtered"],
        "VoduvError": error_class,
    }
    if failing:
        functions[failing] = boom
    if failing == "sum":
        functions["isnan"] = lambda d: types.SimpleNamespace(sum=boom)
    fake = dict(
        np=types.SimpleNamespace(clip=functions["clip"], isnan=functions["isnan"],
                                 full=functions["full"], nan=float("nan")),
        signal=types.SimpleNamespace(savgol_filter=functions["savgol_filter"]),
        error=types.SimpleNamespace(VoduvError=functions["VoduvError"]),
        axis_init=functions["axis_init"])
    objects = [data, axis, edge_mode, *(v for k, v in host.items() if k != "error")]
    fn = getattr(sig, target)
    with Globals(sig, fake):
        check_outcome(lambda: fn(data, 3, times, edge_mode), objects)


# --- the generic call slot is reachable with non-string keys ------------------------------------

@pytest.mark.parametrize("route", [
    lambda f, x: f.__call__(x, **{1: 2}),
    lambda f, x: type(f).__call__(f, x, **{"window_size": 3, None: 2}),
], ids=["method-wrapper", "slot-wrapper"])
def test_generic_call_refuses_non_string_keys_before_binding(route):
    x = np.arange(12.0)
    window = leakcheck.Int(3)
    before = sys.getrefcount(window)
    with pytest.raises(TypeError) as info:
        route(sig.savitzky_golay, x)
    assert str(info.value) == "keywords must be strings"
    assert module_entries(info.value) == []  # the binding never ran
    del info
    assert sys.getrefcount(window) == before


def test_vector_call_with_the_offset_flag_leaves_the_caller_array_usable():
    x = np.arange(12.0)
    expected = sig.savitzky_golay(x, 3, 2)
    for offset in (False, True):
        got = leakcheck.raw_vectorcall(sig.savitzky_golay, (x, 3, 2), ("window_size", "times"),
                                       offset)
        np.testing.assert_array_equal(got, expected)
