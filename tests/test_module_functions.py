"""savitzky_golay() and moving_average(): defaults, docstrings, one Smooth object per call."""

import numpy as np
import pytest
from scipy.signal import savgol_filter

SAVITZKY_GOLAY_DOC = "\n    Data smoothing based on Savitzky-Golay method.\n\n    Parameters\n    ----------\n    data: array.\n        Data that needs smoothing.\n        \n    **Optional\n    ----------\n    window_size = int. Default 5. \n        Smoothing window size. Must be a positive odd number.\n\n    times = int. Default 1. \n        Smoothing times.\n\n    edge_mode = str. Default 'interp'.\n        Edge data processing methods. Supported methods include: \n\n        'nearest', 'mirror', 'interp', 'wrap'.\n\n    polyorder = int. Default 2. \n        Smoothing polynomial order. \n\n    delta = float. Default 1. \n        The sample spacing at which the filter will be applied.            \n\n    axis = int. Default 0. \n        The axis to use for data smoothing.\n        \n    Returns\n    ----------\n    Type: array.\n    \n    "  # noqa: E501

MOVING_AVERAGE_DOC = "\n    Data smoothing based on moving average method.\n\n    Parameters\n    ----------\n    data: array.\n        Data that needs smoothing.\n        \n    **Optional\n    ----------\n    window_size = int. Default 5. \n        Smoothing window size. Must be a positive odd number.\n\n    times = int. Default 1. \n        Smoothing times.\n\n    edge_mode = str. Default 'interp'.\n        Edge data processing methods. Supported methods include: \n\n        'nearest', 'mirror', 'interp', 'wrap'.\n\n    axis = int. Default 0. \n        The axis to use for data smoothing. \n        \n    Returns\n    ----------\n    Type: array.\n    \n    "  # noqa: E501


def test_docstrings(sig):
    assert sig.savitzky_golay.__doc__ == SAVITZKY_GOLAY_DOC
    assert sig.moving_average.__doc__ == MOVING_AVERAGE_DOC
    assert (len(SAVITZKY_GOLAY_DOC), len(MOVING_AVERAGE_DOC)) == (794, 616)


def test_function_attributes(sig):
    for f, name, defaults in [(sig.savitzky_golay, "savitzky_golay", (5, 1, "interp", 2, 1, 0)),
                              (sig.moving_average, "moving_average", (5, 1, "interp", 0))]:
        assert (f.__name__, f.__qualname__, f.__module__) == (name, name,
                                                              "tarvo._algos.voduv.signal")
        assert f.__defaults__ == defaults


@pytest.fixture
def x():
    rng = np.random.default_rng(3)
    return np.cumsum(rng.normal(size=300))


def test_equivalences(sig, x):
    np.testing.assert_array_equal(sig.savitzky_golay(x),
                                  sig.Smooth(x, 5, 1, "interp", 0).savitzky_golay(2, 1))
    ma = sig.moving_average(x)
    np.testing.assert_array_equal(ma, sig.Smooth(x, 5, 1, "interp", 0).moving_average())
    np.testing.assert_array_equal(ma, sig.savitzky_golay(x, polyorder=1, delta=1))
    np.testing.assert_array_equal(sig.savitzky_golay(x), savgol_filter(x, 5, 2, mode="interp"))


def test_keywords_bind_like_positionals_in_any_order(sig, x):
    positional = sig.savitzky_golay(x, 9, 2, "mirror", 3, 0.5, 0)
    keywords = sig.savitzky_golay(axis=0, delta=0.5, polyorder=3, edge_mode="mirror", times=2,
                                  window_size=9, data=x)
    np.testing.assert_array_equal(positional, keywords)
    np.testing.assert_array_equal(sig.moving_average(x, 7, 3, "wrap", 0),
                                  sig.moving_average(edge_mode="wrap", data=x, times=3,
                                                     axis=0, window_size=7))


def test_two_dimensional(sig):
    data = np.random.default_rng(4).normal(size=(20, 15))
    for axis in (0, 1):
        np.testing.assert_array_equal(sig.moving_average(data, 5, axis=axis),
                                      savgol_filter(data, 5, 1, mode="interp", axis=axis))


def test_construction_and_method_call(sig, fake_host):
    sig.savitzky_golay("raw", 7, 2, "wrap", 3, 0.25, 1)
    assert fake_host.log[0] == ("axis_init", ("raw", 1), {})
    assert fake_host.log[1] == ("clip", (7, 1, 10), {})
    filters = [e for e in fake_host.log if e[0] == "savgol_filter"]
    assert [e[1][2] for e in filters] == [3, 3]
    assert filters[0][2] == {"delta": 0.25, "mode": "wrap", "axis": 1}


@pytest.mark.parametrize("call, axis", [
    (lambda sig: sig.moving_average("raw"), 0),
    (lambda sig: sig.savitzky_golay("raw"), 0),
    (lambda sig: sig.moving_average("raw", axis=None), None),
    (lambda sig: sig.Smooth("raw", 5), None),
])
def test_axis_default_differs_from_the_classes(sig, fake_host, call, axis):
    call(sig)
    assert fake_host.log[0] == ("axis_init", ("raw", axis), {})


def test_smooth_is_looked_up_at_each_call(sig, fake_host, monkeypatch):
    made = []

    class Recording(sig.Smooth):
        def __init__(self, *args):
            made.append(args)
            super().__init__(*args)

        def savitzky_golay(self, *args):
            return ("method", args)

    monkeypatch.setattr(sig, "Smooth", Recording)
    assert sig.savitzky_golay("raw", delta=9) == ("method", (2, 9))
    assert made == [("raw", 5, 1, "interp", 0)]
    monkeypatch.delattr(sig, "Smooth")
    with pytest.raises(NameError, match="^name 'Smooth' is not defined$"):
        sig.moving_average("raw")


def test_smooth_found_in_builtins(sig, fake_host, monkeypatch):
    import builtins

    class FromBuiltins:
        def __init__(self, *args):
            self.args = args

        def moving_average(self):
            return self.args

    monkeypatch.delattr(sig, "Smooth")
    monkeypatch.setattr(builtins, "Smooth", FromBuiltins, raising=False)
    assert sig.moving_average("raw") == ("raw", 5, 1, "interp", 0)


def test_bad_mode_is_reported_before_a_bad_polyorder(sig, x):
    from tarvo._algos.voduv.error import VoduvError
    with pytest.raises(VoduvError):
        sig.savitzky_golay(x, edge_mode="bad", polyorder=99)


def test_times_zero_returns_the_normalised_data(sig, x):
    assert sig.savitzky_golay(x, times=0) is x
    assert sig.moving_average(list(x), times=0).tolist() == list(x)


def test_assigned_defaults_do_not_change_binding(sig, x, recwarn):
    original = sig.savitzky_golay.__defaults__
    try:
        sig.savitzky_golay.__defaults__ = (11, 3, "wrap", 4, 2, 0)
        np.testing.assert_array_equal(sig.savitzky_golay(x), savgol_filter(x, 5, 2))
    finally:
        sig.savitzky_golay.__defaults__ = original
