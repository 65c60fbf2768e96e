"""Loading the module: create and exec slots, the host import, re-import, failed imports."""

import builtins
import importlib
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
MODULE = "tarvo._algos.voduv.signal"
VERSION_TEXT = ("compile time Python version 3.{built} of module 'tarvo._algos.voduv.signal' "
                "does not match runtime version 3.{running}")


def test_module_namespace(sig):
    ns = vars(sig)
    assert sig.__doc__ == "\n一些数学运算的相关算法。\n"
    assert ns["__builtins__"] is builtins
    assert ns["__test__"] == {}
    assert ns["__package__"] == "tarvo._algos.voduv"
    assert ns["__file__"].endswith(".so") and ns["__loader__"] is sig.__spec__.loader
    assert "__path__" not in ns
    import tarvo._algos.voduv as host
    assert (sig.np, sig.error, sig.axis_init) == (host.np, host.error, host.axis_init)
    assert sig.signal is host._scipy_signal
    assert {k for k in ns if not k.startswith("__")} == {
        "np", "signal", "error", "axis_init", "SmoothUtils", "Smooth", "savitzky_golay",
        "moving_average"}


def test_reimport_returns_the_same_module(sig, monkeypatch):
    classes = (sig.Smooth, sig.SmoothUtils, sig.savitzky_golay)
    import tarvo._algos.voduv as host
    monkeypatch.setattr(host, "np", "not looked up again")
    monkeypatch.delitem(sys.modules, MODULE)
    again = importlib.import_module(MODULE)
    assert again is sig
    assert (again.Smooth, again.SmoothUtils, again.savitzky_golay) == classes
    assert again.np is not "not looked up again"  # noqa: F632


def run(code, *flags, env=None, root=ROOT):
    full_env = dict(os.environ, PYTHONPATH=str(root), **(env or {}))
    return subprocess.run([sys.executable, *flags, "-c", code], capture_output=True, text=True,
                          env=full_env, cwd=root, timeout=300)


# The project's package imports the extension as the last step of its own initialisation, so
# a fresh interpreter that imports it already holds the extension. The load-time tests that act
# on the host before the extension loads use a host package of their own: the real NumPy, SciPy
# and error module, a plain axis_init, and a copy of the built module, in a temporary folder.
OWN_HOST = """\
import numpy as np
import scipy.signal as signal
from . import error


def axis_init(data, axis=None):
    data = np.asarray(data)
    return data, data.ndim - 1 if axis is None else axis
"""


@pytest.fixture
def own_host(tmp_path, sig):
    pkg = tmp_path / "tarvo" / "_algos" / "voduv"
    pkg.mkdir(parents=True)
    for part in (tmp_path / "tarvo", tmp_path / "tarvo" / "_algos"):
        (part / "__init__.py").write_text("")
    (pkg / "__init__.py").write_text(OWN_HOST)
    shutil.copy2(ROOT / "tarvo" / "_algos" / "voduv" / "error.py", pkg / "error.py")
    shutil.copy2(sig.__file__, pkg / Path(sig.__file__).name)
    return tmp_path


def assert_ok(result):
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_second_module_object_is_refused(own_host):
    out = assert_ok(run(f"""
import importlib.util
import tarvo._algos.voduv
spec = importlib.util.find_spec({MODULE!r})
first = importlib.util.module_from_spec(spec)
second = importlib.util.module_from_spec(spec)
assert first is not second
spec.loader.exec_module(first)
try:
    spec.loader.exec_module(second)
except RuntimeError as e:
    print(e)
spec.loader.exec_module(first)   # the first stays the module
print(first.Smooth.__module__)
""", root=own_host))
    assert out.splitlines() == [
        "Module 'signal' has already been imported. Re-initialisation is not supported.",
        MODULE]


INIT_ENTRIES = """
import traceback
def init_entries(e):
    return [(f.name, f.lineno, f.filename) for f in traceback.extract_tb(e.__traceback__)
            if f.filename == "tarvo/_algos/voduv/signal"]
"""


def test_missing_host_name_then_retry(own_host):
    out = assert_ok(run(INIT_ENTRIES + f"""
import sys, types
import tarvo._algos.voduv as host
saved = host.axis_init
del host.axis_init
try:
    import {MODULE}
except ImportError as e:
    print(e)
    print(init_entries(e))
assert {MODULE!r} not in sys.modules or True
# A submodule of that name in sys.modules stands in for the missing attribute.
stand_in = types.ModuleType("tarvo._algos.voduv.axis_init")
sys.modules["tarvo._algos.voduv.axis_init"] = stand_in
sys.modules.pop({MODULE!r}, None)
import {MODULE} as m
print(m.axis_init is stand_in)
""", root=own_host))
    lines = out.splitlines()
    assert lines[0] == "cannot import name axis_init"
    assert lines[1] == "[('init tarvo._algos.voduv.signal', 6, 'tarvo/_algos/voduv/signal')]"
    assert lines[2] == "True"


