"""tarvo._algos.voduv.streaming: pushed blocks give the in-memory result of their concatenation.

Every comparison is with tarvo._algos.voduv.signal on the concatenated data: shape, dtype and
bytes (NaN payloads, their sign bits and signed zeros included), or the exception's type and
message.
"""

import contextlib
import os
import threading
import time
import tracemalloc
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from scipy.signal import savgol_filter

import tarvo._algos.voduv.signal as signal
from tarvo._algos.voduv import streaming
from tarvo._algos.voduv._exact import plan as _plan, short_runs as _short_runs
from tarvo._algos.voduv.error import VoduvError

SANITIZER_RUN = bool(os.environ.get("VODUV_SANITIZER_RUN"))
FUNCTIONS = ["savitzky_golay", "moving_average"]
RNG = np.random.default_rng(2112)


def in_memory(function, x, **params):
    """("ok", result) or ("raised", type, message) of the in-memory call."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return ("ok", getattr(signal, function)(x, **params))
    except Exception as exc:  # noqa: BLE001 - the outcome is what is compared
        return ("raised", type(exc), str(exc))


def streamed(function, blocks, **params):
    """The outputs of every push and of close, or ("raised", type, message) and the stream
    (with the exception as `raised`, and the call that raised as `again`)."""
    outputs = []
    stream = None
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            stream = getattr(streaming, function)(**params)
            for block in blocks:
                again = lambda block=block: stream.push(block)  # noqa: E731
                outputs.append(again())
            again = stream.close
            outputs.append(again())
    except Exception as exc:  # noqa: BLE001
        if stream is not None:
            stream.raised, stream.again = exc, again
        return ("raised", type(exc), str(exc)), stream
    return ("ok", outputs), stream


def joined(outputs, axis):
    dtypes = {out.dtype for out in outputs}
    # np.concatenate would turn a non-native byte order into the native one.
    return np.concatenate(outputs, axis=axis, dtype=dtypes.pop() if len(dtypes) == 1 else None)


def assert_same_bits(got, want):
    assert (got.shape, got.dtype) == (want.shape, want.dtype)
    assert np.ascontiguousarray(got).tobytes() == np.ascontiguousarray(want).tobytes()


def is_all_nan(result):
    return result.dtype == np.float64 and bool(np.isnan(result).all())


def split(x, axis, cuts):
    return np.split(x, list(cuts), axis=axis)


def check_stream(function, x, blocks, axis, **params):
    """The stream of `blocks` against the in-memory call on `x`; returns the in-memory outcome."""
    want = in_memory(function, x, axis=axis, **params)
    got, stream = streamed(function, blocks, axis=axis, **params)
    if params.get("edge_mode") == "wrap":
        assert got[:2] == ("raised", ValueError) and "'wrap'" in got[2]
        assert "tarvo._algos.voduv.signal" in got[2] and "tarvo._algos.voduv.chunked" in got[2]
        return want
    if want[0] == "ok" and got[0] == "raised" and stream is None and is_all_nan(want[1]):
        # The one departure: for entirely NaN (or empty) data the in-memory call returns NaN
        # without checking window, polynomial order or times; the stream checks them at
        # creation, as the in-memory call does for data that is not all NaN.
        shape = list(x.shape)
        along = x.ndim - 1 if axis is None else axis
        shape[along] = max(shape[along], int(np.ceil(params.get("window_size", 5))), 1)
        assert got == in_memory(function, np.zeros(shape), axis=axis, **params)
        return want
    if want[0] == "raised":
        assert got == want
        if stream is not None:
            notes = getattr(stream.raised, "__notes__", [])
            if stream.closed:
                # It had begun to change its state: a note says that it is closed.
                assert len(notes) == 1 and notes[0].startswith("The stream is closed")
                with pytest.raises(ValueError, match="closed stream"):
                    stream.push(x)
            else:
                # Refused before anything changed: the same call raises the same again.
                assert notes == []
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    with pytest.raises(want[1]) as again:
                        stream.again()
                assert str(again.value) == want[2] and not stream.closed
        return want
    assert got[0] == "ok", got
    outputs, result = got[1], want[1]
    axis = x.ndim - 1 if axis is None else axis % x.ndim
    assert_same_bits(joined(outputs, axis), result)
    if not is_all_nan(result):
        # Empty outputs too, so that any concatenation of them gives the result's dtype.
        assert {out.dtype for out in outputs} == {result.dtype}
    for out in outputs:
        assert out.shape[:axis] == x.shape[:axis] and out.shape[axis + 1:] == x.shape[axis + 1:]
    return want


# --- the contract, on random data and random splits ----------------------------------------

NAN_PLACEMENTS = ["none", "inside", "end window", "prefix", "all"]


@st.composite
def cases(draw):
    ndim = draw(st.sampled_from([1, 2]))
    n = draw(st.integers(0, 32))
    axis = draw(st.sampled_from([0, None] if ndim == 1 else [0, 1, -1, None]))
    shape = [draw(st.integers(1, 3))] * ndim
    along = ndim - 1 if axis is None else axis
    shape[along] = n
    dtype = draw(st.sampled_from(["float64", "float32", ">f8", "int16", "int64"]))
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    x = rng.normal(scale=10.0, size=shape)
    # Windows of 0 (clipped to 1), 1 and 2 have end fits that decide one point or none.
    window = draw(st.one_of(st.integers(0, 2), st.integers(1, n + 4)))
    placement = "none"
    if np.dtype(dtype).kind == "f" and n:
        placement = draw(st.sampled_from(NAN_PLACEMENTS))
        line = np.moveaxis(x, along, 0)         # a view: writes go to x
        signs = rng.choice([1.0, -1.0], size=line.shape)
        nans = np.copysign(np.nan, signs)
        if placement == "inside":
            at = draw(st.integers(0, n - 1))
            line[at] = nans[at]
        elif placement == "end window":
            at = draw(st.integers(0, min(max(window, 1), n) - 1))
            at = n - 1 - at if draw(st.booleans()) else at
            line[at] = nans[at]
        elif placement == "prefix":
            count = draw(st.integers(1, n))
            line[:count] = nans[:count]
        elif placement == "all":
            line[...] = nans
        if draw(st.booleans()):
            line[draw(st.integers(0, n - 1))] = -0.0
    x = x.astype(dtype) if np.dtype(dtype).kind == "f" else np.round(x * 10).astype(dtype)
    cuts = sorted(draw(st.lists(st.integers(0, n), max_size=7)))
    function = draw(st.sampled_from(FUNCTIONS))
    params = dict(window_size=window, times=draw(st.integers(0, 3)),
                  edge_mode=draw(st.sampled_from(["mirror", "nearest", "wrap", "interp"])))
    if function == "savitzky_golay":
        params.update(polyorder=draw(st.integers(0, max(window, 1) - 1)),
                      delta=draw(st.sampled_from([1, 0.5, 2.0])))
    return function, x, axis, cuts, params


@settings(max_examples=40 if SANITIZER_RUN else 400, deadline=None, derandomize=True,
          database=None, suppress_health_check=[HealthCheck.too_slow])
@given(cases())
def test_any_split_gives_the_in_memory_result(case):
    function, x, axis, cuts, params = case
    check_stream(function, x, split(x, x.ndim - 1 if axis is None else axis, cuts), axis,
                 **params)


# --- moves of a stream: the forms blocks arrive in, special values, copies mid-way -------------

FORMS = ["array", "array", "list", "memmap", "subclass", "strided"]
SPECIALS = {
    "inf": np.inf, "-inf": -np.inf, "nan": np.nan, "-nan": -np.nan, "huge": 1.7e308,
    "signalling": np.array([0x7FF0000000000001], np.uint64).view(np.float64)[0],
    "payload": np.array([0xFFF8000000000123], np.uint64).view(np.float64)[0],
}


class Sub(np.ndarray):
    pass


@st.composite
def moving_cases(draw):
    dtype = draw(st.sampled_from(["float64", "float32", "float16", "bool", "int16"]))
    n = draw(st.integers(0, 400))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    values = rng.normal(scale=10.0 ** draw(st.integers(0, 3)), size=n)
    if dtype == "bool":
        x = rng.integers(0, 4, n).astype(np.uint8).view(np.bool_)   # bytes 2 and 3 too
    elif dtype == "int16":
        x = np.round(values).astype(np.int16)
    else:
        if n:
            for kind in draw(st.lists(st.sampled_from(sorted(SPECIALS)), max_size=4)):
                values[draw(st.integers(0, n - 1))] = SPECIALS[kind]
        with np.errstate(all="ignore"):
            x = values.astype(dtype)
    window = draw(st.one_of(st.integers(1, 20), st.integers(60, 130)))
    params = dict(window_size=window, times=draw(st.integers(1, 3)),
                  edge_mode=draw(st.sampled_from(["mirror", "nearest", "interp"])),
                  polyorder=draw(st.integers(0, min(window - 1, 4))))
    moves, at = [], 0
    while at < n:
        length = draw(st.sampled_from([1, 1, 2, 5, 13, 40, 200]))
        # The first block sets the stream's dtype: it comes as the array itself.
        form = draw(st.sampled_from(FORMS)) if moves else "array"
        moves.append((at, min(n, at + length), form,
                      draw(st.integers(0, 9)) == 0))      # about one push in ten: a copy first
        at += length
    return x, params, moves or [(0, 0, "array", False)]


def as_form(x, mapped, a, b, form):
    if form == "list":
        return x[a:b].tolist()
    if form == "memmap":
        return mapped[a:b]
    if form == "subclass":
        return x[a:b].view(Sub)
    if form == "strided":
        return np.repeat(x[a:b], 2)[::2]
    return x[a:b]


# `make fuzz` (VODUV_FUZZ_EXAMPLES=N) runs N random examples of the moves instead.
FUZZ_EXAMPLES = int(os.environ.get("VODUV_FUZZ_EXAMPLES", "0") or 0)


@settings(max_examples=FUZZ_EXAMPLES or (20 if SANITIZER_RUN else 150), deadline=None,
          derandomize=not FUZZ_EXAMPLES, print_blob=bool(FUZZ_EXAMPLES), database=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(moving_cases())
def test_any_moves_give_the_in_memory_result(tmp_path_factory, case):
    """Blocks as lists, memory-map slices, subclasses and strided views, windows above 60,
    infinities and NaNs of every kind, bool bytes other than 0 and 1, and copies of the stream
    (pickled) taking over mid-way. A list of another dtype is refused, which changes nothing:
    the same points then come as an array. Outside 'interp' (whose fits may overflow) all of it
    runs with NumPy's floating-point errors raised, as the in-memory call runs silently."""
    import pickle

    x, params, moves = case
    path = tmp_path_factory.mktemp("moves") / "x.bin"
    x.tofile(path)
    mapped = np.memmap(path, x.dtype, "r", shape=x.shape) if x.size else x
    strict = params["edge_mode"] != "interp"
    with warnings.catch_warnings(), np.errstate(all="raise" if strict else "ignore"):
        warnings.simplefilter("error" if strict else "ignore")
        want = in_memory("savitzky_golay", x, **params)
        stream = streaming.savitzky_golay(**params)
        outputs = []
        try:
            for a, b, form, copy in moves:
                if copy:
                    stream = pickle.loads(pickle.dumps(stream))
                try:
                    outputs.append(stream.push(as_form(x, mapped, a, b, form)))
                except TypeError as exc:
                    assert "every block must have the dtype" in str(exc) and form == "list"
                    assert not stream.closed
                    outputs.append(stream.push(x[a:b]))
            outputs.append(stream.close())
        except (ValueError, FloatingPointError, RuntimeWarning) as exc:
            assert want[0] == "raised" and (type(exc), str(exc)) == want[1:]
            return
    assert want[0] == "ok", want
    assert_same_bits(joined(outputs, 0), want[1])


