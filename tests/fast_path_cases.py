"""Random calls of the smoothing functions, and what each gives: the differential fuzzer's
cases (tests/test_fast_path.py) and the comparison of two runs of one case."""

import contextlib
import os
import random
import traceback
import warnings

import numpy as np

SWITCH = "VODUV_SLOW_PATH"

DTYPES = ["f8", "f4", "f2", "i8", "i4", "u1", "?", ">f8", ">f4", "g", "i2", "u8"]
MODES = ["nearest", "mirror", "wrap", "interp"]
FLAGS = ("c_contiguous", "f_contiguous", "owndata", "writeable", "aligned", "writebackifcopy")


@contextlib.contextmanager
def slow_path(on=True):
    """The documented switch: while set, every call runs the loop as written."""
    old = os.environ.get(SWITCH)
    if on:
        os.environ[SWITCH] = "1"
    else:
        os.environ.pop(SWITCH, None)
    try:
        yield
    finally:
        if old is None:
            os.environ.pop(SWITCH, None)
        else:
            os.environ[SWITCH] = old


def make_data(rng, dtype, shape, layout, special):
    n = int(np.prod(shape))
    base = np.random.default_rng(rng.randrange(2**31)).standard_normal(n * 2) * \
        rng.choice([1.0, 1e3, 1e-3])
    if np.dtype(dtype).kind in "iu":
        base = np.round(base * 50)
        if np.dtype(dtype).kind == "u":
            base = np.abs(base)
    elif np.dtype(dtype).kind == "b":
        base = base > 0
    x = base[:n].astype(dtype).reshape(shape)
    if np.dtype(dtype).kind == "f" and special and n:
        flat = x.reshape(-1)
        where = rng.randrange(n)
        value = rng.choice([np.nan, np.inf, -np.inf, -0.0, 1e300 if flat.itemsize >= 8 else 6e4,
                            -np.float64(np.nan)])
        if flat.dtype == np.longdouble and rng.random() < 0.5:
            value = np.longdouble("1e400")  # beyond the double range: savgol_filter's cast warns
        if special == "end":
            where = rng.choice([0, n - 1])
        flat[where] = value
        if special == "all-nan":
            flat[:] = np.nan
    if layout == "reversed":
        x = x[::-1].copy()[::-1]
    elif layout == "strided":
        big = np.repeat(x, 2, axis=-1)
        x = big[..., ::2]
    elif layout == "fortran":
        x = np.asfortranarray(x)
    elif layout == "readonly":
        x = x.copy()
        x.flags.writeable = False
    elif layout == "transposed" and x.ndim > 1:
        x = x.T.copy().T
    return x


def random_case(rng):
    ndim = rng.choice([1, 1, 1, 2, 2, 3])
    if ndim == 1:
        shape = (rng.choice([0, 1, 2, 3, 4, 5, 9, 10, 11, 12, 13, 31, 64, 257, 1000]),)
    elif ndim == 2:
        shape = (rng.choice([0, 1, 3, 12, 40]), rng.choice([1, 5, 11, 40]))
    else:
        shape = (rng.choice([2, 9]), rng.choice([3, 12]), rng.choice([1, 4]))
    return {
        "dtype": rng.choice(DTYPES),
        "shape": shape,
        "layout": rng.choice(["c", "c", "reversed", "strided", "fortran", "readonly",
                              "transposed"]),
        "special": rng.choice([None, None, None, "inner", "end", "all-nan"]),
        "window": rng.choice([-1, 0, 1, 2, 3, 4, 5, 5, 7, 9, 11, 11, 12, 31, np.int64(7), 2000]),
        "polyorder": rng.choice([0, 1, 1, 1, 2, 2, 2, 3, 4, 6, 11, -1, np.int64(2), 2.0]),
        "times": rng.choice([-1, 0, 1, 1, 2, 3, 5, True]),
        "mode": rng.choice(MODES + MODES + ["constant", "Nearest"]),
        "delta": rng.choice([1, 1, 1.0, 0.5, 0, -2, float("nan"), np.float64(2.0)]),
        "axis": rng.choice([0, 0, -1, None] + ([1, -2] if ndim > 1 else [1])),
        "form": rng.choice(["savitzky_golay", "moving_average", "method"]),
        "seed": rng.randrange(2**31),
    }


def call_case(signal, case):
    rng = random.Random(case["seed"])
    x = make_data(rng, case["dtype"], case["shape"], case["layout"], case["special"])
    w, t, m, a = case["window"], case["times"], case["mode"], case["axis"]
    if case["form"] == "savitzky_golay":
        return x, lambda: signal.savitzky_golay(x, w, t, m, case["polyorder"], case["delta"], a)
    if case["form"] == "moving_average":
        return x, lambda: signal.moving_average(x, w, t, m, a)
    return x, lambda: signal.Smooth(x, w, t, m, a).savitzky_golay(case["polyorder"],
                                                                    case["delta"])


def describe(value, data):
    """What a caller can see of a result."""
    if value is data:
        return ("the data itself",)
    if not isinstance(value, np.ndarray):
        return ("object", type(value), repr(value))
    return (type(value), value.dtype.str, value.shape, value.strides, value.base is None,
            tuple(getattr(value.flags, f) for f in FLAGS), value.tobytes())


def outcome(signal, case, slow):
    x, call = call_case(signal, case)
    with slow_path(slow), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = describe(call(), x)
            error = None
        except Exception as exc:  # noqa: BLE001 - compared as a whole
            result = None
            error = (type(exc), str(exc),
                     [(f.filename, f.lineno, f.name) for f in traceback.extract_tb(exc.__traceback__)])
    seen = [(w.category, str(w.message), w.filename, w.lineno) for w in caught]
    return result, error, seen
