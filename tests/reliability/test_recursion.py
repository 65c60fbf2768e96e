"""Unbounded recursion through the module's own functions ends in RecursionError, not a crash.

Each case runs in a fresh process, since the failure it guards against is a C stack overflow.
"""

import os
import textwrap

import pytest

from .support import ROOT, run_script

CASES = {
    # Part of a cycle through Python code: the interpreter's own frames stop it.
    "axis_init is savitzky_golay": """
        sig.axis_init = sig.savitzky_golay
        sig.savitzky_golay(x)
        """,
}
C_ONLY_CASES = {
    # A cycle of the module's function objects alone: savitzky_golay -> _smooth_base_ -> ...
    "subclass _smooth_base_ is Smooth.savitzky_golay": """
        class S(sig.Smooth):
            _smooth_base_ = sig.Smooth.savitzky_golay
        S(x, 3).savitzky_golay()
        """,
    "instance _smooth_base_ is its bound savitzky_golay": """
        s = sig.Smooth(x, 3)
        s._smooth_base_ = s.savitzky_golay
        s.moving_average()
        """,
}


def run_case(body):
    code = ("import numpy as np\nimport tarvo._algos.voduv.signal as sig\nx = np.arange(10.0)\n"
            "try:\n" + textwrap.indent(textwrap.dedent(body).strip(), "    ")
            + "\nexcept RecursionError:\n    print('RecursionError')\n")
    # Under the sanitizer run a stack overflow would be reported as AddressSanitizer's; the
    # missing guard is what this shows, so let such a process die plainly.
    env = {}
    if "ASAN_OPTIONS" in os.environ:
        env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":handle_segv=0"
    return run_script(code, pythonpath=ROOT, env=env)


@pytest.mark.parametrize("name", CASES)
def test_recursion_through_python_code_raises(name):
    result = run_case(CASES[name])
    assert (result.returncode, result.stdout) == (0, "RecursionError\n"), result.stderr


@pytest.mark.parametrize("name", C_ONLY_CASES)
def test_recursion_through_the_module_alone_raises(name):
    result = run_case(C_ONLY_CASES[name])
    assert (result.returncode, result.stdout) == (0, "RecursionError\n"), \
        f"exit status {result.returncode}: {result.stderr[-500:]}"
