"""The module's function type: attributes and their rules, calls, binding, pickling, collection."""

import copy
import ctypes
import functools
import gc
import inspect
import io
import json
import pickle
import pydoc
import re
import sys
import types
import warnings
import weakref

import numpy as np
import pytest
from scipy.signal import savgol_filter

import tarvo._algos.voduv.signal as sig

MODULE = "tarvo._algos.voduv.signal"
SG_DOC_START = "\n    Data smoothing based on Savitzky-Golay method.\n\n    Parameters\n"
MA_DOC_START = "\n    Data smoothing based on moving average method.\n\n    Parameters\n"

# qualified name, name, docstring (a prefix for the two long English ones), defaults
TABLE = [
    ("SmoothUtils.__init__", "__init__", "初始化 平滑参数", (1, "interp", None)),
    ("Smooth.__init__", "__init__", None, (1, "interp", None)),
    ("Smooth._smooth_base_", "_smooth_base_", "基础平滑", (2, 1)),
    ("Smooth.savitzky_golay", "savitzky_golay",
     "【Savitzky-Golay】。利用 SavitzkyGolay 方法对数据进行平滑。", (2, 1)),
    ("Smooth.moving_average", "moving_average", "【滑动平均】平滑。", None),
    ("savitzky_golay", "savitzky_golay", SG_DOC_START, (5, 1, "interp", 2, 1, 0)),
    ("moving_average", "moving_average", MA_DOC_START, (5, 1, "interp", 0)),
]
QUALNAMES = [row[0] for row in TABLE]


def function(qualname):
    """The function object stored under a qualified name, read without binding."""
    owner, _, name = qualname.rpartition(".")
    return vars(getattr(sig, owner) if owner else sig)[name]


ALL = [function(q) for q in QUALNAMES]
FunctionType = type(ALL[0])
DELETE = object()


@pytest.fixture(params=QUALNAMES)
def f(request):
    return function(request.param)


@pytest.fixture(autouse=True)
def restore_functions():
    """Puts back every attribute a test changed on the seven shared function objects."""
    saved = []
    for fn in ALL:
        state = {a: getattr(fn, a) for a in ("__name__", "__qualname__", "__doc__", "__module__",
                                              "__defaults__", "__kwdefaults__")}
        saved.append((fn, state, fn.__dict__, dict(fn.__dict__)))
    yield
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for fn, state, attr_dict, contents in saved:
            for attr, value in state.items():
                if getattr(fn, attr) is not value:
                    setattr(fn, attr, value)
            if fn.__dict__ is not attr_dict:
                fn.__dict__ = attr_dict
            if attr_dict != contents:
                attr_dict.clear()
                attr_dict.update(contents)


