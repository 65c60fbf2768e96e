"""Host package of the smoothing extension :mod:`tarvo._algos.voduv.signal`.

The extension takes four names from this package when it loads:

``np``
    NumPy.
``signal``
    SciPy's :mod:`scipy.signal`, whose ``savgol_filter`` does every pass.
``error``
    The module :mod:`tarvo._algos.voduv.error`, holding :class:`VoduvError`.
``axis_init``
    The function below, which normalises the input data and axis.

Importing the package imports the extension as its last step, so every form of the import
gives the extension: ``from tarvo._algos.voduv import signal``,
``import tarvo._algos.voduv.signal`` and ``from tarvo._algos.voduv import chunked, signal``, in
any order. While the extension loads, the package's ``signal`` is still SciPy's module, which is
what the extension keeps as its own ``signal``; once it has loaded, the import system rebinds the
package's ``signal`` to the extension. SciPy's module stays available as ``_scipy_signal``.
:func:`importlib.reload` of the package keeps the extension as ``signal`` (the extension itself
is not loaded again). Type checkers see the extension's stub as ``signal`` through every form.

Where the extension cannot load (a checkout where it is not built, a second interpreter of the
process, its version warning turned into an error), the package still imports and ``signal``
stays SciPy's module; ``import tarvo._algos.voduv.signal`` then raises the reason.
"""

# The package's public names are the four that the extension takes, VoduvError and
# __version__ (``__all__``); everything else it imports or defines is private (a leading
# underscore), so that completion and ``dir()`` offer only what users call.
import operator as _operator
import sys as _sys
import typing as _typing
from typing import Any as _Any, SupportsIndex as _SupportsIndex

import numpy as np
import scipy.signal as _scipy_signal  # type: ignore[import-untyped]
from numpy.lib.array_utils import normalize_axis_index as _normalize_axis_index
from numpy.typing import ArrayLike as _ArrayLike, NDArray as _NDArray

from . import error
from .error import MASKED_ARRAY_MESSAGE as _MASKED_ARRAY_MESSAGE, VoduvError

if _typing.TYPE_CHECKING:
    # What the package's ``signal`` is once it has imported: the extension (its stub).
    from . import signal as signal
else:
    # SciPy's module until the extension has loaded; the extension takes it from here.
    signal = _scipy_signal

__all__ = ["np", "signal", "error", "axis_init", "VoduvError", "__version__"]

_DISTRIBUTION = "tarvo-voduv-signal"
_EXTENSION = __name__ + ".signal"
# The exact correlation kernel of the chunked and streaming forms (imported by ._exact.vector);
# without it they smooth through SciPy's kernel.
_KERNEL = __name__ + "._correlate"

# Array kinds that smooth as real numbers: bool, signed and unsigned integers,
# floating point. Complex data is refused because savgol_filter would drop the
# imaginary part; datetimes, strings, bytes, records and objects are refused
# because they are not numbers to average.
_NUMERIC_KINDS: frozenset[str] = frozenset("biuf")


def axis_init(data: _ArrayLike,
              axis: _SupportsIndex | None = None) -> tuple[_NDArray[_Any], int]:
    """Normalise data and axis for smoothing; return ``(array, axis)``.

    ``data``
        Anything :func:`numpy.asarray` accepts: an ndarray (returned as it
        is, no copy, so smoothing 0 times gives the very same object back),
        a nested list or tuple of numbers, or a NumPy scalar sequence. The
        array's dtype must be real numeric: bool (smoothed as 0 and 1),
        signed or unsigned integer, or floating point. Complex, datetime,
        timedelta, string, bytes, structured and object arrays raise
        :class:`TypeError`, and so does a :class:`numpy.ma.MaskedArray`:
        its masked values would be smoothed as if they were valid (the
        message says how to fill them or select the valid part). A 0-d value (a lone number) raises
        :class:`ValueError`: there is no axis to smooth along. Empty arrays
        and arrays holding NaN are accepted. Input that NumPy cannot turn
        into an array (ragged lists) fails with NumPy's own error.
    ``axis``
        An integer (Python or NumPy; bool is refused) or None. None means
        the last axis, as with :func:`scipy.signal.savgol_filter`. A negative
        axis counts from the end. An axis outside ``-ndim … ndim - 1`` raises
        :class:`numpy.exceptions.AxisError` (a :class:`ValueError` and
        :class:`IndexError`); a non-integer raises :class:`TypeError`.

    Returns a tuple of the ndarray and the axis as a non-negative Python int.
    """
    # An exact ndarray, the common case, skips the masked-array test (and with it the import
    # of numpy.ma, which NumPy loads on first use).
    if type(data) is not np.ndarray and isinstance(data, np.ndarray) \
            and isinstance(data, np.ma.MaskedArray):
        raise TypeError(_MASKED_ARRAY_MESSAGE)
    array = np.asarray(data)
    if array.dtype.kind not in _NUMERIC_KINDS:
        raise TypeError(
            f"cannot smooth data of dtype {array.dtype}: expected bool, "
            "integer or floating-point numbers")
    if array.ndim == 0:
        raise ValueError(
            "cannot smooth a 0-d value: data needs at least one dimension")
    if axis is None:
        return array, array.ndim - 1
    if isinstance(axis, (bool, np.bool_)):
        raise TypeError(f"axis must be an integer or None, not {type(axis).__name__}")
    try:
        index = _operator.index(axis)
    except TypeError:
        raise TypeError(
            f"axis must be an integer or None, not {type(axis).__name__}") from None
    return array, _normalize_axis_index(index, array.ndim)



