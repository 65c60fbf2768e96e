"""The vector kernel (tarvo._algos.voduv._correlate, through _vector): savgol_filter's bits at
every vector width this processor runs.

The property test sweeps every window from 1 to 201 with a sample of polyorders below it
(0, 1, window // 2, window - 1 and one drawn at random), each case with one of the probe's
dtypes and one layout in turn; with VODUV_KERNEL_SWEEP=1 (`make kernel-sweep`) it takes every
polyorder, each with every dtype. Every comparison is byte for byte (NaN payloads and signed
zeros included).
"""

import json
import os
import subprocess
import sys
import threading
import warnings
from pathlib import Path

import numpy as np
import pytest
from scipy.ndimage import correlate1d
from scipy.signal import savgol_coeffs, savgol_filter

from tarvo._algos.voduv._exact import plan as _plan, proof as _proof, vector as _vector

pytestmark = pytest.mark.skipif(_vector._correlate is None, reason="the vector kernel is not built")

ROOT = Path(__file__).resolve().parent.parent
FULL_SWEEP = os.environ.get("VODUV_KERNEL_SWEEP") == "1"
WIDTHS = _vector.widths()
LAYOUTS = ("contiguous", "strided", "rows", "columns")


def laid_out(dtype, length, layout, seed):
    """`length` points of `dtype` along the returned axis, in `layout`: a 1-d run, every third
    point of a longer run, the rows of a 2-d array (along axis 1) or its columns (axis 0)."""
    rng = np.random.default_rng(seed)
    values = rng.normal(scale=100.0, size=(3, length) if layout in ("rows", "columns") else 3 * length)
    if dtype == "bool":
        x = values > 0
    elif np.dtype(dtype).kind in "iu":
        x = np.abs(np.round(values)).astype(dtype)
    else:
        x = values.astype(dtype)
        # NaNs of both signs side by side: which one a sum of two NaNs returns depends on
        # the order of its operands, and must be SciPy's.
        flat = x.reshape(-1)
        at = rng.integers(flat.size - 2)
        flat[at:at + 3] = [-np.nan, np.nan, np.nan]
        flat[rng.integers(flat.size)] = -0.0
    if layout == "contiguous":
        return x[:length], 0
    if layout == "strided":
        return x[::3], 0
    if layout == "rows":
        return x, 1
    return np.asfortranarray(x).T, 0        # (length, 3), strided along axis 0


def interior_of(plan, x, axis):
    """Plan.interior_into over the whole of `x`, and savgol_filter's values for those points."""
    shape = list(x.shape)
    shape[axis] -= plan.before + plan.after
    got = np.empty(shape, _plan.result_dtype(x.dtype))
    plan.interior_into(x, got, axis)
    want = savgol_filter(x, plan.window_length, plan.polyorder, delta=plan.delta,
                         mode="constant", axis=axis)
    index = [slice(None)] * x.ndim
    index[axis] = slice(plan.before, x.shape[axis] - plan.after)
    return got, want[tuple(index)]