def change(fn, attr, value=DELETE):
    """Assigns (or deletes) one attribute; returns the warnings it issued and this call's line."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = sys._getframe().f_lineno + 1
        setattr(fn, attr, value) if value is not DELETE else delattr(fn, attr)
    return caught, line


def refused(fn, attr, value, exc, message):
    before = getattr(fn, attr)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(exc) as info:
            setattr(fn, attr, value) if value is not DELETE else delattr(fn, attr)
    if message is not None:
        assert str(info.value) == message
    assert getattr(fn, attr) is before
    assert caught == []


@pytest.fixture
def x():
    return np.cumsum(np.random.default_rng(11).normal(size=64))


# --- the type ------------------------------------------------------------------------------

def test_the_function_type():
    assert all(type(fn) is FunctionType for fn in ALL)
    assert FunctionType.__bases__ == (object,)
    meta = type(FunctionType)
    assert meta is not type and issubclass(meta, type)
    flags = FunctionType.__flags__
    for bit in (1 << 14, 1 << 11, 1 << 17, 1 << 10, 1 << 8):   # GC, vectorcall, method
        assert flags & bit                                     # descriptor, base, immutable
    assert FunctionType.__dictoffset__ > 0 and FunctionType.__weakrefoffset__ > 0
    assert "__new__" not in vars(FunctionType) and "__init__" not in vars(FunctionType)
    methods = [k for k, v in vars(FunctionType).items()
               if isinstance(v, types.MethodDescriptorType)]
    assert methods == ["__reduce__"]
    with pytest.raises(TypeError):
        FunctionType.__reduce__ = lambda self: "x"
    with pytest.raises(TypeError):
        FunctionType.extra = 1
    assert all(gc.is_tracked(fn) for fn in ALL)


# --- attributes ----------------------------------------------------------------------------

@pytest.mark.parametrize("qualname, name, doc, defaults", TABLE, ids=QUALNAMES)
def test_attributes(qualname, name, doc, defaults):
    fn = function(qualname)
    assert fn.__name__ == fn.func_name == name
    assert fn.__name__ is sys.intern(name)
    assert fn.__qualname__ == qualname
    assert fn.__module__ == MODULE
    if doc is None or len(doc) < 60:
        assert fn.__doc__ == fn.func_doc == doc
    else:
        assert fn.__doc__.startswith(doc) and fn.__doc__.endswith("\n    \n    ")
    assert fn.__doc__ is fn.func_doc
    assert fn.__defaults__ == defaults
    assert fn.__defaults__ is fn.func_defaults
    assert fn.__kwdefaults__ is None
    assert fn.__globals__ is fn.func_globals is vars(sig)
    assert fn.__closure__ is None and fn.func_closure is None
    assert type(fn.__code__) is types.CodeType and fn.__code__ is fn.func_code
    assert fn._is_coroutine is False
    assert not inspect.iscoroutinefunction(fn)
    assert fn.__dict__ == {} and fn.__dict__ is fn.func_dict


READ_ONLY = ["__globals__", "func_globals", "__closure__", "func_closure", "__code__", "func_code",
             "_is_coroutine"]


def test_read_only_attributes(f):
    for attr in READ_ONLY:
        before = getattr(f, attr)
        with pytest.raises(AttributeError):
            setattr(f, attr, before)
        with pytest.raises(AttributeError):
            delattr(f, attr)
        assert getattr(f, attr) is before
    assert f.__globals__ is vars(sig)


@pytest.mark.parametrize("attr", ["__doc__", "func_doc"])
def test_doc_rules(f, attr):
    change(f, attr)
    assert f.__doc__ is None and f.func_doc is None   # the definition's text is gone for good
    change(f, attr, 5)
    assert f.__doc__ == f.func_doc == 5
    marker = object()
    change(f, attr, marker)
    assert f.__doc__ is marker


class Text(str):
    pass


@pytest.mark.parametrize("attr", ["__name__", "func_name"])
def test_name_rules(f, attr):
    message = "__name__ must be set to a string object"
    refused(f, attr, b"savitzky_golay", TypeError, message)
    refused(f, attr, DELETE, TypeError, message)
    refused(f, attr, None, TypeError, message)
    new = Text("renamed")
    change(f, attr, new)
    assert f.__name__ is new and f.func_name is new
    assert f.__qualname__ != "renamed"          # the qualified name is a field of its own


def test_qualname_rules(f):
    message = "__qualname__ must be set to a string object"
    refused(f, "__qualname__", b"x", TypeError, message)
    refused(f, "__qualname__", DELETE, TypeError, message)
    new = Text("Elsewhere.renamed")
    change(f, "__qualname__", new)
    assert f.__qualname__ is new
    assert f.__reduce__() is new
    assert re.fullmatch(r"<[a-z]+ Elsewhere\.renamed at 0x[0-9a-f]+>", repr(f))
    assert f.__name__ != "Elsewhere.renamed"


class Namespace(dict):
    pass


@pytest.mark.parametrize("attr", ["__dict__", "func_dict"])
def test_dict_rules(f, attr):
    refused(f, attr, DELETE, TypeError, "function's dictionary may not be deleted")
    refused(f, attr, [("tag", 1)], TypeError, "setting function's dictionary to a non-dict")
    refused(f, attr, types.MappingProxyType({}), TypeError,
            "setting function's dictionary to a non-dict")
    f.tag = 1
    assert f.__dict__ == {"tag": 1} and type(f.__dict__) is dict and f.tag == 1
    del f.tag
    assert f.__dict__ == {}
    with pytest.raises(AttributeError):
        f.tag
    replacement = Namespace(colour="red")
    change(f, attr, replacement)
    assert f.__dict__ is replacement and f.colour == "red"
    f.size = 3
    assert replacement == {"colour": "red", "size": 3}


def test_dict_is_made_once_and_kept(f):
    assert f.__dict__ is f.__dict__
    f.__dict__["direct"] = 2
    assert f.direct == 2


@pytest.mark.parametrize("attr", ["__defaults__", "func_defaults"])
def test_defaults_rules(f, attr):
    original = f.__defaults__
    refused(f, attr, [9], TypeError, "__defaults__ must be set to a tuple object")
    refused(f, attr, {"window_size": 9}, TypeError, "__defaults__ must be set to a tuple object")

    caught, line = change(f, attr, (9,))
    assert [w.category for w in caught] == [RuntimeWarning]
    assert "__defaults__" in str(caught[0].message)
    assert (caught[0].filename, caught[0].lineno) == (__file__, line)   # stack level 1
    assert f.__defaults__ == (9,) and f.func_defaults == (9,)

    class Pair(tuple):
        pass

    pair = Pair((1, 2))
    caught, _ = change(f, attr, pair)
    assert len(caught) == 1 and f.__defaults__ is pair

    for value in (None, DELETE):
        change(f, attr, original or (3,))
        caught, _ = change(f, attr, value)
        assert [w.category for w in caught] == [RuntimeWarning]
        assert f.__defaults__ is None


@pytest.mark.parametrize("value", [(9,), None, DELETE], ids=["tuple", "None", "delete"])
@pytest.mark.parametrize("attr", ["__defaults__", "__kwdefaults__"])
def test_warning_as_error_keeps_the_old_value(f, attr, value):
    if attr == "__kwdefaults__":
        value = {"k": 9} if value == (9,) else value
        change(f, attr, {"old": 1})
    before = getattr(f, attr)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match=attr):
            setattr(f, attr, value) if value is not DELETE else delattr(f, attr)
    assert getattr(f, attr) is before


def _smooth_state(x, cls):
    s = cls(x, 5)
    return s._times, s._edge_mode, s._axis, s._window_size


# For each function with defaults: a call that leaves the optional arguments out.
DEFAULTED_CALLS = {
    "SmoothUtils.__init__": lambda x: _smooth_state(x, sig.SmoothUtils),
    "Smooth.__init__": lambda x: _smooth_state(x, sig.Smooth),
    "Smooth._smooth_base_": lambda x: sig.Smooth(x, 7)._smooth_base_(),
    "Smooth.savitzky_golay": lambda x: sig.Smooth(x, 7).savitzky_golay(),
    "savitzky_golay": lambda x: sig.savitzky_golay(x),
    "moving_average": lambda x: sig.moving_average(x),
}


@pytest.mark.parametrize("qualname", list(DEFAULTED_CALLS))
def test_binding_keeps_its_own_defaults(qualname, x):
    fn, call = function(qualname), DEFAULTED_CALLS[qualname]
    expected = call(x)
    if qualname == "savitzky_golay":
        np.testing.assert_array_equal(expected, savgol_filter(x, 5, 2, mode="interp", axis=0))
    for value in ((9,), (11, 3, "wrap", 4, 3, 1), None, DELETE):
        change(fn, "__defaults__", value)
        np.testing.assert_equal(call(x), expected)


def test_kwdefaults_rules(f):
    message = "__kwdefaults__ must be set to a dict object"
    refused(f, "__kwdefaults__", [("k", 1)], TypeError, message)
    refused(f, "__kwdefaults__", (("k", 1),), TypeError, message)
    value = Namespace(k=1)
    caught, line = change(f, "__kwdefaults__", value)
    assert [w.category for w in caught] == [RuntimeWarning]
    assert "__kwdefaults__" in str(caught[0].message)
    assert (caught[0].filename, caught[0].lineno) == (__file__, line)
    assert f.__kwdefaults__ is value
    for cleared in (None, DELETE):
        change(f, "__kwdefaults__", {})
        caught, _ = change(f, "__kwdefaults__", cleared)
        assert len(caught) == 1 and f.__kwdefaults__ is None
    assert not hasattr(f, "func_kwdefaults")


def test_annotations_rules(f):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        first = f.__annotations__
        assert first == {} and type(first) is dict and f.__annotations__ is first
        f.__annotations__ = None
        second = f.__annotations__
        assert second == {} and second is not first and f.__annotations__ is second
        del f.__annotations__
        assert f.__annotations__ == {} and f.__annotations__ is not second
        refused(f, "__annotations__", 3, TypeError, "__annotations__ must be set to a dict object")
        refused(f, "__annotations__", [], TypeError, "__annotations__ must be set to a dict object")
        value = Namespace(data="array")
        f.__annotations__ = value
        assert f.__annotations__ is value
        f.__annotations__ = None


def test_module_attribute(f):
    assert f.__module__ == MODULE
    change(f, "__module__")
    assert f.__module__ is None
    for value in (42, None, ["any", "object"]):
        change(f, "__module__", value)
        assert f.__module__ is value


def test_attribute_references_are_balanced(f):
    """Stored values gain exactly one reference while held and lose it when replaced."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for attr, value in [("__doc__", ["doc"]), ("__module__", ["mod"]), ("__dict__", {}),
                            ("__defaults__", (object(),)), ("__kwdefaults__", {}),
                            ("__annotations__", {}), ("__name__", Text("n")),
                            ("__qualname__", Text("q")), ("tag", ["attribute"])]:
            original = getattr(f, attr, DELETE)
            before = sys.getrefcount(value)
            setattr(f, attr, value)
            for _ in range(20):
                getattr(f, attr)
            assert sys.getrefcount(value) == before + 1, attr
            if original is DELETE:
                delattr(f, attr)
            else:
                setattr(f, attr, original)
            assert sys.getrefcount(value) == before, attr
    for attr in ("__globals__", "__code__", "__doc__", "__dict__", "__annotations__"):
        held = getattr(f, attr)
        count = sys.getrefcount(held)
        for _ in range(20):
            getattr(f, attr)
        assert sys.getrefcount(held) == count, attr


