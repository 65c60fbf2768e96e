"""What the module remembers between calls must never show: after warm-up calls, a change to
anything a remembered answer depends on gives the same host calls, results, exceptions, messages
and traceback lines as the plain-Python module (bench/plain_signal.py) under the same change, and
so does undoing the change."""

import builtins
import gc
import textwrap
import types
import weakref

import pytest

import tarvo._algos.voduv.signal as ext

from cache_twins import EXT_FILE, PLAIN_FILE, PLAIN_NAME, load_plain
from conftest import take_every_watcher


class Data:
    shape = (4, 10)
    size = 40

    def __repr__(self):
        return "<data>"


class Host:
    """Recording np, signal and error as real module objects (as the host package has them)."""

    def __init__(self):
        self.log = []
        self.x = Data()
        host = self

        class Mask:
            def sum(self):
                host.log.append(("sum",))
                return 0

        def record(name, result):
            def call(*args, **kwargs):
                host.log.append((name, args, kwargs))
                return result(*args)
            call.__name__ = name
            return call

        class VoduvError(ValueError):
            def __init__(self, **kwargs):
                host.log.append(("VoduvError", kwargs))
                super().__init__(kwargs.get("errors"))

        self.np = types.ModuleType("np")
        self.np.clip = record("clip", lambda w, lo, hi: ("clipped", w))
        self.np.isnan = record("isnan", lambda d: Mask())
        self.np.full = record("full", lambda shape, nan: ("full", shape))
        self.np.nan = float("nan")
        self.signal = types.ModuleType("signal")
        self.signal.savgol_filter = record("savgol_filter", lambda d, w, p: ("filtered", d))
        self.error = types.ModuleType("error")
        self.error.VoduvError = VoduvError
        self.axis_init = record("axis_init", lambda d, a: (d, 0 if a is None else a))
        self.record = record

    def install(self, module):
        for name in ("np", "signal", "error", "axis_init"):
            setattr(module, name, getattr(self, name))


def shadowed(m, x):
    obj = m.Smooth(x, 5)
    obj._smooth_base_ = lambda *args: ("instance attribute", args)
    return obj.moving_average()


CALLS = [
    lambda m, x: m.savitzky_golay(x),
    lambda m, x: m.savitzky_golay(x, window_size=7, edge_mode="wrap", times=2),
    lambda m, x: m.moving_average(x, 3, 0),
    lambda m, x: m.Smooth(x, 5).moving_average(),
    lambda m, x: m.Smooth(x, 5, 2, edge_mode="mirror").savitzky_golay(3),
    lambda m, x: sorted(vars(m.SmoothUtils(x, 5, edge_mode="nearest")).items()),
    lambda m, x: m.savitzky_golay(x, edge_mode="bad"),
    shadowed,
]


def traceback_lines(exc):
    lines, tb = [], exc.__traceback__.tb_next
    while tb is not None:
        code = tb.tb_frame.f_code
        place = "module" if code.co_filename in (EXT_FILE, PLAIN_FILE) else code.co_filename
        lines.append((place, code.co_name.rsplit(".", 1)[-1], tb.tb_lineno))
        tb = tb.tb_next
    return lines


current_host = []


def observe(module, host):
    current_host[:] = [host]
    seen = []
    for call in CALLS:
        host.log.clear()
        try:
            outcome = ("returned", repr(call(module, host.x)))
        except Exception as exc:
            outcome = ("raised", type(exc).__name__, str(exc), traceback_lines(exc))
        seen.append((list(host.log), outcome))
    # Each host has its own data object: compare what they show, and the modules by one name.
    return repr(seen).replace(PLAIN_NAME, ext.__name__)


@pytest.fixture
def twins():
    """(module, host) for the extension and the plain module, each with its own recording host."""
    plain = load_plain()
    saved = {m: {n: getattr(m, n) for n in ("np", "signal", "error", "axis_init", "Smooth")}
             for m in (ext, plain)}
    pairs = []
    for module in (ext, plain):
        host = Host()
        host.install(module)
        pairs.append((module, host))
    yield pairs
    for module, names in saved.items():
        for name, value in names.items():
            setattr(module, name, value)


# --- the changes: each takes (module, host), makes the change and returns its undo -----------

def set_class_attr(cls_name, attr, make):
    def change(m, h):
        cls = getattr(m, cls_name)
        missing = object()
        old = cls.__dict__.get(attr, missing)
        if make is None:
            delattr(cls, attr)
        else:
            setattr(cls, attr, make(m, h))

        def undo():
            if old is missing:
                if attr in cls.__dict__:
                    delattr(cls, attr)
            else:
                setattr(cls, attr, old)
        return undo
    return change


def logged_replacement(name):
    def make(m, h):
        def method(self, *args):
            h.log.append((name, args))
            return (name, args)
        return method
    return make


def logged_wrapper(cls_name, attr):
    def make(m, h):
        original = getattr(m, cls_name).__dict__[attr]

        def method(self, *args):
            h.log.append((f"{cls_name}.{attr}", len(args)))
            return original(self, *args)
        return method
    return make


def logged_property(attr, raising=False):
    def make(m, h):
        def get(self):
            h.log.append(("get", attr))
            return self.__dict__["stored" + attr]

        def put(self, value):
            h.log.append(("set", attr))
            if raising:
                raise ValueError(f"{attr} refused")
            self.__dict__["stored" + attr] = value
        return property(get, put)
    return make


class GetOnly:
    def __get__(self, obj, owner=None):
        return "from the class"


def logged_access(m, h):
    def __getattribute__(self, name):
        h.log.append(("getattr", name))
        return object.__getattribute__(self, name)

    def __setattr__(self, name, value):
        h.log.append(("setattr", name))
        object.__setattr__(self, name, value)
    cls = m.Smooth
    cls.__getattribute__, cls.__setattr__ = __getattribute__, __setattr__

    def undo():
        del cls.__getattribute__, cls.__setattr__
    return undo


