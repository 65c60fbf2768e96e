"""The host package tarvo._algos.voduv: axis_init, VoduvError and the names it exposes."""

import copy
import pathlib
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.signal

import tarvo._algos.voduv as voduv
from tarvo._algos.voduv import axis_init
from tarvo._algos.voduv.error import VoduvError

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODES = ["mirror", "nearest", "wrap", "interp"]


def run_fresh(code):
    """Run code in a new interpreter with the checkout on the path; return stdout."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=ROOT,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def extension_built():
    pkg = ROOT / "tarvo" / "_algos" / "voduv"
    return any(pkg.glob("signal.cpython-314*.so"))


# --- the names the extension takes -----------------------------------------------------------

def test_package_exposes_the_four_host_names():
    assert voduv.np is np
    assert voduv.error is sys.modules["tarvo._algos.voduv.error"]
    assert voduv.error.VoduvError is VoduvError
    assert voduv.axis_init is axis_init
    assert voduv._scipy_signal is scipy.signal
    # The package imported its extension, which rebound the attribute to the submodule.
    assert voduv.signal is sys.modules["tarvo._algos.voduv.signal"]


@pytest.mark.skipif(not extension_built(), reason="extension module not built (make build)")
def test_fresh_package_loads_the_extension_as_its_signal():
    out = run_fresh("""
        import sys, scipy.signal
        import tarvo._algos.voduv as v
        ext = sys.modules['tarvo._algos.voduv.signal']
        assert v.signal is ext and ext.__file__.endswith('.so'), v.signal
        assert v._scipy_signal is scipy.signal and ext.signal is scipy.signal
        print(type(v.signal.savitzky_golay).__name__)
    """)
    assert out.strip() == "voduv_function"


@pytest.mark.skipif(not extension_built(), reason="extension module not built (make build)")
def test_extension_keeps_scipy_signal_after_the_package_attribute_is_rebound():
    run_fresh("""
        import scipy.signal, numpy
        import tarvo._algos.voduv as v
        import tarvo._algos.voduv.signal as ext
        assert v.signal is ext
        assert ext.signal is scipy.signal
        assert ext.np is numpy and ext.error is v.error and ext.axis_init is v.axis_init
    """)


# --- axis_init: accepted input ---------------------------------------------------------------

@pytest.mark.parametrize("data, axis, shape, expected_axis", [
    ([1, 2, 3], None, (3,), 0),
    ([1, 2, 3], 0, (3,), 0),
    ([1, 2, 3], -1, (3,), 0),
    ((1.5, 2.5), 0, (2,), 0),
    ([[1, 2, 3], [4, 5, 6]], None, (2, 3), 1),   # None: the last axis
    ([[1, 2, 3], [4, 5, 6]], 0, (2, 3), 0),
    ([[1, 2, 3], [4, 5, 6]], -2, (2, 3), 0),
    ([[1, 2, 3], [4, 5, 6]], np.int64(1), (2, 3), 1),
    (np.zeros((2, 3, 4)), -1, (2, 3, 4), 2),
    ([True, False, True], 0, (3,), 0),
    (np.arange(4, dtype=np.uint8), 0, (4,), 0),
    (np.arange(4, dtype=np.float16), 0, (4,), 0),
    ([], 0, (0,), 0),
    (np.empty((3, 0)), None, (3, 0), 1),
    ([np.nan, 1.0, np.nan], 0, (3,), 0),
])
def test_axis_init_normalises(data, axis, shape, expected_axis):
    result = axis_init(data, axis)
    assert type(result) is tuple and len(result) == 2
    array, norm_axis = result
    assert isinstance(array, np.ndarray) and array.shape == shape
    np.testing.assert_array_equal(array, np.asarray(data))
    assert type(norm_axis) is int and norm_axis == expected_axis


def test_axis_init_axis_defaults_to_none():
    assert axis_init(np.zeros((2, 5)))[1] == 1


def test_axis_init_returns_an_ndarray_itself_not_a_copy():
    data = np.linspace(0.0, 1.0, 7)
    assert axis_init(data, 0)[0] is data
    view = np.zeros((4, 4))[:, 1]
    assert axis_init(view, None)[0] is view


def test_axis_init_output_is_what_savgol_filter_and_the_window_bound_need():
    array, axis = axis_init([[0.0, 1.0, 4.0, 9.0, 16.0, 25.0]] * 2, -1)
    assert np.clip(9, 1, array.shape[axis]) == 6
    assert np.isnan(array).sum() != array.size
    smoothed = scipy.signal.savgol_filter(array, 5, 2, delta=1, mode="interp", axis=axis)
    np.testing.assert_allclose(smoothed, array, atol=1e-12)   # a parabola fits exactly


# --- axis_init: refused input ----------------------------------------------------------------

@pytest.mark.parametrize("data, axis, exc, match", [
    (["a", "b", "c"], 0, TypeError, r"dtype <U1.*bool, integer or floating-point"),
    ([b"x", b"y"], 0, TypeError, "cannot smooth data of dtype"),
    ([object(), object()], 0, TypeError, "dtype object"),
    ([1 + 2j, 3j], 0, TypeError, "dtype complex128"),
    (np.array(["2024-01-01"], dtype="datetime64[D]"), 0, TypeError, "datetime64"),
    (np.zeros(3, dtype=[("a", "f8")]), 0, TypeError, "cannot smooth data of dtype"),
    ("text", None, TypeError, "cannot smooth data of dtype"),
    (3.5, None, ValueError, "0-d value"),
    (np.float64(1.0), 0, ValueError, "0-d value"),
    (np.array(7), None, ValueError, "0-d value"),
    ([1.0, 2.0], 1, np.exceptions.AxisError, "axis 1 is out of bounds for array of dimension 1"),
    (np.zeros((2, 3)), -3, np.exceptions.AxisError, "axis -3 is out of bounds for array of dimension 2"),
    ([1.0, 2.0], 0.0, TypeError, "axis must be an integer or None, not float"),
    ([1.0, 2.0], "0", TypeError, "axis must be an integer or None, not str"),
    ([1.0, 2.0], True, TypeError, "not bool"),
    ([1.0, 2.0], np.True_, TypeError, "not bool"),
    ([[1.0], [1.0, 2.0]], 0, ValueError, "inhomogeneous"),   # NumPy's own refusal
])
def test_axis_init_refuses(data, axis, exc, match):
    with pytest.raises(exc, match=match):
        axis_init(data, axis)


def test_out_of_range_axis_is_also_a_value_and_index_error():
    with pytest.raises(ValueError):
        axis_init([1.0], 3)
    with pytest.raises(IndexError):
        axis_init([1.0], 3)


# --- axis_init: masked arrays ----------------------------------------------------------------

class MaskedSub(np.ma.MaskedArray):
    pass


class PlainSub(np.ndarray):
    pass


MASKED_INPUTS = {
    "float, some masked": lambda: np.ma.masked_array([1.0, 2.0, 9.0, 4.0], mask=[0, 0, 1, 0]),
    "int, some masked": lambda: np.ma.masked_array([1, 2, 9, 4], mask=[0, 0, 1, 0]),
    "nothing masked": lambda: np.ma.masked_array([1.0, 2.0, 3.0]),
    "2-D": lambda: np.ma.masked_invalid([[1.0, np.nan], [3.0, 4.0]]),
    "subclass": lambda: np.arange(4.0).view(MaskedSub),
}


@pytest.mark.parametrize("make", MASKED_INPUTS.values(), ids=MASKED_INPUTS.keys())
def test_masked_arrays_are_refused_with_how_to_proceed(make, sig):
    # Their data alone would smooth the masked values as if they were valid.
    for call in (lambda: axis_init(make(), 0), lambda: sig.savitzky_golay(make(), 3, polyorder=1),
                 lambda: sig.Smooth(make(), 3).moving_average()):
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == voduv.error.MASKED_ARRAY_MESSAGE


def test_masked_array_message_gives_advice_that_works(sig):
    data = np.ma.masked_array([1.0, 2.0, 50.0, 4.0, 5.0, 6.0], mask=[0, 0, 1, 0, 0, 0])
    message = voduv.error.MASKED_ARRAY_MESSAGE
    assert "data.filled(np.nan)" in message and "data.compressed()" in message
    filled = sig.moving_average(data.filled(np.nan), 3, edge_mode="nearest")
    assert np.isnan(filled[1:4]).all() and not np.isnan(filled[[0, 4, 5]]).any()
    np.testing.assert_array_equal(sig.moving_average(data.compressed(), 3),
                                  sig.moving_average(np.array([1.0, 2.0, 4.0, 5.0, 6.0]), 3))
    integers = np.ma.masked_array([1, 2, 3], mask=[0, 1, 0])
    assert np.isnan(integers.astype(float).filled(np.nan)[1])


def test_other_ndarray_subclasses_are_still_accepted(sig):
    data = np.arange(7.0).view(PlainSub)
    assert axis_init(data, 0)[1] == 0
    np.testing.assert_allclose(sig.savitzky_golay(data), np.arange(7.0), atol=1e-12)


# --- VoduvError ------------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, message", [
    ({"errors": "bad", "all_sels": MODES},
     "unsupported value 'bad'; choose one of 'mirror', 'nearest', 'wrap', 'interp'"),
    ({"errors": None, "all_sels": MODES},
     "unsupported value None; choose one of 'mirror', 'nearest', 'wrap', 'interp'"),
    ({"errors": "Mirror", "all_sels": ("a",)}, "unsupported value 'Mirror'; choose one of 'a'"),
    ({"errors": 3}, "unsupported value 3"),
    ({"all_sels": ["x", "y"]}, "unsupported value; choose one of 'x', 'y'"),
    ({}, "unsupported value"),
    ({"errors": "q", "all_sels": 42}, "unsupported value 'q'; choose one of 42"),
])
def test_voduv_error_message(kwargs, message):
    exc = VoduvError(**kwargs)
    assert str(exc) == message
    assert exc.args == (message,)


def test_voduv_error_keeps_its_arguments_and_is_a_value_error():
    modes = list(MODES)
    rejected = ["not", "a", "mode"]
    exc = VoduvError(errors=rejected, all_sels=modes)
    assert exc.errors is rejected and exc.all_sels is modes
    assert isinstance(exc, ValueError)
    with pytest.raises(ValueError, match="unsupported value"):
        raise exc
    bare = VoduvError()
    assert bare.errors is None and bare.all_sels is None


def test_voduv_error_arguments_are_keyword_only():
    with pytest.raises(TypeError):
        VoduvError("bad", MODES)


def test_voduv_error_message_stays_short_for_huge_values():
    exc = VoduvError(errors="x" * 10_000, all_sels=MODES)
    assert len(str(exc)) < 200 and str(exc).endswith("'wrap', 'interp'")


@pytest.mark.parametrize("kwargs", [
    {"errors": "bad", "all_sels": MODES}, {"errors": None, "all_sels": MODES}, {}, {"errors": 1.5},
], ids=["both", "none-rejected", "no-arguments", "errors-only"])
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_voduv_error_pickles(kwargs, protocol):
    exc = VoduvError(**kwargs)
    exc.add_note("while smoothing")
    back = pickle.loads(pickle.dumps(exc, protocol))
    assert type(back) is VoduvError
    assert back.args == exc.args and str(back) == str(exc)
    assert (back.errors, back.all_sels) == (exc.errors, exc.all_sels)
    assert back.__notes__ == ["while smoothing"]


def test_voduv_error_pickles_a_subclass_and_copies():
    class_ = SubError   # module level, so pickle can find it by name
    exc = class_(errors="z", all_sels=["a"])
    exc.extra = 5
    for back in (pickle.loads(pickle.dumps(exc)), copy.copy(exc), copy.deepcopy(exc)):
        assert type(back) is class_ and str(back) == str(exc)
        assert back.errors == "z" and back.all_sels == ["a"] and back.extra == 5


class SubError(VoduvError):
    pass
