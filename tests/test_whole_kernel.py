"""The kernel's whole in-memory smoothing (kernel/whole.hpp, driven through
_correlate.smooth): the bits of savgol_filter applied `times` times, for every dtype, layout,
axis, mode and vector width, and the entry's outcomes and hooks.

Every comparison is byte for byte (NaN payloads and signed zeros included). For 'interp' the
end fits are either SciPy's own (_fit_edges_polyfit), called by the hook once per pass, or the
entry's native ones (kernel/fit.hpp), which must give the same bits and decline exactly where
SciPy would warn or raise.
"""

import ctypes
import itertools
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest
from scipy.signal import savgol_coeffs, savgol_filter
from scipy.signal._savitzky_golay import _fit_edges_polyfit

from tarvo._algos.voduv._exact import vector as _vector

pytestmark = pytest.mark.skipif(_vector._correlate is None, reason="the vector kernel is not built")

WIDTHS = _vector.widths()
# `make kernel-sweep`: every polyorder of every window, each with every dtype.
FULL_SWEEP = os.environ.get("VODUV_KERNEL_SWEEP") == "1"
MODES = ("mirror", "nearest", "wrap", "interp")
DTYPES = ("float64", "float32", "int64", "uint8", "bool", "float16", ">f8", ">f4", "int16",
          "longdouble")


def result_of(dtype):
    return np.dtype(np.float32) if np.dtype(dtype) == np.float32 else np.dtype(np.float64)


def data(dtype, shape, seed, specials=True, axis=0, clean=0):
    """Values of both signs; for floats, with `specials`, NaNs of both signs side by side, a
    signed zero and infinities, but none in the first and last `clean` points along `axis`
    (where SciPy's 'interp' end fits refuse them)."""
    rng = np.random.default_rng(seed)
    values = rng.normal(scale=100.0, size=shape)
    if dtype == "bool":
        return values > 0
    if np.dtype(dtype).kind in "iu":
        return np.abs(np.round(values)).astype(dtype)
    x = values.astype(dtype)
    flat = x.reshape(-1)
    if specials and flat.size > 8:
        at = rng.integers(flat.size - 3)
        flat[at:at + 3] = [-np.nan, np.nan, np.inf]
        flat[rng.integers(flat.size)] = -0.0
        flat[rng.integers(flat.size)] = -np.inf
        if clean:
            finite = values.astype(dtype)
            for ends in (slice(None, clean), slice(-clean, None)):
                index = [slice(None)] * x.ndim
                index[axis] = ends
                x[tuple(index)] = finite[tuple(index)]
    return x


def interp_clean(mode, window, times):
    """How many points at each end must stay finite for 'interp': a NaN spreads a window's
    width per pass, and the last pass's end fits must meet none."""
    return window * (times + 1) if mode == "interp" else 0


def repeated(x, window, polyorder, mode, axis, times, delta=1.0):
    y = x
    for _ in range(times):
        y = savgol_filter(y, window, polyorder, delta=delta, mode=mode, axis=axis)
    return y


def smooth(x, window, polyorder, mode, axis, times, delta=1.0, width=None, out=None,
           native=False):
    """The entry's result (or None when it reports 'slow') and the hook's calls; for 'interp',
    SciPy's end fits through the hook, or with `native` the entry's own."""
    want_dtype = result_of(x.dtype)
    out = np.empty(x.shape, want_dtype) if out is None else out
    spare = np.empty_like(out) if mode == "interp" and times > 1 else None
    calls = []

    def fit(k, source, target):
        calls.append((k, source is x, target is out))
        source = source if source.dtype == want_dtype else source.astype(np.float64)
        _fit_edges_polyfit(source, window, polyorder, 0, delta, axis, target)
        return True

    coeffs = savgol_coeffs(window, polyorder, delta=delta)
    outcome = _vector._correlate.smooth(x, coeffs, out, axis, window, polyorder, delta, mode,
                                        times, spare,
                                        fit if mode == "interp" and not native else None, None,
                                        width)
    return (out if outcome == "done" else None), calls


def same_bits(got, want):
    assert got is not None, "the entry took the slow path"
    assert got.dtype == want.dtype and got.shape == want.shape
    assert np.ascontiguousarray(got).tobytes() == np.ascontiguousarray(want).tobytes()