def other_base(m, h):
    class Alternative(m.SmoothUtils):
        def __init__(self, *args):
            h.log.append(("Alternative.__init__", len(args)))
            super().__init__(*args)
    m.Smooth.__bases__ = (Alternative,)

    def undo():
        m.Smooth.__bases__ = (m.SmoothUtils,)
    return undo


def set_global(make):
    def change(m, h):
        missing = object()
        old = m.__dict__.get("Smooth", missing)
        m.Smooth = make(m, h)

        def undo():
            m.Smooth = old
        return undo
    return change


def subclass_with_methods(m, h):
    class Sub(m.Smooth):
        def savitzky_golay(self, *args):
            h.log.append(("Sub.savitzky_golay", args))
            return super().savitzky_golay(*args)

        def _smooth_base_(self, *args):
            h.log.append(("Sub._smooth_base_", args))
            return super()._smooth_base_(*args)
    return Sub


def subclass_with_new(m, h):
    class Sub(m.Smooth):
        def __new__(cls, *args):
            h.log.append(("Sub.__new__", len(args)))
            return super().__new__(cls)
    return Sub


def subclass_with_metaclass(m, h):
    class Meta(type):
        def __call__(cls, *args, **kwargs):
            h.log.append(("Meta.__call__", len(args)))
            return super().__call__(*args, **kwargs)

    class Sub(m.Smooth, metaclass=Meta):
        pass
    return Sub


def subclass_changing_class(m, h):
    class Other(m.Smooth):
        def moving_average(self):
            h.log.append(("Other.moving_average",))
            return "other"
        savitzky_golay = moving_average

    class Sub(m.Smooth):
        def __init__(self, *args):
            super().__init__(*args)
            self.__class__ = Other
    return Sub


def subclass_shadowing(m, h):
    class Sub(m.Smooth):
        def __init__(self, *args):
            super().__init__(*args)
            self._smooth_base_ = lambda *a: ("shadow", a)
    return Sub


def subclass_plain(m, h):
    class Sub(m.Smooth):
        pass
    return Sub


def module_global(name, make):
    def change(m, h):
        old = m.__dict__[name]
        if make is None:
            delattr(m, name)
        else:
            setattr(m, name, make(m, h))

        def undo():
            setattr(m, name, old)
        return undo
    return change


def other_np(m, h):
    np = types.ModuleType("np2")
    np.clip = h.record("clip2", lambda w, lo, hi: ("clipped2", w))
    np.isnan, np.full, np.nan = h.np.isnan, h.np.full, h.np.nan
    return np


def axis_init_in_builtins(m, h):
    old = m.axis_init
    del m.axis_init
    # The builtins are shared: the one there calls the host of the module being observed.
    builtins.axis_init = lambda data, axis: current_host[0].axis_init(data, axis)

    def undo():
        if hasattr(builtins, "axis_init"):
            del builtins.axis_init
        m.axis_init = old
    return undo


def host_attr(module_name, attr, make):
    def change(m, h):
        module = getattr(h, module_name)
        old = getattr(module, attr)
        setattr(module, attr, make(h))

        def undo():
            setattr(module, attr, old)
        return undo
    return change


class OtherError(Exception):
    def __init__(self, **kwargs):
        super().__init__("other", sorted(kwargs))


def during_call(mutate):
    """axis_init makes the change in the middle of each call (the first one only)."""
    def change(m, h):
        original = m.axis_init
        undos = []

        def axis_init(data, axis):
            if not undos:
                undos.append(mutate(m, h))
            return original(data, axis)
        m.axis_init = axis_init

        def undo():
            m.axis_init = original
            for u in undos:
                u()
        return undo
    return change


def property_that_shadows(m, h):
    """A `_times` property whose setter stores methods on the instance and then takes itself
    off the class again, so that the class looks as before."""
    def put(self, value):
        del m.Smooth._times
        self._times = value
        self.savitzky_golay = lambda *a: ("shadowed in construction", a)
        self.moving_average = lambda *a: ("shadowed in construction", a)
    m.Smooth._times = property(lambda self: None, put)

    def undo():
        if "_times" in m.Smooth.__dict__:
            del m.Smooth._times
    return undo


def module_function_as_method(m, h):
    """Smooth.savitzky_golay is the module-level function, so a module-level call's new instance
    reaches axis_init as `data`. There, once, _smooth_base_ is replaced and the original method
    body runs on that instance: it must find the replacement."""
    cls = m.Smooth
    method, base = cls.__dict__["savitzky_golay"], cls.__dict__["_smooth_base_"]
    cls.savitzky_golay = m.savitzky_golay
    cls.__repr__ = lambda self: "<a Smooth instance>"  # the log shows it: no address in it
    original = m.axis_init

    def axis_init(data, axis):
        if isinstance(data, cls) and cls.__dict__["savitzky_golay"] is m.savitzky_golay:
            cls.savitzky_golay = method
            cls._smooth_base_ = logged_replacement("replaced base")(m, h)
            h.log.append(("method body on the new instance", method(data)))
        return original(data, axis)
    m.axis_init = axis_init

    def undo():
        cls.savitzky_golay, cls._smooth_base_ = method, base
        del cls.__repr__
        m.axis_init = original
    return undo


class Shadow:
    def __init__(self, name):
        self.name = name

    def __call__(self, *args):
        return ("shadowed", self.name, args)

    def __repr__(self):
        return f"<shadow of {self.name}>"


def shadowed_through_gc(m, h):
    """np.clip, called during construction, finds the instances under construction through the
    garbage collector and shadows their methods with instance attributes."""
    original = h.np.clip

    def clip(*args):
        for obj in gc.get_objects():
            if isinstance(obj, m.SmoothUtils) and "_window_size" not in vars(obj):
                for name in ("savitzky_golay", "moving_average", "_smooth_base_"):
                    setattr(obj, name, Shadow(name))
        return original(*args)
    h.np.clip = clip

    def undo():
        h.np.clip = original
    return undo