def test_fallback_kernel_gives_the_same_bits():
    x = RNG.normal(size=(3, 200))
    x[1, 100] = -np.nan
    blocks = split(x, 1, [1, 2, 2, 50, 51, 170])
    for mode in ["mirror", "nearest", "interp"]:
        with _plan.forced_fallback():
            check_stream("savitzky_golay", x, blocks, 1, window_size=8, times=3,
                         edge_mode=mode, polyorder=3)


@pytest.mark.parametrize("mode", ["mirror", "nearest", "interp"])
@pytest.mark.parametrize("dtype", ["float64", "float32", ">f4", "float16", "int8", "bool"])
def test_long_blocks_and_every_dtype(mode, dtype):
    # Blocks far longer than the window take the path that does not copy them.
    x = RNG.normal(scale=20, size=(1000, 2))
    x = x > 0 if dtype == "bool" else x.astype(dtype)
    blocks = split(x, 0, [3, 300, 301, 650])
    check_stream("savitzky_golay", x, blocks, 0, window_size=9, times=2, edge_mode=mode,
                 polyorder=3)


@pytest.mark.parametrize("length", [1, 10, 60])
@pytest.mark.parametrize("mode", ["mirror", "nearest", "interp"])
def test_a_reused_input_buffer_does_not_change_what_was_kept(mode, length):
    # Readers often fill one buffer again and again: the stream must keep copies, not views.
    x = RNG.normal(size=120)
    stream = streaming.savitzky_golay(7, times=2, edge_mode=mode)
    buffer = np.empty(length)
    outputs = []
    for start in range(0, 120, length):
        buffer[...] = x[start:start + length]
        outputs.append(stream.push(buffer))
        buffer[...] = np.nan
    outputs.append(stream.close())
    assert_same_bits(np.concatenate(outputs), signal.savitzky_golay(x, 7, times=2,
                                                                    edge_mode=mode))