# --- representation and pickling -------------------------------------------------------------

def test_repr():
    kinds = set()
    for fn in ALL:
        match = re.fullmatch(rf"<([a-z]+) {re.escape(fn.__qualname__)} at 0x([0-9a-f]+)>",
                             repr(fn))
        assert match, repr(fn)
        assert int(match[2], 16) == id(fn)
        kinds.add(match[1])
    assert len(kinds) == 1
    assert repr(sig.savitzky_golay).split()[1:3] == ["savitzky_golay", "at"]
    assert str(sig.savitzky_golay) == repr(sig.savitzky_golay)


def test_reduce(f):
    assert f.__reduce__() is f.__qualname__
    assert f.__reduce__(1, 2) is f.__qualname__
    assert f.__reduce_ex__(4) is f.__qualname__
    with pytest.raises(TypeError):
        f.__reduce__(protocol=2)


def test_pickle_round_trip_is_the_same_object(f):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        data = pickle.dumps(f, protocol)
        assert MODULE.encode() in data and len(data) < 120
        assert pickle.loads(data) is f
    assert pickle.loads(pickle.dumps([f, {"again": f}])) == [f, {"again": f}]


def test_pickle_stores_a_reference(monkeypatch):
    data = pickle.dumps(sig.savitzky_golay)
    stand_in = object()
    monkeypatch.setattr(sig, "savitzky_golay", stand_in)
    assert pickle.loads(data) is stand_in


def test_copy_and_deepcopy_give_the_function_itself(f):
    assert copy.copy(f) is f
    assert copy.deepcopy(f) is f
    nested = copy.deepcopy({"fs": [f, f], "pair": (f, 1)})
    assert nested["fs"][0] is f and nested["fs"][1] is f and nested["pair"][0] is f


# --- weak references and the collector -------------------------------------------------------