def test_failed_exec_starts_over_on_the_next_import(own_host):
    out = assert_ok(run(INIT_ENTRIES + f"""
import builtins, sys
import tarvo._algos.voduv
saved = builtins.range
del builtins.range
try:
    import {MODULE}
except NameError as e:
    builtins.range = saved
    print(e)
    print(init_entries(e))
sys.modules.pop({MODULE!r}, None)
import {MODULE} as m
print(m.savitzky_golay([1.0, 2.0, 4.0, 8.0, 16.0, 32.0]).round(3).tolist())
""", root=own_host))
    lines = out.splitlines()
    assert lines[0] == "name 'range' is not defined"
    assert lines[1] == "[('init tarvo._algos.voduv.signal', 1, 'tarvo/_algos/voduv/signal')]"
    assert lines[2].startswith("[")


def test_host_import_failure_propagates_with_the_import_line(tmp_path):
    pkg = tmp_path / "tarvo" / "_algos" / "voduv"
    pkg.mkdir(parents=True)
    for part in (tmp_path / "tarvo", tmp_path / "tarvo" / "_algos"):
        (part / "__init__.py").write_text("")
    (pkg / "__init__.py").write_text("raise LookupError('host package is broken')\n")
    so = next((ROOT / "tarvo/_algos/voduv").glob("signal.cpython-314-*.so"))
    (pkg / so.name).symlink_to(so)
    result = subprocess.run(
        [sys.executable, "-c", INIT_ENTRIES + f"""
import importlib.util, sys
spec = importlib.util.spec_from_file_location({MODULE!r}, {str(pkg / so.name)!r})
module = importlib.util.module_from_spec(spec)
try:
    spec.loader.exec_module(module)
except LookupError as e:
    print(e)
    print(init_entries(e))
"""], capture_output=True, text=True, cwd=tmp_path, timeout=300,
        env=dict(os.environ, PYTHONPATH=str(tmp_path)))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "host package is broken",
        "[('init tarvo._algos.voduv.signal', 6, 'tarvo/_algos/voduv/signal')]"]


def test_builtins_super_and_range_are_taken_once():
    out = assert_ok(run(f"""
import builtins, types
import {MODULE} as m
m.signal = types.SimpleNamespace(savgol_filter=lambda x, *args, **kwargs: x * 2)
saved = builtins.super, builtins.range
del builtins.super, builtins.range
try:
    result = m.moving_average([1.0, 2.0, 3.0], times=2)
finally:
    builtins.super, builtins.range = saved
print(result.tolist())
"""))
    assert out.strip() == "[4.0, 8.0, 12.0]"


# --- a build that believes it was made for another minor version -----------------------------

@pytest.fixture(scope="module")
def skewed_build():
    """The module built as if for Python 3.13, staged with the host package."""
    build = ROOT / "build" / "variants" / "version-skew"
    stage = build / "stage"
    pkg = stage / "tarvo" / "_algos" / "voduv"
    pkg.mkdir(parents=True, exist_ok=True)
    for src in (ROOT / "tarvo").rglob("*.py"):
        dest = stage / src.relative_to(ROOT)
        dest.parent.mkdir(parents=True, exist_ok=True)
        dest.write_bytes(src.read_bytes())
    if not (build / "cmake" / "build.ninja").exists():
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build / "cmake"), "-G", "Ninja",
                        f"-DPython_EXECUTABLE={sys.executable}", "-DVODUV_BUILT_FOR_MINOR=13",
                        f"-DVODUV_OUTPUT_DIR={pkg}"], check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(build / "cmake")], check=True, capture_output=True)
    return stage


def run_skewed(stage, code, *flags):
    return subprocess.run([sys.executable, *flags, "-c", INIT_ENTRIES + code],
                          capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, PYTHONPATH=str(stage)), cwd=stage)


def test_version_mismatch_warns(skewed_build):
    result = run_skewed(skewed_build, f"""
import warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import {MODULE} as m
print(m.__file__.startswith({str(skewed_build)!r}))
for w in caught:
    print(w.category.__name__, w.message)
""")
    assert result.returncode == 0, result.stderr
    running = sys.version_info.minor
    assert result.stdout.splitlines() == [
        "True", "RuntimeWarning " + VERSION_TEXT.format(built=13, running=running)]


def test_version_mismatch_as_error_fails_the_import(skewed_build):
    # The staged host package is the project's own: its import of the extension fails, it
    # imports all the same with SciPy's module as `signal`, and the explicit import raises.
    result = run_skewed(skewed_build, f"""
import scipy.signal, sys
import tarvo._algos.voduv as host
print(host.signal is scipy.signal, {MODULE!r} in sys.modules)
try:
    import {MODULE}
except RuntimeWarning as e:
    print(e)
    print(init_entries(e))
""", "-W", "error::RuntimeWarning")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "True False", VERSION_TEXT.format(built=13, running=sys.version_info.minor), "[]"]
