"""tarvo._algos.voduv._kernel: a pass made of pieces gives savgol_filter's bits.

Every comparison is with scipy.signal.savgol_filter on the whole array, byte for byte (NaN
payloads and signed zeros included).
"""

import warnings

import numpy as np
import pytest
import scipy
from scipy.signal import savgol_filter

from tarvo._algos.voduv import _kernel, _vector

MODES = ["mirror", "nearest", "wrap", "interp", "constant"]
RNG = np.random.default_rng(1912)


def data(dtype, shape):
    values = RNG.normal(scale=50.0, size=shape)
    if dtype == "bool":
        return values > 0
    if np.dtype(dtype).kind in "iu":
        return np.abs(values * 1e3).astype(dtype)
    x = values.astype(dtype)
    if x.ndim == 1 and x.size > 30:
        x[x.size // 2] = -np.nan      # a NaN with its sign bit set, away from any end fit
        x[x.size // 2 + 4] = -0.0
    return x


def one_pass(plan, x, axis):
    """A whole pass composed from the plan's public pieces, as the chunked and streaming
    forms compose it: head, interior and tail, or for 'wrap' the interior of the line
    extended periodically."""
    cut = _kernel._cut
    n, ndim = x.shape[axis], x.ndim
    out = np.empty(x.shape, _kernel.result_dtype(x.dtype))
    if plan.mode == "wrap":
        src = np.concatenate([x[cut(ndim, axis, n - plan.before, n)], x,
                              x[cut(ndim, axis, 0, plan.after)]], axis=axis)
        plan.interior_into(src, out, axis)
        return out
    lo, hi = plan.head_len, n - plan.tail_len
    out[cut(ndim, axis, 0, lo)] = plan.head(x[cut(ndim, axis, 0, plan.edge_len)], axis)
    out[cut(ndim, axis, hi, n)] = plan.tail(x[cut(ndim, axis, n - plan.edge_len, n)], axis)
    plan.interior_into(x[cut(ndim, axis, lo - plan.before, hi + plan.after)],
                       out[cut(ndim, axis, lo, hi)], axis)
    return out


def assert_same_bits(got, want):
    assert (got.shape, got.dtype) == (want.shape, want.dtype)
    assert np.ascontiguousarray(got).tobytes() == np.ascontiguousarray(want).tobytes()


@pytest.mark.parametrize("dtype, expected", [
    ("float32", "float32"), ("float64", "float64"), (">f4", "float64"), (">f8", "float64"),
    ("float16", "float64"), ("longdouble", "float64"), ("int8", "float64"),
    ("uint64", "float64"), ("bool", "float64"),
])
def test_result_dtype_is_savgol_filters(dtype, expected):
    assert _kernel.result_dtype(dtype) == np.dtype(expected)
    assert savgol_filter(np.zeros(5, dtype), 3, 1).dtype == np.dtype(expected)


@pytest.mark.parametrize("path", ["vector", "scipy", "fallback"])
@pytest.mark.parametrize("piece", [3, 2**15], ids=["piece-3", "piece-big"])
@pytest.mark.parametrize("shape, axis", [((97,), 0), ((41, 6), 0), ((6, 41), 1), ((3, 19, 4), 1)])
@pytest.mark.parametrize("window, polyorder, delta", [
    (11, 2, 1.0), (8, 3, 1.0), (5, 0, 0.25), (6, 5, 3.0), (1, 0, 1.0), (2, 1, 1.0),
    (19, 18, 1.0),
])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dtype", ["float64", "float32", ">f4", "float16", "int32", "bool"])
def test_a_pass_from_pieces_is_savgol_filter(monkeypatch, dtype, mode, window, polyorder,
                                             delta, shape, axis, piece, path):
    if path == "vector" and not _vector.available():
        pytest.skip("the vector kernel is not built")
    if path == "scipy":
        monkeypatch.setattr(_vector, "_proven", False)
    monkeypatch.setattr(_kernel, "PIECE_ELEMENTS", piece)
    monkeypatch.setattr(_kernel, "ROW_POINTS", piece)
    x = data(dtype, shape)
    plan = _kernel.Plan(window, polyorder, delta, mode)
    want = savgol_filter(x, window, polyorder, delta=delta, mode=mode, axis=axis)
    if path == "fallback":
        with _kernel.forced_fallback():
            got = one_pass(plan, x, axis)
    else:
        got = one_pass(plan, x, axis)
    assert_same_bits(got, want)


@pytest.mark.parametrize("window", [2, 7, 12])
@pytest.mark.parametrize("dtype", ["float64", "float32", "uint16"])
def test_interior_of_a_slice_is_the_whole_arrays(monkeypatch, dtype, window):
    """Any contiguous run of a long line gives the line's own values for the points whose
    window it holds, and the writes stay inside `out`, even when it is a strided view."""
    monkeypatch.setattr(_kernel, "PIECE_ELEMENTS", 5)
    x = data(dtype, (300, 3))
    plan = _kernel.Plan(window, 2 if window > 2 else 1, 1.0, "nearest")
    want = savgol_filter(x, plan.window_length, plan.polyorder, mode="nearest", axis=0)
    start, stop = 40, 161
    inner = stop - start - plan.before - plan.after
    sentinel = np.full((inner + 10, 7), 12345.0, want.dtype)
    out = sentinel[5:5 + inner, 1:7:2]           # strided along both axes
    plan.interior_into(x[start:stop], out, 0)
    assert_same_bits(out.copy(), want[start + plan.before:stop - plan.after])
    untouched = np.ones(sentinel.shape, bool)
    untouched[5:5 + inner, 1:7:2] = False
    assert (sentinel[untouched] == 12345.0).all()


def test_reach_matches_the_window():
    for window, (before, after) in {1: (0, 0), 2: (0, 1), 5: (2, 2), 6: (2, 3)}.items():
        plan = _kernel.Plan(window, 0, 1.0, "mirror")
        assert (plan.before, plan.after) == (before, after)
        assert plan.edge_len == window
    interp = _kernel.Plan(6, 2, 1.0, "interp")
    assert (interp.head_len, interp.tail_len) == (3, 3)


@pytest.mark.parametrize("args, message", [
    ((5, 5, 1.0, "nearest"), "polyorder must be less than window_length."),
    ((4, 7, 1.0, "interp"), "polyorder must be less than window_length."),
])
def test_plan_raises_scipys_errors(args, message):
    with pytest.raises(ValueError) as caught:
        _kernel.Plan(*args)
    assert str(caught.value) == message


def test_head_with_a_nan_in_the_fit_raises_scipys_error():
    x = np.arange(20.0)
    x[2] = np.nan
    plan = _kernel.Plan(5, 2, 1.0, "interp")
    with pytest.raises(ValueError) as expected:
        savgol_filter(x, 5, 2)
    with pytest.raises(ValueError) as caught:
        plan.head(x[:plan.edge_len], 0)
    assert str(caught.value) == str(expected.value)


@pytest.mark.parametrize("src_dtype, out_shape, out_dtype", [
    ("float64", (15,), "float64"), ("float64", (16,), "float32"), ("int16", (16,), "float32"),
])
def test_interior_into_refuses_a_wrong_out(src_dtype, out_shape, out_dtype):
    plan = _kernel.Plan(5, 2, 1.0, "mirror")
    with pytest.raises(ValueError, match="interior_into"):
        plan.interior_into(np.zeros(20, src_dtype), np.empty(out_shape, out_dtype), 0)


@pytest.fixture
def unproven(monkeypatch):
    """A process without the vector kernel whose probe of SciPy's kernel has not run yet,
    and finds a difference."""
    monkeypatch.setattr(_vector, "_proven", False)
    monkeypatch.setattr(_kernel, "_proven", None)
    monkeypatch.setattr(_kernel, "_probe_all", lambda: False)


def test_a_failed_probe_warns_once_and_every_plan_falls_back(unproven, monkeypatch):
    monkeypatch.setattr(_kernel.Plan, "_interior_fast", None)   # must not be reached
    x = data("float32", (80,))
    plan = _kernel.Plan(7, 3, 1.0, "nearest")
    with pytest.warns(RuntimeWarning, match=f"SciPy {scipy.__version__}"):
        got = one_pass(plan, x, 0)
    assert_same_bits(got, savgol_filter(x, 7, 3, mode="nearest"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert _kernel.fast_path_proven() is False
        one_pass(plan, x, 0)


def test_the_probe_passes_with_this_scipy_and_catches_a_misaligned_kernel(monkeypatch):
    assert _kernel._probe_all()
    original = _kernel.Plan.__init__

    def misaligned(self, *args):
        original(self, *args)
        self._origin += 1 if self.before + self.after else 0

    monkeypatch.setattr(_kernel.Plan, "__init__", misaligned)
    assert not _kernel._probe_all()