def test_weak_references(f):
    ref = weakref.ref(f)
    assert ref() is f
    assert weakref.ref(f) is ref
    assert f in weakref.WeakSet(ALL)
    assert weakref.WeakKeyDictionary({f: 1})[f] == 1
    assert weakref.proxy(f).__qualname__ == f.__qualname__


def test_weak_proxy_calls_through(x):
    np.testing.assert_array_equal(weakref.proxy(sig.savitzky_golay)(x), sig.savitzky_golay(x))


# Each function object is freed once the module lets go of it; a cycle through each visited
# field (attribute dictionary, doc, module name, defaults, keyword defaults, class cell) keeps
# it until a collection. The collector is disabled so that only explicit collections run.
DEATH_CODE = r"""
import gc, json, sys, warnings, weakref
import tarvo._algos.voduv.signal as m
gc.disable()
g = vars(m)
warnings.simplefilter("ignore")
S, U = m.Smooth, m.SmoothUtils
fs = {q: (vars(getattr(m, q.split(".")[0])) if "." in q else vars(m))[q.split(".")[-1]]
      for q in ["Smooth.moving_average", "moving_average", "savitzky_golay",
                "Smooth._smooth_base_", "Smooth.savitzky_golay", "SmoothUtils.__init__",
                "Smooth.__init__"]}
fs["moving_average"].me = fs["moving_average"]
fs["savitzky_golay"].__doc__ = [fs["savitzky_golay"]]
fs["Smooth._smooth_base_"].__module__ = [fs["Smooth._smooth_base_"]]
fs["Smooth.savitzky_golay"].__kwdefaults__ = {"me": fs["Smooth.savitzky_golay"]}
fs["SmoothUtils.__init__"].__defaults__ = (fs["SmoothUtils.__init__"],)
class Payload:
    pass
class NamePayload(str):
    pass
payloads = []
def payload(cls=Payload, *args):
    obj = cls(*args)
    payloads.append(weakref.ref(obj))
    return obj
# Something of its own in every field that can hold one: each must be released with the object.
for q, fn in fs.items():
    fn.payload = payload()
    fn.__name__, fn.__qualname__ = payload(NamePayload, "n"), payload(NamePayload, "q")
    fn.__annotations__ = {"a": payload()}
    if q != "savitzky_golay":
        fn.__doc__ = payload()
    if q != "Smooth._smooth_base_":
        fn.__module__ = payload()
    if q != "Smooth.savitzky_golay":
        fn.__kwdefaults__ = {"k": payload()}
    if q != "SmoothUtils.__init__":
        fn.__defaults__ = (payload(),)
del fn
called = []
refs = {q: weakref.ref(fn, lambda r, q=q: called.append(q)) for q, fn in fs.items()}
T = type(m.savitzky_golay)
codes = [fn.__code__ for fn in fs.values()]
counts = [sys.getrefcount(g)] + [sys.getrefcount(c) for c in codes]
alive = {q: r() is fs[q] for q, r in refs.items()}
fs.clear()
for name in ["moving_average", "savitzky_golay"]:
    delattr(m, name)
for name in ["_smooth_base_", "savitzky_golay", "moving_average"]:
    delattr(S, name)   # Smooth.__init__ stays: it and its class cell form the cycle
del U.__init__
del m.Smooth, m.SmoothUtils, S, U
before = sorted(q for q, r in refs.items() if r() is None)
gc.collect()
after = sorted(q for q, r in refs.items() if r() is None)
print(json.dumps({"alive": alive, "before": before, "after": after, "called": sorted(called),
                  "payloads": [r() is None for r in payloads],
                  "released": [a - b for a, b in zip(counts, [sys.getrefcount(g)] +
                                                      [sys.getrefcount(c) for c in codes])],
                  "left": sorted(o.__name__ if isinstance(o, type) else type(o).__name__
                                 for o in gc.get_objects()
                                 if type(o) is T or isinstance(o, type) and o not in (T, type(T))
                                 and o.__module__ == "tarvo._algos.voduv.signal")}))
"""


def test_function_objects_die_and_cycles_are_collected(python_run):
    result = python_run(DEATH_CODE)
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    assert all(out["alive"].values())
    assert out["before"] == ["Smooth.moving_average"]   # no cycle: freed at once
    assert out["after"] == sorted(QUALNAMES) == out["called"]
    assert len(out["payloads"]) == 52 and all(out["payloads"])   # every field let go
    assert out["released"] == [7] + [1] * 7     # globals and code, one reference each
    assert out["left"] == []                    # no function object or class outlives its cycle


REFERENTS_CODE = r"""
import gc, json, warnings
import tarvo._algos.voduv.signal as m
g = vars(m)
sg, init, method_ma, ma = (g["savitzky_golay"], vars(g["Smooth"])["__init__"],
                           vars(g["Smooth"])["moving_average"], g["moving_average"])
lists = {"savitzky_golay untouched": (sg, gc.get_referents(sg)),
         "Smooth.__init__ untouched": (init, gc.get_referents(init)),
         "Smooth.moving_average untouched": (method_ma, gc.get_referents(method_ma))}
sg.__doc__
lists["savitzky_golay after __doc__"] = (sg, gc.get_referents(sg))
sg.__name__, sg.__qualname__, sg.__code__, sg.__annotations__, sg.__globals__, sg.__closure__
lists["savitzky_golay after more reads"] = (sg, gc.get_referents(sg))
init.__doc__
lists["Smooth.__init__ after __doc__"] = (init, gc.get_referents(init))
ma.tag = 1
ma.__doc__
warnings.simplefilter("ignore")
ma.__kwdefaults__ = {}
lists["moving_average everything"] = (ma, gc.get_referents(ma))

def label(obj, fn):
    for name, attr in [("module name", "__module__"), ("dict", "__dict__"), ("doc", "__doc__"),
                       ("globals", "__globals__"), ("defaults", "__defaults__"),
                       ("kwdefaults", "__kwdefaults__")]:
        if obj is getattr(fn, attr):
            return name
    return "Smooth" if obj is g["Smooth"] else repr(obj)[:40]

print(json.dumps({k: [label(o, fn) for o in refs] for k, (fn, refs) in lists.items()}))
"""


