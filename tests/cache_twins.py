"""The extension and the plain-Python module (bench/plain_signal.py) driven side by side.

A hypothesis state machine interleaves calls through every entry point with changes to anything
a remembered answer of the extension could depend on: methods, __init__, descriptors and the
types of descriptor objects, __class__ and __bases__, the Smooth global, host names and host
attributes (replaced, deleted, moved to the builtins, stored under str-subclass keys whose
equality can stop matching), and the module dict while tracebacks are held. Each side has its
own recording host and its own class hierarchy, and every change is made to both. Changes also
happen from inside the seven host calls and the reads of the data's `shape` and `size` (one-shot
hooks, some of them on another thread, some walking the garbage collector's lists for the
instances under construction), so that a global can be rebound between two reads of one line.

Calls can also go through functools.partial, whose argument tuple a hook replaces
(partial.__setstate__) while the call runs; audit hooks assign the `__defaults__` or
`__kwdefaults__` they are told about; and failing calls run with a function watcher and with
str-subclass keys of the module dict whose hash collides with `__name__` or `__builtins__`.

Failing calls can be kept with their tracebacks, and with the `f_locals` mappings of the module's
frames; values are written into kept mappings and trace functions set on kept frames, and the
tracebacks dropped again. In "tracked" mode every host result is an object whose weakref
callback logs when it is freed, so the log shows where each temporary is let go.

After every step both sides must show the same: results, exception types and messages, the
host-call log, and traceback lines (file, function, line).

A class modified about a thousand times never gets a version tag again, after which the
extension remembers nothing about it; so the machine runs in batches, each in a fresh
interpreter (`main`), which reports whether the classes could still be tagged at the end.
"""

import builtins
import functools
import gc
import importlib.util
import os
import re
import sys
import threading
import types
import warnings
import weakref
from pathlib import Path

from hypothesis import HealthCheck, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule, run_state_machine_as_test

import tarvo._algos.voduv.signal as EXT

ROOT = Path(__file__).resolve().parent.parent
EXT_NAME = EXT.__name__
PLAIN_NAME = "tarvo._algos.voduv._plain_signal"
EXT_FILE = "tarvo/_algos/voduv/signal"
PLAIN_FILE = str(ROOT / "bench" / "plain_signal.py")


def load_plain():
    if PLAIN_NAME not in sys.modules:
        spec = importlib.util.spec_from_file_location(PLAIN_NAME, PLAIN_FILE)
        module = importlib.util.module_from_spec(spec)
        sys.modules[PLAIN_NAME] = module
        spec.loader.exec_module(module)
    return sys.modules[PLAIN_NAME]


PLAIN = load_plain()
HOST_NAMES = ("np", "signal", "error", "axis_init")
GLOBAL_NAMES = HOST_NAMES + ("Smooth",)
INSTANCE_ATTRIBUTES = ("_data", "_axis", "_window_size", "_times", "_edge_mode")
METHODS = ("_smooth_base_", "savitzky_golay", "moving_average", "__init__")
HOST_CALLS = ("axis_init", "clip", "isnan", "sum", "full", "savgol_filter", "VoduvError",
              "shape", "size")


class Original:
    """What a module held before the machine touched it."""

    def __init__(self, module):
        self.dict = dict(module.__dict__)
        self.Smooth = module.Smooth
        self.SmoothUtils = module.SmoothUtils
        self.classes = {c: dict(vars(c)) for c in (self.Smooth, self.SmoothUtils)}
        self.bases = self.Smooth.__bases__

    def method(self, name):
        """The module's own function of that name: Smooth's, else SmoothUtils'."""
        for cls in (self.Smooth, self.SmoothUtils):
            if name in self.classes[cls]:
                return self.classes[cls][name]
        return None


ORIGINAL = {EXT: Original(EXT), PLAIN: Original(PLAIN)}

# The side whose call is running: what the shared builtins forward to.
CURRENT = [None]
# Whether the str-subclass keys compare equal to their text (shared, like the builtins).
MATCHING = [True]


class Key(str):
    """A dict key that hashes like its text and equals it only while MATCHING says so."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return MATCHING[0] and isinstance(other, str) and str.__eq__(self, other) is True

    def __ne__(self, other):
        return not self.__eq__(other)


class Forward:
    """A builtin standing for the current side's value of a moved global."""

    def __init__(self, name):
        self.name = name

    def _target(self):
        return CURRENT[0].builtin_values[self.name]

    def __getattr__(self, attr):
        return getattr(self._target(), attr)

    def __call__(self, *args, **kwargs):
        return self._target()(*args, **kwargs)


FORWARDS = {name: Forward(name) for name in GLOBAL_NAMES}


SIZE = 40


class Data:
    """The data: its `shape` and `size` reads go through the current side's host (they are
    logged, count against the budget and can fire hooks)."""

    @property
    def shape(self):
        host = CURRENT[0].host if CURRENT[0] is not None else None
        if host is not None:
            host.enter("shape", (), {})
        return (4, 10)

    @property
    def size(self):
        host = CURRENT[0].host if CURRENT[0] is not None else None
        if host is not None:
            host.enter("size", (), {})
        return SIZE

    def __repr__(self):
        return "<data>"


class Tracked:
    """A host result in tracked mode: a label, and the value it stands for."""

    def __init__(self, label, value):
        self.label, self.value = label, value


class IntSub(int):
    def __repr__(self):
        return f"IntSub({int(self)})"


class StrSub(str):
    def __repr__(self):
        return f"StrSub({str(self)!r})"


class Budget(RuntimeError):
    pass


def describe(obj, depth=0):
    """A text of `obj` that is the same on both sides for the same behaviour (no addresses, no
    module names, no attribute reads that could run code)."""
    if depth > 6:
        return "..."
    kind = type(obj)
    if obj is None or kind in (bool, int, str):
        return obj
    if kind is float:
        return repr(obj)
    if kind in (IntSub, StrSub):
        return repr(obj)
    if kind in (tuple, list):
        return kind(describe(o, depth + 1) for o in obj)
    if kind is dict:
        return sorted((describe(k), describe(v, depth + 1)) for k, v in obj.items())
    if kind is Data:
        return "<data>"
    if kind is Tracked:
        return f"<{obj.label}>"
    if isinstance(obj, types.ModuleType):
        return "<module>"
    if isinstance(obj, type):
        return f"<class {obj.__qualname__}>"
    qualname = getattr(kind, "__qualname__", kind.__name__)
    if callable(obj) and hasattr(obj, "__qualname__"):
        try:
            return f"<{qualname} {object.__getattribute__(obj, '__qualname__')}>"
        except AttributeError:
            pass
    return f"<{qualname}>"


