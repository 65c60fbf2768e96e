"""Derives the table of what savgol_filter runs (src/frame/savgol_tree.def) from the SciPy and
NumPy of this process.

The smoothing loop's fast path (src/frame/fast_path.cpp) stands in for savgol_filter only while
every Python function that savgol_filter's call tree runs is the one this table names, reached
the way it names, and every dict that the tree reads names from is unchanged. The table is
derived by running savgol_filter (and np.clip of the window and the all-NaN test before the loop) under a profile function over the cases the fast path covers
(every mode, the dtypes, 1-D and 2-D along each axis, odd and even windows, 1 to 3 passes) and
recording each Python function it enters. Each row gives how the function is reached from a
module (its attribute path, then closure cells by name), its code's qualified name and first
line, an FNV-1a hash of its bytecode and the repr of its defaults and keyword defaults.

    python3.14 tools/savgol_tree.py           # prints the table
    python3.14 tools/savgol_tree.py --write   # writes src/frame/savgol_tree.def

tests/test_fast_path_guards.py derives it again and compares it with the checked-in file.
"""
from __future__ import annotations

import sys
import types
from pathlib import Path

DEF = Path(__file__).resolve().parents[1] / "src" / "frame" / "savgol_tree.def"


def fnv1a(data: bytes) -> int:
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


_GLOBALS: dict = {}


def tree_modules():
    """The modules whose dicts the traced functions read names from: their globals, the
    modules those globals name, and the modules those modules' attributes are (np.linalg)."""
    names = set()
    for g, used in _GLOBALS.values():
        mod = sys.modules.get(g.get("__name__"))
        names.add(_module_name(mod) if isinstance(mod, types.ModuleType) else None)
        for name in used:
            value = g.get(name)
            if value is None and isinstance(sys.modules.get(name), types.ModuleType):
                value = sys.modules[name]  # `from a.b import c` reads sys.modules["a.b"]
            if isinstance(value, types.ModuleType):
                names.add(_module_name(value))
                for sub in used:
                    inner = vars(value).get(sub)
                    if isinstance(inner, types.ModuleType):
                        names.add(_module_name(inner))
    names |= {"builtins", "_frozen_importlib"}
    return sorted(n for n in names if n and isinstance(sys.modules.get(n), types.ModuleType))


def traced_codes():
    import numpy as np
    from scipy import signal
    seen = {}

    def profile(frame, event, arg):
        if event == "call":
            seen.setdefault(frame.f_code, frame.f_globals.get("__name__"))
            _GLOBALS.setdefault(id(frame.f_globals), (frame.f_globals, set()))[1].update(
                frame.f_code.co_names)

    for mode in ("mirror", "nearest", "wrap", "interp"):
        for dtype in (np.float64, np.float32, np.int64, np.bool_, np.float16, ">f8"):
            for shape, axis in (((40,), 0), ((40,), -1), ((12, 40), 1), ((40, 12), 0),
                                ((3, 40, 2), 1)):
                for window, order in ((11, 1), (np.int64(9), 3), (4, 2), (1, 0)):
                    x = np.linspace(-3, 7, int(np.prod(shape))).astype(dtype).reshape(shape)
                    sys.setprofile(profile)
                    try:
                        np.clip(int(window), 1, x.shape[axis])  # the window's bound
                        np.isnan(x).sum() == x.size  # the all-NaN test before the loop
                        signal.savgol_filter(x, window, order, delta=1, mode=mode, axis=axis)
                        signal.savgol_filter(x, window, order, delta=1.0, mode=mode, axis=axis)
                    finally:
                        sys.setprofile(None)
    return seen


def _functions_of(obj):
    """The functions a module or class attribute stands for, with the path suffix to each."""
    if isinstance(obj, types.FunctionType):
        yield "", obj
    elif isinstance(obj, (staticmethod, classmethod)):
        yield from _functions_of(obj.__func__)
    elif isinstance(obj, property):
        for part in ("fget", "fset", "fdel"):
            f = getattr(obj, part)
            if isinstance(f, types.FunctionType):
                yield "@" + part, f
    elif type(obj).__name__ == "_ArrayFunctionDispatcher":
        impl = getattr(obj, "_implementation", None)
        if isinstance(impl, types.FunctionType):
            yield "@impl", impl
    elif type(obj).__name__ == "_lru_cache_wrapper":
        inner = getattr(obj, "__wrapped__", None)
        if isinstance(inner, types.FunctionType):
            yield "@wrapped", inner
    elif type(obj).__module__ == "enum" and type(obj).__name__ == "property":
        f = vars(obj).get("fget")
        if isinstance(f, types.FunctionType):
            yield "@fget", f


def _module_name(mod):
    """The sys.modules key of `mod`: its own name, or the key it is registered under."""
    name = getattr(mod, "__name__", None)
    if sys.modules.get(name) is mod:
        return name
    for key, value in list(sys.modules.items()):
        if value is mod:
            return key
    return None


