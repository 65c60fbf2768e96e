"""tarvo._algos.voduv._kernel: a pass made of pieces gives savgol_filter's bits.

Every comparison is with scipy.signal.savgol_filter on the whole array, byte for byte (NaN
payloads and signed zeros included).
"""

import threading
import time
import warnings

import numpy as np
import pytest
import scipy
from scipy.signal import savgol_filter

from tarvo._algos.voduv._exact import (plan as _plan, proof as _proof, short_runs as _short_runs,
                                       vector as _vector)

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
    cut = _plan._cut
    n, ndim = x.shape[axis], x.ndim
    out = np.empty(x.shape, _plan.result_dtype(x.dtype))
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
    assert _plan.result_dtype(dtype) == np.dtype(expected)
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
    monkeypatch.setattr(_plan, "PIECE_ELEMENTS", piece)
    monkeypatch.setattr(_plan, "ROW_POINTS", piece)
    x = data(dtype, shape)
    plan = _plan.Plan(window, polyorder, delta, mode)
    want = savgol_filter(x, window, polyorder, delta=delta, mode=mode, axis=axis)
    if path == "fallback":
        with _plan.forced_fallback():
            got = one_pass(plan, x, axis)
    else:
        got = one_pass(plan, x, axis)
    assert_same_bits(got, want)


@pytest.mark.parametrize("window", [2, 7, 12])
@pytest.mark.parametrize("dtype", ["float64", "float32", "uint16"])
def test_interior_of_a_slice_is_the_whole_arrays(monkeypatch, dtype, window):
    """Any contiguous run of a long line gives the line's own values for the points whose
    window it holds, and the writes stay inside `out`, even when it is a strided view."""
    monkeypatch.setattr(_plan, "PIECE_ELEMENTS", 5)
    x = data(dtype, (300, 3))
    plan = _plan.Plan(window, 2 if window > 2 else 1, 1.0, "nearest")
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
        plan = _plan.Plan(window, 0, 1.0, "mirror")
        assert (plan.before, plan.after) == (before, after)
        assert plan.edge_len == window
    interp = _plan.Plan(6, 2, 1.0, "interp")
    assert (interp.head_len, interp.tail_len) == (3, 3)


def outcome(call):
    """("ok",) or (type, message) of a call, with the warnings it issued."""
    with warnings.catch_warnings(record=True) as issued:
        warnings.simplefilter("always")
        try:
            call()
            result = ("ok",)
        except Exception as exc:  # noqa: BLE001 - the outcome is what is compared
            result = (type(exc), str(exc))
    return result, [(w.category, str(w.message)) for w in issued]


@pytest.mark.parametrize("mode", ["mirror", "nearest", "wrap", "interp"])
@pytest.mark.parametrize("delta", [1.0, "x"])
@pytest.mark.parametrize("polyorder", [2, 2.5, 0, -1, -0.5, np.int8(1), True, 4.9, 5])
@pytest.mark.parametrize("window", [5, np.int8(5), np.float64(5.0), 4.5, np.float64(4.5),
                                    True, 1, np.uint16(6), 6])
def test_plan_raises_what_savgol_filter_raises_for_the_arguments(window, polyorder, delta,
                                                                 mode):
    """The callers check their arguments with a plan alone, before any data: it must raise
    savgol_filter's type and text (the end fits' own errors too, for a window that is no
    index or a negative polynomial order), and issue no warning."""
    points = _plan.window_points(window)
    want, _ = outcome(lambda: savgol_filter(np.zeros(points), window, polyorder, delta=delta,
                                            mode=mode))
    got, issued = outcome(lambda: _plan.Plan(window, polyorder, delta, mode))
    assert got == want
    assert issued == []


def test_checking_a_plan_issues_no_warning_where_savgol_filter_would():
    # A fit of 20th order on 61 points is poorly conditioned: savgol_filter warns (on any
    # data), the plan's check of the same arguments must not, since it is no smoothing.
    _, issued = outcome(lambda: savgol_filter(np.zeros(61), 61, 20))
    assert issued and all(category is np.exceptions.RankWarning for category, _ in issued)
    assert outcome(lambda: _plan.Plan(61, 20, 1.0, "interp")) == (("ok",), [])