def test_gc_referents_order(python_run):
    result = python_run(REFERENTS_CODE)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {
        "savitzky_golay untouched": ["module name", "globals", "defaults"],
        "Smooth.__init__ untouched": ["module name", "globals", "Smooth", "defaults"],
        "Smooth.moving_average untouched": ["module name", "globals"],
        "savitzky_golay after __doc__": ["module name", "doc", "globals", "defaults"],
        "savitzky_golay after more reads": ["module name", "doc", "globals", "defaults"],
        "Smooth.__init__ after __doc__": ["module name", "globals", "Smooth", "defaults"],
        "moving_average everything": ["module name", "dict", "doc", "globals", "defaults",
                                      "kwdefaults"],
    }


# --- binding and calls -----------------------------------------------------------------------

def test_descriptor_binding(x):
    fn = function("Smooth.savitzky_golay")
    assert sig.Smooth.savitzky_golay is fn
    assert fn.__get__(None, sig.Smooth) is fn
    s = sig.Smooth(x, 7)
    for bound in (s.savitzky_golay, fn.__get__(s, sig.Smooth), fn.__get__(s)):
        assert type(bound) is types.MethodType
        assert bound.__func__ is fn and bound.__self__ is s
    assert s.savitzky_golay == s.savitzky_golay and s.savitzky_golay is not s.savitzky_golay
    expected = s.savitzky_golay(2, 1)
    np.testing.assert_array_equal(sig.Smooth.savitzky_golay(s, 2, 1), expected)
    method = s.savitzky_golay
    np.testing.assert_array_equal(method(2, 1), expected)
    np.testing.assert_array_equal(fn.__get__(s)(polyorder=2, delta=1), expected)


def test_binds_in_any_class_like_a_python_function(fake_host):
    class Holder:
        smooth = sig.moving_average

    holder = Holder()
    assert Holder.smooth is sig.moving_average
    assert holder.smooth.__self__ is holder and holder.smooth.__func__ is sig.moving_average
    holder.smooth()   # the instance goes in as `data`, as it would for a Python function
    assert fake_host.log[0] == ("axis_init", (holder, 0), {})


def test_call_method_with_keywords(x):
    fn = sig.savitzky_golay
    expected = fn(x, window_size=7)
    for call in (lambda: fn.__call__(x, window_size=7),
                 lambda: FunctionType.__call__(fn, x, window_size=7),
                 lambda: fn.__call__(x, **{"window_size": 7, "axis": 0}),
                 lambda: functools.partial(fn, window_size=7)(x),
                 lambda: fn.__call__(*(x, 7), **{})):
        np.testing.assert_array_equal(call(), expected)
    with pytest.raises(TypeError) as direct:
        fn(window_size=7)
    with pytest.raises(TypeError) as generic:
        fn.__call__(window_size=7)
    assert str(generic.value) == str(direct.value)


@pytest.mark.parametrize("keywords", [{1: [2]}, {"window_size": [7], 1: [2]}, {b"axis": [0]},
                                      {"polyorder": [2], ("t",): [1], "delta": [1]}])
def test_generic_call_refuses_non_string_keywords(x, keywords):
    values = list(keywords.values())
    counts = [sys.getrefcount(v) for v in values]
    data_count = sys.getrefcount(x)
    for fn in (sig.savitzky_golay, function("Smooth.moving_average")):
        with pytest.raises(TypeError) as info:
            fn.__call__(x, **keywords)
        assert str(info.value) == "keywords must be strings"   # not the binding's own text
    assert [sys.getrefcount(v) for v in values] == counts
    assert sys.getrefcount(x) == data_count


def test_generic_call_releases_what_it_took(x):
    window, unknown = np.int64(7), ["unknown"]
    counts = sys.getrefcount(x), sys.getrefcount(window), sys.getrefcount(unknown)
    for _ in range(10):
        sig.savitzky_golay.__call__(x, window_size=window)
        with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
            sig.savitzky_golay.__call__(x, window_size=window, bogus=unknown)
    assert (sys.getrefcount(x), sys.getrefcount(window), sys.getrefcount(unknown)) == counts


class Mode(str):
    pass