ADDRESS = re.compile(r" at 0x[0-9a-fA-F]+")


def message(exc):
    try:
        text = str(exc)
    except Exception as inner:  # noqa: BLE001 - a message that cannot be made is an outcome too
        text = f"<str failed: {type(inner).__name__}>"
    return ADDRESS.sub(" at 0x?", text.replace(PLAIN_NAME, EXT_NAME))


def traceback_lines(exc):
    lines, tb = [], exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename in (EXT_FILE, PLAIN_FILE):
            place = "module"
        else:
            place = os.path.basename(code.co_filename)
        lines.append((place, code.co_name.rsplit(".", 1)[-1], tb.tb_lineno))
        tb = tb.tb_next
    return lines


# Where the two sides differ by design, whatever is remembered: the module's own texts for a bad
# argument list (with an entry at the definition line, where Python reports at the call site),
# and how deep a runaway recursion gets and what its message says.
BINDING_TEXT = re.compile(r"^(\w+\.)?(savitzky_golay|moving_average|__init__|_smooth_base_)\(\) "
                          r"(takes|missing|got an unexpected|got multiple values)")
DEFINITION_LINES = {10, 27, 30, 42, 48, 54, 93}


def failure(exc):
    if isinstance(exc, RecursionError):
        return ("raised", "RecursionError")
    text, lines = message(exc), traceback_lines(exc)
    if type(exc) is TypeError and BINDING_TEXT.match(text):
        if lines and lines[-1][0] == "module" and lines[-1][2] in DEFINITION_LINES:
            lines.pop()
        text = "<a bad argument list>"
    return ("raised", type(exc).__name__, text, lines)


def outcome(action):
    try:
        return ("returned", describe(action()))
    except Exception as exc:  # noqa: BLE001 - every exception is compared between the sides
        return failure(exc)


# --- the recording host --------------------------------------------------------------------------

class Host:
    """np, signal and error as real module objects, and axis_init; every call is logged, counts
    against the step's budget, and fires the hook armed for it."""

    def __init__(self, side):
        self.side = side
        self.log = []
        self.hooks = {}
        self.all_nan = False
        self.tracked = False
        self.serial = 0
        self.refs = []
        self.ticks = 0
        self.x = Data()
        host = self

        class Mask:
            def sum(self):
                host.enter("sum", (), {})
                return SIZE if host.all_nan else 0

        def record(name, result):
            def call(*args, **kwargs):
                host.enter(name, args, kwargs)
                return host.track(name, result(*args))
            call.__name__ = call.__qualname__ = name
            return call

        class VoduvError(ValueError):
            def __init__(self, **kwargs):
                host.enter("VoduvError", (), kwargs)
                super().__init__(kwargs.get("errors"))

        class OtherError(Exception):
            def __init__(self, **kwargs):
                host.enter("OtherError", (), kwargs)
                super().__init__("other", sorted(kwargs))

        self.record = record
        self.np = types.ModuleType("numpy")
        self.np.clip = record("clip", lambda w, lo, hi: ("clipped", w))
        self.np.isnan = record("isnan", lambda d: Mask())
        self.np.full = record("full", lambda shape, nan: ("full", shape))
        self.np.nan = float("nan")
        self.signal = types.ModuleType("scipy.signal")
        self.signal.savgol_filter = record("savgol_filter", lambda d, w, p: ("filtered", d, w, p))
        self.error = types.ModuleType("error")
        self.error.VoduvError = VoduvError
        self.axis_init = record("axis_init", lambda d, a: (d, 0 if a is None else a))
        self.OtherError = OtherError

        # Stand-ins that the changes put in place of host names and attributes.
        other_np = types.ModuleType("numpy2")
        other_np.clip = record("clip2", lambda w, lo, hi: ("clipped2", w))
        other_np.isnan, other_np.full, other_np.nan = self.np.isnan, self.np.full, "other nan"
        other_signal = types.ModuleType("signal2")
        other_signal.savgol_filter = record("savgol2", lambda d, w, p: ("filtered2", d))
        other_error = types.ModuleType("error2")
        other_error.VoduvError = OtherError
        self.other = {
            "np": other_np, "signal": other_signal, "error": other_error,
            "axis_init": record("axis_init2", lambda d, a: (d, 1 if a is None else a)),
        }
        self.other_attr = {
            ("np", "clip"): record("clip3", lambda w, lo, hi: ("clipped3", w)),
            ("np", "isnan"): record("isnan3", lambda d: Mask()),
            ("np", "full"): record("full3", lambda shape, nan: ("full3", shape)),
            ("np", "nan"): "not a number",
            ("signal", "savgol_filter"): record("savgol3", lambda d, w, p: ("filtered3", d)),
            ("error", "VoduvError"): OtherError,
        }
        self.original_attr = {key: getattr(getattr(self, key[0]), key[1])
                              for key in self.other_attr}

    def watch(self, obj, label):
        """Logs when `obj` is freed (never counted against the budget)."""
        self.refs = [r for r in self.refs if r() is not None]
        self.refs.append(weakref.ref(obj, lambda r: self.log.append(("freed", label))))
        return obj

    def track(self, name, value):
        """In tracked mode, a host result as an object whose freeing is logged."""
        if not self.tracked:
            return value
        self.serial += 1
        label = f"{name}#{self.serial}"
        if name.startswith("axis_init") and type(value) is tuple and len(value) == 2:
            return (self.watch(Data(), label), value[1])
        if type(value) is tuple:
            return self.watch(Tracked(label, value), label)
        if type(value).__name__ == "Mask":
            return self.watch(value, label)
        return value

    def tick(self):
        self.ticks += 1
        if self.ticks > 60:
            raise Budget("call budget spent")

    def enter(self, name, args, kwargs):
        self.tick()
        self.log.append((name, describe(args), describe(kwargs)))
        hook = self.hooks.get(name)
        if hook is None:
            return
        if hook[1][-1][0] == "instance data" and not (
                args and issubclass(type(args[0]), self.side.orig.SmoothUtils)):
            return  # waits for a call that is handed one of the instances
        if hook[0] > 0:
            hook[0] -= 1
            return
        del self.hooks[name]
        self.log.append(("hook fires", name, hook[1]))
        for action in hook[1]:
            run_action(self.side, action, args)

    def install(self, module):
        for name in HOST_NAMES:
            setattr(module, name, getattr(self, name))


