"""Reference and memory leaks of every call path, counted by the debug interpreter.

The hunt itself is tools/leakcheck.py, run here in a subprocess under python3.14-dbg against the
module's debug-ABI build (`make build-debug`).
"""

import os
import platform
import shutil
import subprocess

import pytest

from .support import ROOT, SANITIZER_RUN

CHECKER = ROOT / "tools" / "leakcheck.py"
DEBUG_PYTHON = os.environ.get("PYTHON_DBG") or "python3.14-dbg"
REIMPORT = "repeated import after del sys.modules"

pytestmark = [
    pytest.mark.skipif(shutil.which(DEBUG_PYTHON) is None,
                       reason=f"the debug interpreter {DEBUG_PYTHON} is not installed: reference "
                              "counts cannot be checked"),
    pytest.mark.skipif(SANITIZER_RUN, reason="reference counts are checked by the regular run; "
                                             "this pass runs the suite against the sanitizer build"),
]


def run_checker(*args, script=None):
    command = [DEBUG_PYTHON] + (["-c", script] if script else [str(CHECKER)]) + list(args)
    return subprocess.run(command, capture_output=True, text=True, cwd=ROOT, timeout=900)


def explain(result):
    return f"exit status {result.returncode}\n{result.stdout}\n{result.stderr}"


def test_no_call_path_leaks():
    result = run_checker("--exclude", REIMPORT)
    assert result.returncode == 0, explain(result)
    assert "no leaks" in result.stdout


def test_reimport_does_not_leak():
    result = run_checker("-k", REIMPORT)
    assert result.returncode == 0, explain(result)


# The checker must notice a leak: here a host double that keeps every `data` it is given.
PLANTED = f"""
import sys
sys.argv[0] = {str(CHECKER)!r}
sys.path.insert(0, {str(CHECKER.parent)!r})
import leakcheck
leakcheck.HOST_SOURCE = leakcheck.HOST_SOURCE.replace(
    "def axis_init(data, axis=None):\\n",
    "KEPT = []\\n\\ndef axis_init(data, axis=None):\\n    KEPT.append(data)\\n")
sys.exit(leakcheck.main(["-k", "savitzky_golay(data)", "-k", "descriptor binding"]))
"""


def test_checker_reports_a_planted_leak():
    result = run_checker(script=PLANTED)
    assert result.returncode == 1, explain(result)
    lines = result.stdout.splitlines()
    assert "LEAK savitzky_golay(data): refcount of data grows by 1 per call" in result.stdout, \
        explain(result)
    assert any(line.startswith("LEAK savitzky_golay(data): total refcount grows by")
               for line in lines), explain(result)
    assert "descriptor binding" not in result.stdout  # a path that never calls axis_init
    assert lines[-1].endswith("LEAKS FOUND")


@pytest.mark.skipif(platform.machine() not in ("x86_64", "AMD64"),
                    reason="the kernel module is built for x86-64 only")
def test_the_kernel_module_is_staged_and_checked():
    result = run_checker("--list")
    assert result.returncode == 0, explain(result)
    names = result.stdout.splitlines()
    assert "kernel: correlate at sse2" in names and "kernel: correlate refuses a read-only out" in names