def test_generic_call_survives_the_caller_dict_changing(monkeypatch, x):
    """The call slot gets the caller's own dict here (PyObject_Call on the slot wrapper)."""
    # Keys and the mode are objects of their own, held by the dict alone.
    keywords = {Mode("data"): x, Mode("window_size"): 5, Mode("edge_mode"): Mode("wrap")}
    held = [weakref.ref(k) for k in keywords] + [weakref.ref(keywords["edge_mode"])]
    alive_during_call = []
    real_axis_init = sig.axis_init

    def axis_init(data, axis):
        keywords.clear()   # the call holds its own references to every key and value
        keywords["late"] = object()
        alive_during_call.extend(r() is not None for r in held)
        return real_axis_init(data, axis)

    monkeypatch.setattr(sig, "axis_init", axis_init)
    call = ctypes.pythonapi.PyObject_Call
    call.restype, call.argtypes = ctypes.py_object, [ctypes.py_object] * 3
    s = object.__new__(sig.Smooth)
    assert call(function("Smooth.__init__").__call__, (s,), keywords) is None
    assert alive_during_call == [True] * 4
    assert type(s._edge_mode) is Mode and s._edge_mode == "wrap"
    assert list(keywords) == ["late"]
    assert [r() is None for r in held] == [True, True, True, False]   # the keys are let go


# --- calling the type ------------------------------------------------------------------------

# Each trick tries to get an instance of the function type, or of a subclass, that no
# function definition stands behind. Each must end in TypeError; nothing may crash.
TRICKS = {
    "call the type": "T()",
    "call the type with arguments": "T('x', 1, name='y')",
    "T.__new__": "T.__new__(T)",
    "object.__new__": "object.__new__(T)",
    "type.__call__": "type.__call__(T)",
    "metatype __call__": "M.__call__(T)",
    "plain subclass": "class S(T): pass\nS()",
    "subclass __new__ via object": (
        "class S(T):\n    def __new__(cls, *a, **k):\n        return object.__new__(cls)\nS()"),
    "subclass __new__ via super": (
        "class S(T):\n    def __new__(cls, *a, **k):\n        return super().__new__(cls)\nS()"),
    "subclass __new__ via T": (
        "class S(T):\n    def __new__(cls):\n        return T.__new__(cls)\nS()"),
    "subclass __init__ only": "class S(T):\n    def __init__(self):\n        pass\nS()",
    "slots subclass __new__": "class S(T):\n    __slots__ = ()\nS.__new__(S)",
    "__new__ patched later": (
        "class S(T): pass\nS.__new__ = staticmethod(lambda c: object.__new__(c))\nS()"),
    "__init_subclass__ patches __new__": (
        "class B(T):\n    def __init_subclass__(cls, **kw):\n"
        "        super().__init_subclass__()\n"
        "        cls.__new__ = staticmethod(lambda c: object.__new__(c))\n"
        "class S(B): pass\nS()"),
    "mixin before the type": "class Mixin: pass\nclass S(Mixin, T): pass\nS()",
    "subclass made by the metatype": (
        "S = M('S', (T,), {'__new__': lambda c: object.__new__(c)})\nS()"),
    "subclass made by type()": "S = type('S', (T,), {})\nS.__new__(S)",
    "T.__new__ on a subclass": "class S(T): pass\nT.__new__(S)",
    "copyreg.__newobj__": "copyreg.__newobj__(T)",
    "copyreg._reconstructor": "copyreg._reconstructor(T, object, None)",
    "copyreg._reconstructor subclass": "class S(T): pass\ncopyreg._reconstructor(S, object, None)",
    "pickle NEWOBJ of a subclass": (
        "class S(T): pass\nimport __main__\n__main__.S = S\nS.__module__ = '__main__'\n"
        "pickle._loads(b'\\x80\\x02c__main__\\nS\\n)\\x81.')"),
    "pickle NEWOBJ of a subclass, C unpickler": (
        "class S(T): pass\nimport __main__\n__main__.S = S\nS.__module__ = '__main__'\n"
        "pickle.loads(b'\\x80\\x02c__main__\\nS\\n)\\x81.')"),
    "copy via __reduce_ex__ of a subclass": (
        "class S(T):\n    pass\ncopy._reconstruct(f, None, copyreg.__newobj__, (S,))"),
    "__class__ of a plain object": "class P: pass\np = P()\np.__class__ = T",
    "__class__ to a subclass": "class S(T): pass\nclass P: pass\np = P()\np.__class__ = S",
    "__class__ of a function": "class S(T): pass\nf.__class__ = S",
}

TRICKS_CODE = r"""
import copy, copyreg, json, pickle
import tarvo._algos.voduv.signal as m
f = m.savitzky_golay
T = type(f)
M = type(T)
results = {}
for label, code in TRICKS.items():
    print("trying", label, flush=True)   # the last line printed names a crashing trick
    space = {"T": T, "M": M, "f": f, "copy": copy, "copyreg": copyreg, "pickle": pickle,
             "__name__": "__main__"}
    try:
        exec(code, space)
        results[label] = "no error"
    except BaseException as exc:
        results[label] = type(exc).__name__ + ": " + str(exc)
# the module's own functions still work afterwards
results["afterwards"] = f([2.0] * 9, 3).round(9).tolist()
print("RESULTS " + json.dumps(results))
"""


def test_calling_the_type_or_a_subclass_raises_type_error(python_run):
    result = python_run(f"TRICKS = {TRICKS!r}\n" + TRICKS_CODE)
    assert result.returncode == 0, (result.stdout[-300:], result.stderr[-2000:])
    results = json.loads(result.stdout.split("RESULTS ", 1)[1])
    assert results.pop("afterwards") == [2.0] * 9
    expected = dict.fromkeys(TRICKS, "TypeError")
    expected["pickle NEWOBJ of a subclass, C unpickler"] = "UnpicklingError"   # refuses first
    assert {label: text.split(":")[0] for label, text in results.items()} == expected, results