# --- __version__ ------------------------------------------------------------------------------

def _checkout_version() -> str | None:
    """The version in the pyproject.toml of the checkout that holds this package, if any."""
    import tomllib
    from pathlib import Path

    pyproject = Path(__file__).resolve().parents[3] / "pyproject.toml"
    try:
        with open(pyproject, "rb") as f:
            project = tomllib.load(f).get("project", {})
    except (OSError, tomllib.TOMLDecodeError):
        return None
    version = project.get("version")
    if project.get("name") != _DISTRIBUTION or not isinstance(version, str):
        return None
    return version


def _installed_version() -> str | None:
    """The version of the installed distribution, when this very package is the one it
    installed (a checkout on the path next to an older installed copy reports its own)."""
    from importlib import metadata
    from pathlib import Path

    try:
        dist = metadata.distribution(_DISTRIBUTION)
    except metadata.PackageNotFoundError:
        return None
    here = Path(__file__).resolve()
    for file in dist.files or ():
        if file.name == "__init__.py" and Path(str(dist.locate_file(file))).resolve() == here:
            return dist.version
    return None


def _version() -> str:
    return _installed_version() or _checkout_version() or "0+unknown"


def __getattr__(name: str) -> _Any:
    # Worked out on first use: finding the distribution reads its metadata from disk.
    if name == "__version__":
        version = globals()["__version__"] = _version()
        return version
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


# --- the natural import -----------------------------------------------------------------------

def _install_build_hint() -> None:
    """Puts a finder last on sys.meta_path that turns the bare "No module named" of a later
    explicit import of the extension (or of the kernel module) into one that says how to
    build it. Only an import that every other finder failed reaches it, so a module built
    later is found as usual."""
    import importlib.abc
    import importlib.machinery
    from pathlib import Path
    from types import ModuleType

    class MissingBuild(importlib.abc.MetaPathFinder, importlib.abc.Loader):
        def find_spec(self, fullname: str, path: _Any = None,
                      target: ModuleType | None = None) -> importlib.machinery.ModuleSpec | None:
            if fullname not in (_EXTENSION, _KERNEL):
                return None
            return importlib.machinery.ModuleSpec(fullname, self)

        def create_module(self, spec: importlib.machinery.ModuleSpec) -> ModuleType | None:
            folder = Path(__file__).resolve().parent
            name = spec.name
            what = "extension module" if name == _EXTENSION else "kernel module"
            wanted = name.rpartition(".")[2] + importlib.machinery.EXTENSION_SUFFIXES[0]
            target = "build-debug" if "d" in _sys.abiflags else "build"
            raise ModuleNotFoundError(
                f"No module named {name!r}: the {what} is not built for this "
                f"interpreter ({folder} has no {wanted}). In a checkout, build it with "
                f"`make {target}`; otherwise install the package with `pip install .`",
                name=name)

        def exec_module(self, module: ModuleType) -> None:  # create_module always raises
            raise AssertionError(module)

    if not any(type(finder).__qualname__.endswith("MissingBuild") for finder in _sys.meta_path):
        _sys.meta_path.append(MissingBuild())


def _import_extension() -> None:
    """Imports the extension, leaving SciPy's module as ``signal`` where it cannot load.

    ``from . import signal`` would not do: the attribute ``signal`` exists (SciPy's module),
    so the import system would hand that out without importing anything.
    """
    import importlib

    try:
        extension = importlib.import_module(_EXTENSION)
    except ModuleNotFoundError as exc:
        if exc.name != _EXTENSION:
            raise
        _install_build_hint()
    except (ImportError, Warning):
        # Refused (another interpreter holds it) or its version warning raised as an error:
        # an explicit import of the extension raises the same again.
        pass
    else:
        # The import system binds ``signal`` only when it loads the extension; an
        # importlib.reload of this package, which finds it loaded already, binds it here.
        globals()["signal"] = extension


_import_extension()
