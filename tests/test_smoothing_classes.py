"""SmoothUtils and Smooth: the host calls they make, in order, and what they return."""

import numpy as np
import pytest
from scipy.signal import savgol_filter

from tarvo._algos.voduv.error import VoduvError

MODES = ["mirror", "nearest", "wrap", "interp"]


def test_construction_calls_host_in_order(sig, fake_host):
    s = sig.Smooth("raw", 7, 3, "wrap", 1)
    data = fake_host.data
    assert fake_host.log == [
        ("axis_init", ("raw", 1), {}),
        ("clip", (7, 1, 10), {}),
    ]
    assert vars(s) == {"_data": data, "_axis": 1, "_window_size": ("clipped", 7),
                       "_times": 3, "_edge_mode": "wrap"}
    assert list(vars(s)) == ["_data", "_axis", "_window_size", "_times", "_edge_mode"]


def test_class_default_axis_is_none(sig, fake_host):
    sig.Smooth("raw", 5)
    assert fake_host.log[0] == ("axis_init", ("raw", None), {})


def test_smoothing_passes_chain_with_keywords_in_order(sig, fake_host):
    s = sig.Smooth("raw", 5, 2, "mirror", 0)
    fake_host.log.clear()
    result = s.savitzky_golay(3, 0.5)
    data = fake_host.data
    first = ("filtered", data)
    assert fake_host.log == [
        ("isnan", (data,), {}),
        ("sum", (), {}),
        ("savgol_filter", (data, ("clipped", 5), 3), {"delta": 0.5, "mode": "mirror", "axis": 0}),
        ("savgol_filter", (first, ("clipped", 5), 3), {"delta": 0.5, "mode": "mirror", "axis": 0}),
    ]
    kwargs = fake_host.log[2][2]
    assert list(kwargs) == ["delta", "mode", "axis"]
    assert result == ("filtered", first)


@pytest.mark.parametrize("method, args, expected", [
    ("savitzky_golay", (), (2, 1)),
    ("moving_average", (), (1, 1)),
    ("_smooth_base_", (), (2, 1)),
    ("_smooth_base_", (4, 2), (4, 2)),
])
def test_polyorder_and_delta_reach_the_filter(sig, fake_host, method, args, expected):
    s = sig.Smooth("raw", 5)
    getattr(s, method)(*args)
    (_, call_args, call_kwargs), = [e for e in fake_host.log if e[0] == "savgol_filter"]
    assert (call_args[2], call_kwargs["delta"]) == expected


@pytest.mark.parametrize("times", [0, -3])
def test_no_pass_returns_the_data_object_itself(sig, fake_host, times):
    s = sig.Smooth("raw", 5, times)
    assert s.savitzky_golay() is fake_host.data
    assert "savgol_filter" not in fake_host.names()


@pytest.mark.parametrize("times", [0, 1, 3])
def test_all_nan_returns_full_without_filtering(sig, fake_host, times):
    fake_host.nan_count = fake_host.data.size
    s = sig.Smooth("raw", 5, times)
    assert s.moving_average() == ("full", fake_host.data.shape)
    assert fake_host.log[-1] == ("full", (fake_host.data.shape, fake_host.nan), {})
    assert "savgol_filter" not in fake_host.names()


def test_times_is_only_checked_by_range_when_smoothing(sig, fake_host):
    s = sig.Smooth("raw", 5, "twice")
    with pytest.raises(TypeError, match="'str' object cannot be interpreted as an integer"):
        s.savitzky_golay()


@pytest.mark.parametrize("mode", MODES)
def test_allowed_edge_modes(sig, fake_host, mode):
    assert sig.Smooth("raw", 5, 1, mode)._edge_mode == mode


def test_value_equal_to_a_mode_is_stored_unconverted(sig, fake_host):
    class Mode:
        def __eq__(self, other):
            return other == "wrap"
        __hash__ = None
    mode = Mode()
    assert sig.Smooth("raw", 5, 1, mode)._edge_mode is mode


@pytest.mark.parametrize("mode", ["bad", "Interp", None, 3])
def test_refused_edge_mode_raises_after_the_other_steps(sig, fake_host, mode):
    s = sig.Smooth.__new__(sig.Smooth)
    with pytest.raises(fake_host.error.VoduvError) as info:
        s.__init__("raw", 5, 2, mode)
    assert fake_host.log[-1] == ("VoduvError", (), {"errors": mode, "all_sels": MODES})
    assert list(fake_host.log[-1][2]) == ["errors", "all_sels"]
    assert fake_host.names() == ["axis_init", "clip", "VoduvError"]
    assert vars(s) == {"_data": fake_host.data, "_axis": 0, "_window_size": ("clipped", 5),
                       "_times": 2}
    assert info.value.kwargs["all_sels"] == MODES


def test_host_errors_take_precedence_over_a_bad_mode(sig, fake_host):
    def refuse(*args):
        raise LookupError("no such axis")
    fake_host.np.clip = refuse
    with pytest.raises(LookupError):
        sig.Smooth("raw", 5, 1, "bad")


@pytest.mark.parametrize("returned, message", [
    ((1, 2, 3), "too many values to unpack (expected 2)"),
    ([1], "need more than 1 value to unpack"),
    ([], "need more than 0 values to unpack"),
    (iter([1, 2, 3]), "too many values to unpack (expected 2)"),
    (iter([1]), "need more than 1 value to unpack"),
    (iter(()), "need more than 0 values to unpack"),
])
def test_axis_init_must_return_two_values(sig, fake_host, returned, message):
    fake_host.axis_result = returned
    s = sig.SmoothUtils.__new__(sig.SmoothUtils)
    with pytest.raises(ValueError) as info:
        s.__init__("raw", 5)
    assert str(info.value) == message
    assert vars(s) == {}