def test_subclassing_is_allowed_but_instances_are_not():
    class Sub(FunctionType):
        pass

    assert issubclass(Sub, FunctionType) and type(Sub) is type(FunctionType)
    with pytest.raises(TypeError):
        Sub()
    with pytest.raises(TypeError):
        FunctionType()


# --- the tools users reach for ---------------------------------------------------------------

def test_functools_wraps(f):
    f.tag = "copied"

    @functools.wraps(f)
    def wrapper(*args, **kwargs):
        return f(*args, **kwargs)

    assert (wrapper.__module__, wrapper.__name__, wrapper.__qualname__, wrapper.__doc__) == (
        f.__module__, f.__name__, f.__qualname__, f.__doc__)
    assert wrapper.__wrapped__ is f and wrapper.tag == "copied"
    assert inspect.signature(wrapper) == inspect.signature(f)


def test_inspect(f):
    assert inspect.isroutine(f)
    assert callable(f)
    assert inspect.getmodule(f) is sig
    assert inspect.getdoc(f) == (inspect.cleandoc(f.__doc__) if f.__doc__ else None)
    assert inspect.unwrap(f) is f
    assert not inspect.isgeneratorfunction(f) and not inspect.isasyncgenfunction(f)


def squeeze(text):
    """Drops blanks, line breaks and pydoc's class margin, so that line wrapping does not matter."""
    return re.sub(r"[\s|]+", "", text)


def test_help_of_a_method():
    out = io.StringIO()
    pydoc.Helper(output=out).help(sig.Smooth.savitzky_golay)
    text = out.getvalue()
    assert "savitzky_golay(self, polyorder=2, delta=1)\n" in text
    assert "    【Savitzky-Golay】。利用 SavitzkyGolay 方法对数据进行平滑。" in text
    assert MODULE in text


def test_pydoc_of_the_module_lists_functions_and_methods():
    text = pydoc.render_doc(sig, renderer=pydoc.plaintext)
    functions = squeeze(text[text.index("\nFUNCTIONS\n"):])
    assert squeeze("savitzky_golay(data, window_size=5, times=1, edge_mode='interp', polyorder=2, "
                   "delta=1, axis=0) Data smoothing based on Savitzky-Golay method.") in functions
    assert squeeze("moving_average(data, window_size=5, times=1, edge_mode='interp', axis=0) "
                   "Data smoothing based on moving average method.") in functions
    classes = squeeze(text[text.index("\nCLASSES\n"):text.index("\nFUNCTIONS\n")])
    for entry in ["__init__(self, data, window_size, times=1, edge_mode='interp', axis=None)",
                  "moving_average(self) 【滑动平均】平滑。",
                  "savitzky_golay(self, polyorder=2, delta=1) "
                  "【Savitzky-Golay】。利用 SavitzkyGolay 方法对数据进行平滑。"]:
        assert squeeze(entry) in classes
    assert squeeze("__init__(self, data, window_size, times=1, edge_mode='interp', axis=None) "
                   "初始化 平滑参数") in classes


# --- audit events ---------------------------------------------------------------------------

AUDIT_CODE = r"""
import json, sys, warnings, importlib.util
import tarvo._algos.voduv.signal as m
spec = importlib.util.spec_from_file_location("tarvo._algos.voduv._plain_signal", {plain!r})
plain = importlib.util.module_from_spec(spec)
spec.loader.exec_module(plain)

log = []
refuse = []
active = []
def hook(event, args):
    if active and event.startswith("object.") and args and args[0] in targets:
        log.append([event, args[0] is target[0], *map(repr, args[1:])])
        if event in refuse:
            raise RuntimeError("refused by the hook")
targets = (m.savitzky_golay, m.Smooth.savitzky_golay, plain.savitzky_golay,
           plain.Smooth.savitzky_golay)
target = [None]
sys.addaudithook(hook)
warnings.showwarning = lambda message, category, *rest: log.append(
    ["warning", category.__name__])
warnings.simplefilter("always")

def delete(f, name):
    delattr(f, name)

ACCESSES = [
    ("read", "__code__", None), ("read", "func_code", None), ("read", "__defaults__", None),
    ("read", "func_defaults", None), ("read", "__kwdefaults__", None),
    ("read", "__globals__", None), ("read", "__doc__", None), ("read", "__dict__", None),
    ("read", "__name__", None), ("read", "__annotations__", None),
    ("set", "__defaults__", (9,)), ("set", "func_defaults", (8, 7)),
    ("set", "__defaults__", None), ("del", "__defaults__", None), ("del", "func_defaults", None),
    ("set", "__kwdefaults__", {{"k": 1}}), ("set", "__kwdefaults__", None),
    ("del", "__kwdefaults__", None),
    ("set", "__defaults__", [1]), ("set", "func_defaults", 3), ("set", "__kwdefaults__", (1,)),
    ("set", "__doc__", "text"), ("set", "__module__", "elsewhere"),
]
ALIASES = {{"func_code": "__code__", "func_defaults": "__defaults__"}}

def access(f, how, name, value, python):
    if python:
        name = ALIASES.get(name, name)
    target[0] = f
    saved = (f.__defaults__, f.__kwdefaults__)
    del log[:]
    active.append(True)
    try:
        if how == "read":
            getattr(f, name)
        elif how == "set":
            setattr(f, name, value)
        else:
            delattr(f, name)
        outcome = "done"
    except Exception as exc:
        outcome = [type(exc).__name__, str(exc)]
    del active[:]
    seen = list(log)
    del log[:]
    after = repr((f.__defaults__, f.__kwdefaults__))
    if python:  # a Python function issues no RuntimeWarning
        seen = [e for e in seen if e[0] != "warning"]
    f.__defaults__, f.__kwdefaults__ = saved
    del log[:]
    return [seen, outcome, after]

result = {{}}
for refused in ([], ["object.__getattr__", "object.__setattr__", "object.__delattr__"]):
    refuse[:] = refused
    for pair in ((m.savitzky_golay, plain.savitzky_golay),
                 (m.Smooth.savitzky_golay, plain.Smooth.savitzky_golay)):
        for how, name, value in ACCESSES:
            key = f"{{pair[0].__qualname__}} {{how}} {{name}} {{value!r}} refused={{bool(refused)}}"
            result[key] = [access(pair[0], how, name, value, False),
                           access(pair[1], how, name, value, True)]
refuse[:] = []
target[0] = m.savitzky_golay
other_code = plain.savitzky_golay.__code__
active.append(True)
try:
    m.savitzky_golay.__code__ = other_code
except AttributeError:
    result["__code__ is read-only"] = log[:]
del active[:]
print(json.dumps(result))
"""