# --- one side: a module, its host, its own classes made by the changes ---------------------------

class Side:
    def __init__(self, module):
        self.m = module
        self.orig = ORIGINAL[module]
        self.host = Host(self)
        self.builtin_values = {}
        self.held = []
        self.held_locals = []
        self.before = None  # instances alive when the running call began
        self.stored_objects = []
        self.made = {}
        self.partials = []  # the partial objects of the calls running through one
        self.host.install(module)
        self.made["Sub"] = self.subclass("plain")

    def log(self, *entry):
        self.host.tick()
        self.host.log.append(entry)

    def made_once(self, key, make):
        if key not in self.made:
            self.made[key] = make()
        return self.made[key]

    # Classes and objects that the changes install, one set per side.
    def stored_class(self):
        return self.made_once("Stored", lambda: type("Stored", (), {}))

    def desc_class(self):
        side = self

        def make():
            def get(self, obj, owner=None):
                side.log("Desc.__get__", self.name)
                if obj is None:
                    return self
                return obj.__dict__["desc" + self.name]

            def put(self, obj, value):
                side.log("Desc.__set__", self.name, describe(value))
                obj.__dict__["desc" + self.name] = value
                side.shadow_methods(obj)
            return type("Desc", (), {"__get__": get, "__set__": put})
        return self.made_once("Desc", make)

    def meta_class(self):
        return self.made_once("Meta", lambda: type("Meta", (type,), {}))

    def valued_class(self):
        return self.made_once("Valued", lambda: self.meta_class()("Valued", (), {}))

    def other_class(self):
        side = self

        def make():
            def moving_average(self):
                side.log("Other.moving_average")
                return "other"

            def savitzky_golay(self, *args):
                side.log("Other.savitzky_golay", describe(args))
                return "other"
            return type("Other", (self.orig.Smooth,),
                        {"moving_average": moving_average, "savitzky_golay": savitzky_golay})
        return self.made_once("Other", make)

    def logged(self, owner, name, passes_on):
        side = self
        original = self.orig.method(name) if passes_on else None

        # No parameter of its own: stored on an instance it is called without one.
        def method(*args, **kwargs):
            side.log("replaced", owner, name, describe(args), describe(kwargs))
            if original is not None:
                return original(*args, **kwargs)
            return None if name == "__init__" else ("replaced", name)
        method.__name__ = method.__qualname__ = name
        return method

    def subclass(self, kind):
        side, base = self, self.orig.Smooth
        if kind == "plain":
            return type("Sub", (base,), {})
        if kind == "methods":
            class Sub(base):
                def savitzky_golay(self, *args):
                    side.log("Sub.savitzky_golay", describe(args))
                    return super().savitzky_golay(*args)

                def _smooth_base_(self, *args):
                    side.log("Sub._smooth_base_", describe(args))
                    return super()._smooth_base_(*args)
            return Sub
        if kind == "init":
            class Sub(base):
                def __init__(self, *args, **kwargs):
                    side.log("Sub.__init__", describe(args), describe(kwargs))
                    super().__init__(*args, **kwargs)
            return Sub
        if kind == "new":
            class Sub(base):
                def __new__(cls, *args, **kwargs):
                    side.log("Sub.__new__", len(args))
                    return super().__new__(cls)
            return Sub
        if kind == "meta":
            class Meta(type):
                def __call__(cls, *args, **kwargs):
                    side.log("Meta.__call__", len(args))
                    return super().__call__(*args, **kwargs)

            class Sub(base, metaclass=Meta):
                pass
            return Sub
        if kind == "shadow":
            class Sub(base):
                def __init__(self, *args, **kwargs):
                    super().__init__(*args, **kwargs)
                    self._smooth_base_ = side.logged("instance", "_smooth_base_", False)
            return Sub
        if kind == "switch":
            other = self.other_class()

            class Sub(base):
                def __init__(self, *args, **kwargs):
                    super().__init__(*args, **kwargs)
                    self.__class__ = other
            return Sub
        raise AssertionError(kind)

    def shadow_methods(self, obj):
        """What a setter may also do: store instance attributes named like the methods."""
        for name in ("_smooth_base_", "savitzky_golay", "moving_average"):
            obj.__dict__[name] = self.logged("instance", name, False)

    def logged_property(self, attr, shadows=False):
        side = self

        def get(self):
            side.log("property get", attr)
            return self.__dict__["prop" + attr]

        def put(self, value):
            side.log("property set", attr, describe(value))
            self.__dict__["prop" + attr] = value
            if shadows:
                side.shadow_methods(self)
        return property(get, put)

    def instances(self):
        """Instances of this side's classes, in the garbage collector's order."""
        base = self.orig.SmoothUtils
        return [o for o in gc.get_objects() if issubclass(type(o), base)]

    def new_instances(self):
        before = self.before if self.before is not None else weakref.WeakSet()
        return [o for o in self.instances() if o not in before]

    def restore(self):
        """Puts the module, its classes and the builtins back as they were."""
        m, orig = self.m, self.orig
        if orig.Smooth.__bases__ != orig.bases:
            orig.Smooth.__bases__ = orig.bases
        for cls, saved in orig.classes.items():
            for key in [k for k in vars(cls) if k not in saved]:
                delattr(cls, key)
            for key, value in saved.items():
                if vars(cls).get(key, saved) is not value:
                    setattr(cls, key, value)
        namespace = m.__dict__
        for key in [k for k in namespace if type(k) is not str or k not in orig.dict]:
            del namespace[key]
        for key, value in orig.dict.items():
            if namespace.get(key, orig) is not value:
                namespace[key] = value
        self.held.clear()
        self.held_locals.clear()
        self.host.tracked = False


def clean_builtins():
    namespace = builtins.__dict__
    for key in [k for k in namespace if type(k) is not str or k in GLOBAL_NAMES]:
        del namespace[key]


