"""The smoothing loop's fast path gives what the loop as written gives: the differential fuzzer
(fast path against the forced slow path), and the cases the musts are measured on."""

import os
import random

import numpy as np
import pytest

from fast_path_cases import MODES, outcome, random_case, slow_path

EXAMPLES = int(os.environ.get("VODUV_FAST_PATH_EXAMPLES", "3000"))


@pytest.mark.parametrize("seed", range(4))
def test_fast_path_against_forced_slow_path(sig, seed):
    rng = random.Random(1000 + seed)
    for _ in range(EXAMPLES // 4):
        case = random_case(rng)
        fast = outcome(sig, case, slow=False)
        slow = outcome(sig, case, slow=True)
        assert fast == slow, case


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("n", [10, 100, 1000, 100_000])
@pytest.mark.parametrize("form", ["savitzky_golay", "moving_average"])
def test_bench_cases_give_the_loops_bytes(sig, mode, n, form):
    x = np.random.default_rng(n).standard_normal(n)
    if n >= 100:
        x[n // 2] = np.nan  # an inner NaN, outside the end windows
    call = ((lambda: sig.savitzky_golay(x, 11, 2, mode, 1)) if form == "savitzky_golay"
            else (lambda: sig.moving_average(x, 9, 3, mode)))
    fast = call()
    with slow_path():
        slow = call()
    assert fast.tobytes() == slow.tobytes() and fast.dtype == slow.dtype


@pytest.mark.parametrize("dtype", ["f8", "f4", "i8"])
@pytest.mark.parametrize("axis", [0, 1])
def test_two_dimensional_and_other_dtypes(sig, dtype, axis):
    x = (np.random.default_rng(3).standard_normal((60, 70)) * 100).astype(dtype)
    for mode in MODES:
        fast = sig.savitzky_golay(x, 11, 2, mode, 3, 1.0, axis)
        with slow_path():
            slow = sig.savitzky_golay(x, 11, 2, mode, 3, 1.0, axis)
        assert fast.tobytes() == slow.tobytes() and fast.dtype == slow.dtype, mode
        assert fast.strides == slow.strides and fast.flags.owndata


def test_the_fast_path_is_taken(python_run, tmp_path):
    """In the debug build the use counters show the fast path in use on the fuzzer's cases."""
    from test_cache_fuzz import debug_python, read_counters

    python = debug_python()
    if python is None:
        pytest.skip("no debug interpreter")
    stats = tmp_path / "uses"
    done = python_run(
        """
        import random, sys
        sys.path.insert(0, "tests")
        from fast_path_cases import outcome, random_case
        import tarvo._algos.voduv.signal as sig
        rng = random.Random(5)
        for _ in range(60):
            case = random_case(rng)
            assert outcome(sig, case, slow=False) == outcome(sig, case, slow=True), case
        """, python=python, env={"VODUV_CACHE_STATS": str(stats)})
    assert done.returncode == 0, done.stderr
    assert read_counters(stats).get("fast_path", 0) >= 5