CHANGES = {
    "_smooth_base_ replaced": set_class_attr("Smooth", "_smooth_base_",
                                             logged_replacement("replaced base")),
    "savitzky_golay replaced": set_class_attr("Smooth", "savitzky_golay",
                                              logged_replacement("replaced sg")),
    "moving_average deleted": set_class_attr("Smooth", "moving_average", None),
    "SmoothUtils.__init__ replaced": set_class_attr(
        "SmoothUtils", "__init__", logged_wrapper("SmoothUtils", "__init__")),
    "Smooth.__init__ replaced": set_class_attr("Smooth", "__init__",
                                               logged_wrapper("Smooth", "__init__")),
    "Smooth.__init__ given to Smooth by hand": set_class_attr(
        "Smooth", "__init__", lambda m, h: m.SmoothUtils.__dict__["__init__"]),
    "_data property on Smooth": set_class_attr("Smooth", "_data", logged_property("_data")),
    "_window_size property on SmoothUtils": set_class_attr(
        "SmoothUtils", "_window_size", logged_property("_window_size")),
    "_times property that refuses": set_class_attr("Smooth", "_times",
                                                   logged_property("_times", raising=True)),
    "_edge_mode plain class attribute": set_class_attr("Smooth", "_edge_mode",
                                                       lambda m, h: "class value"),
    "_axis non-data descriptor": set_class_attr("SmoothUtils", "_axis", lambda m, h: GetOnly()),
    "__getattribute__ and __setattr__": logged_access,
    "__bases__ reassigned": other_base,
    "Smooth is a subclass with methods": set_global(subclass_with_methods),
    "Smooth is a plain subclass": set_global(subclass_plain),
    "Smooth is a subclass with __new__": set_global(subclass_with_new),
    "Smooth has a metaclass __call__": set_global(subclass_with_metaclass),
    "__class__ assigned in __init__": set_global(subclass_changing_class),
    "instance attribute shadows _smooth_base_": set_global(subclass_shadowing),
    "np deleted": module_global("np", None),
    "Smooth deleted": module_global("Smooth", None),
    "np replaced": module_global("np", other_np),
    "axis_init moved to builtins": axis_init_in_builtins,
    "np.clip replaced": host_attr("np", "clip",
                                  lambda h: h.record("clip3", lambda w, lo, hi: ("c3", w))),
    "np.nan deleted": host_attr("np", "nan", lambda h: "not a number"),
    "signal.savgol_filter replaced": host_attr(
        "signal", "savgol_filter", lambda h: h.record("sg2", lambda d, w, p: ("sg2", d))),
    "error.VoduvError replaced": host_attr("error", "VoduvError", lambda h: OtherError),
    "np replaced during a call": during_call(module_global("np", other_np)),
    "_smooth_base_ replaced during a call": during_call(
        set_class_attr("Smooth", "_smooth_base_", logged_replacement("replaced base"))),
    "property added during construction": during_call(property_that_shadows),
    "Smooth replaced during a call": during_call(set_global(subclass_with_methods)),
    "module function as a method, base replaced inside": module_function_as_method,
    "methods shadowed through gc during construction": shadowed_through_gc,
}


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_change_after_warm_up_behaves_as_plain_python(twins, change):
    (e, eh), (p, ph) = twins
    baseline = observe(p, ph)
    for _ in range(3):  # warm every cache of the extension
        assert observe(e, eh) == baseline
    undos = [change(m, h) for m, h in twins]
    try:
        changed = observe(p, ph)
        assert observe(e, eh) == changed
        assert observe(e, eh) == observe(p, ph)  # and once more, now that caches refilled
    finally:
        for undo in undos:
            undo()
    assert observe(e, eh) == baseline
    assert observe(p, ph) == baseline


def test_no_free_dict_watcher_keeps_full_lookups(python_run):
    """With every dict watcher taken before the import, nothing is remembered and changes to
    globals and host modules still show at once."""
    done = python_run(take_every_watcher("dict") + textwrap.dedent("""
        import types
        import tarvo._algos.voduv.signal as s
        np = types.ModuleType("np")
        np.clip = lambda w, lo, hi: w
        np.isnan = lambda d: Mask()
        np.nan = float("nan")
        class Mask:
            def sum(self): return 0
        class Data:
            shape = (10,); size = 10
        x = Data()
        sig = types.ModuleType("signal")
        sig.savgol_filter = lambda d, w, p, **k: ("a", w)
        s.np, s.signal, s.axis_init = np, sig, lambda d, a: (d, 0)
        assert s.savitzky_golay(x, 3) == ("a", 3)
        sig.savgol_filter = lambda d, w, p, **k: ("b", w)
        assert s.savitzky_golay(x, 3) == ("b", 3)
        np.clip = lambda w, lo, hi: 7
        assert s.savitzky_golay(x, 3) == ("b", 7)
        print("ok", len(taken))
    """))
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ok")


# --- the frames of traceback entries ----------------------------------------------------------

def module_frames(exc):
    frames, tb = [], exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == EXT_FILE:
            frames.append((tb.tb_frame, tb.tb_lineno))
        tb = tb.tb_next
    return frames


def failure(m, x):
    try:
        m.savitzky_golay(x, edge_mode="bad")
    except ValueError as exc:
        return exc
    raise AssertionError("no failure")


def looks_new(frame):
    """What a frame made for a traceback entry shows when nothing was done to it."""
    return (frame.f_trace is None and frame.f_trace_lines is True
            and frame.f_trace_opcodes is False and dict(frame.f_locals) == {}
            and frame.f_globals is ext.__dict__ and frame.f_back is None)