# --- the changes ---------------------------------------------------------------------------------
# A change is a tuple drawn by hypothesis; apply_change makes it on one side's own objects.

def class_of(side, which):
    return side.orig.Smooth if which == "Smooth" else side.orig.SmoothUtils


def set_or_delete(target, name, value):
    if value is None:
        delattr(target, name)
    else:
        setattr(target, name, value)


def host_value(side, name):
    """The current side's value for a host name before it moved (its host's, by default)."""
    return getattr(side.host, name)


def take_global(side, name):
    namespace = side.m.__dict__
    for key in list(namespace):
        if key == name or (type(key) is Key and str.__eq__(key, name)):
            return namespace.pop(key)
    return side.orig.Smooth if name == "Smooth" else host_value(side, name)


def apply_change(side, change):
    kind = change[0]
    m = side.m
    if kind == "method":
        _, which, name, how = change
        cls = class_of(side, which)
        swaps = {"savitzky_golay": "moving_average", "moving_average": "savitzky_golay",
                 "_smooth_base_": "moving_average", "__init__": "__init__"}
        if how == "logged":
            value = side.logged(which, name, True)
        elif how == "stub":
            value = side.logged(which, name, False)
        elif how == "module function":
            value = side.orig.dict["moving_average" if name in ("__init__", "_smooth_base_")
                                   else name]
        elif how == "module's own":
            value = side.orig.method(name)
        elif how == "swapped":
            if name == "__init__":
                other = side.orig.Smooth if which == "SmoothUtils" else side.orig.SmoothUtils
                value = side.orig.classes[other]["__init__"]
            else:
                value = side.orig.method(swaps[name])
        elif how == "restored":
            value = side.orig.classes[cls].get(name)
            if value is None and name not in vars(cls):
                return None
        else:  # deleted
            value = None
        set_or_delete(cls, name, value)
    elif kind == "attr":
        _, which, attr, how = change
        cls = class_of(side, which)
        if how in ("property", "shadowing property"):
            value = side.logged_property(attr, how == "shadowing property")
        elif how == "plain object":
            value = side.stored_class()()
            object.__setattr__(value, "name", attr)
            side.stored_objects.append(value)
        elif how == "class":
            value = side.valued_class()
        elif how == "value":
            value = "class value"
        else:
            value = None
        set_or_delete(cls, attr, value)
    elif kind == "descriptor type":
        _, target, op = change
        cls = side.stored_class() if target == "Stored" else side.meta_class()

        def get(self, obj, owner=None):
            side.log(f"{target}.__get__")
            if obj is None:
                return self
            return obj.__dict__.get("via" + getattr(self, "name", "class"), "from the class")

        def put(self, obj, value):
            side.log(f"{target}.__set__", describe(value))
            obj.__dict__["via" + getattr(self, "name", "class")] = value
            if op == "gains a shadowing __set__":
                side.shadow_methods(obj)
        if op in ("gains __set__", "gains a shadowing __set__"):
            cls.__set__ = put
        elif op == "gains __get__":
            cls.__get__ = get
        elif op == "loses __set__":
            del cls.__set__
        else:
            del cls.__get__
    elif kind == "object class":
        _, to = change
        cls = side.desc_class() if to == "Desc" else side.stored_class()
        for obj in side.stored_objects:
            obj.__class__ = cls
    elif kind == "bases":
        _, how = change
        if how == "alternative":
            def make():
                utils = side.orig.SmoothUtils

                class Alternative(utils):
                    def __init__(self, *args, **kwargs):
                        side.log("Alternative.__init__", len(args))
                        super().__init__(*args, **kwargs)
                return Alternative
            side.orig.Smooth.__bases__ = (side.made_once("Alternative", make),)
        else:
            side.orig.Smooth.__bases__ = side.orig.bases
    elif kind == "Smooth":
        _, how = change
        if how == "deleted":
            del m.Smooth
        elif how == "restored":
            take_global(side, "Smooth")
            m.Smooth = side.orig.Smooth
        elif how == "a function":
            utils = side.orig.SmoothUtils

            def Smooth(*args, **kwargs):
                side.log("Smooth function", len(args))
                return utils(*args, **kwargs)
            m.Smooth = Smooth
        else:
            side.made["Sub"] = m.Smooth = side.subclass(how)
    elif kind == "global":
        _, name, how = change
        namespace = m.__dict__
        if how == "deleted":
            del namespace[name]
        elif how == "other":
            namespace[name] = side.host.other[name] if name != "Smooth" else side.made["Sub"]
        elif how == "namespace":
            value = host_value(side, name)
            namespace[name] = types.SimpleNamespace(**{k: v for k, v in vars(value).items()
                                                       if not k.startswith("__")})
        elif how == "to builtins":
            side.builtin_values[name] = take_global(side, name)
            builtins.__dict__[name] = FORWARDS[name]
        elif how == "to builtins under a str subclass":
            side.builtin_values[name] = take_global(side, name)
            builtins.__dict__[Key(name)] = FORWARDS[name]
        elif how == "under a str subclass":
            namespace[Key(name)] = take_global(side, name)
        else:  # restored
            take_global(side, name)
            namespace[name] = side.orig.Smooth if name == "Smooth" else host_value(side, name)
    elif kind == "host attr":
        _, module_name, attr, how = change
        module = getattr(side.host, module_name)
        namespace = vars(module)
        original = side.host.original_attr[(module_name, attr)]
        for key in [k for k in namespace if type(k) is Key and str.__eq__(k, attr)]:
            del namespace[key]
        if how == "deleted":
            namespace.pop(attr, None)
        elif how == "other":
            namespace[attr] = side.host.other_attr[(module_name, attr)]
        elif how == "under a str subclass":
            namespace.pop(attr, None)
            namespace[Key(attr)] = original
        else:
            namespace[attr] = original
    elif kind == "matching":
        MATCHING[0] = change[1]
    elif kind == "all nan":
        side.host.all_nan = change[1]
    elif kind == "tracked":
        side.host.tracked = change[1]
    elif kind == "module dict":
        if change[1] == "added":
            m.__dict__["extra_global"] = len(side.host.log)
        else:
            m.__dict__.pop("extra_global", None)
    else:
        raise AssertionError(change)
    return None


