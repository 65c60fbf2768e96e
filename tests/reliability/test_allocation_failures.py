"""Every allocation of every call path failed in turn (tools/nomemcheck.py, in a subprocess).

The regular interpreter checks outcomes (no crash, no SystemError, the correct result, a
MemoryError or the call's own exception, then a correct call); the debug one also counts
references and blocks against the module's debug-ABI build.
"""

import os
import shutil
import subprocess
import sys

import pytest

from .support import ROOT, SANITIZER_RUN

CHECKER = ROOT / "tools" / "nomemcheck.py"
DEBUG_PYTHON = os.environ.get("PYTHON_DBG") or "python3.14-dbg"
NO_HOOKS = 3  # the checker's exit status when _testcapi.set_nomemory is missing

debug_installed = pytest.mark.skipif(
    shutil.which(DEBUG_PYTHON) is None,
    reason=f"the debug interpreter {DEBUG_PYTHON} is not installed: reference counts cannot be "
           "checked")
not_sanitized = pytest.mark.skipif(
    SANITIZER_RUN, reason="reference counts are checked by the regular run; this pass runs the "
                          "suite against the sanitizer build")


def run(python, *args, script=None):
    command = [python] + (["-c", script] if script else [str(CHECKER)]) + list(args)
    result = subprocess.run(command, capture_output=True, text=True, cwd=ROOT, timeout=900)
    if result.returncode == NO_HOOKS:
        pytest.skip(f"{python}: {result.stderr.strip()}")
    return result


def explain(result):
    return f"exit status {result.returncode}\n{result.stdout}\n{result.stderr}"


def test_sweep_passes():
    result = run(sys.executable)
    assert result.returncode == 0, explain(result)
    assert "all passed" in result.stdout


@debug_installed
@not_sanitized
def test_sweep_passes_and_leaks_nothing_under_the_debug_interpreter():
    result = run(DEBUG_PYTHON)
    assert result.returncode == 0, explain(result)
    assert "nomemcheck (debug)" in result.stdout and "all passed" in result.stdout


# The sweep must notice what it looks for: a host double whose axis_init misbehaves only when an
# allocation of its own fails.
PLANTED = f"""
import sys
sys.argv[0] = {str(CHECKER)!r}
sys.path.insert(0, {str(CHECKER.parent)!r})
import leakcheck, nomemcheck
PLANT = {{
    "leak": "KEPT.append(str(data))\\n        raise",
    "system": "raise SystemError('planted')",
    "wrong": "return Array((1,)), 0",
    "crash": "import os; os.abort()",  # (a signal the sanitizers leave alone)
}}[sys.argv.pop(1)]
leakcheck.HOST_SOURCE = leakcheck.HOST_SOURCE.replace(
    "def axis_init(data, axis=None):\\n",
    "KEPT = []\\n\\ndef axis_init(data, axis=None):\\n"
    "    try:\\n        [data, axis]\\n    except MemoryError:\\n        " + PLANT + "\\n")
sys.exit(nomemcheck.main(sys.argv[1:]))
"""

SELECTION = ["-k", "savitzky_golay(data)", "-k", "moving_average(data)", "-k", "descriptor binding"]
PLANTED_CASES = [
    ("system", "FAIL savitzky_golay(data): allocation ", "SystemError: planted"),
    ("wrong", "FAIL savitzky_golay(data): allocation ", "returned ('Array', (1,), 0) "
              "(without the fault: returned ('Array', (3, 9), 0))"),
    ("crash", "FAIL savitzky_golay(data): CRASH at allocation ", "killed by signal 6"),
]


@pytest.mark.parametrize("plant, start, text", PLANTED_CASES, ids=[c[0] for c in PLANTED_CASES])
def test_sweep_reports_a_planted_fault(plant, start, text):
    result = run(sys.executable, plant, *SELECTION, script=PLANTED)
    assert result.returncode == 1, explain(result)
    lines = result.stdout.splitlines()
    assert any(line.startswith(start) and text in line for line in lines), explain(result)
    # The next path is swept too (after a crash, by a new process).
    assert any(line.startswith("FAIL moving_average(data): ") for line in lines), explain(result)
    assert "descriptor binding" not in result.stdout  # a path that never calls axis_init
    assert lines[-1].endswith("FAILURES")


@debug_installed
@not_sanitized
def test_sweep_reports_a_planted_leak():
    result = run(DEBUG_PYTHON, "leak", *SELECTION, script=PLANTED)
    assert result.returncode == 1, explain(result)
    assert "FAIL savitzky_golay(data): total refcount grows in every round" in result.stdout, \
        explain(result)
    assert "FAIL savitzky_golay(data): allocated blocks grow in every round" in result.stdout, \
        explain(result)
    assert "descriptor binding" not in result.stdout