def find_paths(codes):
    """(module, path, function) for every function that runs a traced code: a function in its
    defining module, and every closure of a traced code (the wrappers that array-API and batch
    decorators make) wherever a module of the tree holds one."""
    defining = {}
    for code, modname in codes.items():
        pass
    globals_of = {}
    for key, mod in list(sys.modules.items()):
        if isinstance(mod, types.ModuleType):
            globals_of.setdefault(id(vars(mod)), key)
    scan = tree_modules()
    found = {}

    def consider(modname, path, f):
        if f.__code__ not in codes:
            return
        home = globals_of.get(id(f.__globals__))
        if f.__code__.co_freevars:
            # a closure: wherever it is held, reached through that holder
            key = (modname, path)
        elif home == modname:
            key = (modname, path)
        else:
            return
        found.setdefault(key, f)

    for modname in scan:
        mod = sys.modules.get(modname)
        if not isinstance(mod, types.ModuleType):
            continue
        for name, value in list(vars(mod).items()):
            for suffix, f in _functions_of(value):
                consider(modname, name + suffix, f)
            if isinstance(value, type) and globals_of.get(
                    id(vars(sys.modules.get(value.__module__, types)))) is not None:
                for attr, member in list(vars(value).items()):
                    for suffix, f in _functions_of(member):
                        if globals_of.get(id(f.__globals__)) == modname:
                            consider(modname, f"{name}.{attr}{suffix}", f)
    # closure cells of what was found
    frontier = list(found.items())
    while frontier:
        (modname, path), f = frontier.pop()
        for var, cell in zip(f.__code__.co_freevars, f.__closure__ or ()):
            try:
                inner = cell.cell_contents
            except ValueError:
                continue
            if isinstance(inner, types.FunctionType) and inner.__code__ in codes:
                key = (modname, f"{path}/{var}")
                if key not in found:
                    found[key] = inner
                    frontier.append((key, inner))
    # closures whose code is traced but whose cells name no traced function are wrappers of
    # something else: dropped
    for key, f in list(found.items()):
        if f.__code__.co_freevars and "/" not in key[1]:
            inner = [c.cell_contents for c in f.__closure__ or ()
                     if isinstance(_contents(c), types.FunctionType)]
            if not any(g.__code__ in codes for g in inner):
                del found[key]
    return found


def _contents(cell):
    try:
        return cell.cell_contents
    except ValueError:
        return None


def rows():
    import numpy as np
    import scipy
    codes = traced_codes()
    found = find_paths(codes)
    reached = {f.__code__ for f in found.values()}
    missing = [c for c in codes if c not in reached and c.co_name != "<genexpr>"]
    out = []
    for (modname, path), f in sorted(found.items()):
        code = f.__code__
        home = _module_name(sys.modules.get(f.__globals__.get("__name__")))
        out.append(f'FUNCTION("{modname}", "{path}", "{home}", "{code.co_qualname}", '
                   f'{code.co_firstlineno}, 0x{fnv1a(code.co_code):016x}ull, '
                   f'{len(code.co_freevars)}, "{_quote(canonical(f.__defaults__))}", '
                   f'"{_quote(canonical(f.__kwdefaults__))}")')
    # The modules whose dicts the tree reads names from.
    dicts = tree_modules()
    for d in dicts:
        out.append(f'MODULE("{d}")')
    for code in missing:
        out.append(f"// not reached by a path: {code.co_qualname} ({code.co_filename})")
    head = [f'VERSIONS("{scipy.__version__}", "{np.__version__}", '
            f'"{sys.version_info.major}.{sys.version_info.minor}")']
    return head + out


def canonical(value) -> str:
    """A default's text as the module writes it (frame/guards.cpp): the repr of None, bool,
    int, float and str, tuples and dicts of those, and ``<type name>`` for anything else."""
    kind = type(value)
    if value is None or kind in (bool, int, float, str):
        return repr(value)
    if kind is tuple:
        return "(" + ", ".join(map(canonical, value)) + ("," if len(value) == 1 else "") + ")"
    if kind is dict:
        return "{" + ", ".join(f"{canonical(k)}: {canonical(v)}" for k, v in value.items()) + "}"
    return f"<{kind.__name__}>"


def _quote(text: str) -> str:
    return text.replace("\\", "\\\\").replace('"', '\\"')


HEADER = """\
// What savgol_filter runs, for the fast path of the smoothing loop (fast_path.cpp): written by
// tools/savgol_tree.py from the SciPy and NumPy named on the VERSIONS line; do not edit.
// FUNCTION(module, path, globals' module, code qualname, first line, bytecode hash, free
//          variables, defaults, keyword defaults): a path is attribute names from the module
//          ("a.b"), "@fget" for a property's getter, "@impl" for a NumPy dispatcher's
//          implementation, "@wrapped" for what an lru_cache wraps, then "/name" for the
//          function in the closure cell of that name.
// MODULE(name): a module whose dict the tree reads names from.
"""


def main(argv):
    text = HEADER + "\n".join(rows()) + "\n"
    if "--write" in argv:
        DEF.write_text(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main(sys.argv[1:])
