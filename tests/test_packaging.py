"""`pip install .` yields a working, typed package outside the checkout."""

import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("wheel")
    result = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-q",
         "-w", str(out), str(ROOT)], capture_output=True, text=True, timeout=900)
    if result.returncode and "No module named pip" in result.stderr:
        pytest.skip("pip is not available for this interpreter")
    assert result.returncode == 0, result.stderr
    (path,) = out.glob("*.whl")
    return path


def test_wheel_contents(wheel):
    names = set(zipfile.ZipFile(wheel).namelist())
    package = {n for n in names if n.startswith("tarvo/")}
    assert {"tarvo/__init__.py", "tarvo/_algos/__init__.py", "tarvo/_algos/voduv/__init__.py",
            "tarvo/_algos/voduv/error.py", "tarvo/_algos/voduv/signal.pyi",
            "tarvo/_algos/voduv/py.typed"} <= package
    modules = [n for n in package if n.endswith(".so")]
    assert modules == [f"tarvo/_algos/voduv/signal{sysconfig_suffix()}"]


def sysconfig_suffix():
    import sysconfig
    return sysconfig.get_config_var("EXT_SUFFIX")


def test_installed_module_works_outside_the_checkout(wheel, tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                   check=True, capture_output=True, timeout=300)
    python = venv / "bin" / "python"
    install = subprocess.run([str(python), "-m", "pip", "install", "--no-deps", "-q", str(wheel)],
                             capture_output=True, text=True, timeout=300)
    assert install.returncode == 0, install.stderr
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    result = subprocess.run(
        [str(python), "-c",
         "import tarvo._algos.voduv.signal as m, numpy as np;"
         "print(m.__file__);"
         "print(m.moving_average(np.arange(8.0)).round(6).tolist())"],
        capture_output=True, text=True, cwd=tmp_path, env=env, timeout=300)
    assert result.returncode == 0, result.stderr
    location, values = result.stdout.splitlines()
    assert location.startswith(str(venv))
    assert values == str([float(v) for v in range(8)])