def frames_of(exc):
    """The frames of the module's traceback entries, extension or plain."""
    frames, tb = [], exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename in (EXT_FILE, PLAIN_FILE):
            frames.append(tb.tb_frame)
        tb = tb.tb_next
    return frames


def test_traceback_frames_are_new_whatever_was_done_to_earlier_ones(twins):
    (e, eh), _ = twins
    for _ in range(3):
        failure(e, eh.x)
    kept = failure(e, eh.x)
    first = module_frames(kept)
    assert [line for _, line in first] == [91, 28, 21]
    for frame, _ in first:
        frame.f_trace = lambda *a: None
        frame.f_trace_lines, frame.f_trace_opcodes = False, True
        frame.f_locals["left_behind"] = 1
    del kept, first, frame
    again = failure(e, eh.x)
    assert [line for _, line in module_frames(again)] == [91, 28, 21]
    assert all(looks_new(f) for f, _ in module_frames(again))
    held = failure(e, eh.x)
    assert len({id(f) for f, _ in module_frames(again) + module_frames(held)}) == 6
    assert all(looks_new(f) for f, _ in module_frames(held))


def test_held_frame_locals_stay_those_of_their_own_frame(twins):
    """f_locals held from one traceback, written after the next failure: the new traceback's
    frames show nothing of it and have mappings of their own, as plain Python's frames do."""
    seen = []
    for m, h in twins:
        for _ in range(3):
            failure(m, h.x)
        kept = failure(m, h.x)
        held = [f.f_locals for f in frames_of(kept)]
        del kept
        again = failure(m, h.x)
        held[0]["x"] = 1
        seen.append([("x" in f.f_locals, any(f.f_locals is d for d in held))
                     for f in frames_of(again)])
    assert seen[0] == seen[1] == [(False, False)] * 3


def test_what_is_put_into_a_traceback_frame_dies_with_the_traceback(twins):
    """A value stored in a frame's locals and a trace function go when the exception is
    dropped, as in plain Python, not at the next failure at that line."""
    class Value:
        pass
    seen = []
    for m, h in twins:
        for _ in range(3):
            failure(m, h.x)
        log = []
        exc = failure(m, h.x)
        frames = frames_of(exc)
        value, trace = Value(), lambda *args: None
        refs = [weakref.ref(value, lambda r: log.append("value freed")),
                weakref.ref(trace, lambda r: log.append("trace freed"))]
        frames[0].f_locals["t"] = value
        frames[1].f_trace = trace
        del value, trace, frames
        log.append("dropping the exception")
        del exc
        log.append("dropped")
        gc.collect()
        log.append("collected")
        failure(m, h.x)
        log.append("failed again")
        seen.append(log)
        del refs
    assert seen[0] == seen[1]
    assert seen[1].index("value freed") < seen[1].index("collected")


def test_traceback_frames_follow_the_module_builtins(twins):
    (e, eh), _ = twins
    for _ in range(3):
        failure(e, eh.x)
    saved = e.__builtins__
    e.__builtins__ = {"marker": True}
    try:
        frames = module_frames(failure(e, eh.x))
        assert frames and all(f.f_builtins == {"marker": True} for f, _ in frames)
    finally:
        e.__builtins__ = saved
    frames = module_frames(failure(e, eh.x))
    assert all(f.f_builtins is vars(saved) or f.f_builtins is saved for f, _ in frames)


# --- what a class attribute named like an instance attribute is can change without the class --

class Stored:
    """A plain object as a class attribute: instances shadow it, until its type changes."""


def store_and_shadow(self, obj, value):
    """A setter that also stores something else on the instance: a method shadow."""
    obj.__dict__["_edge_mode"] = value
    obj.__dict__["_smooth_base_"] = Shadow("_smooth_base_ (stored by a setter)")


class StoringDescriptor:
    __set__ = store_and_shadow


def stored_gains_set(cls_attr):
    Stored.__set__ = store_and_shadow

    def undo():
        del Stored.__set__
    return undo


def class_switched_to_descriptor(cls_attr):
    cls_attr.__class__ = StoringDescriptor

    def undo():
        cls_attr.__class__ = Stored
    return undo


def metaclass_gains_set(cls_attr):
    meta = type(cls_attr)
    meta.__set__ = store_and_shadow

    def undo():
        del meta.__set__
    return undo


def plain_object():
    return Stored()


def class_with_own_metaclass():
    class Meta(type):
        pass
    return Meta("Valued", (), {})


ATTRIBUTE_TYPE_CHANGES = {
    "the attribute's type gains __set__": (plain_object, stored_gains_set),
    "the attribute's __class__ becomes a descriptor": (plain_object, class_switched_to_descriptor),
    "a class-valued attribute's metaclass gains __set__": (class_with_own_metaclass,
                                                           metaclass_gains_set),
}


@pytest.mark.parametrize("make, mutate", ATTRIBUTE_TYPE_CHANGES.values(),
                         ids=ATTRIBUTE_TYPE_CHANGES.keys())
@pytest.mark.parametrize("inside_a_call", [False, True], ids=["between calls", "inside axis_init"])
def test_class_attribute_whose_type_changes_after_warm_up(twins, make, mutate, inside_a_call):
    undos = []
    for m, h in twins:
        m.Smooth._edge_mode = make()
        undos.append(lambda m=m: delattr(m.Smooth, "_edge_mode"))
    try:
        (e, eh), (p, ph) = twins
        assert observe(e, eh) == observe(p, ph)
        for _ in range(3):
            observe(e, eh)
        cls_attrs = [m.Smooth.__dict__["_edge_mode"] for m, _ in twins]
        if inside_a_call:
            # Both sides share one attribute type only in the first two cases; each mutation is
            # undone before the other side runs, so that both see the same sequence.
            results = []
            for (m, h), attr in zip(twins, cls_attrs):
                original, done = m.axis_init, []

                def axis_init(data, axis, original=original, attr=attr, done=done):
                    if not done:
                        done.append(mutate(attr))
                    return original(data, axis)
                m.axis_init = axis_init
                try:
                    results.append(observe(m, h))
                finally:
                    m.axis_init = original
                    for undo in done:
                        undo()
            assert results[0] == results[1]
        else:
            results = []
            for (m, h), attr in zip(twins, cls_attrs):
                undo = mutate(attr)
                try:
                    results.append((observe(m, h), observe(m, h)))
                finally:
                    undo()
            assert results[0] == results[1]
        assert observe(e, eh) == observe(p, ph)
    finally:
        for undo in undos:
            undo()


