"""The natural import: every import form gives the extension, in fresh interpreters.

The host package imports the extension as the last step of its own initialisation, while its
attribute `signal` is still SciPy's module (which the extension keeps as its `signal`); where the
extension cannot load, the package still imports with SciPy's module as `signal`.
"""

import shutil
import sys
import tomllib
from pathlib import Path

import pytest

from conftest import ROOT, run_python

MODULE = "tarvo._algos.voduv.signal"
KERNEL = "tarvo._algos.voduv._correlate"

FORMS = {
    "from-import": "from tarvo._algos.voduv import signal",
    "import-as": "import tarvo._algos.voduv.signal as signal",
    "with-chunked": "from tarvo._algos.voduv import chunked, signal",
}
# Statements that may come first, besides the other forms.
BEFORE = {
    "package": "import tarvo._algos.voduv",
    "chunked": "import tarvo._algos.voduv.chunked",
    "error": "from tarvo._algos.voduv import error",
    "scipy": "import scipy.signal",
}

CHECK = f"""
import sys, numpy as np, scipy.signal
import tarvo._algos.voduv as package
ext = sys.modules[{MODULE!r}]
f = signal.savitzky_golay
assert signal is ext and ext.__file__.endswith(".so"), signal
assert type(f).__name__ == "voduv_function" and f.__module__ == {MODULE!r}, f
assert f.__globals__["signal"] is scipy.signal and ext.signal is scipy.signal
assert package.signal is ext and package._scipy_signal is scipy.signal
x = np.cos(np.linspace(0.0, 3.0, 40))
assert np.array_equal(f(x, 7), scipy.signal.savgol_filter(x, 7, 2, delta=1, mode="interp", axis=0))
print("ok")
"""


def cases():
    for name, form in FORMS.items():
        yield pytest.param([form], id=name)
        for first_name, first in {**FORMS, **BEFORE}.items():
            if first != form:
                yield pytest.param([first, form], id=f"{first_name}-then-{name}")


@pytest.mark.parametrize("statements", list(cases()))
def test_every_import_form_gives_the_extension(statements):
    if "chunked" in "".join(statements):
        pytest.importorskip("dask")
    result = run_python("\n".join(statements) + "\n" + CHECK)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_reloading_the_package_keeps_the_extension():
    result = run_python(f"""
        import importlib, scipy.signal
        import tarvo._algos.voduv as package
        from tarvo._algos.voduv import signal
        assert importlib.reload(package) is package
        ext = importlib.import_module({MODULE!r})
        print(package.signal is ext is signal, ext.signal is scipy.signal,
              package._scipy_signal is scipy.signal)
        from tarvo._algos.voduv import signal as again
        print(again is signal, type(again.savitzky_golay).__name__)
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["True True True", "True voduv_function"]


# --- where the extension cannot load ---------------------------------------------------------

# A finder placed first makes the extension's import raise what the extension would raise in
# each of these cases; once it is removed, the explicit import loads the extension after all.
FAILING_LOAD = """
import importlib, sys, scipy.signal
class Refuse:
    def find_spec(self, name, path=None, target=None):
        if name == {module!r}:
            raise {exc}
sys.meta_path.insert(0, Refuse())
try:
    import tarvo._algos.voduv as package
except BaseException as e:
    print("package import failed:", type(e).__name__, e)
    raise SystemExit
print(package.signal is scipy.signal, {module!r} in sys.modules)
sys.meta_path.pop(0)
import tarvo._algos.voduv.signal as ext
print(package.signal is ext, ext.signal is scipy.signal)
"""


@pytest.mark.parametrize("exc", [
    'ImportError("Interpreter change detected - this module can only be loaded into one '
    'interpreter per process.")',
    'RuntimeWarning("compile time Python version 3.13 of module ... does not match")',
    f'ModuleNotFoundError("No module named {MODULE!r}", name={MODULE!r})',
], ids=["second-interpreter", "version-warning-as-error", "not-built"])
def test_package_imports_with_scipy_signal_where_the_extension_cannot_load(exc):
    result = run_python(FAILING_LOAD.format(module=MODULE, exc=exc))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["True False", "True True"]


@pytest.mark.parametrize("exc, shown", [
    ("LookupError('broken')", "LookupError broken"),
    ("ModuleNotFoundError(\"No module named 'helper'\", name='helper')",
     "ModuleNotFoundError No module named 'helper'"),
], ids=["other-error", "another-module-missing"])
def test_other_failures_of_the_extension_import_are_not_hidden(exc, shown):
    result = run_python(FAILING_LOAD.format(module=MODULE, exc=exc))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["package import failed: " + shown]


@pytest.fixture
def unbuilt_tree(tmp_path):
    """The project's package without its built module, with a pyproject.toml of its own."""
    for src in (ROOT / "tarvo").rglob("*.py"):
        dest = tmp_path / src.relative_to(ROOT)
        dest.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(src, dest)
    (tmp_path / "pyproject.toml").write_text(
        '[project]\nname = "tarvo-voduv-signal"\nversion = "9.8.7"\n')
    return tmp_path


def test_unbuilt_checkout_imports_and_says_how_to_build(unbuilt_tree):
    result = run_python(f"""
        import sys, scipy.signal
        import tarvo._algos.voduv as package
        from tarvo._algos.voduv import signal
        print(signal is scipy.signal, package.__version__)
        for attempt in range(2):
            try:
                import {MODULE}
            except ModuleNotFoundError as e:
                print(e.name, "|", e)
        # The chunked and streaming forms' kernel falls back to SciPy's; the kernel module's
        # own import says how to build it.
        import numpy as np
        from scipy.signal import savgol_filter
        from tarvo._algos.voduv._exact import plan as _plan, vector as _vector
        x = np.arange(50.0) ** 1.5
        out = np.empty(46)
        _plan.Plan(5, 2).interior_into(x, out, 0)
        print(_vector.available(), out.tobytes() == savgol_filter(x, 5, 2)[2:-2].tobytes())
        try:
            import {KERNEL}
        except ModuleNotFoundError as e:
            print(e.name, "|", e)
        """, env={"PYTHONPATH": str(unbuilt_tree)}, cwd=unbuilt_tree)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "True 9.8.7"
    target = "build-debug" if hasattr(sys, "gettotalrefcount") else "build"
    assert len(lines) == 5 and lines[1] == lines[2], lines
    name, message = lines[1].split(" | ")
    assert name == MODULE
    assert message.startswith(f"No module named {MODULE!r}: the extension module is not built")
    assert f"build it with `make {target}`" in message
    assert lines[3] == "False True"
    name, message = lines[4].split(" | ")
    assert name == KERNEL
    assert message.startswith(f"No module named {KERNEL!r}: the kernel module is not built")
    assert f"build it with `make {target}`" in message


def test_version_is_the_checkouts():
    import tarvo._algos.voduv as package

    with open(ROOT / "pyproject.toml", "rb") as f:
        expected = tomllib.load(f)["project"]["version"]
    assert package.__version__ == expected
    assert "__version__" in package.__all__


def test_version_without_metadata_or_pyproject(unbuilt_tree):
    (unbuilt_tree / "pyproject.toml").unlink()
    result = run_python("import tarvo._algos.voduv as v; print(v.__version__)",
                        env={"PYTHONPATH": str(unbuilt_tree)}, cwd=unbuilt_tree)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "0+unknown"