def test_a_long_window_is_planned_in_linear_time():
    # A complexity class, so a generous bound: the plan's reach was measured by a convolution
    # of 3 * window points with window weights (about 8 s here at this window); now O(window).
    start = time.perf_counter()
    plan = _plan.Plan(2**16 + 1, 2, 1.0, "interp")
    assert time.perf_counter() - start < 1.0
    assert (plan.before, plan.after) == (2**15, 2**15)


@pytest.mark.parametrize("size", range(1, 40))
def test_reach_is_convolve1ds_alignment(size):
    # An impulse through convolve1d: the outputs that read it are those whose window holds it.
    x = np.zeros(3 * size + 1)
    x[size] = 1.0
    from scipy.ndimage import convolve1d
    hit = np.flatnonzero(convolve1d(x, np.ones(size), mode="constant"))
    assert _plan._reach(size) == (int(hit.max()) - size, size - int(hit.min()))


def test_head_with_a_nan_in_the_fit_raises_scipys_error():
    x = np.arange(20.0)
    x[2] = np.nan
    plan = _plan.Plan(5, 2, 1.0, "interp")
    with pytest.raises(ValueError) as expected:
        savgol_filter(x, 5, 2)
    with pytest.raises(ValueError) as caught:
        plan.head(x[:plan.edge_len], 0)
    assert str(caught.value) == str(expected.value)


@pytest.mark.parametrize("src_dtype, out_shape, out_dtype", [
    ("float64", (15,), "float64"), ("float64", (16,), "float32"), ("int16", (16,), "float32"),
])
def test_interior_into_refuses_a_wrong_out(src_dtype, out_shape, out_dtype):
    plan = _plan.Plan(5, 2, 1.0, "mirror")
    with pytest.raises(ValueError, match="interior_into"):
        plan.interior_into(np.zeros(20, src_dtype), np.empty(out_shape, out_dtype), 0)


@pytest.fixture
def unproven(monkeypatch):
    """A process without the vector kernel whose probe of SciPy's kernel has not run yet,
    and finds a difference."""
    monkeypatch.setattr(_vector, "_proven", False)
    monkeypatch.setattr(_plan, "_proven", None)
    monkeypatch.setattr(_plan, "_probe", lambda: False)