# --- what the hooks do ---------------------------------------------------------------------------

def run_action(side, action, args):
    kind = action[0]
    try:
        if kind == "change":
            apply_change(side, action[1])
        elif kind == "change on a thread":
            errors = []

            def work():
                try:
                    apply_change(side, action[1])
                except Exception as exc:  # noqa: BLE001
                    errors.append(exc)
            thread = threading.Thread(target=work)
            thread.start()
            thread.join()
            if errors:
                # Taken out of the list before it is raised: its traceback holds this frame,
                # and with the collector off a cycle through `errors` would keep the frame alive
                # after the host call, and through f_back the frames of the calls it ran in. In
                # plain Python those hold the instance and arguments of the running call; the
                # module's functions have no frames, so the two sides would free them apart.
                raise errors.pop()
        elif kind == "shadow":
            attr = action[1]
            for obj in side.new_instances():
                if attr == "__class__":
                    obj.__class__ = side.other_class()
                elif attr == "_data":
                    object.__setattr__(obj, "_data", ("shadowed data",))
                else:
                    object.__setattr__(obj, attr, side.logged("instance", attr, False))
        elif kind == "method on the new instance":
            method = side.orig.method(action[1])
            for obj in side.new_instances():
                side.log("passed on", action[1], outcome(lambda: method(obj)))
        elif kind == "new instance as data":
            function = side.orig.dict[action[1]]
            for obj in side.new_instances():
                side.log("passed on", action[1], outcome(lambda: function(obj)))
        elif kind == "partial setstate":
            # The running call's partial gets a new argument tuple: the one it called with goes.
            for p in side.partials:
                fn, old_args, kwargs, state = p.__reduce__()[2]
                p.__setstate__((fn, tuple(object() for _ in old_args), kwargs, state))
                del old_args
        elif kind == "instance data":
            for obj in list(args[:1]):
                if issubclass(type(obj), side.orig.SmoothUtils):
                    method = side.orig.method(action[1])
                    side.log("data passed on", action[1], outcome(lambda: method(obj)))
        else:
            raise AssertionError(action)
    except Budget:
        raise
    except Exception as exc:  # noqa: BLE001 - the host call goes on; the failure is compared
        side.log("action failed", type(exc).__name__, message(exc))


# --- the calls -----------------------------------------------------------------------------------

FUNCTION_PARAMS = {
    "savitzky_golay": ("window_size", "times", "edge_mode", "polyorder", "delta", "axis"),
    "moving_average": ("window_size", "times", "edge_mode", "axis"),
}
INIT_PARAMS = ("window_size", "times", "edge_mode", "axis")
METHOD_PARAMS = {"savitzky_golay": ("polyorder", "delta"), "_smooth_base_": ("polyorder", "delta"),
                 "moving_average": (), "vars": ()}


def split(params, values, positional):
    """The values of `params` present in `values`, the first `positional` of them in order as
    positional arguments and the rest as keywords; a gap ends the positional part."""
    args, kwargs = [], {}
    for name in params:
        if name not in values:
            positional = 0
            continue
        if positional > 0:
            args.append(values[name])
            positional -= 1
        else:
            kwargs[name] = values[name]
    return args, kwargs


def fresh(value):
    """An equal value that nothing else holds (for the argument tuple of a partial)."""
    if type(value) is str:
        return "".join(list(value))
    if type(value) in (StrSub, IntSub):
        return type(value)(value)
    if type(value) is float:
        return float(repr(value))
    return value


def called(side, target, x, args, kwargs, through_partial):
    """target(x, *args, **kwargs), or through a partial that holds x and fresh copies of args."""
    if not through_partial:
        return target(x, *args, **kwargs)
    p = functools.partial(target, x, *map(fresh, args))
    del args
    side.partials.append(p)
    try:
        return p(**kwargs)
    finally:
        side.partials.remove(p)


def perform(side, call, through_partial=False):
    kind = call[0]
    m, x = side.m, side.host.x
    if kind == "function":
        _, name, values, positional = call
        args, kwargs = split(FUNCTION_PARAMS[name], values, positional)
        return called(side, getattr(m, name), x, args, kwargs, through_partial)
    _, which, values, positional, method, method_values = call
    args, kwargs = split(INIT_PARAMS, {"window_size": 5, **values}, positional)
    if which == "Sub":
        cls = side.made["Sub"]
    else:
        cls = getattr(m, which)
    obj = called(side, cls, x, args, kwargs, through_partial)
    if method == "vars":
        return sorted(vars(obj).items())
    margs, mkwargs = split(METHOD_PARAMS[method], method_values, len(method_values))
    if kind == "unbound":
        return getattr(m.Smooth, method)(obj, *margs, **mkwargs)
    return getattr(obj, method)(*margs, **mkwargs)


# --- strategies ----------------------------------------------------------------------------------
# VODUV_FUZZ_EXCLUDE=word,word leaves out every step whose description contains one of the words
# (to look past a known difference while it is being fixed).
EXCLUDED = [w for w in os.environ.get("VODUV_FUZZ_EXCLUDE", "").split(",") if w]


def allowed(strategy):
    if not EXCLUDED:
        return strategy
    return strategy.filter(lambda step: not any(w in repr(step) for w in EXCLUDED))


VALUES = {
    "window_size": st.sampled_from([5, 3, 7]),
    "times": st.sampled_from([1, 0, 2, True, IntSub(2), 2.0]),
    "edge_mode": st.sampled_from(["interp", "wrap", "bad", StrSub("mirror")]),
    "axis": st.sampled_from([None, 0, 1]),
    "polyorder": st.sampled_from([2, 3]),
    "delta": st.sampled_from([1, 0.5]),
}


def values_of(params):
    return st.fixed_dictionaries({}, optional={p: VALUES[p] for p in params})


CALLS = st.one_of(
    st.tuples(st.just("function"), st.sampled_from(sorted(FUNCTION_PARAMS)),
              values_of(FUNCTION_PARAMS["savitzky_golay"]), st.integers(0, 6)).map(
        lambda c: c[:2] + ({k: v for k, v in c[2].items() if k in FUNCTION_PARAMS[c[1]]},)
        + c[3:]),
    st.tuples(st.sampled_from(["method", "unbound"]),
              st.sampled_from(["Smooth", "Smooth", "SmoothUtils", "Sub"]),
              values_of(INIT_PARAMS), st.integers(0, 4),
              st.sampled_from(["savitzky_golay", "moving_average", "_smooth_base_", "vars"]),
              values_of(("polyorder", "delta"))),
)