# Windows: odd (symmetric weights), even (general branch), 1 and 2, polyorder window - 1, and
# 101/5, whose weights fail SciPy's symmetry test (general branch with an odd window).
WINDOWS = ((5, 2), (4, 1), (11, 1), (9, 3), (1, 0), (2, 1), (7, 6), (101, 5))


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("window, polyorder", WINDOWS)
def test_lines_of_every_length_every_dtype_and_times(mode, window, polyorder):
    """1-D lines shorter than the window (extensions that wrap around the line several
    times), about as long, and longer than the kernel's tiles, with 1, 2 and 3 passes."""
    for (n, dtype), times in itertools.product(
            itertools.product((1, 2, 3, 6, 12, 61, 9001), DTYPES), (1, 2, 3)):
        if mode == "interp" and window > n:
            continue
        x = data(dtype, (n,), seed=n + times, clean=interp_clean(mode, window, times))
        got, _ = smooth(x, window, polyorder, mode, 0, times)
        same_bits(got, repeated(x, window, polyorder, mode, 0, times))


@pytest.mark.parametrize("mode", MODES + ("interp native",))
@pytest.mark.parametrize("window, polyorder", [(5, 2), (4, 1), (3, 0), (6, 3)])
@pytest.mark.parametrize("times", [1, 2, 5])
@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_every_length_up_to_long_lines(mode, window, polyorder, times, dtype):
    """Every length from one point to well past the point where a line's interior goes
    through the tiles and its ends are computed apart (with the native end fits, pass by
    pass on those ends)."""
    mode, _, native = mode.partition(" ")
    for n in range(window if mode == "interp" else 1, 4 * window * times + 2 * window):
        x = data(dtype, (n,), seed=n, clean=interp_clean(mode, window, times))
        got, _ = smooth(x, window, polyorder, mode, 0, times, native=bool(native))
        same_bits(got, repeated(x, window, polyorder, mode, 0, times))


def layouts(shape, axis):
    """Arrays of `shape`: C order, Fortran order, every other point of a larger array, and
    reversed along the line's axis (negative strides)."""
    yield "C", lambda x: x
    yield "F", np.asfortranarray
    yield "every other", lambda x: _every_other(x)
    yield "reversed", lambda x: np.flip(np.flip(x, axis).copy(), axis)
    yield "unaligned", _unaligned


def _unaligned(x):
    """A copy of `x` one byte past an aligned address (NumPy's '=' format)."""
    raw = np.zeros(x.nbytes + 1, np.uint8)
    view = np.frombuffer(raw.data, x.dtype, x.size, offset=1).reshape(x.shape)
    view[...] = x
    return view


def _every_other(x):
    big = np.empty(tuple(2 * s for s in x.shape), x.dtype)
    view = big[tuple(slice(None, None, 2) for _ in x.shape)]
    view[...] = x
    return view


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("shape, axis", [((7, 40), 0), ((7, 40), 1), ((40, 7), -2),
                                         ((3, 4, 30), 2), ((3, 30, 4), 1), ((30, 3, 4), 0),
                                         ((2, 3, 2, 25), 3), ((5000, 3), 0)])
@pytest.mark.parametrize("dtype", ["float64", "float32", "int32"])
def test_every_axis_and_layout(mode, shape, axis, dtype):
    for (name, lay), (window, polyorder), times in itertools.product(
            layouts(shape, axis), ((5, 2), (4, 1), (11, 3)), (1, 2)):
        if mode == "interp" and window > shape[axis]:
            continue
        x = lay(data(dtype, shape, seed=len(shape) + times, axis=axis,
                     clean=interp_clean(mode, window, times)))
        got, _ = smooth(x, window, polyorder, mode, axis, times)
        same_bits(got, repeated(x, window, polyorder, mode, axis, times))


@pytest.mark.parametrize("width", WIDTHS)
@pytest.mark.parametrize("mode", MODES)
def test_every_vector_width(width, mode):
    for (window, polyorder), dtype in itertools.product(WINDOWS, ("float64", "float32")):
        x = data(dtype, (9001,), seed=window, clean=interp_clean(mode, window, 3))
        for times in (1, 3):
            got, _ = smooth(x, window, polyorder, mode, 0, times, width=width)
            same_bits(got, repeated(x, window, polyorder, mode, 0, times))
        y = data(dtype, (200, 31), seed=window, clean=interp_clean(mode, window, 2))
        got, _ = smooth(y, window, polyorder, mode, 0, 2, width=width)
        same_bits(got, repeated(y, window, polyorder, mode, 0, 2))