@pytest.mark.parametrize("window", [4.5, np.float64(5.0), np.int8(5), np.uint16(6), True,
                                    0, -3, float("inf"), 10**30])
@pytest.mark.parametrize("mode", ["mirror", "interp"])
def test_window_values_as_in_memory(window, mode):
    x = RNG.normal(size=30)
    check_stream("savitzky_golay", x, split(x, 0, [4, 9, 9, 17]), 0, window_size=window,
                 edge_mode=mode, polyorder=0)


@pytest.mark.parametrize("length", [100, 200])
@pytest.mark.parametrize("mode", ["nearest", "interp"])
def test_a_small_integer_window_against_a_long_stream(mode, length):
    # In memory, the end fit of 'interp' computes length - window in int8: past 127 that
    # overflows, naming the length, which only close() knows.
    x = RNG.normal(size=length)
    check_stream("moving_average", x, split(x, 0, range(7, length, 7)), 0,
                 window_size=np.int8(5), edge_mode=mode, times=2)


@pytest.mark.parametrize("dtype, offset", [(np.longdouble, 8), (np.float64, 4), (">f4", 1)])
def test_unaligned_blocks_smooth_as_in_memory(dtype, offset):
    """Blocks that start between item boundaries (a record read out of a file, a header
    skipped): NumPy describes their buffers with the prefixes '^' and '=', which the kernel
    reads like any other."""
    values = np.random.default_rng(8).normal(scale=10.0, size=300)
    buf = bytearray(np.dtype(dtype).itemsize * 300 + offset)
    x = np.frombuffer(buf, dtype, count=300, offset=offset)
    x[...] = values
    assert not x.flags.aligned
    check_stream("savitzky_golay", x, split(x, 0, [5, 6, 7, 90, 91, 250]), 0,
                 window_size=11, times=2, edge_mode="nearest")


def test_a_masked_block_is_treated_as_in_memory():
    # Whatever the host's axis_init does with a masked array (refuse it, or smooth its data),
    # the stream does the same, since it hands every block to axis_init.
    x = np.ma.masked_greater(RNG.normal(size=40), 1.0)
    check_stream("savitzky_golay", x, [x[:20], x[20:]], 0, window_size=5)


@pytest.mark.parametrize("count", [1, 2, 9, 40])
@pytest.mark.parametrize("shape, axis", [((300,), 0), ((300, 3), 0), ((3, 300), 1)])
@pytest.mark.parametrize("dtype", ["float64", "float32", ">f4", "float16", "int32", "bool"])
@pytest.mark.parametrize("window, polyorder", [(1, 0), (2, 1), (5, 2), (10, 3), (201, 3),
                                               (240, 2)])
def test_short_runs_give_the_interior_bits_of_savgol_filter(window, polyorder, dtype, shape,
                                                            axis, count):
    # The kernel entry that the stream uses for short pieces; with the long windows, runs of 1,
    # 2 and 9 outputs take the kernel's arithmetic, one output at a time.
    x = RNG.normal(scale=30, size=shape)
    x = x > 0 if dtype == "bool" else x.astype(dtype)
    plan = _plan.Plan(window, polyorder, 1.0, "nearest")
    start, spill = 4, plan.before + plan.after
    src = np.take(x, range(start, start + count + spill), axis=axis)
    want = np.take(savgol_filter(x, window, polyorder, mode="constant", axis=axis),
                   range(start + plan.before, start + plan.before + count), axis=axis)
    assert_same_bits(_short_runs.ShortRuns(plan).interior(src, axis), want)
    with _plan.forced_fallback():
        assert_same_bits(_short_runs.ShortRuns(plan).interior(src, axis), want)


