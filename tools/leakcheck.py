#!/usr/bin/env python3
"""Reference-leak hunt for tarvo._algos.voduv.signal; run it under the debug interpreter.

    python3.14-dbg tools/leakcheck.py [--warmup N] [--rounds N] [--inner N] [-k TEXT]
                                      [--exclude TEXT] [--list] [-v]

Every call path of the module (each function's success path, every binding error, unpacking
errors, a bad edge mode, each failing host call, all-NaN data, `times` 0, attribute reads,
assignments and deletions on the function objects, pickling, descriptor binding, generic calls
with keyword dicts) runs `inner` times per round: `warmup` rounds to fill caches, then `rounds`
measured ones. A path leaks when every measured round grows `sys.gettotalrefcount()` or
`sys.getallocatedblocks()` (rounds are compared with the one before, so the measurement's own
bookkeeping cancels out), or the reference count of an object handed through the module grows
(or shrinks) in every round. Imports, failed and repeated, run the same way in a child process,
where the module has not been loaded yet.

The module needs its debug-ABI build (`make build-debug`): a release build loads in the debug
interpreter too, but its reference changes are not counted. NumPy and SciPy are release builds
even under the debug interpreter, so the host package is replaced by a pure-Python double
(HOST_SOURCE) in a private copy of the package tree; each path installs its own variant of the
double as the module's globals, so that every reference change is counted.

Exit status: 0 when no path leaks, 1 when one does (or behaves other than expected), 2 when the
check cannot run.
"""

import argparse
import array
import copy
import ctypes
import functools
import gc
import importlib
import importlib.machinery
import os
import pickle
import shutil
import subprocess
import sys
import tempfile
import types
import warnings
import weakref
from pathlib import Path

MODULE = "tarvo._algos.voduv.signal"
PACKAGE = "tarvo._algos.voduv"
FILE = "tarvo/_algos/voduv/signal"  # the file name of the module's traceback entries
CHECKOUT = Path(__file__).resolve().parent.parent
DEFAULT_PACKAGE_DIR = CHECKOUT / "tarvo" / "_algos" / "voduv"

# The host double: what the module relies on of np, signal, error and axis_init, in plain Python.
HOST_SOURCE = '''\
"""A pure-Python stand-in for the host package of tarvo._algos.voduv.signal."""
import types


class Array:
    """shape, size and the number of NaN elements: all that the module reads of data."""

    def __init__(self, shape=(3, 9), nan_count=0):
        self.shape = shape
        size = 1
        for n in shape:
            size *= n
        self.size = size
        self.nan_count = nan_count


class Mask:
    def __init__(self, count):
        self.count = count

    def sum(self):
        return self.count


def clip(value, low, high):
    if value < low:
        return low
    if value > high:
        return high
    return value


def isnan(data):
    return Mask(data.nan_count)


def full(shape, fill):
    out = Array(shape)
    out.nan_count = out.size
    return out


def savgol_filter(x, window_length, polyorder, *, delta, mode, axis):
    return Array(x.shape)


def axis_init(data, axis=None):
    if axis is None:
        axis = len(data.shape) - 1
    return data, axis


class VoduvError(ValueError):
    def __init__(self, *, errors, all_sels):
        super().__init__(errors)
        self.errors = errors
        self.all_sels = all_sels


np = types.SimpleNamespace(clip=clip, isnan=isnan, full=full, nan=float("nan"))
signal = types.SimpleNamespace(savgol_filter=savgol_filter)
error = types.SimpleNamespace(VoduvError=VoduvError)
'''


def build_host_tree(dest, module_path, *, host_source=None):
    """A package tree under `dest` with the host double and a copy of the built module (and of
    the kernel module built beside it, where there is one).

    Returns the package directory. `dest` goes on sys.path (or PYTHONPATH).
    """
    dest = Path(dest)
    package = dest / "tarvo" / "_algos" / "voduv"
    package.mkdir(parents=True, exist_ok=True)
    # tarvo and tarvo._algos are namespace packages, as installed: no __init__.py of their own.
    (package / "__init__.py").write_text(HOST_SOURCE if host_source is None else host_source)
    shutil.copy2(module_path, package / Path(module_path).name)
    kernel = find_debug_module(Path(module_path).parent, KERNEL_NAME)
    if kernel is not None:
        shutil.copy2(kernel, package / kernel.name)
    return package


KERNEL_NAME = "_correlate"


def find_debug_module(package_dir, name="signal"):
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]  # the interpreter's own ABI tag first
    path = Path(package_dir) / f"{name}{suffix}"
    return path if path.exists() else None