FAILING_CALLS = st.one_of(
    st.tuples(st.just("function"), st.sampled_from(sorted(FUNCTION_PARAMS)),
              st.just({"edge_mode": "bad"}), st.integers(0, 3)),
    st.tuples(st.just("method"), st.sampled_from(["Smooth", "SmoothUtils", "Sub"]),
              st.just({"window_size": 5, "edge_mode": "bad"}), st.integers(0, 3),
              st.just("vars"), st.just({})),
)

BASE_CHANGES = st.one_of(
    st.tuples(st.just("method"), st.sampled_from(["Smooth", "SmoothUtils"]),
              st.sampled_from(METHODS),
              st.sampled_from(["logged", "stub", "module function", "module's own", "swapped",
                               "restored", "deleted"])),
    st.tuples(st.just("attr"), st.sampled_from(["Smooth", "SmoothUtils"]),
              st.sampled_from(INSTANCE_ATTRIBUTES),
              st.sampled_from(["property", "shadowing property", "plain object",
                               "plain object", "class", "value", "deleted"])),
    st.tuples(st.just("descriptor type"), st.sampled_from(["Stored", "Meta"]),
              st.sampled_from(["gains __set__", "gains a shadowing __set__", "gains __get__",
                               "loses __set__", "loses __get__"])),
    st.tuples(st.just("object class"), st.sampled_from(["Desc", "Stored"])),
    st.tuples(st.just("bases"), st.sampled_from(["alternative", "original"])),
    st.tuples(st.just("Smooth"),
              st.sampled_from(["methods", "plain", "init", "new", "meta", "shadow", "switch",
                               "a function", "deleted", "restored"])),
    st.tuples(st.just("global"), st.sampled_from(GLOBAL_NAMES),
              st.sampled_from(["deleted", "other", "to builtins",
                               "to builtins under a str subclass", "under a str subclass",
                               "restored"])),
    st.tuples(st.just("global"), st.sampled_from(["np", "signal", "error"]),
              st.just("namespace")),
    st.tuples(st.just("host attr"), st.sampled_from(["np", "signal", "error"]),
              st.sampled_from(["clip", "isnan", "full", "nan", "savgol_filter", "VoduvError"]),
              st.sampled_from(["deleted", "other", "under a str subclass", "restored"])).filter(
        lambda c: (c[1], c[2]) in {("np", "clip"), ("np", "isnan"), ("np", "full"),
                                   ("np", "nan"), ("signal", "savgol_filter"),
                                   ("error", "VoduvError")}),
    st.tuples(st.just("matching"), st.booleans()),
    st.tuples(st.just("all nan"), st.booleans()),
    st.tuples(st.just("tracked"), st.booleans()),
    st.tuples(st.just("module dict"), st.sampled_from(["added", "removed"])),
)

# The changes that touch what the extension remembers, drawn as often again as all the others:
# module functions as methods, plain objects in the place of instance attributes and their types
# turning into descriptors, str-subclass keys and their equality.
FOCUSED_CHANGES = st.sampled_from([
    ("method", "Smooth", "savitzky_golay", "module function"),
    ("method", "Smooth", "moving_average", "module function"),
    ("method", "Smooth", "_smooth_base_", "logged"),
    ("attr", "Smooth", "_edge_mode", "plain object"),
    ("attr", "SmoothUtils", "_times", "plain object"),
    ("attr", "Smooth", "_axis", "class"),
    ("descriptor type", "Stored", "gains a shadowing __set__"),
    ("descriptor type", "Meta", "gains a shadowing __set__"),
    ("object class", "Desc"),
    ("global", "np", "under a str subclass"),
    ("global", "Smooth", "under a str subclass"),
    ("global", "axis_init", "to builtins under a str subclass"),
    ("host attr", "np", "clip", "under a str subclass"),
    ("host attr", "signal", "savgol_filter", "under a str subclass"),
    ("matching", False),
    ("matching", True),
    ("tracked", True),
    ("all nan", True),
])
CHANGES = allowed(st.one_of(BASE_CHANGES, FOCUSED_CHANGES))

ONE_ACTION = st.one_of(
    st.tuples(st.sampled_from(["change", "change on a thread"]), CHANGES),
    st.tuples(st.just("shadow"),
              st.sampled_from(["_smooth_base_", "savitzky_golay", "moving_average", "_data",
                               "__class__"])),
    st.tuples(st.sampled_from(["method on the new instance", "instance data"]),
              st.sampled_from(["savitzky_golay", "moving_average", "_smooth_base_"])),
    st.tuples(st.just("new instance as data"), st.sampled_from(sorted(FUNCTION_PARAMS))),
)
# What a hook does: one or two actions in a row.
ACTIONS = st.lists(allowed(ONE_ACTION), min_size=1, max_size=2).map(tuple)
# Hooks that change what the running call depends on and then use the instance they were handed
# or can find, drawn as often again as all the others.
FOCUSED_ACTIONS = allowed(st.one_of(
    st.tuples(st.tuples(st.sampled_from(["change", "change on a thread"]),
                        st.sampled_from([("method", "Smooth", "_smooth_base_", how)
                                         for how in ("logged", "stub", "deleted")])),
              st.tuples(st.sampled_from(["instance data", "method on the new instance"]),
                        st.sampled_from(["savitzky_golay", "moving_average"]))),
    st.tuples(st.tuples(st.just("shadow"), st.sampled_from(["_smooth_base_", "moving_average",
                                                            "savitzky_golay", "__class__"]))),
    # between the two reads of a global on one line (np on line 33: before and after the shape)
    st.tuples(st.tuples(st.sampled_from(["change", "change on a thread"]),
                        st.sampled_from([("global", "np", "other"), ("global", "np", "deleted"),
                                         ("global", "np", "restored"),
                                         ("host attr", "np", "nan", "other"),
                                         ("global", "np", "to builtins")]))),
))


# --- hooks of the process: audit hooks, function watchers ------------------------------------------

try:
    import _testcapi
except ImportError:  # an interpreter without it: the watcher moves are left out
    _testcapi = None