# --- when errors are raised -----------------------------------------------------------------

def pushes(stream, points):
    """Pushes `points` one at a time; returns the outputs' lengths."""
    return [stream.push(points[k:k + 1]).shape[0] for k in range(len(points))]


@pytest.mark.parametrize("times", [1, 2, 3])
def test_nan_in_the_first_interp_window_raises_at_the_push_that_completes_it(times):
    x = np.arange(40.0)
    x[3] = np.nan
    stream = streaming.savitzky_golay(7, times=times)
    assert pushes(stream, x[:6]) == [0] * 6
    with pytest.raises(ValueError) as raised:
        stream.push(x[6:7])
    assert in_memory("savitzky_golay", x, window_size=7, times=times) == (
        "raised", ValueError, str(raised.value))
    assert raised.value.__notes__ == [
        "The stream is closed: push() raised once it had begun to change the stream's state. "
        "The 7 points pushed and not given out are lost."]
    with pytest.raises(ValueError, match=r"closed stream: an earlier push\(\) raised "
                                         "ValueError and closed it; the 7 points it held"):
        stream.push(x[7:8])


@pytest.mark.parametrize("cuts", [[], [1, 2, 3, 19], list(range(1, 21))])
@pytest.mark.parametrize("at", [0, -1])
@pytest.mark.parametrize("times", [1, 2])
@pytest.mark.parametrize("window", [0, 1, 2, -3])
def test_nan_in_the_fit_of_a_window_of_one_or_two_points(window, times, at, cuts):
    # Under 'interp' savgol_filter fits each end even when the fit decides no output (a window
    # of 1, or of 0 or less, which is clipped to 1): a NaN at either end raises.
    x = np.r_[np.nan, np.arange(20.0)] if at == 0 else np.r_[np.arange(20.0), np.nan]
    want = check_stream("savitzky_golay", x, split(x, 0, cuts), 0, window_size=window,
                        times=times, edge_mode="interp", polyorder=0)
    assert want[:2] == ("raised", ValueError)


@pytest.mark.parametrize("times", [1, 2])
def test_nan_inside_the_data_at_the_end_of_a_block_is_no_end_window(times):
    # The start of each pass is fitted on its first window only: a fit over everything that has
    # arrived would also fit its last window, which holds the NaN.
    x = RNG.normal(size=60)
    x[27] = np.nan
    check_stream("savitzky_golay", x, split(x, 0, [30, 31, 45]), 0, window_size=5,
                 times=times, edge_mode="interp")


def test_nan_in_the_last_interp_window_raises_at_close():
    x = np.arange(40.0)
    x[-2] = np.nan
    stream = streaming.moving_average(5, times=2)
    assert sum(pushes(stream, x)) == 40 - stream.lag
    with pytest.raises(ValueError) as raised:
        stream.close()
    assert in_memory("moving_average", x, window_size=5, times=2) == (
        "raised", ValueError, str(raised.value))


@pytest.mark.parametrize("params", [
    dict(edge_mode="edges"),
    dict(edge_mode=None),
    dict(window_size=5, polyorder=5),
    dict(window_size=5, polyorder=2.5, edge_mode="interp"),
    dict(window_size=4.5, edge_mode="interp"),
    dict(times=1.5),
    dict(times="2"),
    dict(axis=1.0),
    dict(axis=True),
    dict(window_size="5"),
    dict(window_size=None),
])
def test_errors_that_need_no_data_are_raised_at_creation(params):
    want = in_memory("savitzky_golay", RNG.normal(size=50), **params)
    assert want[0] == "raised"
    with pytest.raises(want[1]) as raised:
        streaming.savitzky_golay(**params)
    assert str(raised.value) == want[2]


def test_a_bad_window_is_raised_at_creation_before_an_axis_out_of_range():
    # The stream's documented order: in memory the AxisError would come first, but the axis's
    # range needs the data, which only the first push brings.
    assert in_memory("savitzky_golay", np.zeros(10), window_size=5, polyorder=5,
                     axis=3)[1].__name__ == "AxisError"
    with pytest.raises(ValueError, match="polyorder must be less than window_length"):
        streaming.savitzky_golay(5, polyorder=5, axis=3)


def test_unsupported_edge_mode_is_the_in_memory_voduv_error():
    with pytest.raises(VoduvError) as raised:
        streaming.moving_average(edge_mode="Interp")
    assert raised.value.errors == "Interp"
    assert raised.value.all_sels == ["mirror", "nearest", "wrap", "interp"]


def test_a_window_clipped_by_a_short_stream_decides_at_close():
    # Window 9 with polyorder 4 is fine; clipped to the 3 points of the stream it is not.
    stream = streaming.savitzky_golay(9, polyorder=4)
    assert pushes(stream, np.arange(3.0)) == [0, 0, 0]
    with pytest.raises(ValueError) as raised:
        stream.close()
    assert in_memory("savitzky_golay", np.arange(3.0), window_size=9, polyorder=4) == (
        "raised", ValueError, str(raised.value))


@pytest.mark.parametrize("data, axis", [(np.zeros(4), 1), (np.zeros((2, 3)), -3),
                                        (np.zeros(3, complex), 0), (np.float64(1.0), 0)])
def test_data_errors_are_raised_by_the_first_push(data, axis):
    stream = streaming.savitzky_golay(3, axis=axis)
    want = in_memory("savitzky_golay", data, window_size=3, axis=axis)
    with pytest.raises(want[1]) as raised:
        stream.push(data)
    assert str(raised.value) == want[2]


def test_a_float16_window_warns_at_the_push_past_its_range():
    # np.clip converts the stream's length to the window's float16: 65520 overflows.
    stream = streaming.moving_average(np.float16(5), edge_mode="nearest")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        stream.push(np.zeros(65519))
        with pytest.raises(RuntimeWarning, match="overflow"):
            stream.push(np.zeros(1))