def test_a_failed_probe_warns_once_and_every_plan_falls_back(unproven, monkeypatch):
    monkeypatch.setattr(_plan.Plan, "_interior_fast", None)   # must not be reached
    x = data("float32", (80,))
    plan = _plan.Plan(7, 3, 1.0, "nearest")
    with pytest.warns(RuntimeWarning, match=f"SciPy {scipy.__version__}"):
        got = one_pass(plan, x, 0)
    assert_same_bits(got, savgol_filter(x, 7, 3, mode="nearest"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert _plan.fast_path_proven() is False
        one_pass(plan, x, 0)


def test_the_probe_passes_with_this_scipy_and_catches_a_misaligned_kernel(monkeypatch):
    assert _proof._probe_all()
    original = _plan.Plan.__init__

    def misaligned(self, *args):
        original(self, *args)
        self._origin += 1 if self.before + self.after else 0

    monkeypatch.setattr(_plan.Plan, "__init__", misaligned)
    assert not _proof._probe_all()


# --- warnings ---------------------------------------------------------------------------------

def issued_by(call):
    with warnings.catch_warnings(record=True) as issued:
        warnings.simplefilter("always")
        call()
    return sorted((w.category.__name__, str(w.message)) for w in issued)


@pytest.mark.parametrize("dtype, window, polyorder", [
    ("float32", 61, 9), ("float64", 61, 20), ("float32", 12, 11), ("float64", 1, 0),
])
def test_a_pass_from_pieces_warns_as_savgol_filter_does(dtype, window, polyorder):
    # savgol_filter fits each end once; the start and the end treatment must each issue the
    # warnings of their own fit, once (a fit of the whole edge slice fits both of its ends).
    x = RNG.normal(scale=1e3, size=400).astype(dtype)
    plan = _plan.Plan(window, polyorder, 1.0, "interp")
    want = issued_by(lambda: savgol_filter(x, window, polyorder))
    assert issued_by(lambda: one_pass(plan, x, 0)) == want
    if window > 1:
        assert want, "the case should warn"


@pytest.mark.parametrize("edge", ["head", "tail"])
def test_a_nan_in_the_fit_of_a_one_point_window_raises(edge):
    # The fit of 'interp' runs on a window of one point too, deciding no output.
    x = np.arange(5.0)
    x[0 if edge == "head" else -1] = np.nan
    plan = _plan.Plan(1, 0, 1.0, "interp")
    with pytest.raises(ValueError) as expected:
        savgol_filter(x, 1, 0)
    with pytest.raises(ValueError) as caught:
        getattr(plan, edge)(x[:1] if edge == "head" else x[-1:], 0)
    assert str(caught.value) == str(expected.value)


def test_the_probe_leaves_the_warning_state_alone_and_issues_no_warning():
    # warnings.catch_warnings() swaps the process's filters: another thread's warnings are
    # lost meanwhile, and an exit out of order leaves 'ignore' installed for good.
    touched = []
    names = ("catch_warnings", "simplefilter", "filterwarnings", "resetwarnings")
    originals = {name: getattr(warnings, name) for name in names}

    def recording(name):
        def call(*args, **kwargs):
            touched.append(name)
            return originals[name](*args, **kwargs)
        return call

    with warnings.catch_warnings(record=True) as issued:
        warnings.simplefilter("always")
        filters = list(warnings.filters)
        for name in names:
            setattr(warnings, name, recording(name))
        try:
            proven = _proof._probe_all()
        finally:
            for name in names:
                setattr(warnings, name, originals[name])
        assert warnings.filters == filters
    assert proven
    assert touched == []
    assert [str(w.message) for w in issued] == []


def test_the_probe_passes_with_every_warning_an_error():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert _proof._probe_all()


# --- forced_fallback across threads -----------------------------------------------------------

def test_forced_fallback_from_two_threads_is_on_while_either_is_inside():
    entered_a, entered_b, left_a, left_b = (threading.Event() for _ in range(4))
    seen = {}

    def a():
        with _plan.forced_fallback():
            entered_a.set()
            entered_b.wait(5)
        left_a.set()

    def b():
        entered_a.wait(5)
        with _plan.forced_fallback():
            entered_b.set()
            left_a.wait(5)
            seen["after a left"] = _plan._fallback_forced
        left_b.set()

    threads = [threading.Thread(target=a), threading.Thread(target=b)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(10)
    assert seen == {"after a left": True}
    assert _plan._fallback_forced is False
    with _plan.forced_fallback():
        with _plan.forced_fallback():
            pass
        assert _plan._fallback_forced is True
    assert _plan._fallback_forced is False


# --- short runs -------------------------------------------------------------------------------

def test_short_runs_of_one_output_cost_a_window_not_a_window_squared():
    # A complexity class, so a generous bound: one output of a 4001-point window used to
    # compute 4001 outputs (16 * 10**6 products, about 8 ms, so 8 s for these); now 4001.
    plan = _plan.Plan(4001, 2, 1.0, "nearest")
    runs = _short_runs.ShortRuns(plan)
    x = RNG.normal(size=5000)
    want = savgol_filter(x, 4001, 2, mode="constant")
    assert _plan.fast_path_proven()
    start = time.perf_counter()
    got = [runs.interior(x[k:k + 4001], 0) for k in range(1000)]
    assert time.perf_counter() - start < 2.0
    assert_same_bits(np.concatenate(got), want[2000:3000])