def test_every_window_and_polyorder_side_by_side_at_every_width():
    """Lines smoothed side by side (axis 0 of a C array) and one by one (axis 1), windows 1 to
    201, with a sample of polyorders (all of them in the sweep), a mode and dtype in turn."""
    rng = np.random.default_rng(31)
    cases = 0
    for window in range(1, 202):
        chosen = range(window) if FULL_SWEEP else sorted(
            {0, 1, window // 2, window - 1, int(rng.integers(window))} & set(range(window)))
        for polyorder in chosen:
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")   # ill-conditioned fits of long windows
                    coeffs = savgol_coeffs(window, polyorder)
            except ValueError:
                continue
            mode = MODES[cases % 3]
            dtypes = ("float64", "float32", "int64", ">f8") if FULL_SWEEP else (
                ("float64", "float32", "int64", ">f8")[cases % 4],)
            for dtype in dtypes:
                x = data(dtype, (window + 5 + cases % 13, 9 + cases % 7), seed=cases)
                for axis in (0, 1):
                    want = savgol_filter(x, window, polyorder, mode=mode, axis=axis)
                    for width in WIDTHS:
                        out = np.empty(x.shape, want.dtype)
                        assert _vector._correlate.smooth(
                            x, coeffs, out, axis, window, polyorder, 1.0, mode, 1, None, None,
                            None, width) == "done"
                        assert out.tobytes() == want.tobytes(), (window, polyorder, dtype, width)
            cases += 1


@pytest.mark.parametrize("window, polyorder", [(5, 2), (4, 1), (11, 1), (9, 3), (1, 0), (2, 1),
                                               (7, 6), (31, 4), (101, 5), (201, 6)])
@pytest.mark.parametrize("dtype", ["float64", "float32", "int64", ">f4"])
def test_native_end_fits_are_scipys(window, polyorder, dtype):
    """Every line's ends fitted at once, as SciPy fits them (one least-squares solve per end
    with every line a column), along every axis and layout, over several passes."""
    single = dtype == "float32"
    if single and (window - 1) ** polyorder > 2**24:
        pytest.skip("a float32 Vandermonde matrix that is not exact: the native fits decline")
    for (shape, axis), times in itertools.product(
            [((window,), 0), ((window + 50,), 0), ((9001,), 0), ((7, window + 9), 1),
             ((window + 9, 7), 0), ((3, window + 4, 5), 1)], (1, 2, 3)):
        for lay in (lambda x: x, np.asfortranarray):
            x = lay(data(dtype, shape, seed=window + times, axis=axis,
                         clean=interp_clean("interp", window, times)))
            got, _ = smooth(x, window, polyorder, "interp", axis, times, native=True)
            same_bits(got, repeated(x, window, polyorder, "interp", axis, times))


@pytest.mark.parametrize("dtype", ["float64", "float32", "uint16"])
def test_native_end_fits_need_no_spare_buffer(dtype):
    x = data(dtype, (6, 50), seed=7, axis=1, clean=interp_clean("interp", 7, 3))
    want = repeated(x, 7, 2, "interp", 1, 3)
    out = np.empty(x.shape, want.dtype)
    assert _vector._correlate.smooth(x, savgol_coeffs(7, 2), out, 1, 7, 2, 1.0, "interp",
                                     3) == "done"
    same_bits(out, want)


@pytest.mark.parametrize("change", ["nan", "inf", "huge"])
def test_native_end_fits_decline_where_scipy_warns_or_raises(change):
    """A NaN or an infinity in an end window (lstsq raises), values whose squares overflow
    (NumPy warns): 'slow', and savgol_filter does raise or warn there."""
    x = np.linspace(-1.0, 1.0, 40)
    if change == "huge":
        x *= 1e200
    else:
        x[3] = np.nan if change == "nan" else np.inf
    got, _ = smooth(x, 11, 3, "interp", 0, 1, native=True)
    assert got is None
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises((ValueError, RuntimeWarning)):
            savgol_filter(x, 11, 3)


@pytest.mark.parametrize("delta", [0.5, 3.0])
def test_delta_and_an_out_of_any_strides(delta):
    x = data("float64", (20, 50), seed=3)
    out = np.empty((50, 20)).T                  # Fortran order
    got, _ = smooth(x, 7, 2, "nearest", 1, 2, delta=delta, out=out)
    same_bits(got, repeated(x, 7, 2, "nearest", 1, 2, delta=delta))


def test_interp_calls_the_fit_once_per_pass_and_ends_in_out():
    x = data("float64", (12, 30), seed=5, specials=False)
    got, calls = smooth(x, 7, 2, "interp", 1, 3)
    same_bits(got, repeated(x, 7, 2, "interp", 1, 3))
    # pass 0 reads src; passes alternate between spare and out, the last one into out
    assert calls == [(0, True, True), (1, False, False), (2, False, True)]


def test_slow_outcomes():
    """What the entry does not cover it reports as 'slow', with no exception."""
    smooth_ = _vector._correlate.smooth
    c = savgol_coeffs(5, 2)
    x = np.arange(10.0)
    out = np.empty(10)
    fit = lambda *a: True                                       # noqa: E731
    assert smooth_(x, c, out, 1, 5, 2, 1.0, "nearest", 1) == "slow"          # axis
    assert smooth_(x, c, np.empty(10, np.float32), 0, 5, 2, 1.0, "nearest", 1) == "slow"
    assert smooth_(x.astype(np.float32), c, out, 0, 5, 2, 1.0, "nearest", 1) == "slow"
    assert smooth_(x, c, np.empty(9), 0, 5, 2, 1.0, "nearest", 1) == "slow"  # shape
    assert smooth_(x, c, x, 0, 5, 2, 1.0, "nearest", 1) == "slow"            # overlap
    assert smooth_(x, c, out, 0, 5, 2, 1.0, "nearest", 0) == "slow"          # passes
    assert smooth_(np.empty((0, 3)), c, np.empty((0, 3)), 1, 5, 2, 1.0, "nearest", 1) == "slow"
    assert smooth_(x.astype(complex), c, out, 0, 5, 2, 1.0, "nearest", 1) == "slow"
    f32 = np.arange(400.0, dtype=np.float32)
    assert smooth_(f32, savgol_coeffs(101, 5), np.empty_like(f32), 0, 101, 5, 1.0, "interp",
                   1) == "slow"                       # native fits of an inexact Vandermonde
    assert smooth_(x[:4], c, out[:4], 0, 5, 2, 1.0, "interp", 1, None, fit) == "slow"
    assert smooth_(x, c, out, 0, 5, 2, 1.0, "interp", 2, None, fit) == "slow"  # no spare
    assert smooth_(x, c, out, 0, 5, 2, 1.0, "interp", 2, out, fit) == "slow"   # spare is out
    assert smooth_(x, c, out, 0, 5, 2, 1.0, "interp", 1, None, lambda *a: False) == "slow"
    assert smooth_(x, c, out, 0, 5, 2, 1.0, "interp", 1, None, fit) == "done"


def test_the_stop_hook_is_asked_and_stops_the_call():
    smooth_ = _vector._correlate.smooth
    c = savgol_coeffs(11, 2)
    x = np.ones(2**20)
    out = np.empty_like(x)
    asked = []

    def stop():
        asked.append(1)
        return len(asked) == 3

    assert smooth_(x, c, out, 0, 11, 2, 1.0, "mirror", 4, None, None, stop) == "slow"
    assert len(asked) == 3
    asked.clear()
    assert smooth_(x, c, out, 0, 11, 2, 1.0, "mirror", 1, None, None, lambda: False) == "done"

    def raising():
        raise KeyError("from the hook")

    with pytest.raises(KeyError, match="from the hook"):
        smooth_(x, c, out, 0, 11, 2, 1.0, "mirror", 4, None, None, raising)


def test_the_floating_point_flags_are_left_as_they_were():
    libm = ctypes.CDLL(None)
    all_flags = 0x3d                                # FE_ALL_EXCEPT on x86-64
    x = np.array([np.inf, -np.inf, 1e308, np.nan, 1e-308] * 300)  # invalid, overflow, ...
    coeffs = savgol_coeffs(5, 2)
    out = np.empty_like(x)
    entry = _vector._correlate.smooth
    libm.feclearexcept(all_flags)
    outcome = entry(x, coeffs, out, 0, 5, 2, 1.0, "mirror", 2)
    raised = libm.fetestexcept(all_flags)
    assert outcome == "done" and raised == 0
    same_bits(out, repeated(x, 5, 2, "mirror", 0, 2))


FAILED_ALLOCATIONS = """
import numpy as np, _testcapi
from scipy.signal import savgol_coeffs
from tarvo._algos.voduv import _correlate as C
c = savgol_coeffs(11, 3)
x = np.random.default_rng(0).normal(size=(40, 30))
out, spare, want = np.empty_like(x), np.empty_like(x), np.empty_like(x)
for mode in ("interp", "mirror"):
    assert C.smooth(x, c, want, 0, 11, 3, 1.0, mode, 2, spare) == "done"
    seen = set()
    for start in range(80):
        out[...] = 0
        _testcapi.set_nomemory(start, start + 1)
        try:
            outcome = C.smooth(x, c, out, 0, 11, 3, 1.0, mode, 2, spare)
        except MemoryError:          # the test entry's own objects (views, its answer)
            outcome = "MemoryError"
        finally:
            _testcapi.remove_mem_hooks()
        assert outcome != "done" or out.tobytes() == want.tobytes(), (mode, start)
        seen.add(outcome)
    assert "slow" in seen and "done" in seen, (mode, seen)
print("ok")
"""


def test_a_failed_allocation_is_the_slow_path():
    """Each allocation failing in turn: the entry answers 'slow' (or, once nothing fails any
    more, the right bits), never a crash or an exception of its own."""
    pytest.importorskip("_testcapi")
    run = subprocess.run([sys.executable, "-c", FAILED_ALLOCATIONS], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0 and run.stdout.strip() == "ok", run.stderr[-2000:]