# --- lookups in dicts whose keys are not all exact str -----------------------------------------

class FlipKey(str):
    """Hashes like its text; equal to it while `mode` is "match", unequal while it is "miss",
    and raising while it is "raise". Dict lookups of the text run this __eq__ every time."""
    mode = "match"

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        if FlipKey.mode == "raise":
            raise RuntimeError("key comparison failed")
        return FlipKey.mode == "match" and str.__eq__(self, other)

    __ne__ = object.__ne__


def flip_global(m, h):
    d = vars(m)
    value = d.pop("np")
    d[FlipKey("np")] = other_np(m, h)

    def undo():
        for key in [k for k in d if type(k) is FlipKey]:
            del d[key]
        d["np"] = value
    return undo


def flip_builtin(m, h):
    value = m.__dict__.pop("axis_init")
    d = vars(builtins)
    d[FlipKey("axis_init")] = lambda data, axis: current_host[0].axis_init(data, axis)

    def undo():
        for key in [k for k in d if type(k) is FlipKey]:
            del d[key]
        m.axis_init = value
    return undo


def flip_host_attr(m, h):
    d = vars(h.np)
    value = d.pop("clip")
    d[FlipKey("clip")] = h.record("clip under a str-subclass key", lambda w, lo, hi: ("k", w))

    def undo():
        for key in [k for k in d if type(k) is FlipKey]:
            del d[key]
        d["clip"] = value
    return undo


@pytest.mark.parametrize("install", [flip_global, flip_builtin, flip_host_attr],
                         ids=["module global", "builtins fallback", "host-module attribute"])
def test_keys_that_are_not_exact_str_are_compared_at_every_lookup(twins, install):
    (e, eh), (p, ph) = twins
    undos = [install(m, h) for m, h in twins]
    try:
        for mode in ("match", "miss", "raise", "match"):
            FlipKey.mode = mode
            expected = observe(p, ph)
            for _ in range(3):  # warm up under this mode, then compare again
                assert observe(e, eh) == expected
            FlipKey.mode = "match" if mode != "match" else "miss"
            assert observe(e, eh) == observe(p, ph)
    finally:
        FlipKey.mode = "match"
        for undo in undos:
            undo()