# The functions whose attributes the audit move reads and assigns: (owner, name).
AUDITED = [("module", "savitzky_golay"), ("module", "moving_average"), ("Smooth", "__init__"),
           ("Smooth", "savitzky_golay"), ("Smooth", "moving_average"), ("Smooth", "_smooth_base_")]
# (event, function, name, value): at that event for that function and name, the hook assigns
# the value, once.
AUDIT_ARMED = []
_AUDIT_HOOK = []


def _audit(event, args):
    if AUDIT_ARMED and event == AUDIT_ARMED[0][0] and len(args) > 1:
        _, f, name, value = AUDIT_ARMED[0]
        if args[0] is f and args[1] == name:
            AUDIT_ARMED.clear()
            setattr(f, name, value)


def install_audit_hook():
    """Installed at the first audit move (a hook stays for the rest of the process)."""
    if not _AUDIT_HOOK:
        sys.addaudithook(_audit)
        _AUDIT_HOOK.append(True)


class Colliding(str):
    """A module-dict key with the hash of `name`, equal to no name (its text is another)."""

    def __new__(cls, name):
        key = super().__new__(cls, "colliding with " + name)
        key.collides_with = name
        return key

    def __hash__(self):
        return hash(self.collides_with)

    def __eq__(self, other):
        return str.__eq__(self, other)

    def __ne__(self, other):
        return str.__ne__(self, other)


FUNCTION_EVENTS = [0]


def count_function_event(event, function, new_value):
    FUNCTION_EVENTS[0] += 1


# --- the machine ---------------------------------------------------------------------------------

def comparable(log, held, locals_kept=False):
    """The log of a step as the two sides are compared. The frames of the module's traceback
    entries hold no locals, where plain Python's hold the failing functions' locals until the
    exception dies; so what a failing call had made (its host results, "name#n") is let go at
    the failure in the extension and when the exception goes in plain Python. Those frees are
    compared as sets within each run of frees, and left out of the steps that keep or drop a
    traceback (`held`). What was put into a kept frame ("stored", "trace") is compared, except
    the trace functions while f_locals mappings were kept (`locals_kept`): plain Python's
    mapping is a proxy that keeps its frame, and with it the trace function, alive; the module's
    frames (made from an empty code object) have a plain dict, which keeps only the values."""
    out, run = [], []
    for entry in log + [None]:
        if entry is not None and entry[0] == "freed":
            if not (held and "#" in entry[1]) and not (locals_kept and entry[1] == "trace"):
                run.append(entry)
            continue
        out.extend(sorted(run))
        run = []
        if entry is not None:
            out.append(entry)
    return out