def traceback_entries(exc):
    """(code name, line) of the module's entries in the traceback of `exc`."""
    out = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == FILE:
            out.append((code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return out


# --- measurement -------------------------------------------------------------------------------

def cleanup():
    sys._clear_internal_caches()
    gc.collect()


def allocated_blocks():
    # As CPython's own leak hunt does: strings interned (and made immortal) along the way stay
    # until the runtime ends and are not a leak of the path.
    return sys.getallocatedblocks() - sys.getunicodeinternedsize(_only_immortal=True)


class CallPath:
    """One call path: `op` runs once per repetition; `tracked` objects have their refcounts
    watched; `host` maps module globals to the values installed for the duration (DELETE removes
    the name)."""

    def __init__(self, name, op, tracked=None, host=None):
        self.name = name
        self.op = op
        self.tracked = tracked or {}
        self.host = host or {}


DELETE = object()


class Outcome:
    def __init__(self, name):
        self.name = name
        self.problems = []


def leaks(deltas):
    # CPython's leak hunt: only growth in every measured round counts, which tolerates the
    # occasional cache fill.
    return all(d >= 1 for d in deltas)


def losses(deltas):
    return all(d <= -1 for d in deltas)


def install(module, host):
    saved = {}
    for key, value in host.items():
        saved[key] = module.__dict__.get(key, DELETE)
        if value is DELETE:
            module.__dict__.pop(key, None)
        else:
            module.__dict__[key] = value
    return saved


def restore(module, saved):
    for key, value in saved.items():
        if value is DELETE:
            module.__dict__.pop(key, None)
        else:
            module.__dict__[key] = value


def measure(path, module, warmup, rounds, inner):
    outcome = Outcome(path.name)
    saved = install(module, path.host)
    try:
        total = warmup + rounds
        refs = array.array("q", bytes(8 * total))
        blocks = array.array("q", bytes(8 * total))
        names = list(path.tracked)
        objects = [path.tracked[n] for n in names]
        counts = [array.array("q", bytes(8 * total)) for _ in names]
        op = path.op
        repeat = range(inner)
        gc.disable()  # collections happen between rounds only
        cleanup()
        before_refs = sys.gettotalrefcount()
        before_blocks = allocated_blocks()
        before_counts = array.array("q", [sys.getrefcount(o) for o in objects])
        for r in range(total):
            for _ in repeat:
                op()
            cleanup()
            after_refs = sys.gettotalrefcount()
            after_blocks = allocated_blocks()
            refs[r] = after_refs - before_refs
            blocks[r] = after_blocks - before_blocks
            before_refs = after_refs
            before_blocks = after_blocks
            for i, o in enumerate(objects):
                now = sys.getrefcount(o)
                counts[i][r] = now - before_counts[i]
                before_counts[i] = now
    except Exception as e:  # the path did not behave as expected: a failure of its own
        outcome.problems.append(f"unexpected outcome: {type(e).__name__}: {e}")
        return outcome
    finally:
        gc.enable()
        restore(module, saved)
    per_call = lambda deltas: sum(deltas) / (len(deltas) * inner)  # noqa: E731
    measured = slice(warmup, None)
    if leaks(refs[measured]):
        outcome.problems.append(
            f"total refcount grows by {per_call(refs[measured]):g} per call "
            f"(round deltas {list(refs[measured])})")
    if leaks(blocks[measured]):
        outcome.problems.append(
            f"allocated blocks grow by {per_call(blocks[measured]):g} per call "
            f"(round deltas {list(blocks[measured])})")
    for name, deltas in zip(names, counts):
        if leaks(deltas[measured]):
            outcome.problems.append(
                f"refcount of {name} grows by {per_call(deltas[measured]):g} per call "
                f"(round deltas {list(deltas[measured])})")
        elif losses(deltas[measured]):
            outcome.problems.append(
                f"refcount of {name} drops by {-per_call(deltas[measured]):g} per call "
                f"(round deltas {list(deltas[measured])})")
    return outcome


# --- helpers for the call paths --------------------------------------------------------------

def raises(exc_type, text=None):
    """An op wrapper: `fn(*args, **kwargs)` must raise exc_type (with `text` in its message)."""

    def wrap(fn, *args, **kwargs):
        def op():
            try:
                fn(*args, **kwargs)
            except exc_type as e:
                if text is not None and text not in str(e):
                    raise AssertionError(f"expected {text!r} in {str(e)!r}") from None
            else:
                raise AssertionError(f"{exc_type.__name__} not raised")
        return op

    return wrap


class Int(int):
    """An int that is not immortal, so that a leaked reference to it shows."""


class Text(str):
    """A str subclass: keywords of this type are bound by equality."""


class RaisingEq(str):
    def __eq__(self, other):
        raise LookupError("keyword comparison")

    __hash__ = str.__hash__


class OtherHash(str):
    """Equal to the plain string, but a different dict key: a keyword named twice."""

    def __hash__(self):
        return str.__hash__(self) ^ 1

    __eq__ = str.__eq__


class BadBool:
    def __bool__(self):
        raise ArithmeticError("truth value")


class EqualsWrap:
    """Not a str, but equal to 'wrap': an accepted edge mode."""

    def __eq__(self, other):
        return other == "wrap"

    __hash__ = object.__hash__


class EqRaises:
    def __eq__(self, other):
        raise KeyError("edge mode comparison")

    __hash__ = object.__hash__


class EqBadBool:
    def __eq__(self, other):
        return BadBool()

    __hash__ = object.__hash__


class Boom(Exception):
    pass


def boom(*args, **kwargs):
    raise Boom("host call failed")


vectorcall = ctypes.pythonapi.PyObject_Vectorcall
vectorcall.restype = ctypes.py_object
vectorcall.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
OFFSET = 1 << (8 * ctypes.sizeof(ctypes.c_size_t) - 1)  # PY_VECTORCALL_ARGUMENTS_OFFSET


def raw_vectorcall(fn, args, kwnames=None, offset=True):
    """PyObject_Vectorcall with any keyword-name tuple (duplicates, non-strings included).

    `args` holds the positional arguments followed by the keyword values. With `offset`, the
    slot in front of the arguments is spare, as PY_VECTORCALL_ARGUMENTS_OFFSET promises.
    """
    nargs = len(args) - (len(kwnames) if kwnames else 0)
    slots = (ctypes.py_object * (len(args) + 1))(None, *args)
    start = ctypes.addressof(slots) + ctypes.sizeof(ctypes.py_object)
    return vectorcall(fn, start, nargs | (OFFSET if offset else 0),
                      id(kwnames) if kwnames is not None else None)


# --- the call paths ----------------------------------------------------------------------------

def function_rows(sig):
    """(label, function object, parameter names, number of required parameters)."""
    S, U = sig.Smooth, sig.SmoothUtils
    init = ["self", "data", "window_size", "times", "edge_mode", "axis"]
    return [
        ("savitzky_golay", sig.savitzky_golay,
         ["data", "window_size", "times", "edge_mode", "polyorder", "delta", "axis"], 1),
        ("moving_average", sig.moving_average,
         ["data", "window_size", "times", "edge_mode", "axis"], 1),
        ("SmoothUtils.__init__", U.__init__, init, 3),
        ("Smooth.__init__", S.__init__, init, 3),
        ("Smooth._smooth_base_", S._smooth_base_, ["self", "polyorder", "delta"], 1),
        ("Smooth.savitzky_golay", S.savitzky_golay, ["self", "polyorder", "delta"], 1),
        ("Smooth.moving_average", S.moving_average, ["self"], 1),
    ]


def build_paths(sig, host):
    """Every call path, with the host double `host` (the package module) as the default globals."""
    A = host.Array
    paths = []

    def add(name, op, tracked=None, **overrides):
        paths.append(CallPath(name, op, tracked, overrides))

    def ns(base, **changes):
        fields = dict(vars(base))
        for k, v in changes.items():
            if v is DELETE:
                fields.pop(k, None)
            else:
                fields[k] = v
        return types.SimpleNamespace(**fields)

    data = A()
    nan_data = A(nan_count=27)
    empty = A(shape=(0,))
    W, T, E, P, D, X = Int(5), Int(2), "".join(["mir", "ror"]), Int(2), 1.5, Int(1)
    obj = sig.Smooth(data, W, T, E, X)
    nan_obj = sig.Smooth(nan_data, W, T, E, X)
    sg, ma = sig.savitzky_golay, sig.moving_average
    S, U = sig.Smooth, sig.SmoothUtils
    args = dict(data=data, W=W, T=T, E=E, P=P, D=D, X=X)
    base = dict(args, sg=sg, ma=ma, obj=obj)

    # Success paths.
    add("savitzky_golay(data)", lambda: sg(data), dict(data=data, sg=sg))
    add("savitzky_golay all positional", lambda: sg(data, W, T, E, P, D, X), base)
    add("savitzky_golay all keywords", lambda: sg(
        axis=X, delta=D, polyorder=P, edge_mode=E, times=T, window_size=W, data=data), base)
    add("savitzky_golay str-subclass keywords",
        lambda: sg(data, **{Text("window_size"): W, Text("delta"): D}), base)
    add("moving_average(data)", lambda: ma(data), dict(data=data, ma=ma))
    add("moving_average all positional", lambda: ma(data, W, T, E, X), base)
    add("moving_average keywords, axis None", lambda: ma(data, edge_mode=E, axis=None), base)
    add("Smooth(...) construction", lambda: S(data, W, T, E, X), dict(base, S=S))
    add("SmoothUtils(...) construction", lambda: U(data, W, times=T), dict(base, U=U))
    again = sig.Smooth(data, W)  # initialised again and again (obj keeps its parameters)
    add("SmoothUtils.__init__(again, ...)", lambda: U.__init__(again, data, W, T, E, X),
        dict(base, again=again))
    add("Smooth.__init__(again, ...) by keyword",
        lambda: S.__init__(self=again, data=data, window_size=W), dict(base, again=again))
    add("obj.savitzky_golay()", lambda: obj.savitzky_golay(), base)
    add("obj.savitzky_golay(P, D)", lambda: obj.savitzky_golay(P, D), base)
    add("obj.savitzky_golay(delta=D)", lambda: obj.savitzky_golay(delta=D), base)
    add("obj.moving_average()", lambda: obj.moving_average(), base)
    add("Smooth.moving_average(self=obj)", lambda: S.moving_average(self=obj), base)
    add("obj._smooth_base_(P, D)", lambda: obj._smooth_base_(P, D), base)
    add("Smooth._smooth_base_(obj, polyorder=P)",
        lambda: S._smooth_base_(obj, polyorder=P), base)
    bound = obj.savitzky_golay
    add("stored bound method", lambda: bound(P), dict(base, bound=bound))
    for mode in ("mirror", "nearest", "wrap", "interp"):
        add(f"edge mode {mode}", lambda mode=mode: sg(data, edge_mode=mode), base)
    odd_mode = EqualsWrap()
    add("edge mode equal to 'wrap', not a str", lambda: sg(data, 3, 1, odd_mode),
        dict(base, mode=odd_mode))
    add("times 0", lambda: sg(data, times=Int(0)), base)
    add("times negative", lambda: ma(data, times=-3), base)
    add("all NaN", lambda: sg(nan_data, W, T), dict(base, nan_data=nan_data))
    add("all NaN, times 0", lambda: ma(nan_data, times=0), dict(base, nan_data=nan_data))
    add("all NaN through the method", lambda: nan_obj.moving_average(),
        dict(nan_obj=nan_obj))
    add("no elements", lambda: sg(empty), dict(empty=empty))
    add("window clipped up and down", lambda: (sg(data, -4), sg(data, 10 ** 30)), base)

    class Override(S):
        def _smooth_base_(self, polyorder=2, delta=1):
            return polyorder

    over = Override(data, W)
    add("subclass overriding _smooth_base_", lambda: (over.savitzky_golay(P), over.moving_average()),
        dict(over=over, P=P))

    # Generic calls (the call slot) with and without a keyword dict.
    kw = {"window_size": W, "times": T}
    add("f.__call__(data, **dict)", lambda: sg.__call__(data, **kw), dict(base, kw=kw))
    add("type(f).__call__(f, data, **dict)", lambda: type(sg).__call__(sg, data, **kw),
        dict(base, kw=kw))
    add("f.__call__(data) without keywords", lambda: ma.__call__(data, W), base)
    add("f.__call__(data, **{}) empty dict", lambda: ma.__call__(data, **{}), base)
    add("f.__call__ with a non-string key",
        raises(TypeError, "keywords must be strings")(lambda: sg.__call__(data, **{1: W, "x": T})),
        base)
    add("type(f).__call__ with a non-string key",
        raises(TypeError, "keywords must be strings")(
            lambda: type(ma).__call__(ma, data, **{"times": T, X: E})), base)
    add("generic call binding error",
        raises(TypeError, "unexpected keyword")(lambda: sg.__call__(data, **{"nope": W})), base)
    add("vector call with the offset flag",
        lambda: raw_vectorcall(sg, (data, W, T), ("times",)), base)
    add("vector call without the offset flag",
        lambda: raw_vectorcall(sg, (data, W), None, offset=False), base)

    # Through functools.partial: the values come from the partial's own tuple, held by the call.
    sg_partial = functools.partial(sg, data, W)
    smooth_partial = functools.partial(S, data, W, T)
    add("partial(savitzky_golay, data, W)(times=T)", lambda: sg_partial(times=T),
        dict(base, p=sg_partial))
    add("partial(Smooth, data, W, T)(edge_mode=E)", lambda: smooth_partial(edge_mode=E),
        dict(base, p=smooth_partial))
    add("partial(savitzky_golay, data, W, T, E, P, D, X)()",
        lambda: functools.partial(sg, data, W, T, E, P, D, X)(), base)

    # Binding errors, for each of the seven functions.
    for label, fn, params, required in function_rows(sig):
        lead = [obj] if params[0] == "self" else []
        fill = lead + [data, W, T, E, X, P, D][: len(params) - len(lead)]
        t = dict(base, fn=fn)
        add(f"{label}: too many positional", raises(TypeError, "positional argument")(
            fn, *fill, W), t)
        add(f"{label}: too few positional", raises(TypeError, "positional argument")(
            fn, *fill[: required - 1]), t)
        add(f"{label}: too many positional with a keyword",
            raises(TypeError, "positional argument")(fn, *fill, W, **{params[-1]: W}), t)
        if len(params) > 1:
            add(f"{label}: required parameter missing with a keyword",
                raises(TypeError, "positional argument")(fn, **{params[-1]: W}), t)
        add(f"{label}: unexpected keyword", raises(TypeError, "unexpected keyword argument")(
            fn, *fill, Times=T), t)
        add(f"{label}: keyword repeats a positional",
            raises(TypeError, "multiple values")(fn, *fill, **{params[0]: W}), t)
        add(f"{label}: keyword named twice (str subclass, other hash)",
            raises(TypeError, "multiple values")(
                lambda fn=fn, lead=lead, key=params[-1]: fn(*lead, **{key: W, OtherHash(key): T})),
            t)
        add(f"{label}: keyword comparison raises", raises(LookupError, "keyword comparison")(
            lambda fn=fn, fill=fill: fn(*fill, **{RaisingEq("whatever"): W})), t)
        add(f"{label}: unexpected str-subclass keyword",
            raises(TypeError, "unexpected keyword argument")(
                lambda fn=fn, fill=fill: fn(*fill, **{Text("nope"): W})), t)
        add(f"{label}: non-string keyword name (vector call)",
            raises(TypeError, "keywords must be strings")(
                raw_vectorcall, fn, (*lead, W), (X,)), t)
        add(f"{label}: same name twice in the keyword tuple (vector call)",
            raises(TypeError, "multiple values")(
                raw_vectorcall, fn, (*lead, W, T), (params[-1], params[-1])), t)

    # axis_init results that do not unpack into two values, and one that does through iteration.
    def returning(value_factory):
        return lambda data, axis=None: value_factory(data, axis)

    def gen(n):
        def make(data, axis):
            for i in range(n):
                yield data if i == 0 else 0
        return make

    def failing_iter(at):
        def make(data, axis):
            for i in range(at):
                yield data if i == 0 else 0
            raise Boom("iteration failed")
        return make

    class Pair(tuple):
        pass

    unpack = [
        ("three-item tuple", lambda d, a: (d, a, a), ValueError, "too many values"),
        ("one-item list", lambda d, a: [d], ValueError, "need more than 1 value"),
        ("empty list", lambda d, a: [], ValueError, "need more than 0 values"),
        ("not iterable", lambda d, a: 10 ** 20, TypeError, "not iterable"),
        ("generator of one", gen(1), ValueError, "need more than 1 value"),
        ("generator of three", gen(3), ValueError, "too many values"),
        ("iteration fails at the first item", failing_iter(0), Boom, None),
        ("iteration fails at the second item", failing_iter(1), Boom, None),
        ("iteration fails at the end", failing_iter(2), Boom, None),
    ]
    for label, factory, exc, text in unpack:
        add(f"axis_init returns {label}", raises(exc, text)(sg, data, W, T, E, P, D, X), base,
            axis_init=returning(factory))
    add("axis_init returns a generator of two", lambda: sg(data, W), base,
        axis_init=returning(gen(2)))
    add("axis_init returns a tuple subclass", lambda: sg(data, W), base,
        axis_init=returning(lambda d, a: Pair((d, 0))))

    # Bad edge modes and what raising VoduvError can run into.
    for label, mode in [("'bad'", "bad"), ("None", None), ("'MIRROR'", "MIRROR"),
                        ("a non-interned str", "".join(["bo", "gus"]))]:
        add(f"bad edge mode {label}", raises(ValueError)(sg, data, W, T, mode), dict(base, mode=mode))
    add("edge mode comparison raises", raises(KeyError)(sg, data, W, T, EqRaises()), base)
    add("edge mode comparison result has no truth value",
        raises(ArithmeticError)(sg, data, W, T, EqBadBool()), base)

    class FailsToInit(Exception):
        def __init__(self, *args):
            raise Boom("exception init")

    class Meta(type):
        def __call__(cls, *a, **k):
            return 7

    class Odd(Exception, metaclass=Meta):
        pass

    errors = [
        ("error has no VoduvError", ns(host.error, VoduvError=DELETE), AttributeError),
        ("VoduvError raises", ns(host.error, VoduvError=boom), Boom),
        ("VoduvError returns a non-exception",
         ns(host.error, VoduvError=lambda **k: [k]), TypeError),
        ("VoduvError returns an exception class",
         ns(host.error, VoduvError=lambda **k: LookupError), LookupError),
        ("VoduvError returns a class that makes no exception",
         ns(host.error, VoduvError=lambda **k: Odd), TypeError),
        ("VoduvError returns a class that fails to make one",
         ns(host.error, VoduvError=lambda **k: FailsToInit),
         Boom),
    ]
    for label, error_ns, exc in errors:
        add(label, raises(exc)(sg, data, W, T, "bad"), base, error=error_ns)
    add("error missing from the module", raises(NameError, "'error'")(sg, data, W, T, "bad"),
        base, error=DELETE)

    # Failing host calls.
    class NoSum:
        pass

    class Count:
        def __init__(self, value):
            self.value = value

        def sum(self):
            return self.value

    class EqFails:
        def __eq__(self, other):
            raise Boom("comparison")

        __hash__ = object.__hash__

    class EqGivesBadBool:
        def __eq__(self, other):
            return BadBool()

        __hash__ = object.__hash__

    shapeless = types.SimpleNamespace(size=3)
    sizeless = types.SimpleNamespace(shape=(3,), nan_count=0)
    odd_shape = types.SimpleNamespace(shape=5, size=5, nan_count=0)

    second_pass = {"n": 0}

    def fails_on_second_pass(x, w, p, *, delta, mode, axis):
        second_pass["n"] += 1
        if second_pass["n"] % 2 == 0:
            raise Boom("second pass")
        return A(x.shape)

    np_ns = host.np
    failures = [
        ("axis_init raises", dict(axis_init=boom), Boom, {}),
        ("axis_init missing", dict(axis_init=DELETE), NameError, {}),
        ("np missing", dict(np=DELETE), NameError, {}),
        ("np has no clip", dict(np=ns(np_ns, clip=DELETE)), AttributeError, {}),
        ("np.clip raises", dict(np=ns(np_ns, clip=boom)), Boom, {}),
        ("np.isnan raises", dict(np=ns(np_ns, isnan=boom)), Boom, {}),
        ("np.isnan result has no sum", dict(np=ns(np_ns, isnan=lambda d: NoSum())),
         AttributeError, {}),
        ("NaN count .sum() raises", dict(np=ns(np_ns, isnan=lambda d: types.SimpleNamespace(
            sum=boom))), Boom, {}),
        ("NaN count comparison raises", dict(np=ns(np_ns, isnan=lambda d: Count(EqFails()))),
         Boom, {}),
        ("NaN count comparison has no truth value",
         dict(np=ns(np_ns, isnan=lambda d: Count(EqGivesBadBool()))), ArithmeticError, {}),
        ("np.full raises (all NaN)", dict(np=ns(np_ns, full=boom)), Boom, dict(data=nan_data)),
        ("np has no nan (all NaN)", dict(np=ns(np_ns, nan=DELETE)), AttributeError,
         dict(data=nan_data)),
        ("data without shape", {}, AttributeError, dict(data=shapeless)),
        ("data without size", {}, AttributeError, dict(data=sizeless, axis=0)),
        ("shape not subscriptable", {}, TypeError, dict(data=odd_shape, axis=0)),
        ("axis out of range", {}, IndexError, dict(axis=7)),
        ("signal missing", dict(signal=DELETE), NameError, {}),
        ("signal has no savgol_filter", dict(signal=types.SimpleNamespace()), AttributeError, {}),
        ("savgol_filter raises", dict(signal=types.SimpleNamespace(savgol_filter=boom)), Boom, {}),
        ("savgol_filter raises on the second pass",
         dict(signal=types.SimpleNamespace(savgol_filter=fails_on_second_pass)), Boom, {}),
        ("times not an integer", {}, TypeError, dict(times=2.5)),
        ("times whose __index__ raises", {}, Boom,
         dict(times=type("I", (), {"__index__": boom})())),
        ("Smooth missing", dict(Smooth=DELETE), NameError, {}),
        ("Smooth raises", dict(Smooth=boom), Boom, {}),
        ("Smooth makes an object without the method", dict(Smooth=lambda *a: object()),
         AttributeError, {}),
    ]
    for label, overrides, exc, call_args in failures:
        kwargs = dict(data=data, window_size=W, times=T, edge_mode=E, axis=X)
        kwargs.update(call_args)
        add(label, raises(exc)(sg, **kwargs), dict(base, **{k: v for k, v in call_args.items()}),
            **overrides)
        if label in ("savgol_filter raises", "axis_init raises", "Smooth missing"):
            add(label + " (moving_average)", raises(exc)(ma, **kwargs), base, **overrides)

    class RaisingBase(S):
        def _smooth_base_(self, polyorder=2, delta=1):
            raise Boom("override")

    raising = RaisingBase(data, W)
    add("_smooth_base_ override raises", raises(Boom)(raising.savitzky_golay, P),
        dict(raising=raising))
    add("_smooth_base_ override raises (moving_average)", raises(Boom)(raising.moving_average),
        dict(raising=raising))
    add("Smooth.__init__ with self of another class",
        raises(TypeError)(S.__init__, object(), data, W), base)
    add("SmoothUtils.__init__ on an object without attributes",
        raises(AttributeError)(U.__init__, object(), data, W), base)

    # Attributes of the function objects.
    functions = [row[1] for row in function_rows(sig)]
    value = "".join(["new ", "value"])

    def read_all(f):
        def op():
            for attr in ("__doc__", "func_doc", "__name__", "func_name", "__qualname__",
                         "__dict__", "func_dict", "__globals__", "func_globals", "__closure__",
                         "func_closure", "__code__", "func_code", "__defaults__",
                         "func_defaults", "__kwdefaults__", "__annotations__", "_is_coroutine",
                         "__module__"):
                getattr(f, attr)
            repr(f)
            weakref.ref(f)()
            gc.get_referents(f)
        return op

    for f in functions:
        add(f"read attributes of {f.__qualname__}", read_all(f), dict(f=f))

    f = sig.savitzky_golay
    t = dict(f=f, value=value)

    def restoring(attr, op):
        def run():
            old = getattr(f, attr)
            try:
                op()
            finally:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    setattr(f, attr, old)
        return run

    def assign(attr, v):
        return lambda: setattr(f, attr, v)

    def delete(attr):
        return lambda: delattr(f, attr)

    def quiet(op):
        def run():
            with warnings.catch_warnings(record=True):
                warnings.simplefilter("always")
                op()
        return run

    def as_error(op):
        def run():
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                op()
        return run

    attr_paths = [
        ("__doc__ assigned", "__doc__", assign("__doc__", value)),
        ("__doc__ deleted", "__doc__", delete("__doc__")),
        ("__name__ assigned a str subclass", "__name__", assign("__name__", Text("n"))),
        ("__name__ assigned bytes", "__name__", raises(TypeError)(setattr, f, "__name__", b"x")),
        ("__name__ deleted", "__name__", raises(TypeError)(delattr, f, "__name__")),
        ("__qualname__ assigned", "__qualname__", assign("__qualname__", value)),
        ("__qualname__ assigned 5", "__qualname__",
         raises(TypeError)(setattr, f, "__qualname__", 5)),
        ("__qualname__ deleted", "__qualname__", raises(TypeError)(delattr, f, "__qualname__")),
        ("__dict__ assigned", "__dict__", lambda: setattr(f, "__dict__", {"a": value})),
        ("__dict__ assigned a list", "__dict__", raises(TypeError)(setattr, f, "__dict__", [])),
        ("__dict__ deleted", "__dict__", raises(TypeError)(delattr, f, "__dict__")),
        ("__defaults__ assigned", "__defaults__", quiet(assign("__defaults__", (value,)))),
        ("__defaults__ assigned None", "__defaults__", quiet(assign("__defaults__", None))),
        ("__defaults__ deleted", "__defaults__", quiet(delete("__defaults__"))),
        ("__defaults__ assigned a list", "__defaults__",
         raises(TypeError)(setattr, f, "__defaults__", [value])),
        ("__defaults__ assigned, warning as error", "__defaults__",
         raises(RuntimeWarning)(as_error(assign("__defaults__", (value,))))),
        ("__defaults__ deleted, warning as error", "__defaults__",
         raises(RuntimeWarning)(as_error(delete("__defaults__")))),
        ("__kwdefaults__ assigned", "__kwdefaults__",
         quiet(assign("__kwdefaults__", {"a": value}))),
        ("__kwdefaults__ deleted", "__kwdefaults__", quiet(delete("__kwdefaults__"))),
        ("__kwdefaults__ assigned 3", "__kwdefaults__",
         raises(TypeError)(setattr, f, "__kwdefaults__", 3)),
        ("__kwdefaults__ assigned, warning as error", "__kwdefaults__",
         raises(RuntimeWarning)(as_error(assign("__kwdefaults__", {})))),
        ("__annotations__ assigned", "__annotations__",
         assign("__annotations__", {"a": value})),
        ("__annotations__ assigned None", "__annotations__", assign("__annotations__", None)),
        ("__annotations__ deleted", "__annotations__", delete("__annotations__")),
        ("__annotations__ assigned 3", "__annotations__",
         raises(TypeError)(setattr, f, "__annotations__", 3)),
        ("__module__ assigned", "__module__", assign("__module__", value)),
        ("__module__ deleted", "__module__", delete("__module__")),
    ]
    for label, attr, op in attr_paths:
        add(label, restoring(attr, op), t)
    for attr in ("__globals__", "func_globals", "__code__", "func_code", "__closure__",
                 "func_closure", "_is_coroutine"):
        add(f"{attr} is read-only", raises(AttributeError)(setattr, f, attr, value), t)
        add(f"{attr} cannot be deleted", raises(AttributeError)(delattr, f, attr), t)

    def tag_cycle():
        f.tag = value
        assert f.tag is value
        del f.tag

    add("arbitrary attribute set, read, deleted", tag_cycle, t)

    # Pickling and copying.
    for fn in (sig.savitzky_golay, S.moving_average, U.__init__):
        def round_trip(fn=fn):
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                assert pickle.loads(pickle.dumps(fn, protocol)) is fn
            assert copy.copy(fn) is fn and copy.deepcopy(fn) is fn
            fn.__reduce__()
            fn.__reduce__(1, 2)
            fn.__reduce_ex__(2)
        add(f"pickle and copy {fn.__qualname__}", round_trip, dict(fn=fn))
    add("__reduce__ with a keyword", raises(TypeError)(lambda: f.__reduce__(k=1)), t)

    # Descriptor binding.
    m = S.savitzky_golay

    def binding():
        b = m.__get__(obj, S)
        assert b.__func__ is m and b.__self__ is obj
        assert m.__get__(None, S) is m
        b2 = m.__get__(obj)
        b2(P)
        assert S.__dict__["moving_average"].__get__(None, S) is S.moving_average
        obj.moving_average.__func__
    add("descriptor binding", binding, dict(m=m, obj=obj, P=P))

    # What the module remembers between calls: hits, refills and the changes that forget.
    def as_module(namespace, name):
        module = types.ModuleType(name)
        vars(module).update(vars(namespace))
        return module
    np_module, signal_module = as_module(sig.np, "np"), as_module(sig.signal, "signal")
    modules = dict(np=np_module, signal=signal_module)
    add("host modules: savitzky_golay(data)", lambda: sg(data, W, T), base, **modules)
    add("host modules: all NaN", lambda: ma(nan_data), dict(base, nan_data=nan_data), **modules)
    real_clip = np_module.clip

    def rebinding_clip(*args):
        np_module.clip = real_clip  # an event on a watched dict in the middle of the call
        return real_clip(*args)
    add("host attribute rebound during the call",
        lambda: (setattr(np_module, "clip", rebinding_clip), sg(data))[1], base, **modules)
    real_axis_init = host.axis_init

    def touching_axis_init(d, a):
        sig.__dict__["axis_init"] = touching_axis_init  # the module dict changes mid-call
        S.leak_probe = d  # and so does the class: its facts are forgotten
        return real_axis_init(d, a)
    add("global and class changed during the call", lambda: sg(data, W),
        dict(base, touching=touching_axis_init), axis_init=touching_axis_init)

    class Sub(S):
        pass

    class SubNew(S):
        def __new__(cls, *a):
            return object.__new__(cls)
    add("Smooth global is a subclass", lambda: sg(data), base, Smooth=Sub)
    add("Smooth global has its own __new__", lambda: ma(data), base, Smooth=SubNew)
    add("Smooth(...) with keywords", lambda: S(data, W, times=T, edge_mode=E), base)
    add("Smooth(...) with a str-subclass keyword", lambda: S(data, W, **{Text("times"): T}), base)
    add("Smooth(...) bad argument list", raises(TypeError)(lambda: S(data)), base)
    shadowing = sig.Smooth(data, W)
    shadowing._smooth_base_ = lambda *a: data
    add("instance attribute shadows _smooth_base_", lambda: shadowing.moving_average(),
        dict(base, shadowing=shadowing))

    # Lookups that are never remembered, and the super() step through a proxy.
    keyed_np = as_module(sig.np, "np")
    del vars(keyed_np)["clip"]
    vars(keyed_np)[Text("clip")] = sig.np.clip  # a key that is not an exact str
    add("host attribute under a str-subclass key", lambda: sg(data, W), base, np=keyed_np)
    KeyedSub = type("KeyedSub", (S,), {Text("marker"): 1})  # its dict: one such key
    add("Smooth global whose dict has a str-subclass key", lambda: ma(data), base,
        Smooth=KeyedSub)

    class ProxiedInit:
        """Not a method descriptor: super() binds it through __get__."""

        def __get__(self, obj, owner=None):
            return lambda *a: U.__dict__["__init__"](obj, *a)

    class ProxiedBase(U):
        __init__ = ProxiedInit()

    class ViaProxy(S, ProxiedBase):  # after Smooth in its MRO: ProxiedBase
        pass
    add("super() step through a proxy", lambda: S.__init__(object.__new__(ViaProxy), data, W),
        base)

    # A class dict written behind the type's back at every call: the super() step's remembered
    # answer goes and comes back each time.
    class DirectMixin(U):
        def __init__(self, *a):
            U.__dict__["__init__"](self, *a)

    class ViaDirect(S, DirectMixin):
        pass
    direct_dict = gc.get_referents(DirectMixin.__dict__)[0]

    def written_then_constructed():
        direct_dict["__init__"] = lambda self, *a: U.__dict__["__init__"](self, *a)
        return ViaDirect(data, W)
    add("class dict written behind the type's back, then super()", written_then_constructed,
        base)

    # A frame of a traceback entry that was given a trace function and locals, then dropped.
    def failing_with_dirty_frames():
        try:
            sg(data, edge_mode="bad")
        except Exception as exc:
            tb = exc.__traceback__
            while tb is not None:
                tb.tb_frame.f_trace = lambda *a: None
                tb.tb_frame.f_locals["left_behind"] = data
                tb.tb_frame.f_trace_lines = False
                tb = tb.tb_next
        else:
            raise AssertionError("no failure")
    add("traceback frames made dirty, then dropped", failing_with_dirty_frames, base)

    return paths


def kernel_paths(kernel):
    """The kernel module's calls, on buffers of the standard library (array, memoryview): every
    unit, the dtypes and layouts it converts, and each refusal."""
    paths = []

    def add(name, op, tracked=None):
        paths.append(CallPath(f"kernel: {name}", op, tracked))

    weights = array.array("d", [0.25, 0.5, 0.25])
    src = array.array("d", [float(k % 7) for k in range(40)])
    out = array.array("d", bytes(8 * 38))
    grid = memoryview(array.array("d", [float(k) for k in range(30)])).cast("B").cast("d", (3, 10))
    grid_out = memoryview(array.array("d", bytes(8 * 24))).cast("B").cast("d", (3, 8))
    rows_out = memoryview(array.array("d", bytes(8 * 10))).cast("B").cast("d", (1, 10))
    ints = array.array("i", range(40))
    floats_out = array.array("f", bytes(4 * 38))
    strided = memoryview(src)[::2]
    width = Text("sse2")
    for unit in kernel.widths():
        add(f"correlate at {unit}", lambda unit=unit: kernel.correlate(src, weights, out, 0, 1, unit),
            dict(src=src, weights=weights, out=out))
    add("correlate, the width a str subclass, the axis an int subclass",
        lambda: kernel.correlate(src, weights, out, Int(0), Int(1), width), dict(width=width))
    add("correlate along either axis of 2-d buffers",
        lambda: (kernel.correlate(grid, weights, grid_out, 1),
                 kernel.correlate(grid, weights, rows_out, 0)))
    add("correlate int data into float32", lambda: kernel.correlate(ints, weights, floats_out, 0))
    add("correlate strided data", lambda: kernel.correlate(strided, weights, out[:18], 0))
    add("correlate an empty line", lambda: kernel.correlate(src[:2], weights, out[:0], 0))
    add("correlate in three passes per tile, int data into float32",
        lambda: kernel.correlate(ints, weights, floats_out[:34], 0, 3))
    add("widths", kernel.widths)
    add("branch", lambda: kernel.branch(weights))
    refusals = [
        ("a wrong out shape", ValueError, (src, weights, out[:3], 0)),
        ("an axis out of range", ValueError, (src, weights, out, 1)),
        ("an axis that is no int", TypeError, (src, weights, out, "0")),
        ("an unreadable format", TypeError, (memoryview(b"ab" * 20).cast("c"), weights, out, 0)),
        ("an int out", TypeError, (src, weights, ints[:38], 0)),
        ("a read-only out", BufferError, (src, weights, bytes(38), 0)),
        ("float32 weights", ValueError, (src, floats_out[:3], out, 0)),
        ("no buffer", TypeError, (None, weights, out, 0)),
        ("an unknown width", ValueError, (src, weights, out, 0, 1, Text("mmx"))),
        ("a width that is no str", TypeError, (src, weights, out, 0, 1, Int(2))),
        ("passes that are no int", TypeError, (src, weights, out, 0, 1.0)),
        ("no passes", ValueError, (src, weights, out, 0, 0)),
        ("too few arguments", TypeError, (src, weights, out)),
    ]
    for name, exc, args in refusals:
        add(f"correlate refuses {name}", raises(exc)(kernel.correlate, *args))
    paths += steady_paths(kernel, weights, src)
    return paths


def steady_paths(kernel, weights, src):
    """The stream passes of the kernel module (Steady), on array.array blocks. (Its NumPy
    mode, empty=None, is not counted here: under the debug interpreter every NumPy array made,
    np.empty(1) alone, grows the total reference count by one.)"""
    paths = []

    def add(name, op, tracked=None):
        paths.append(CallPath(f"kernel: Steady {name}", op, tracked))

    def empty(n, code):
        return array.array(code, bytes((4 if code == "f" else 8) * n))

    def failing(n, code):
        raise MemoryError

    kept = array.array("d", [1.0, 2.0, 3.0])
    widest = kernel.widths()[-1]

    def made(passes=1, round=False, budget=-1, make=empty):
        return kernel.Steady([weights] * passes, [kept] * passes, array.array, "d", make,
                             "f" if round else "d", round, budget, widest)

    def pushes(passes, round, lengths):
        fast = made(passes, round)
        for n in lengths:
            fast.push(src[:n])
        return fast.kept(), fast.taken()

    add("one-point pushes past a line's room", lambda: pushes(1, False, [1] * 1100))
    add("pushes of every length, three passes stored as float32",
        lambda: pushes(3, True, [0, 1, 2, 40, 7, 1]))
    add("refuses a block of another type, format or length, or past its budget",
        lambda: [made(budget=2).push(block) for block in
                 (bytearray(8), array.array("f", [1.0]), list(src[:2]), src[:3],
                  memoryview(src))])
    add("a push whose output fails", raises(MemoryError)(made(make=failing).push, src[:2]))
    refusals = [
        ("no passes", ValueError, ([], [], array.array, "d", empty, "d", False, -1, widest)),
        ("kept of the wrong length", ValueError,
         ([weights], [src], array.array, "d", empty, "d", False, -1, widest)),
        ("float32 weights", ValueError,
         ([array.array("f", [1.0])], [kept], array.array, "d", empty, "d", False, -1, widest)),
        ("an unknown width", ValueError,
         ([weights], [kept], array.array, "d", empty, "d", False, -1, "mmx")),
        ("a budget below -1", ValueError,
         ([weights], [kept], array.array, "d", empty, "d", False, -2, widest)),
        ("a type that is none", TypeError,
         ([weights], [kept], None, "d", empty, "d", False, -1, widest)),
    ]
    for name, exc, args in refusals:
        add(f"refuses {name}", raises(exc)(kernel.Steady, *args))
    return paths


# --- imports, in a child process ---------------------------------------------------------------

IMPORT_CHILD = "--child-imports"


def import_paths(tree):
    """(preparation, path) pairs that import the module, in an order that matters: the failures
    come first, while no exec has succeeded yet. Run in a process where it has not been loaded.
    """
    sys.path.insert(0, str(tree))
    package = importlib.import_module(PACKAGE)
    axis_init = package.axis_init
    package_dir = Path(package.__file__).parent

    def failing_import(exc_type, text):
        def op():
            try:
                importlib.import_module(MODULE)
            except exc_type as e:
                if text not in str(e):
                    raise AssertionError(f"expected {text!r} in {str(e)!r}") from None
            else:
                raise AssertionError("the import succeeded")
            assert MODULE not in sys.modules
        return op

    def without_axis_init():
        del package.axis_init

    def with_raising_submodule():
        (package_dir / "axis_init.py").write_text("raise LookupError('host submodule fails')\n")
        importlib.invalidate_caches()

    def fixed():
        (package_dir / "axis_init.py").unlink()
        importlib.invalidate_caches()
        package.axis_init = axis_init

    def imported():
        importlib.import_module(MODULE)

    def reimport():
        sys.modules.pop(MODULE, None)
        importlib.import_module(MODULE)

    def reload():
        importlib.reload(sys.modules[MODULE])

    def still_works():
        sig = sys.modules[MODULE]
        sig.savitzky_golay(package.Array())

    return [
        (without_axis_init, CallPath("failed import: host name missing",
                                  failing_import(ImportError, "axis_init"))),
        (with_raising_submodule, CallPath("failed import: host submodule raises",
                                       failing_import(LookupError, "host submodule"))),
        (fixed, CallPath("import after failed ones, then calls", lambda: (imported(), still_works()))),
        (None, CallPath("repeated import after del sys.modules[...]", reimport)),
        (imported, CallPath("importlib.reload", reload)),
    ]


def selected(name, args):
    if args.select and not any(text in name for text in args.select):
        return False
    return not any(text in name for text in args.exclude)


def run_import_child(args):
    failed = False
    for prepare, path in import_paths(Path(args.tree)):
        if prepare:
            prepare()
        if selected(path.name, args):
            out = measure(path, types.ModuleType("unused"), args.warmup, args.rounds,
                          max(1, args.inner // 2))
            failed |= report(out, args.verbose)
            print(f"checked {path.name}")
    return 1 if failed else 0


# --- driver ------------------------------------------------------------------------------------

def report(outcome, verbose):
    for problem in outcome.problems:
        kind = "FAIL" if problem.startswith("unexpected") else "LEAK"
        print(f"{kind} {outcome.name}: {problem}", flush=True)
    if verbose and not outcome.problems:
        print(f"ok   {outcome.name}", flush=True)
    return bool(outcome.problems)


def counts_references(sig):
    """False when the module was compiled without Py_REF_DEBUG: its increments then escape the
    total while the interpreter's matching decrements are counted, and every path drifts."""
    f = sig.savitzky_golay
    f.__defaults__
    cleanup()
    before = sys.gettotalrefcount()
    for _ in range(64):
        f.__defaults__
    cleanup()
    return abs(sys.gettotalrefcount() - before) < 32


def main(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--package-dir", default=str(DEFAULT_PACKAGE_DIR),
                        help="directory holding the debug-ABI build of the module "
                             "(default: the checkout's package directory)")
    parser.add_argument("--warmup", type=int, default=3, help="rounds before measuring (3)")
    parser.add_argument("--rounds", type=int, default=5, help="measured rounds (5)")
    parser.add_argument("--inner", type=int, default=8, help="calls per round (8)")
    parser.add_argument("-k", dest="select", action="append", default=[],
                        help="only paths whose name contains TEXT (repeatable)")
    parser.add_argument("--exclude", action="append", default=[],
                        help="leave out paths whose name contains TEXT (repeatable)")
    parser.add_argument("--list", action="store_true", help="list the paths and exit")
    parser.add_argument("-v", "--verbose", action="store_true", help="also list clean paths")
    parser.add_argument(IMPORT_CHILD, dest="child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--tree", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if not hasattr(sys, "gettotalrefcount"):
        print("leakcheck: needs a debug interpreter (python3.14-dbg); this one counts no "
              "references", file=sys.stderr)
        return 2
    if args.child:
        return run_import_child(args)

    module_path = find_debug_module(args.package_dir)
    if module_path is None:
        print(f"leakcheck: no debug-ABI build of the module in {args.package_dir} "
              f"(signal{importlib.machinery.EXTENSION_SUFFIXES[0]}); run `make build-debug`",
              file=sys.stderr)
        return 2

    with tempfile.TemporaryDirectory(prefix="voduv-leakcheck-") as tmp:
        tree = Path(tmp) / "calls"
        build_host_tree(tree, module_path)
        sys.path.insert(0, str(tree))
        sig = importlib.import_module(MODULE)
        host = sys.modules[PACKAGE]
        if not sig.__file__.startswith(str(tree)):
            print(f"leakcheck: imported the module from {sig.__file__}", file=sys.stderr)
            return 2
        if not counts_references(sig):
            print(f"leakcheck: {module_path} was compiled without Py_DEBUG (its pyconfig.h is "
                  "the release one), so its reference changes are not counted; build it with "
                  "Py_DEBUG defined", file=sys.stderr)
            return 2

        paths = build_paths(sig, host)
        if find_debug_module(tree / "tarvo" / "_algos" / "voduv", KERNEL_NAME) is not None:
            paths += kernel_paths(importlib.import_module(f"{PACKAGE}.{KERNEL_NAME}"))
        if args.list:
            for path in paths:
                print(path.name)
            for _, path in import_paths(Path(tmp) / "unused-tree"):
                print(path.name)
            return 0
        failed = False
        checked = 0
        for path in paths:
            if not selected(path.name, args):
                continue
            checked += 1
            failed |= report(measure(path, sig, args.warmup, args.rounds, args.inner),
                             args.verbose)

        child_tree = Path(tmp) / "imports"
        build_host_tree(child_tree, module_path)
        command = [sys.executable, __file__, IMPORT_CHILD, "--tree", str(child_tree),
                   "--warmup", str(args.warmup), "--rounds", str(args.rounds),
                   "--inner", str(args.inner)]
        for text in args.select:
            command += ["-k", text]
        for text in args.exclude:
            command += ["--exclude", text]
        if args.verbose:
            command.append("-v")
        child = subprocess.run(command, capture_output=True, text=True)
        reported = False
        for line in child.stdout.splitlines():
            if line.startswith("checked "):
                checked += 1
            else:
                reported |= line.startswith(("LEAK ", "FAIL "))
                print(line)
        if child.returncode != 0:
            failed = True
            if not reported:
                print(f"FAIL imports: the child process exited with {child.returncode}")
                sys.stdout.write(child.stderr)

    verdict = "LEAKS FOUND" if failed else "no leaks"
    print(f"leakcheck: {checked} paths, {args.warmup} warm-up and {args.rounds} measured rounds "
          f"of {args.inner} calls each: {verdict}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