def test_method_replaced_under_a_new_instance_is_not_called_after_it_is_gone(python_run):
    """The module-level function as Smooth's method: its new instance reaches axis_init as data,
    where _smooth_base_ is replaced (nothing else holds the old one) and the original method runs
    on it. The replacement must be called; the old function is gone."""
    done = python_run("""
        import gc
        import numpy as np
        import tarvo._algos.voduv.signal as s
        x = np.arange(12.0)
        for _ in range(5):
            s.savitzky_golay(x)
        method = s.Smooth.__dict__["savitzky_golay"]
        host_axis_init = s.axis_init
        seen = []

        def axis_init(data, axis):
            if isinstance(data, s.Smooth) and s.Smooth.__dict__["savitzky_golay"] is s.savitzky_golay:
                s.Smooth.savitzky_golay = method
                s.Smooth._smooth_base_ = lambda self, *args: "replacement"
                gc.collect()
                seen.append(method(data))
            return host_axis_init(data, axis)
        s.axis_init = axis_init
        s.Smooth.savitzky_golay = s.savitzky_golay
        try:
            s.savitzky_golay(x)
        except TypeError:
            pass  # the inner Smooth gets the instance as data, which the host refuses
        print(seen)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "['replacement']"


# --- where the module follows its own documented rule, not the specialised interpreter -------
# (These stay out of the comparison with plain Python: CPython's specialised bytecode goes stale
# in the first two, and the module's lookup deliberately differs in the third.)

def test_host_module_switched_to_a_subclass_with_a_property(twins):
    (e, eh), _ = twins
    for _ in range(3):
        observe(e, eh)

    class WithProperty(types.ModuleType):
        @property
        def clip(self):
            eh.log.append(("clip property",))
            return lambda w, lo, hi: ("from the property", w)
    eh.np.__class__ = WithProperty
    try:
        eh.log.clear()
        result = e.SmoothUtils(eh.x, 5)
        assert ("clip property",) in eh.log
        assert result._window_size == ("from the property", 5)
    finally:
        eh.np.__class__ = types.ModuleType


def test_abstract_methods_set_after_warm_up(twins):
    (e, eh), (p, ph) = twins
    for _ in range(3):
        observe(e, eh)
    messages = []
    for m, h in [(p, ph), (e, eh)]:  # the plain module cold, the extension warm
        m.Smooth.__abstractmethods__ = frozenset({"extra"})
        try:
            with pytest.raises(TypeError) as raised:
                m.Smooth(h.x, 5)
            messages.append(str(raised.value))
            with pytest.raises(TypeError) as raised:
                m.savitzky_golay(h.x)
            messages.append(str(raised.value))
        finally:
            m.Smooth.__abstractmethods__ = frozenset()
    assert messages[:2] == messages[2:]
    assert "Can't instantiate abstract class Smooth" in messages[0]
    assert observe(e, eh) == observe(p, ph)


def test_builtins_getattr_supplies_a_missing_global_at_every_call(twins):
    (e, eh), _ = twins
    for _ in range(3):
        observe(e, eh)
    original = e.__dict__.pop("axis_init")
    supplied = []

    def __getattr__(name):
        if name != "axis_init":
            raise AttributeError(name)
        supplied.append(name)
        return lambda data, axis: (data, len(supplied) % 2)
    builtins.__getattr__ = __getattr__
    try:
        axes = [e.SmoothUtils(eh.x, 5)._axis for _ in range(3)]
        assert axes == [1, 0, 1] and len(supplied) == 3
    finally:
        del builtins.__getattr__
        e.axis_init = original


def test_builtins_switched_to_a_subclass_with_a_property(twins):
    (e, eh), _ = twins
    original = e.__dict__.pop("axis_init")
    builtins.axis_init = lambda data, axis: current_host[0].axis_init(data, axis)
    for _ in range(3):
        observe(e, eh)

    class WithProperty(types.ModuleType):
        @property
        def axis_init(self):
            return lambda data, axis: (data, 1)
    builtins.__class__ = WithProperty
    try:
        assert e.SmoothUtils(eh.x, 5)._axis == 1
    finally:
        builtins.__class__ = types.ModuleType
        del builtins.axis_init
        e.axis_init = original
    assert e.SmoothUtils(eh.x, 5, axis=1)._axis == 1


# --- the super() step, through class dicts whose keys are not all exact str -------------------

def mixin_after_smooth(m, h, key):
    """A subclass whose MRO has, right after Smooth, a class whose dict holds `key`."""
    mixin = type("Mixin", (m.SmoothUtils,), {key: logged_wrapper("SmoothUtils", "__init__")(m, h)})
    return type("Sub", (m.Smooth, mixin), {})


def super_through_flip_key(m, h):
    old = m.Smooth
    m.Smooth = mixin_after_smooth(m, h, FlipKey("__init__"))

    def undo():
        m.Smooth = old
    return undo


def bases_reassigned_during_super(m, h):
    """The key's __eq__ reassigns the subclass's __bases__ while super() walks its MRO (once):
    the walk goes on over the MRO it started with."""
    armed, reuse = [], []  # armed once the subclass exists (making it looks the name up too)

    class Reassigning(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            if armed:
                armed.clear()
                m.Smooth.__bases__ = (smooth,)
                # The MRO the walk started with is gone now: take its memory for other tuples.
                reuse.extend(tuple(range(k, k + 5)) for k in range(50))
            return False
        __ne__ = object.__ne__
    smooth = m.Smooth
    m.Smooth = mixin_after_smooth(m, h, Reassigning("__init__"))
    armed.append(True)

    def undo():
        m.Smooth = smooth
        reuse.clear()
    return undo


@pytest.mark.parametrize("mode_after", ["match", "miss", "raise"])
def test_super_step_through_a_key_that_is_not_exact_str(twins, mode_after):
    (e, eh), (p, ph) = twins
    undos = [super_through_flip_key(m, h) for m, h in twins]
    try:
        FlipKey.mode = "miss"
        expected = observe(p, ph)
        for _ in range(3):
            assert observe(e, eh) == expected
        FlipKey.mode = mode_after
        assert observe(e, eh) == observe(p, ph)
    finally:
        FlipKey.mode = "match"
        for undo in undos:
            undo()


def test_bases_reassigned_while_super_walks_the_mro(twins):
    (e, eh), (p, ph) = twins
    for _ in range(3):
        observe(e, eh)
    undos = [bases_reassigned_during_super(m, h) for m, h in twins]
    try:
        assert observe(e, eh) == observe(p, ph)
    finally:
        for undo in undos:
            undo()


def test_frames_take_the_callers_builtins_when_the_module_has_none(twins):
    """Without __builtins__ in the module dict, a new frame takes the builtins of the code that
    is running; a kept frame must not stand in for it then."""
    (e, eh), _ = twins
    saved = e.__dict__.pop("__builtins__")
    try:
        for _ in range(3):
            failure(e, eh.x)
        theirs = dict(vars(builtins), marker=True)
        namespace = {"__builtins__": theirs, "e": e, "x": eh.x}
        exec("try:\n    e.savitzky_golay(x, edge_mode='bad')\n"
             "except ValueError as caught:\n    exc = caught", namespace)
        frames = module_frames(namespace["exc"])
        assert frames and all(f.f_builtins is theirs for f, _ in frames)
    finally:
        e.__builtins__ = saved


class CountingKey(str):
    """Hashes like its text, never equal to it, and logs every comparison."""
    log = None

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        CountingKey.log.append(("key compared",))
        return False

    __ne__ = object.__ne__


class BoundInit:
    """An __init__ that is not a method descriptor: super() binds it through __get__."""

    def __init__(self, log, target):
        self.log, self.target = log, target

    def __get__(self, obj, owner=None):
        self.log.append(("bound", owner.__name__))
        return lambda *args: self.target(obj, *args)


def test_super_step_to_a_descriptor_that_is_not_a_method(twins):
    """super() walks the MRO once and binds what it finds; the key's comparisons and the
    binding show in the log, once each per call."""
    undos = []
    for m, h in twins:
        old = m.Smooth
        mixin = type("Mixin", (m.SmoothUtils,),
                     {"__init__": BoundInit(h.log, m.SmoothUtils.__dict__["__init__"])})
        mixin_keyed = type("Keyed", (mixin,), {CountingKey("__init__"): None})
        m.Smooth = type("Sub", (m.Smooth, mixin_keyed), {})
        undos.append(lambda m=m, old=old: setattr(m, "Smooth", old))
    try:
        (e, eh), (p, ph) = twins
        CountingKey.log = ph.log
        expected = observe(p, ph)
        CountingKey.log = eh.log
        for _ in range(3):
            assert observe(e, eh) == expected
    finally:
        for undo in undos:
            undo()


# --- when temporaries are let go ------------------------------------------------------------

class Lifetimes:
    """A host whose every value is a new object whose weakref callback logs when it is freed, so
    that the log shows where each temporary is let go between the host calls."""

    def __init__(self, module):
        self.module = module
        self.log = []
        self.refs = []
        self.count = 0
        self.all_nan = False
        self.hooks = {}
        host = self

        class Obj:
            def __init__(self, label):
                self.label = label

            def __repr__(self):
                return self.label

        class Truth(Obj):
            def __bool__(self):
                host.event("bool")
                return host.all_nan

        class Count(Obj):
            def __eq__(self, other):
                host.event("==", other)
                return host.new(Truth, "equal")
            __hash__ = None

        class Mask(Obj):
            def sum(self):
                host.event("sum")
                return host.new(Count, "count")

        class Shape(Obj):
            def __getitem__(self, axis):
                host.event("shape[]", axis)
                return host.new(Obj, "max_window_size")

        class Array(Obj):
            @property
            def shape(self):
                host.event("shape")
                return host.new(Shape, "shape")

            @property
            def size(self):
                host.event("size")
                return host.new(Obj, "size")

        class VoduvError(ValueError):
            def __init__(self, **kwargs):
                host.event("VoduvError", kwargs)
                super().__init__(kwargs.get("errors"))

        self.Obj, self.Array = Obj, Array
        self.np = self.make_np("np")
        self.signal = types.ModuleType("signal")
        self.signal.savgol_filter = self.function(
            "savgol_filter", lambda d, w, p, **kw: host.new(Array, "filtered"))
        self.error = types.ModuleType("error")
        self.error.VoduvError = VoduvError
        self.axis_init = self.function(
            "axis_init", lambda d, a: (host.new(Array, "data"), host.new(Obj, "axis")))
        self.x = Array("x")
        self.Mask = Mask

    def make_np(self, name):
        np = types.ModuleType(name)
        np.clip = self.function(name + ".clip", lambda w, lo, hi: self.new(self.Obj, "clipped"))
        np.isnan = self.function(name + ".isnan", lambda d: self.new(self.Mask, "mask"))
        np.full = self.function(name + ".full", lambda s, n: self.new(self.Obj, "full"))
        np.nan = self.Obj(name + ".nan")
        self.refs.append(weakref.ref(np, lambda r: self.log.append(("freed", name))))
        return np

    def new(self, kind, label):
        self.count += 1
        label = f"{label}{self.count}"
        obj = kind(label)
        self.refs.append(weakref.ref(obj, lambda r: self.log.append(("freed", label))))
        return obj

    def event(self, name, *args):
        self.log.append((name, *map(repr, args)))
        hook = self.hooks.pop(name, None)
        if hook:
            hook()

    def function(self, name, result):
        def call(*args, **kwargs):
            self.event(name, *args, *kwargs.values())
            return result(*args, **kwargs)
        return call

    def install(self):
        for name in ("np", "signal", "error", "axis_init"):
            setattr(self.module, name, getattr(self, name))


def times_removed_during_the_passes(m, h):
    class Times(h.Obj):
        def __index__(self):
            return 2
    obj = m.Smooth(h.x, 5, h.new(Times, "times"))
    h.hooks["savgol_filter"] = lambda: delattr(obj, "_times")
    return obj.savitzky_golay()


def np_rebound_while_the_shape_is_read(m, h):
    h.all_nan = True
    obj = m.Smooth(h.x, 5)
    h.np = None  # the module's np is its only holder now

    def rebind():
        m.np = h.make_np("np2")
    h.hooks["shape"] = rebind
    return obj._smooth_base_()


def np_rebound_during_isnan(m, h):
    h.np = None

    def rebind():
        m.np = h.make_np("np2")
    h.hooks["np.isnan"] = rebind
    return m.moving_average(h.x, 3)


def axis_init_rebound_during_its_call(m, h):
    h.refs.append(weakref.ref(h.axis_init, lambda r: h.log.append(("freed", "axis_init"))))
    h.axis_init = None

    def rebind():
        m.axis_init = h.function("axis_init2", lambda d, a: (h.new(h.Array, "data"), 0))
    h.hooks["axis_init"] = rebind
    # (A Smooth, not a SmoothUtils: the order in which an instance lets go of its attributes
    # follows its class's shared keys, which the interpreter lays out in advance when the class
    # body defines __init__ as a Python function.)
    return m.Smooth(h.x, 5, edge_mode="nearest")._window_size


def method_shadowed_on_the_new_instance(m, h):
    """An instance attribute shadows the method that the module-level function calls on its new
    instance: the interpreter lets go of the instance before that call (it is no method call)."""
    def shadow():
        for obj in gc.get_objects():
            if type(obj) is m.Smooth:
                object.__setattr__(obj, "savitzky_golay", h.function(
                    "shadowing savitzky_golay", lambda *args: h.new(h.Obj, "shadowed")))
    h.hooks["np.clip"] = shadow
    return m.savitzky_golay(h.x, 5)


def all_nan(m, h):
    h.all_nan = True
    return m.savitzky_golay(h.x, 3)


LIFETIME_CALLS = {
    "savitzky_golay, two passes": lambda m, h: m.savitzky_golay(h.x, 5, 2),
    "Smooth(...).moving_average()": lambda m, h: m.Smooth(h.x, 7).moving_average(),
    "Smooth.savitzky_golay unbound": lambda m, h: m.Smooth.savitzky_golay(m.Smooth(h.x, 3), 3),
    "all NaN": all_nan,
    "np rebound while the shape is read": np_rebound_while_the_shape_is_read,
    "np rebound during np.isnan": np_rebound_during_isnan,
    "_times removed during the passes": times_removed_during_the_passes,
    "axis_init rebinds itself during its call": axis_init_rebound_during_its_call,
    "method shadowed on the new instance": method_shadowed_on_the_new_instance,
}


@pytest.mark.parametrize("call", LIFETIME_CALLS.values(), ids=LIFETIME_CALLS.keys())
def test_temporaries_are_let_go_where_plain_python_lets_them_go(call):
    plain = load_plain()
    logs = []
    for module in (ext, plain):
        saved = {n: getattr(module, n) for n in ("np", "signal", "error", "axis_init")}
        try:
            for warm in (True, False):
                host = Lifetimes(module)
                host.install()
                result = call(module, host)
                host.log.append(("returned", repr(result)))
                del result
                if not warm:
                    logs.append(host.log)
        finally:
            for name, value in saved.items():
                setattr(module, name, value)
    assert logs[0] == logs[1]


# --- class dicts written behind the type's back ------------------------------------------------

DIRECT_WRITE = r"""
import gc, sys, types, weakref
sys.path.insert(0, {tests!r})
from cache_twins import load_plain
import tarvo._algos.voduv.signal as ext
plain = load_plain()

{stub_host}
def run(m, where):
    log = []
    install_stub_host(m)
    smooth = m.Smooth
    if where == "mixin":
        def mixin_init(self, *args):
            log.append("mixin __init__")
            super(Mixin, self).__init__(*args)
        Mixin = type("Mixin", (m.SmoothUtils,), {{"__init__": mixin_init}})
        del mixin_init
        smooth = type("Sub", (m.Smooth, Mixin), {{}})
        target = Mixin
    else:
        target = m.SmoothUtils
    def calls():
        return [m.savitzky_golay(Data(), 3), smooth(Data(), 5).moving_average(),
                sorted(vars(smooth(Data(), 7)))]
    for _ in range(3):
        log.append(calls())
    # the real dict, found through the mapping proxy, written without the type knowing
    real = gc.get_referents(target.__dict__)[0]
    old = real["__init__"]
    if where == "mixin":
        weakref.finalize(old, log.append, "old __init__ freed")
    del old
    def new_init(self, data, window_size, *rest):
        log.append(("new __init__", window_size))
        self._data, self._axis, self._window_size = data, 0, window_size
        self._times, self._edge_mode = 1, "wrap"
    real["__init__"] = new_init
    del new_init, real
    gc.collect()
    log.append("written")
    for _ in range(2):
        log.append(calls())
    return repr(log).replace(plain.__name__, ext.__name__)

for where in ("SmoothUtils", "mixin"):
    assert run(ext, where) == run(plain, where), (where, run(ext, where), run(plain, where))
print("ok")
"""


# A host that returns at once, installed as a module's globals (scripts of fresh interpreters).
STUB_HOST = r"""
class Data:
    shape = (4, 10)
    size = 40

class Mask:
    def sum(self):
        return 0

def install_stub_host(m):
    m.np = types.SimpleNamespace(clip=lambda w, lo, hi: w, isnan=lambda d: Mask())
    m.signal = types.SimpleNamespace(savgol_filter=lambda d, w, p, **k: ("filtered", w))
    m.axis_init = lambda d, a: (d, 0)
"""


def test_class_dict_written_behind_the_types_back(python_run):
    """A new __init__ stored straight into the real dict of SmoothUtils, or of a mixin between
    Smooth and SmoothUtils: super() finds it as plain Python's super() does, and the old one,
    once nothing holds it, is never called (today: a crash)."""
    from pathlib import Path
    done = python_run(DIRECT_WRITE.format(tests=str(Path(__file__).resolve().parent),
                                          stub_host=STUB_HOST))
    assert done.returncode == 0 and done.stdout.strip() == "ok", (done.returncode,
                                                                   done.stderr[-4000:])


# A replaced __init__ goes at the assignment, as in plain Python, also when no type watcher is
# free (all taken before the import, so that the class's tag changes announce nothing): what the
# module remembers of it is dropped at the event of the dict that held it; for Smooth and for a
# subclass that inherits its __init__. (Written straight into the class's real dict instead, the
# interpreter's own attribute cache keeps the freed value: plain Python crashes there.)
REPLACED_INIT = r"""
import importlib.util, types, weakref
import tarvo._algos.voduv.signal as ext
spec = importlib.util.spec_from_file_location("tarvo._algos.voduv._plain_signal", {plain!r})
plain = importlib.util.module_from_spec(spec)
spec.loader.exec_module(plain)

{stub_host}
def run(m, which):
    log = []
    install_stub_host(m)
    cls = m.Smooth if which == "Smooth" else type("Sub", (m.Smooth,), {{}})
    for _ in range(3):  # warm up
        log.append(cls(Data(), 5).moving_average())
    # The module's own __init__, held by its class alone: it must go at the assignment.
    weakref.finalize(m.Smooth.__dict__["__init__"], log.append, "old __init__ freed")
    def new_init(self, *args):
        log.append("new __init__")
        m.SmoothUtils.__init__(self, *args)
    m.Smooth.__init__ = new_init
    del new_init
    log.append("assigned")
    for _ in range(2):
        log.append(cls(Data(), 5).moving_average())
    return repr(log)

a, b = run(ext, {which!r}), run(plain, {which!r})
assert a == b, (a, b)
assert "'old __init__ freed', 'assigned'" in a, a
print("ok")
"""


@pytest.mark.parametrize("which", ["Smooth", "subclass"])
@pytest.mark.parametrize("take", [True, False], ids=["no free type watcher", "type watchers free"])
def test_replaced_init_goes_at_the_assignment(python_run, take, which):
    from pathlib import Path
    plain = Path(__file__).resolve().parent.parent / "bench" / "plain_signal.py"
    script = REPLACED_INIT.format(which=which, plain=str(plain), stub_host=STUB_HOST)
    done = python_run((take_every_watcher("type") if take else "") + script)
    assert done.returncode == 0 and done.stdout.strip() == "ok", (done.returncode,
                                                                   done.stderr[-4000:])