class CacheTwins(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        clean_builtins()
        MATCHING[0] = True
        self.sides = [Side(EXT), Side(PLAIN)]

    def teardown(self):
        for side in self.sides:
            side.restore()
        clean_builtins()
        MATCHING[0] = True

    steps = 0

    def both(self, what, step, held=False, locals_kept=False):
        CacheTwins.steps += 1
        seen = []
        for side in self.sides:
            CURRENT[0] = side
            host = side.host
            host.log.clear()
            host.ticks = 0
            side.before = (weakref.WeakSet(side.instances())
                           if any(a[0] not in ("change", "change on a thread")
                                  for h in host.hooks.values() for a in h[1]) else None)
            result = outcome(lambda: step(side))
            seen.append((result, comparable(list(host.log), held, locals_kept)))
            side.before = None
        CURRENT[0] = None
        ext, plain = seen
        assert ext == plain, (f"{what}: the extension and plain Python differ\n"
                              f"  extension: {ext}\n  plain:     {plain}")
        return seen

    @rule(change=CHANGES)
    def change(self, change):
        self.both(change, lambda side: apply_change(side, change))

    @rule(change=allowed(FOCUSED_CHANGES))
    def focused_change(self, change):
        self.change(change)

    @rule(call=allowed(CALLS))
    def call(self, call):
        self.both(call, lambda side: perform(side, call))

    @rule(host_call=st.sampled_from(HOST_CALLS), skip=st.integers(0, 2), action=ACTIONS)
    def arm_hook(self, host_call, skip, action):
        for side in self.sides:
            side.host.hooks[host_call] = [skip, action]

    @rule(host_call=st.sampled_from(["axis_init", "clip", "shape", "size"]),
          skip=st.integers(0, 1), action=FOCUSED_ACTIONS)
    def focused_hook(self, host_call, skip, action):
        self.arm_hook(host_call, skip, action)

    @rule(call=allowed(CALLS), host_call=st.sampled_from(["axis_init", "clip", "isnan", "sum",
                                                          "savgol_filter", "shape"]),
          skip=st.integers(0, 1))
    def call_through_partial(self, call, host_call, skip):
        """The call through functools.partial, whose argument tuple is replaced mid-call."""
        for side in self.sides:
            side.host.hooks[host_call] = [skip, (("partial setstate",),)]
        self.both(("through a partial", call), lambda side: perform(side, call, True))

    @rule(function=st.sampled_from(AUDITED), name=st.sampled_from(["__defaults__",
                                                                   "__kwdefaults__"]),
          event=st.sampled_from(["object.__getattr__", "object.__setattr__"]))
    def audit_hook_assigns(self, function, name, event):
        """An audit hook that assigns the attribute it is told is being read or assigned."""
        install_audit_hook()

        def step(side):
            f = side.orig.method(function[1]) if function[0] == "Smooth" \
                else side.orig.dict[function[1]]
            saved = getattr(f, name)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # the module's RuntimeWarning of an assignment
                marker = side.host.watch(Tracked("old value", None), "old value")
                setattr(f, name, (marker,) if name == "__defaults__" else {"k": marker})
                del marker
                inner, outer = ((7, 8), (9,)) if name == "__defaults__" else ({"a": 1}, {"b": 2})
                AUDIT_ARMED[:] = [(event, f, name, inner)]
                try:
                    if event == "object.__setattr__":
                        setattr(f, name, outer)
                    side.log("read back", describe(getattr(f, name)))
                finally:
                    AUDIT_ARMED.clear()
                    setattr(f, name, saved)
        self.both(("audit hook assigns", function, name, event), step)

    @rule(call=FAILING_CALLS, watcher=st.booleans(),
          colliding=st.sampled_from([None, "__name__", "__builtins__"]))
    def fail_with_code_run_by_entries(self, call, watcher, colliding):
        """A failing call while a function watcher sees every function made and dropped, and a
        str-subclass key of the module dict collides with a name that frames look up. (The
        watcher of _testcapi runs Python code with whatever exception is pending, which the
        documentation of watchers forbids, so that a function freed while an exception
        propagates loses the exception, in plain Python as well; objects die at other times in
        the two modules (the module's traceback frames keep no locals), so the step starts from
        the modules as they were, with no hook: no function is freed before the exception is
        caught.)"""
        for side in self.sides:
            side.restore()
            side.host.hooks.clear()

        def step(side):
            namespace, key, watcher_id = side.m.__dict__, None, None
            if colliding:  # put back after the key, so that a lookup compares the key first
                real = namespace.pop(colliding)
                key = Colliding(colliding)
                namespace[key] = None
                namespace[colliding] = real
            if watcher and _testcapi is not None:
                watcher_id = _testcapi.add_func_watcher(count_function_event)
            try:
                return perform(side, call)
            finally:
                if watcher_id is not None:
                    _testcapi.clear_func_watcher(watcher_id)
                if key is not None:
                    del namespace[key]
        self.both(("failing with code in the entries", call, watcher, colliding), step)

    @rule(call=FAILING_CALLS, keep_locals=st.booleans())
    def fail_and_hold(self, call, keep_locals):
        def step(side):
            try:
                perform(side, call)
            except Exception as exc:
                side.held.append(exc)
                if keep_locals:
                    side.held_locals.extend(f.f_locals for f in compared_frames(exc))
                raise
        self.both(("held", call), step, held=True)

    @rule(index=st.integers(0, 8), tracked=st.booleans())
    def write_held_locals(self, index, tracked):
        def step(side):
            if side.held_locals:
                value = side.host.watch(Tracked("stored", None), "stored") if tracked else 1
                side.held_locals[index % len(side.held_locals)][f"fuzz{index}"] = value
        self.both(("write held f_locals", index), step)

    @rule(index=st.integers(0, 8))
    def trace_held(self, index):
        def step(side):
            frames = [f for exc in side.held for f in compared_frames(exc)]
            if frames:
                def trace(*args):
                    return None
                frames[index % len(frames)].f_trace = side.host.watch(trace, "trace")
        self.both(("trace a held frame", index), step)

    @rule(keep=st.integers(0, 2), keep_locals=st.booleans())
    def release_held(self, keep, keep_locals):
        """Drops the tracebacks after the first `keep`, and the kept f_locals mappings unless
        `keep_locals` (a mapping may then outlive its traceback)."""
        def step(side):
            del side.held[keep:]
            if not keep_locals:
                del side.held_locals[:]
        self.both(("release held", keep, keep_locals), step, held=True,
                  locals_kept=bool(self.sides[0].held_locals))

    @invariant()
    def held_tracebacks_unchanged(self):
        ext, plain = ([(failure(exc), [(sorted(k for k in f.f_locals if k.startswith("fuzz")),
                                         f.f_trace is not None) for f in compared_frames(exc)])
                       for exc in side.held] for side in self.sides)
        assert ext == plain, f"held tracebacks differ\n  extension: {ext}\n  plain:     {plain}"
        frames = [tb.tb_frame for exc in self.sides[0].held for tb in walk(exc.__traceback__)
                  if tb.tb_frame.f_code.co_filename == EXT_FILE]
        assert len({id(f) for f in frames}) == len(frames), \
            "a held frame stands for another failure"
        assert all(f.f_globals is EXT.__dict__ for f in frames)


def walk(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next


def compared_frames(exc):
    """The module frames of a kept traceback that are compared between the sides: none for a
    runaway recursion (how deep it gets differs by design), and none for a bad argument list
    (the module's entry at the definition line has no counterpart in plain Python)."""
    if isinstance(exc, RecursionError) or failure(exc)[2] == "<a bad argument list>":
        return []
    return module_frames(exc)


def module_frames(exc):
    """The frames of the module's traceback entries (extension or plain)."""
    return [tb.tb_frame for tb in walk(exc.__traceback__)
            if tb.tb_frame.f_code.co_filename in (EXT_FILE, PLAIN_FILE)]


def machine_settings(examples, steps):
    return settings(max_examples=examples, stateful_step_count=steps, deadline=None,
                    database=None, derandomize=False, print_blob=True,
                    suppress_health_check=list(HealthCheck))


def run(seed, examples, steps, shrink_seconds=60):
    """Runs the machine for `examples` runs of up to `steps` steps from `seed`; gc is off so
    that the garbage collector's lists keep the allocation order on both sides. A difference is
    shrunk for at most `shrink_seconds` (hypothesis' own limit is five minutes)."""
    import hypothesis.core
    from hypothesis.internal.conjecture import engine
    hypothesis.core.global_force_seed = seed
    if hasattr(engine, "MAX_SHRINKING_SECONDS"):
        engine.MAX_SHRINKING_SECONDS = shrink_seconds
    gc.disable()
    try:
        run_state_machine_as_test(CacheTwins, settings=machine_settings(examples, steps))
    finally:
        gc.enable()


def replay(steps):
    """Runs one fixed example as the machine would: `steps` are (rule, arguments) pairs, made in
    order on a new machine with the invariant checked before and after each, the collector off as
    in `run`."""
    gc.disable()
    machine = CacheTwins()
    try:
        machine.held_tracebacks_unchanged()
        for rule_name, arguments in steps:
            getattr(machine, rule_name)(**arguments)
            machine.held_tracebacks_unchanged()
    finally:
        machine.teardown()
        gc.enable()


def still_tagged():
    """Whether the extension's classes can still get a version tag (so that the caches took part
    until the end of the batch)."""
    import _testcapi
    return all(_testcapi.type_assign_version(cls) for cls in (EXT.Smooth, EXT.SmoothUtils))


def main(seed, examples, steps, shrink_seconds=60):
    run(seed, examples, steps, shrink_seconds)
    try:
        tagged = still_tagged()
    except ImportError:
        tagged = None
    print(f"batch done: seed {seed}, {examples} runs of up to {steps} steps, "
          f"{CacheTwins.steps} steps in all, classes still tagged: {tagged}")