def test_wrap_is_refused_at_creation():
    with pytest.raises(ValueError) as raised:
        streaming.savitzky_golay(7, edge_mode="wrap")
    message = str(raised.value)
    assert "'wrap'" in message
    assert "tarvo._algos.voduv.signal" in message and "tarvo._algos.voduv.chunked" in message


# --- blocks that do not fit the stream -------------------------------------------------------

@pytest.mark.parametrize("first, second, error, names", [
    (np.zeros(4), np.zeros(4, np.float32), TypeError, ["float32", "float64"]),
    (np.zeros(4, ">f8"), np.zeros(4), TypeError, [">f8", "float64"]),
    (np.zeros((4, 2)), np.zeros((4, 3)), ValueError, ["(4, 3)", "(…, 2)"]),
    (np.zeros((4, 2)), np.zeros(4), ValueError, ["(4,)", "(…, 2)"]),
    (np.zeros((4, 2)), np.zeros((4, 2, 1)), ValueError, ["(4, 2, 1)", "(…, 2)"]),
])
def test_a_mismatched_block_is_refused_naming_both(first, second, error, names):
    stream = streaming.savitzky_golay(3)
    out = [stream.push(first)]
    with pytest.raises(error) as raised:
        stream.push(second)
    for name in names:
        assert name in str(raised.value)
    # Refused before anything changed: the stream goes on as if it had not been pushed.
    assert not stream.closed and not hasattr(raised.value, "__notes__")
    out += [stream.push(first), stream.close()]
    whole = np.concatenate([first, first])
    assert_same_bits(np.concatenate(out), signal.savitzky_golay(whole, 3))


@pytest.mark.parametrize("refused, error", [
    (np.float64(2.0), ValueError),              # 0-d
    (np.zeros(3, complex), TypeError),          # no dtype a stream takes
    (np.zeros(3), np.exceptions.AxisError),     # axis=1 out of range, seen at the first push
])
def test_a_refused_first_block_leaves_the_stream_as_it_was_made(refused, error):
    stream = streaming.savitzky_golay(5, 2, "nearest", axis=1)
    x = RNG.normal(size=(3, 50))
    with pytest.raises(error):
        stream.push(refused)
    assert not stream.closed
    pieces = [stream.push(x[:, :20]), stream.push(x[:, 20:]), stream.close()]
    assert_same_bits(np.concatenate(pieces, axis=1),
                     signal.savitzky_golay(x, 5, 2, "nearest", axis=1))


def test_a_close_that_refuses_leaves_the_stream_open():
    """A window longer than the stream is the in-memory call's at close, which refuses a
    polynomial order too high for the shortened window: more points mend it."""
    stream = streaming.savitzky_golay(11, 1, "nearest", polyorder=6)
    x = RNG.normal(size=30)
    assert stream.push(x[:5]).shape == (0,)
    with pytest.raises(ValueError, match="polyorder must be less than window_length"):
        stream.close()
    assert not stream.closed
    pieces = [stream.push(x[5:]), stream.close()]
    assert_same_bits(np.concatenate(pieces), signal.savitzky_golay(x, 11, 1, "nearest", 6))


def test_with_closes_on_an_exception_and_refuses_to_drop_held_points():
    x = RNG.normal(size=100)
    with streaming.savitzky_golay(11, 2) as stream:
        pieces = [stream.push(x[:60]), stream.push(x[60:]), stream.close()]
    assert stream.closed
    assert_same_bits(np.concatenate(pieces), signal.savitzky_golay(x, 11, 2))
    with pytest.raises(KeyError):
        with streaming.savitzky_golay(11, 2) as stream:
            stream.push(x)
            raise KeyError("the reader failed")
    assert stream.closed
    with pytest.raises(ValueError, match=r"closed stream: its with block raised KeyError; the "
                                         "10 points it held were dropped"):
        stream.push(x)
    with pytest.raises(ValueError, match=r"left its with block holding 10 points .* call "
                                         r"close\(\) in the block"):
        with streaming.savitzky_golay(11, 2) as stream:
            stream.push(x)
    assert not stream.closed and stream.close().shape == (10,)
    # Nothing held: nothing pushed, empty blocks only, times=0, or closed in the block.
    for make, blocks in [(lambda: streaming.savitzky_golay(11), []),
                         (lambda: streaming.savitzky_golay(11), [x[:0]]),
                         (lambda: streaming.savitzky_golay(11, 0), [x])]:
        with make() as stream:
            for block in blocks:
                stream.push(block)
        assert not stream.closed


def test_a_closed_stream_refuses_more():
    stream = streaming.savitzky_golay(3)
    stream.push(np.arange(10.0))
    stream.close()
    for call in (lambda: stream.push(np.zeros(1)), stream.close):
        with pytest.raises(ValueError, match="closed stream: close\\(\\) has been called"):
            call()


def test_closing_a_stream_that_was_given_nothing():
    stream = streaming.savitzky_golay()
    with pytest.raises(ValueError, match="given no block"):
        stream.close()
    assert not stream.closed        # nothing changed: it still takes blocks
    assert_same_bits(np.concatenate([stream.push(np.arange(9.0)), stream.close()]),
                     signal.savitzky_golay(np.arange(9.0)))
    assert list(streaming.smooth([])) == []


# --- lag, start-up, the NaN prefix, times <= 0 --------------------------------------------------