def polyorders(window, rng):
    if FULL_SWEEP:
        return range(window)
    chosen = {0, 1, window // 2, window - 1, int(rng.integers(window))}
    return sorted(p for p in chosen if p < window)


def test_every_window_and_polyorder_at_every_width():
    rng = np.random.default_rng(29)
    branches = set()
    cases = 0
    for window in range(1, 202):
        for polyorder in polyorders(window, rng):
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")   # ill-conditioned fits of long windows
                    plan = _plan.Plan(window, polyorder, 1.0, "constant")
            except ValueError:
                continue        # savgol_filter raises there too: no coefficients to apply
            branches.add((window % 2, _vector._correlate.branch(plan._weights)))
            dtypes = _proof._DTYPES if FULL_SWEEP else (_proof._DTYPES[cases % 8],)
            for k, dtype in enumerate(dtypes):
                layout = LAYOUTS[(cases + k) % len(LAYOUTS)]
                x, axis = laid_out(dtype, window + 37 + cases % 11, layout, cases)
                for width in WIDTHS:
                    with _vector.forced_width(width):
                        got, want = interior_of(plan, x, axis)
                    assert got.tobytes() == np.ascontiguousarray(want).tobytes(), (
                        window, polyorder, dtype, layout, width)
            cases += 1
    # Both of SciPy's branches are met, and the general one for odd windows too.
    assert {(1, "symmetric"), (1, "general"), (0, "general")} <= branches


@pytest.mark.parametrize("window, polyorder", [(11, 2), (4, 1), (101, 5), (31, 30)])
@pytest.mark.parametrize("dtype, layout", [("float64", "contiguous"), ("float32", "strided"),
                                           (">f8", "columns"), ("int64", "rows")])
def test_long_lines_across_tiles_at_every_width(window, polyorder, dtype, layout):
    plan = _plan.Plan(window, polyorder, 1.0, "constant")
    x, axis = laid_out(dtype, 3 * 4096 + 123, layout, window)
    for width in WIDTHS:
        with _vector.forced_width(width):
            got, want = interior_of(plan, x, axis)
        assert got.tobytes() == np.ascontiguousarray(want).tobytes(), width


@pytest.mark.parametrize("passes", [2, 3, 7])
@pytest.mark.parametrize("window, polyorder", [(11, 2), (4, 1), (101, 5)])
@pytest.mark.parametrize("dtype, layout", [("float64", "contiguous"), ("float32", "rows"),
                                           (">f4", "strided"), ("int64", "columns")])
def test_passes_fused_per_tile_are_savgol_filter_repeated(window, polyorder, dtype, layout,
                                                         passes):
    """Every tile through all its passes: savgol_filter applied `passes` times to the whole
    line (its float32 passes rounded as it stores them), at every width."""
    plan = _plan.Plan(window, polyorder, 1.0, "constant")
    x, axis = laid_out(dtype, 2 * 4096 + 77 + passes * (window - 1), layout, passes)
    want = x
    for _ in range(passes):
        want = savgol_filter(want, window, polyorder, mode="constant", axis=axis)
    index = [slice(None)] * x.ndim
    index[axis] = slice(passes * plan.before, x.shape[axis] - passes * plan.after)
    want = np.ascontiguousarray(want[tuple(index)])
    for width in WIDTHS:
        got = np.empty(want.shape, want.dtype)
        with _vector.forced_width(width):
            assert plan.interiors_into(x, got, axis, passes)
        assert got.tobytes() == want.tobytes(), width
    with _plan.forced_fallback():
        assert not plan.interiors_into(x, got, axis, passes)


@pytest.mark.parametrize("weights", [np.array([0.25, 0.5, 0.25]), np.array([0.1, 0.2, 0.3, 0.4])],
                         ids=["symmetric", "general"])
@pytest.mark.parametrize("pattern", [(-1, 0, 1), (1, 0, -1), (0, -1, 1), (-1, 1, 0)])
def test_the_nan_of_two_nans_is_scipys(weights, pattern):
    """Where NaNs of both signs meet in a sum (a pair, or the sum so far and a product), the
    result is the NaN of the same operand as in SciPy's kernel, at every width."""
    signs = {-1: -np.nan, 0: 2.0, 1: np.nan}
    x = np.tile([1.0, *(signs[k] for k in pattern), 1.0, 3.0], 11)
    size = weights.shape[0]
    want = correlate1d(x, weights, mode="constant", origin=-(size // 2))[:x.shape[0] - size + 1]
    for width in WIDTHS:
        got = np.empty_like(want)
        _vector._correlate.correlate(x, weights, got, 0, 1, width)
        assert got.tobytes() == want.tobytes(), width


def mirrored(size, gap):
    """Odd `size` weights whose mirrored pairs differ by `gap`."""
    half = np.random.default_rng(size).normal(size=size // 2)
    w = np.concatenate([half, [0.75], half[::-1] + gap])
    return np.ascontiguousarray(w)


@pytest.mark.parametrize("weights, branch", [
    (mirrored(9, 0.0), "symmetric"),
    (mirrored(9, np.finfo(float).eps), "symmetric"),        # SciPy's bound is inclusive
    (mirrored(9, 4 * np.finfo(float).eps), "general"),
    (np.ascontiguousarray(savgol_coeffs(9, 3, deriv=1)), "antisymmetric"),
    (np.ascontiguousarray(savgol_coeffs(8, 2)), "general"),  # even: never symmetric
    (np.array([2.5]), "symmetric"),
])
def test_branches_are_scipys_at_every_width(weights, branch):
    """Weights of each branch, against SciPy's correlate1d itself (no smoothing window gives
    antisymmetric weights)."""
    assert _vector._correlate.branch(weights) == branch
    x = laid_out("float64", 501, "contiguous", 3)[0]
    size = weights.shape[0]
    want = correlate1d(x, weights, mode="constant", origin=-(size // 2))[:x.shape[0] - size + 1]
    for width in WIDTHS:
        got = np.empty(x.shape[0] - size + 1)
        _vector._correlate.correlate(x, weights, got, 0, 1, width)
        assert got.tobytes() == want.tobytes(), width


@pytest.mark.parametrize("args, error, message", [
    ((np.zeros(10), np.ones(3), np.empty(7), 0), ValueError, "out has 7 points along axis 0"),
    ((np.zeros((2, 10)), np.ones(3), np.empty((3, 8)), 1), ValueError, "out has 3 points"),
    ((np.zeros(10), np.ones(3), np.empty(8), 1), ValueError, "axis 1 is out of range"),
    ((np.zeros(10), np.ones(3), np.empty(8, "i8"), 0), TypeError, "native float64 or float32"),
    ((np.zeros(10), np.ones(3), np.empty(8, ">f8"), 0), TypeError, "native float64 or float32"),
    ((np.zeros(10, complex), np.ones(3), np.empty(8), 0), TypeError, "does not read"),
    ((np.zeros(10), np.ones(3, "f4"), np.empty(8), 0), ValueError, "weights must be"),
    ((np.zeros(10), np.ones(0), np.empty(11), 0), ValueError, "weights must be"),
    ((np.zeros(10), np.ones(3), np.empty(8), 0, 1, "mmx"), ValueError, "unknown vector width"),
    ((np.zeros(10), np.ones(3), np.empty(8), 0, 1, 3), TypeError, "width must be a str"),
    ((np.zeros(10), np.ones(3), np.empty(8)), TypeError, "from 4 to 6 positional"),
    ((np.zeros(10), np.ones(3), np.empty(6), 0, 2.0), TypeError, "integer"),
    ((np.zeros(10), np.ones(3), np.empty(8), 0, 0), ValueError, "passes must be from 1"),
    ((np.zeros(10), np.ones(3), np.empty(8), 0, 2), ValueError, "out has 8 points.*expected 6"),
])
def test_the_kernel_refuses_what_it_cannot_do(args, error, message):
    with pytest.raises(error, match=message):
        _vector._correlate.correlate(*args)


def unaligned(dtype, values):
    """`values` as `dtype`, in a buffer that starts one byte past an aligned address."""
    dtype = np.dtype(dtype)
    buf = bytearray(dtype.itemsize * len(values) + 1)
    x = np.frombuffer(buf, dtype, count=len(values), offset=1)
    x[...] = values
    return x


# Every prefix NumPy puts before a one-item format: '@' (none), '=' (an unaligned item of a
# standard size), '^' (an unaligned long double), '<' and '>'; and '!' of the struct module.
FORMAT_CASES = [
    ("float64", False, "d"), ("float64", True, "=d"), (">f8", False, ">d"),
    ("float32", True, "=f"), (">f4", True, ">f"), ("float16", True, "=e"),
    ("longdouble", False, "g"), ("longdouble", True, "^g"),
    ("int16", True, "=h"), (">i4", False, ">i"), ("uint64", True, "=Q"), (">u8", True, ">Q"),
    ("bool", False, "?"),
]


@pytest.mark.parametrize("dtype, misaligned, fmt", FORMAT_CASES)
def test_every_format_prefix_numpy_exports_is_read(dtype, misaligned, fmt):
    values = np.abs(np.random.default_rng(3).normal(scale=50.0, size=40)).round()
    x = unaligned(dtype, values) if misaligned else values.astype(dtype)
    assert memoryview(x).format == fmt
    weights = np.ascontiguousarray(savgol_coeffs(7, 2)[::-1])
    want = correlate1d(x.astype(np.float64), weights, mode="constant", origin=-3)[:34]
    for width in WIDTHS:
        got = np.empty(34)
        _vector._correlate.correlate(x, weights, got, 0, 1, width)
        assert got.tobytes() == want.tobytes(), width


def test_unaligned_float64_buffers_are_read_and_written_through_copies():
    """'=d' (NumPy's unaligned float64) for the data, and for the output too."""
    x = unaligned("float64", np.arange(50.0) ** 1.5)
    out = unaligned("float64", np.zeros(44))
    assert memoryview(out).format == "=d"
    weights = np.ascontiguousarray(savgol_coeffs(7, 3)[::-1])
    want = correlate1d(np.array(x), weights, mode="constant", origin=-3)[:44]
    _vector._correlate.correlate(x, weights, out, 0)
    assert out.tobytes() == want.tobytes()
    with pytest.raises(ValueError, match="aligned float64"):
        _vector._correlate.correlate(x, unaligned("float64", weights), np.empty(44), 0)


def test_out_sharing_memory_with_the_inputs_is_refused():
    x = np.arange(12.0)
    weights = np.ones(3)
    shared = np.ones(14)
    for src, w, out in [(x, weights, x[2:]), (x[::-1], weights, x[1:11]),
                        (x, shared[:3], shared[2:12])]:
        before = out.copy()
        with pytest.raises(ValueError, match="must not share memory"):
            _vector._correlate.correlate(src, w, out, 0)
        assert (out == before).all()
    _vector._correlate.correlate(x[:6], weights, x[8:12], 0)   # apart: fine


def test_a_read_only_out_is_refused_and_short_lines_write_nothing():
    out = np.empty(8)
    out.setflags(write=False)
    with pytest.raises(ValueError, match="read-only"):     # NumPy's refusal of the buffer
        _vector._correlate.correlate(np.zeros(10), np.ones(3), out, 0)
    empty = np.empty((0, 4))
    _vector._correlate.correlate(np.zeros((0, 6)), np.ones(3), empty, 1)
    _vector._correlate.correlate(np.zeros((4, 2)), np.ones(3), np.empty((4, 0)), 1)


@pytest.fixture
def unproven(monkeypatch):
    """A process whose vector kernel has not been proven yet."""
    monkeypatch.setattr(_vector, "_proven", None)


def test_the_probe_passes_and_leaves_the_warning_filters_alone(unproven):
    before = list(warnings.filters)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("error")
        filters = list(warnings.filters)
        assert _vector.available() is True
        assert warnings.filters == filters
    assert caught == [] and warnings.filters == before


def test_a_width_that_differs_warns_once_and_scipys_kernel_takes_over(unproven, monkeypatch):
    """A kernel whose widest unit is off by one ulp somewhere: the probe finds it, warns once,
    and every plan goes back to SciPy's kernel, with the same results as before."""
    real = _vector._correlate

    class OffByOne:
        widths, branch = staticmethod(real.widths), staticmethod(real.branch)

        @staticmethod
        def correlate(src, weights, out, axis, passes=1, width=None):
            real.correlate(src, weights, out, axis, passes, width)
            if width == WIDTHS[-1] and out.size > 30:
                flat = out.reshape(-1)
                flat[30] = np.nextafter(flat[30], np.inf)

    monkeypatch.setattr(_vector, "_correlate", OffByOne)
    x = laid_out("float32", 400, "contiguous", 5)[0]
    plan = _plan.Plan(7, 2, 1.0, "nearest")
    with pytest.warns(RuntimeWarning, match=f"width {WIDTHS[-1]}"):
        got, want = interior_of(plan, x, 0)
    assert got.tobytes() == want.tobytes()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert _vector.available() is False
        got, want = interior_of(plan, x, 0)
    assert got.tobytes() == want.tobytes()


def test_forced_widths_of_two_threads_leave_none_forced_whatever_the_order_they_end():
    """A enters, B enters, A leaves, B leaves: the unit is B's until B leaves, then the
    widest again (restoring what each block found would leave A's forced for good)."""
    entered_a, entered_b, left_a = (threading.Event() for _ in range(3))
    seen = {}
    narrow, other = WIDTHS[0], WIDTHS[1]

    def a():
        with _vector.forced_width(narrow):
            entered_a.set()
            entered_b.wait(5)
        left_a.set()

    def b():
        entered_a.wait(5)
        with _vector.forced_width(other):
            entered_b.set()
            left_a.wait(5)
            seen["after a left"] = _vector.width()
        seen["after both left"] = _vector.width()

    threads = [threading.Thread(target=a), threading.Thread(target=b)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(10)
    assert seen == {"after a left": other, "after both left": WIDTHS[-1]}
    assert _vector._width is None
    with _vector.forced_width(narrow):
        with _vector.forced_width(other):
            assert _vector.width() == other
        assert _vector.width() == narrow
    assert _vector.width() == WIDTHS[-1]


def test_a_forced_width_must_exist():
    with pytest.raises(ValueError, match="no vector unit 'neon'"):
        with _vector.forced_width("neon"):
            pass


# --- the contraction flag ---------------------------------------------------------------------

CONTRACTED_CHECK = r"""
import importlib.util, json, sys
import numpy as np
from scipy.signal import savgol_filter
spec = importlib.util.spec_from_file_location("_correlate", sys.argv[1])
kernel = importlib.util.module_from_spec(spec)
spec.loader.exec_module(kernel)
sys.path[:0] = [sys.argv[2]]
from tarvo._algos.voduv._exact import vector as _vector
differs = {}
for width in kernel.widths():
    differs[width] = False
    for window, polyorder in ((11, 2), (101, 5), (4, 1)):
        for dtype in ("float64", "float32", "int64", ">f4"):
            x = (np.random.default_rng(7).normal(size=2000) * 100).astype(dtype)
            want = savgol_filter(x, window, polyorder, mode="constant")
            weights = np.ascontiguousarray(
                __import__("scipy.signal").signal.savgol_coeffs(window, polyorder)[::-1])
            size = weights.shape[0]
            got = np.empty(2000 - size + 1, want.dtype)
            kernel.correlate(x, weights, got, 0, 1, width)
            differs[width] |= got.tobytes() != want[(size - 1) // 2:][:got.size].tobytes()
print(json.dumps(differs))
"""


def build_kernel(folder, contract, pinned):
    build = ROOT / "build" / f"kernel-fp-contract-{contract}-{'pinned' if pinned else 'plain'}"
    if not (build / "build.ninja").exists():
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                        f"-DPython_EXECUTABLE={sys.executable}",
                        f"-DVODUV_KERNEL_FP_CONTRACT={contract}",
                        f"-DVODUV_KERNEL_PINNED_OPS={'ON' if pinned else 'OFF'}",
                        f"-DVODUV_OUTPUT_DIR={folder}"], check=True, capture_output=True)
    else:
        subprocess.run(["cmake", "-B", str(build), f"-DVODUV_OUTPUT_DIR={folder}"],
                       check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(build), "--target", "_correlate"], check=True,
                   capture_output=True)
    (module,) = Path(folder).glob("_correlate*.so")
    return module


@pytest.mark.skipif(not any(w in WIDTHS for w in ("avx2", "avx512")),
                    reason="no unit with fused multiply-add here")
def test_contraction_would_change_the_bits_of_the_fma_units(tmp_path):
    """The kernel's + and * left to the compiler (VODUV_KERNEL_PINNED_OPS=OFF) and built with
    -ffp-contract=fast: its AVX2 and AVX-512 units, built with FMA enabled, then fuse
    multiply and add and no longer give savgol_filter's bits (finite data), while the units
    without FMA still do; with -ffp-contract=off all of them do. The shipped kernel, whose
    operations are written out as instructions, gives them with either flag."""
    results = {}
    for contract, pinned in (("fast", False), ("off", False), ("fast", True)):
        module = build_kernel(tmp_path / f"{contract}-{pinned}", contract, pinned)
        run = subprocess.run([sys.executable, "-c", CONTRACTED_CHECK, str(module), str(ROOT)],
                             check=True, capture_output=True, text=True)
        results[contract, pinned] = json.loads(run.stdout)
    fma = [w for w in WIDTHS if w in ("avx2", "avx512")]
    assert all(results["fast", False][w] for w in fma), results
    assert not any(results["fast", False][w] for w in ("scalar", "sse2")), results
    assert not any(results["off", False].values()), results
    assert not any(results["fast", True].values()), results
