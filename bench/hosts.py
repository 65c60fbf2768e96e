"""What the benchmarks run the module against.

- `load_modules()`: the extension and its plain-Python form (bench/plain_signal.py), both taking
  the same four host names from the host package (the plain form takes SciPy's module as the
  package's `_scipy_signal`: once the extension has loaded, the package's `signal` is the
  extension itself).
- `install_stub_package()`: a stand-in for the host package whose np, signal, error and
  axis_init return at once, put in place before either module is loaded (so that NumPy and SciPy
  are never imported, which keeps valgrind runs short).
- `StubHost`: the stub names themselves; `install()` also writes them into a module's globals.
- `direct_functions(names)`: the same host calls in the same order written out by hand in
  Python, the baseline that the module's overhead is measured against.
"""

import importlib.util
import sys
import types
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
PACKAGE = "tarvo._algos.voduv"
EXTENSION = PACKAGE + ".signal"
PLAIN = PACKAGE + "._plain_signal"
HOST_NAMES = ("np", "signal", "error", "axis_init")
MODES = ["mirror", "nearest", "wrap", "interp"]


# --- the stub host ---------------------------------------------------------------------------

class StubArray:
    """Has what the module reads of an array. `isnan` is the builtin `type`, so the module's
    `np.isnan(data).sum()` calls this class's `sum`: a builtin method giving 0 NaNs."""

    __slots__ = ()
    shape = (10,)
    size = 10
    sum = (0).bit_length


def _savgol_filter(x, window_length, polyorder, delta=1.0, mode="interp", axis=-1):
    return x


class _VoduvError(ValueError):
    def __init__(self, *, errors=None, all_sels=None):
        pass


class StubHost:
    """np, signal, error and axis_init that return at once; builtins wherever one fits.

    axis_init   dict.get of {x: (x, 0)}: axis_init(x, axis) gives (x, 0) for any axis
    np.clip     the builtin max: clip(window, 1, length) gives the length
    np.isnan    the builtin type (see StubArray)
    signal.savgol_filter   a Python function returning its input (keywords rule out builtins)
    error.VoduvError       an exception class whose __init__ takes the two keywords
    """

    def __init__(self):
        self.x = StubArray()
        self.np = types.ModuleType("np")
        self.np.clip = max
        self.np.isnan = type
        self.np.full = dict.fromkeys
        self.np.nan = float("nan")
        self.signal = types.ModuleType("signal")
        self.signal.savgol_filter = _savgol_filter
        self.error = types.ModuleType("error")
        self.error.VoduvError = _VoduvError
        self.axis_init = {self.x: (self.x, 0)}.get
        self.VoduvError = _VoduvError

    def names(self):
        return {name: getattr(self, name) for name in HOST_NAMES}

    def install(self, module):
        for name, value in self.names().items():
            setattr(module, name, value)

    def call_steps(self, form):
        """The stub calls that one call of `form` makes, in order, as (callable, args, kwnames)
        for the probe's call_sequence: what the stubs cost with no module around them."""
        x, length = self.x, StubArray.shape[0]
        kw_filter = ("delta", "mode", "axis")
        if form == "bad":
            return ((self.axis_init, (x, 0), None),
                    (max, (5, 1, length), None),
                    (_VoduvError, ("bad", list(MODES)), ("errors", "all_sels")))
        polyorder, mode, window, axis = {"sg": (2, "interp", 5, 0),
                                         "sg_kw": (2, "wrap", 7, 0),
                                         "ma_obj": (1, "interp", 5, None)}[form]
        return ((self.axis_init, (x, axis), None),
                (max, (window, 1, length), None),
                (type, (x,), None),
                (StubArray.sum, (), None),
                (_savgol_filter, (x, length, polyorder, 1, mode, 0), kw_filter))


def install_stub_package(host: StubHost):
    """Registers a host package made of the stub names; the extension and the plain module then
    take the stubs when they load. The package keeps the real directory as its path, so the
    built extension is found as usual."""
    import tarvo._algos  # the two outer packages are plain namespaces, cheap to import

    if PACKAGE in sys.modules:
        raise RuntimeError(f"{PACKAGE} is already imported")
    package = types.ModuleType(PACKAGE)
    package.__path__ = [str(ROOT / "tarvo" / "_algos" / "voduv")]
    package.__package__ = PACKAGE
    for name, value in host.names().items():
        setattr(package, name, value)
    package._scipy_signal = host.signal  # what the plain module takes as its `signal`
    sys.modules[PACKAGE] = package
    tarvo._algos.voduv = package
    return package


# --- the two modules -------------------------------------------------------------------------

def _load_plain():
    spec = importlib.util.spec_from_file_location(PLAIN, HERE / "plain_signal.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[PLAIN] = module
    spec.loader.exec_module(module)
    return module


def load_modules():
    """(extension, plain module), holding the same four host names."""
    extension = importlib.import_module(EXTENSION)
    plain = sys.modules.get(PLAIN) or _load_plain()
    for name in HOST_NAMES:
        if getattr(plain, name) is not getattr(extension, name):
            raise RuntimeError(f"the two modules hold different host names {name!r}")
    return extension, plain


# --- the host calls written out by hand ------------------------------------------------------

_DIRECT_SOURCE = '''
def savitzky_golay(data, window_size=5, times=1, edge_mode='interp', polyorder=2, delta=1, axis=0):
    data, axis = axis_init(data, axis)
    window_size = np.clip(window_size, 1, data.shape[axis])
    if edge_mode not in MODES:
        raise error.VoduvError(errors=edge_mode, all_sels=list(MODES))
    if np.isnan(data).sum() == data.size:
        return np.full(data.shape, np.nan)
    for _ in range(times):
        data = signal.savgol_filter(data, window_size, polyorder, delta=delta, mode=edge_mode,
                                    axis=axis)
    return data


def moving_average(data, window_size=5, times=1, edge_mode='interp', axis=0):
    data, axis = axis_init(data, axis)
    window_size = np.clip(window_size, 1, data.shape[axis])
    if edge_mode not in MODES:
        raise error.VoduvError(errors=edge_mode, all_sels=list(MODES))
    if np.isnan(data).sum() == data.size:
        return np.full(data.shape, np.nan)
    for _ in range(times):
        data = signal.savgol_filter(data, window_size, 1, delta=1, mode=edge_mode, axis=axis)
    return data
'''


def direct_functions(names):
    """A namespace with `savitzky_golay` and `moving_average` that make the module's host calls
    in the module's order, taking the host names from `names` as their globals."""
    namespace = dict(names)
    namespace["MODES"] = tuple(MODES)
    namespace["__name__"] = "direct"
    exec(compile(_DIRECT_SOURCE, str(HERE / "hosts.py") + ":direct", "exec"), namespace)
    return types.SimpleNamespace(savitzky_golay=namespace["savitzky_golay"],
                                 moving_average=namespace["moving_average"],
                                 globals=namespace)