@pytest.mark.parametrize("mode", ["mirror", "nearest", "interp"])
@pytest.mark.parametrize("times", [0, 1, 2, 3])
@pytest.mark.parametrize("window", [1, 2, 4, 5, 8, 11])
def test_lag_and_startup_match_the_points_given_out(mode, times, window):
    stream = streaming.savitzky_golay(window, times=times, edge_mode=mode,
                                      polyorder=min(2, window - 1))
    passes = max(times, 0)
    assert stream.lag == passes * (window // 2)
    if not passes:
        assert stream.startup == 1
    elif mode == "interp":
        assert stream.startup == window + (passes - 1) * (window // 2)
    else:
        assert stream.startup == max(window, stream.lag + 1)
    x = RNG.normal(size=stream.startup + 3 * window + 5)
    given_out = np.cumsum(pushes(stream, x))
    # Nothing before the start-up delay; from then on each point waits for `lag` later ones.
    if stream.startup > 1:
        assert given_out[stream.startup - 2] == 0
    arrived = np.arange(1, len(x) + 1)
    late = arrived >= stream.startup
    assert (given_out[late] == arrived[late] - stream.lag).all()
    assert given_out[-1] + stream.close().shape[0] == len(x)


def test_nothing_is_given_out_while_all_is_nan_and_the_prefix_keeps_its_bits():
    x = np.concatenate([np.copysign(np.full(12, np.nan), RNG.choice([1, -1], 12)),
                        RNG.normal(size=30)])
    stream = streaming.savitzky_golay(5, edge_mode="nearest")
    lengths = pushes(stream, x)
    assert lengths[:12] == [0] * 12 and sum(lengths[12:13]) > 0
    check_stream("savitzky_golay", x, split(x, 0, range(1, 42)), 0, window_size=5,
                 edge_mode="nearest")


@pytest.mark.parametrize("times", [0, 2])
@pytest.mark.parametrize("dtype, shape", [("float32", (6, 2)), ("int16", (6, 0)),
                                          ("float64", (0, 3)), ("longdouble", (6, 2)),
                                          ("longdouble", (0, 3)), ("float16", (6,))])
def test_entirely_nan_or_empty_data_gives_a_fresh_nan_array(times, dtype, shape):
    x = np.full(shape, -np.nan if np.dtype(dtype).kind == "f" else 0, dtype)
    stream = streaming.savitzky_golay(3, times=times)
    outputs = [stream.push(block) for block in split(x, 0, [0, 2, 5])] + [stream.close()]
    assert all(out.shape[0] == 0 for out in outputs[:-1])
    assert_same_bits(np.concatenate(outputs), np.full(shape, np.nan))


@pytest.mark.parametrize("times", [0, 2])
@pytest.mark.parametrize("dtype", ["longdouble", "float16", "float32", ">f8"])
def test_pieces_given_while_all_is_nan_join_to_the_result_either_way(times, dtype):
    # While all is NaN the final dtype is unknown: the empty pieces must join to the in-memory
    # dtype whether a number arrives (the data's result dtype) or not (NaN of float64).
    nan = np.full(4, np.nan, dtype)
    for x in (nan, np.r_[nan, np.arange(8, dtype=dtype)]):
        stream = streaming.savitzky_golay(3, times=times, edge_mode="nearest", polyorder=1)
        outputs = [stream.push(block) for block in split(x, 0, [1, 2, 4, 6])]
        outputs.append(stream.close())
        want = signal.savitzky_golay(x, 3, times, "nearest", 1)
        assert np.concatenate(outputs).dtype == np.concatenate([want]).dtype


def test_times_zero_gives_every_block_back_as_it_is():
    stream = streaming.moving_average(5, times=0)
    blocks = [np.arange(3), np.arange(0), np.arange(4)]
    assert all(stream.push(block) is block for block in blocks)
    assert stream.close().shape == (0,)
    assert (stream.lag, stream.startup) == (0, 1)


# --- blocks that take the Python path ------------------------------------------------------------
# Blocks the kernel module does not take (a 2-D stream, float16, lists, memory-map slices) go
# through the passes in Python, which must give the in-memory bits with the in-memory silence.

SIGNALLING_NAN = np.array([0x7FF0000000000001], np.uint64).view(np.float64)[0]


def special_values(n, dtype, rng):
    """Data with infinities of both signs, a signalling NaN, NaNs of other payloads and signs
    (also as mirrored pairs about a point), and values whose sums overflow."""
    x = rng.normal(scale=10.0, size=n)
    payloads = np.array([0x7FF8000000000001, 0xFFF8000000000002, 0x7FF8000000000abc],
                        np.uint64).view(np.float64)
    middle = n // 2
    x[middle - 40] = np.inf
    x[middle - 30] = -np.inf
    x[middle - 20] = SIGNALLING_NAN
    x[middle - 6], x[middle + 6] = payloads[0], payloads[1]     # a mirrored pair about middle
    x[middle + 20], x[middle + 24] = payloads[2], -np.nan
    x[middle + 40:middle + 44] = [1e308, 1.7e308, -1e308, 1.7e308]
    with np.errstate(all="ignore"):        # float16 and float32 make infinities of some
        return x.astype(dtype)


def as_blocks(x, form, cuts, tmp_path):
    pieces = split(x, 0, cuts)
    if form == "list":
        return [piece.tolist() for piece in pieces]
    if form == "memmap":
        path = tmp_path / "data.bin"
        x.tofile(path)
        mapped = np.memmap(path, x.dtype, "r", shape=x.shape)
        return split(mapped, 0, cuts)
    if form == "column":
        return [piece[:, None] for piece in pieces]
    return pieces


@pytest.mark.parametrize("window", [61, 101, 301])
@pytest.mark.parametrize("form, dtype", [("list", "float64"), ("memmap", "float64"),
                                         ("column", "float64"), ("array", "float16"),
                                         ("memmap", "float32")])
@pytest.mark.parametrize("step", [1, 5, 13, 200])
def test_python_path_blocks_are_as_silent_and_exact_as_in_memory(window, form, dtype, step,
                                                                 tmp_path):
    x = special_values(1200, dtype, np.random.default_rng(window + step))
    column = form == "column"
    whole = x[:, None] if column else x
    with warnings.catch_warnings(), np.errstate(all="raise"):
        warnings.simplefilter("error")
        want = signal.savitzky_golay(whole, window, 2, "nearest", 3)
        stream = streaming.savitzky_golay(window, 2, "nearest", 3)
        cuts = list(range(window + 7, 1200, step))
        outputs = [stream.push(block) for block in as_blocks(x, form, cuts, tmp_path)]
        outputs.append(stream.close())
    assert_same_bits(np.concatenate(outputs), want)


@pytest.mark.parametrize("window", [61, 301])
@pytest.mark.parametrize("step", [1, 5, 13])
def test_the_nan_of_a_mirrored_pair_is_scipys_whatever_numpys_loops_return(monkeypatch,
                                                                           window, step):
    """Which of two NaNs NumPy's SIMD loop for np.add returns depends on the machine: here
    every NumPy add the stream could make returns its second operand's NaN. The stream does
    no arithmetic through NumPy, so it keeps SciPy's NaN: the first of the pair."""
    class SecondNaN(np.ndarray):
        pass

    real_add = np.add

    class Swapped:
        def __getattr__(self, name):
            return getattr(real_add, name)

        def __call__(self, a, b, *args, **kwargs):
            return real_add(b, a, *args, **kwargs)

    x = special_values(1500, "float64", np.random.default_rng(window))
    want = signal.savitzky_golay(x, window, 1, "nearest", 2)
    monkeypatch.setattr(np, "add", Swapped())
    stream = streaming.savitzky_golay(window, 1, "nearest", 2)
    blocks = as_blocks(x, "list", list(range(window + 3, 1500, step)), None)
    outputs = [stream.push(block) for block in blocks] + [stream.close()]
    monkeypatch.undo()
    assert_same_bits(np.concatenate(outputs), want)


@pytest.mark.parametrize("form", ["array", "column", "list"])
def test_bool_bytes_other_than_0_and_1_read_as_true(form):
    """savgol_filter reads a bool array through astype(float64): a byte of 2 is 1.0."""
    x = np.random.default_rng(5).integers(0, 4, 400).astype(np.uint8).view(np.bool_)
    assert (x.view(np.uint8) == 2).any()
    whole = x[:, None] if form == "column" else x
    want = signal.savitzky_golay(whole, 11, 2, "nearest", 2)
    assert (want == signal.savitzky_golay(x.astype(np.float64), 11, 2, "nearest", 2).reshape(
        want.shape)).all()
    stream = streaming.savitzky_golay(11, 2, "nearest", 2)
    pieces = split(x, 0, [3, 30, 31, 32, 37, 50, 300])
    blocks = ([p.tolist() for p in pieces] if form == "list"
              else [p[:, None] for p in pieces] if form == "column" else pieces)
    outputs = [stream.push(block) for block in blocks] + [stream.close()]
    assert_same_bits(np.concatenate(outputs), want)


@pytest.mark.parametrize("lack", ["_nd_image", "vector kernel", "both"])
def test_short_runs_use_only_what_is_proven_and_present(monkeypatch, lack):
    """A SciPy without its private correlation entry (which the package falls back for), and
    a vector kernel that is not in use: 2-D streams of short pushes smooth as in memory."""
    from tarvo._algos.voduv._exact import vector as _vector

    if lack in ("_nd_image", "both"):
        monkeypatch.setattr(_plan, "_nd_image", None, raising=False)
    if lack in ("vector kernel", "both"):
        monkeypatch.setattr(_vector, "available", lambda: False)
    x = RNG.normal(size=(600, 2))
    x[300, 0] = np.nan
    for window, cuts in [(11, range(20, 600, 37)), (101, range(120, 600, 3))]:
        check_stream("savitzky_golay", x, split(x, 0, cuts), 0, window_size=window, times=2,
                     edge_mode="mirror", polyorder=3)


# --- warnings ----------------------------------------------------------------------------------

def issued_by(call):
    with warnings.catch_warnings(record=True) as issued:
        warnings.simplefilter("always")
        call()
    return sorted((w.category.__name__, str(w.message)) for w in issued)


@pytest.mark.parametrize("cuts", [[], [7, 100, 101, 300], list(range(10, 500, 10))])
@pytest.mark.parametrize("dtype, window, polyorder, times", [
    ("float32", 61, 9, 3), ("float64", 61, 20, 2),
])
def test_a_stream_issues_the_in_memory_warnings(dtype, window, polyorder, times, cuts):
    # The end fits of 'interp' warn (poorly conditioned): once per fit and pass in memory, and
    # the stream's creation, which smooths nothing, adds none.
    x = RNG.normal(scale=1e3, size=500).astype(dtype)
    want = issued_by(lambda: signal.savitzky_golay(x, window, times, "interp", polyorder))
    assert len(want) == 2 * times

    def stream():
        s = streaming.savitzky_golay(window, times, "interp", polyorder)
        for block in split(x, 0, cuts):
            s.push(block)
        s.close()

    assert issued_by(stream) == want


@pytest.mark.parametrize("fallback", [False, True], ids=["kernel", "fallback"])
@pytest.mark.parametrize("times", [1, 3])
@pytest.mark.parametrize("mode", ["interp", "nearest", "mirror"])
@pytest.mark.parametrize("window", [np.uint8(7), np.uint16(9)], ids=repr)
def test_a_numpy_unsigned_window_warns_as_often_as_in_memory(window, mode, times, fallback):
    """The coefficients' arithmetic overflows for an unsigned NumPy window: savgol_filter warns
    once per pass, and so does a stream, whatever its pushes (and none at its creation)."""
    if fallback and mode == "interp":
        pytest.skip("the fallback's 'interp' ends are savgol_filter on the end points, which "
                    "fits both of their ends")
    x = RNG.normal(size=200)     # longer, and the end fit's start overflows: OverflowError
    want = issued_by(lambda: signal.savitzky_golay(x, window, times, mode))
    assert len(want) == 2 * times
    with _plan.forced_fallback() if fallback else contextlib.nullcontext():
        assert issued_by(lambda: streaming.savitzky_golay(window, times, mode)) == []
        for cuts in ([], [1, 2, 3, 20, 21, 150], list(range(1, 200, 3))):
            def stream():
                s = streaming.savitzky_golay(window, times, mode)
                for block in split(x, 0, cuts):
                    s.push(block)
                s.close()

            assert issued_by(stream) == want, cuts


def test_streams_made_in_threads_leave_the_main_threads_warnings_alone():
    # Library code that swaps the warning filters (warnings.catch_warnings) drops the warnings
    # that other threads issue meanwhile, and can leave 'ignore' installed for good.
    stop = False

    def build():
        while not stop:
            for mode in ("interp", "nearest"):
                stream = streaming.savitzky_golay(31, 2, mode, 3)
                stream.push(RNG.normal(size=100))
                stream.close()

    seen = []
    with warnings.catch_warnings():
        warnings.simplefilter("always", UserWarning)
        filters = list(warnings.filters)
        warnings.showwarning = lambda message, *args, **kwargs: seen.append(str(message))
        threads = [threading.Thread(target=build) for _ in range(4)]
        for thread in threads:
            thread.start()
        try:
            for k in range(20000):
                warnings.warn(f"main {k}", UserWarning)
        finally:
            stop = True
            for thread in threads:
                thread.join()
        assert warnings.filters == filters
    assert seen == [f"main {k}" for k in range(20000)]


# --- costs that must stay in their class ------------------------------------------------------------

def test_a_stream_with_a_long_window_is_made_in_linear_time():
    # A complexity class, so a generous bound: making this stream used to smooth a zero array
    # of the window's length and measure the kernel's reach on 3 windows, O(window**2), about
    # 10 s; now O(window).
    start = time.perf_counter()
    stream = streaming.savitzky_golay(2**16 + 1, 1, "interp", 3)
    assert time.perf_counter() - start < 1.0
    assert stream.lag == 2**15


def test_one_point_pushes_with_a_long_window_cost_a_window_each():
    # A complexity class, so a generous bound: each one-point push used to compute an output
    # for every kept point, O(window**2) per push (about 8 ms each here); now O(window).
    x = RNG.normal(size=6000)
    stream = streaming.savitzky_golay(4001, 1, "nearest", 2)
    outputs = [stream.push(x[:4500])]
    start = time.perf_counter()
    outputs += [stream.push(x[k:k + 1]) for k in range(4500, 5500)]
    assert time.perf_counter() - start < 2.0
    outputs += [stream.push(x[5500:]), stream.close()]
    assert_same_bits(np.concatenate(outputs), signal.savitzky_golay(x, 4001, 1, "nearest", 2))


# --- smooth() ------------------------------------------------------------------------------------

def test_smooth_yields_the_non_empty_outputs_in_order():
    x = RNG.normal(size=(2, 300))
    blocks = (x[:, a:a + 7] for a in range(0, 300, 7))
    pieces = list(streaming.smooth(blocks, 9, times=2, edge_mode="mirror", polyorder=3,
                                   axis=1))
    assert all(piece.shape[1] for piece in pieces)
    assert_same_bits(np.concatenate(pieces, axis=1),
                     signal.savitzky_golay(x, 9, 2, "mirror", 3, axis=1))


def test_smooth_checks_its_parameters_at_the_call():
    with pytest.raises(ValueError, match="'wrap'"):
        streaming.smooth(iter(()), edge_mode="wrap")


def test_a_stream_pickled_under_the_former_module_names_goes_on():
    """A stream pickled before the engine moved into its own package names its plan and its
    short runs by the module ``_kernel``: those names still resolve, to the same classes, and
    the stream goes on with the same bits."""
    import pickle

    x = np.random.default_rng(38).normal(size=300)
    stream = streaming.savitzky_golay(9, times=2, edge_mode="interp")
    first = stream.push(x[:120])
    now = pickle.dumps(stream, protocol=2)      # protocol 2 names a class as "module\nname"
    former = now
    for moved in (b"_exact.plan", b"_exact.short_runs"):
        former = former.replace(b"tarvo._algos.voduv." + moved + b"\n",
                                b"tarvo._algos.voduv._kernel\n")
    assert b"_exact" not in former
    assert b"_kernel\nPlan\n" in former and b"_kernel\nShortRuns\n" in former
    again = pickle.loads(former)
    assert type(again._plan) is _plan.Plan
    rest = np.concatenate([again.push(x[120:]), again.close()])
    assert_same_bits(np.concatenate([first, rest]), signal.savitzky_golay(x, 9, 2, "interp"))


# --- memory ----------------------------------------------------------------------------------------

def _peak(pushes_count):
    stream = streaming.savitzky_golay(11, times=2, edge_mode="interp")
    point = np.ones(1)
    tracemalloc.reset_peak()
    base = tracemalloc.get_traced_memory()[0]
    for _ in range(pushes_count):
        stream.push(point)
    stream.close()
    return tracemalloc.get_traced_memory()[1] - base


@pytest.mark.skipif(SANITIZER_RUN, reason="10^5 pushes are slow under the sanitizer")
def test_memory_stays_flat_over_a_long_stream():
    tracemalloc.start()
    try:
        _peak(1000)                     # warm-up: first-use caches and the kernel's proof
        short, long = _peak(10**4), _peak(10**5)
    finally:
        tracemalloc.stop()
    # Growth with the stream would be a point or more per push: 90 000 points here. The slack
    # is for the interpreter's own small allocations during the run.
    assert long <= short + 1024