def test_axis_init_result_that_is_not_iterable(sig, fake_host):
    fake_host.axis_result = 42
    with pytest.raises(TypeError, match="not iterable"):
        sig.SmoothUtils("raw", 5)


def test_iteration_error_of_axis_init_result_propagates(sig, fake_host):
    def broken():
        yield fake_host.data
        raise KeyError("mid-iteration")
    fake_host.axis_result = broken()
    with pytest.raises(KeyError, match="mid-iteration"):
        sig.SmoothUtils("raw", 5)


def test_any_two_item_iterable_unpacks(sig, fake_host):
    fake_host.axis_result = iter([fake_host.data, 0])
    assert sig.SmoothUtils("raw", 5)._data is fake_host.data


def test_subclass_override_of_smooth_base_is_used(sig, fake_host):
    class Custom(sig.Smooth):
        def _smooth_base_(self, polyorder=2, delta=1):
            return ("custom", polyorder, delta)
    s = Custom("raw", 5)
    assert s.savitzky_golay() == ("custom", 2, 1)
    assert s.moving_average() == ("custom", 1, 1)


def test_instance_attribute_shadows_smooth_base(sig, fake_host):
    s = sig.Smooth("raw", 5)
    s._smooth_base_ = lambda polyorder, delta: ("instance", polyorder, delta)
    assert s.moving_average() == ("instance", 1, 1)


def test_super_follows_the_instance_mro(sig, fake_host):
    seen = []

    class Mixin:
        def __init__(self, *args):
            seen.append(args)

    class Combined(sig.Smooth, Mixin, sig.SmoothUtils):
        pass

    # Smooth.__init__ calls the __init__ that follows Smooth in the instance's MRO.
    assert Combined.__mro__[1:4] == (sig.Smooth, Mixin, sig.SmoothUtils)
    Combined("raw", 9, 2, "wrap", None)
    assert seen == [("raw", 9, 2, "wrap", None)]
    assert fake_host.log == []


def test_class_attributes(sig):
    assert sig.Smooth.__bases__ == (sig.SmoothUtils,)
    assert sig.SmoothUtils.__bases__ == (object,)
    assert sig.SmoothUtils.__doc__ is None
    assert sig.Smooth.__doc__ == "数据平滑（滤波）。"
    for cls in (sig.Smooth, sig.SmoothUtils):
        assert cls.__module__ == "tarvo._algos.voduv.signal"
        assert "__orig_bases__" not in cls.__dict__
    assert [k for k in sig.Smooth.__dict__ if not k.startswith("__") or k == "__init__"] == [
        "__init__", "_smooth_base_", "savitzky_golay", "moving_average"]


# --- with NumPy and SciPy -----------------------------------------------------------------

@pytest.fixture
def noisy():
    rng = np.random.default_rng(7)
    t = np.linspace(0, 4 * np.pi, 200)
    return np.sin(t) + rng.normal(0, 0.2, t.size)


def repeated(x, times, *args, **kwargs):
    for _ in range(times):
        x = savgol_filter(x, *args, **kwargs)
    return x


@pytest.mark.parametrize("times", [1, 2, 5])
@pytest.mark.parametrize("mode", MODES)
def test_real_results_equal_repeated_savgol_filter(sig, noisy, times, mode):
    s = sig.Smooth(noisy, 9, times, mode)
    np.testing.assert_array_equal(s.savitzky_golay(3, 1),
                                  repeated(noisy, times, 9, 3, delta=1, mode=mode, axis=0))
    np.testing.assert_array_equal(s.moving_average(),
                                  repeated(noisy, times, 9, 1, delta=1, mode=mode, axis=0))


def test_moving_average_is_the_window_mean_inside(sig, noisy):
    smoothed = sig.Smooth(noisy, 5).moving_average()
    means = np.convolve(noisy, np.ones(5) / 5, mode="valid")
    np.testing.assert_allclose(smoothed[2:-2], means, rtol=1e-12, atol=1e-12)


def test_two_dimensional_along_each_axis(sig):
    data = np.random.default_rng(1).normal(size=(12, 30))
    for axis in (0, 1, -1):
        expected = savgol_filter(data, 5, 2, mode="interp", axis=axis)
        np.testing.assert_array_equal(sig.Smooth(data, 5, 1, "interp", axis).savitzky_golay(),
                                      expected)


@pytest.mark.parametrize("window, stored", [(500, 200), (0, 1), (-4, 1), (7, 7)])
def test_window_is_clipped_to_the_data_length(sig, noisy, window, stored):
    assert sig.Smooth(noisy, window)._window_size == stored


def test_real_nan_cases(sig, noisy):
    all_nan = np.full((3, 4), np.nan)
    result = sig.Smooth(all_nan, 3, 0).savitzky_golay()
    assert result is not all_nan and result.shape == (3, 4) and np.isnan(result).all()
    empty = np.empty((0,))
    result = sig.Smooth(empty, 5).savitzky_golay()
    assert result.shape == (0,) and result is not empty
    some = noisy.copy()
    some[10] = np.nan
    np.testing.assert_array_equal(sig.Smooth(some, 5).savitzky_golay(),
                                  savgol_filter(some, 5, 2, mode="interp", axis=0))


def test_real_bad_mode_raises_voduv_error(sig, noisy):
    with pytest.raises(VoduvError) as info:
        sig.Smooth(noisy, 5, 1, "reflect")
    assert info.value.errors == "reflect"
    assert info.value.all_sels == MODES


def test_filter_refusal_propagates_unchanged(sig, noisy):
    with pytest.raises(ValueError, match="polyorder must be less than window_length"):
        sig.Smooth(noisy, 3).savitzky_golay(5)