def test_audit_events_are_those_of_a_python_function(python_run):
    """Reading __code__, __defaults__ or __kwdefaults__ (or an alias) raises the audit events of a
    Python function with the same arguments, under the dunder name; a refused value raises none;
    None and deletion raise object.__delattr__; a hook that raises stops the access with its
    exception and no warning. The RuntimeWarning of an assignment follows its event."""
    from pathlib import Path
    plain_file = str(Path(__file__).resolve().parent.parent / "bench" / "plain_signal.py")
    done = python_run(AUDIT_CODE.format(plain=plain_file))
    assert done.returncode == 0, done.stderr[-4000:]
    result = json.loads(done.stdout)
    assert result.pop("__code__ is read-only") == []
    for key, (ext_side, python_side) in result.items():
        ext_events, outcome, after = ext_side
        without_warning = [e for e in ext_events if e[0] != "warning"]
        assert [without_warning, outcome, after] == python_side, key
        if any(e[0] == "warning" for e in ext_events):
            # one warning, right after the event of an assignment that was let through
            assert [e[0] for e in ext_events][-1] == "warning" and len(ext_events) == 2, key
            assert ext_events[0][0] in ("object.__setattr__", "object.__delattr__"), key
        accepted = (" set " in key or " del " in key) and outcome == "done" \
            and "defaults" in key
        assert any(e[0] == "warning" for e in ext_events) == accepted, key
    assert result["savitzky_golay read func_code None refused=False"][0][0] == [
        ["object.__getattr__", True, "'__code__'"]]


# A hook told of a read or an assignment of __defaults__ / __kwdefaults__ that assigns the
# attribute itself. A read gives the value the hook stored, and the value it replaced (held by
# nothing else) goes at that assignment, as with a Python function: a value read before the
# event would be freed by then. Of two assignments, the outer (the one made last) wins. A fresh
# interpreter, since audit hooks stay; a freed value read back is a crash there.
MUTATING_HOOK_CODE = r"""
import gc, importlib.util, sys, warnings, weakref
import tarvo._algos.voduv.signal as m
spec = importlib.util.spec_from_file_location("tarvo._algos.voduv._plain_signal", {plain!r})
plain = importlib.util.module_from_spec(spec)
spec.loader.exec_module(plain)
warnings.simplefilter("ignore")  # the module's RuntimeWarning of an assignment

class Marker:
    pass

armed = []
def hook(event, args):
    if armed and event == armed[0][0] and args[0] is armed[0][1] and args[1] == armed[0][2]:
        _, f, name, value = armed.pop()
        setattr(f, name, value)
sys.addaudithook(hook)

def fresh(name):  # a value held by the function alone, and a way to see that it is gone
    marker = Marker()
    value = (marker, 1) if name == "__defaults__" else {{"k": marker}}
    return value, weakref.ref(marker)

def reads(f, name, replacement):
    old, gone = fresh(name)
    setattr(f, name, old)
    del old
    armed.append(("object.__getattr__", f, name, replacement))
    got = getattr(f, name)
    return [got == replacement, gone() is None]

def writes(f, name, inner, outer):
    armed.append(("object.__setattr__", f, name, inner))
    setattr(f, name, outer)
    return [getattr(f, name) == outer]

results = []
for pair in ((m.savitzky_golay, plain.savitzky_golay),
             (m.Smooth.moving_average, plain.Smooth.moving_average)):
    for name, a, b in (("__defaults__", (7, 8), (9,)), ("__kwdefaults__", {{"a": 1}}, {{"b": 2}})):
        for rounds in range(50):
            outcome = [reads(f, name, a) + writes(f, name, a, b) for f in pair]
            assert outcome[0] == outcome[1] == [True, True, True], (pair[0], name, outcome)
            gc.collect()
        for f in pair:
            setattr(f, name, None)
print("ok")
"""


def test_audit_hooks_that_change_the_attribute_they_are_told_about(python_run):
    from pathlib import Path
    plain_file = str(Path(__file__).resolve().parent.parent / "bench" / "plain_signal.py")
    done = python_run(MUTATING_HOOK_CODE.format(plain=plain_file))
    assert done.returncode == 0 and done.stdout.strip() == "ok", (done.returncode,
                                                                   done.stderr[-4000:])
