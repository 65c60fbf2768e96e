"""Hostile arguments to the kernel module (tarvo._algos.voduv._correlate): whatever is passed to
correlate(), branch(), Steady(), Steady.push() or Steady.force(), the outcome is a result or an exception, never
a crash or a SystemError, and no reference to the arguments is left behind.

The buffers are the ones that matter to a kernel: every dtype and byte order, 0-d to 3-d,
strided and reversed views, read-only and empty ones, views of one another (an `out` that
overlaps `src`), and objects that are no buffers at all. The regular run is bounded and
derandomized; `make fuzz` (VODUV_FUZZ_EXAMPLES=N) runs N random examples instead.
"""

import array

import numpy as np
import pytest
from hypothesis import given, strategies as st

from .support import check_outcome, fuzz_settings

kernel = pytest.importorskip("tarvo._algos.voduv._correlate")

BASE = np.arange(-20.0, 40.0)
DTYPES = ["<f8", ">f8", "<f4", ">f4", "f2", "i1", "<i8", ">u2", "?", "c16", "g", "O", "U2"]


@st.composite
def buffers(draw):
    dtype = draw(st.sampled_from(DTYPES))
    shape = tuple(draw(st.lists(st.integers(0, 7), max_size=3)))
    data = np.resize(BASE, shape).astype(dtype) if dtype != "O" else np.empty(shape, object)
    if data.ndim and draw(st.booleans()):
        data = data[(slice(None, None, draw(st.sampled_from([-1, 2, -2]))),)]
    if draw(st.booleans()):
        data.flags.writeable = False
    return data


# Made afresh for each example (some are unhashable, which hypothesis's sampled_from needs).
others = st.sampled_from([
    lambda: None, lambda: 0, lambda: -1, lambda: 2**63, lambda: 1.5, lambda: "d",
    lambda: b"\0" * 16, lambda: bytearray(16), lambda: array.array("d", [1.0, 2.0, 3.0]),
    lambda: array.array("f", [1.0] * 5), lambda: memoryview(b"\0" * 24).cast("d"),
    lambda: memoryview(bytearray(48)).cast("d")[::2], lambda: [1.0, 2.0], object,
    lambda: np.float64(2)]).map(lambda make: make())
anything = st.one_of(buffers(), others, st.integers(-3, 4))
widths = st.one_of(st.sampled_from([None, "scalar", "avx2", "nope", 3]), anything)


@st.composite
def fitting_calls(draw):
    """src, weights, an out of the shape the call asks for (or nearly), axis, passes: calls
    that get past the checks of their arguments, or fail one of them by a little."""
    src = draw(buffers())
    axis = draw(st.integers(-1, max(src.ndim, 1)))
    passes = draw(st.integers(-1, 3))
    weights = np.resize([0.25, 0.5, 0.25, 0.125], draw(st.integers(0, 4)))
    shape = list(src.shape)
    if src.ndim and -src.ndim <= axis < src.ndim:
        shape[axis] -= max(passes, 0) * (len(weights) - 1) + draw(st.integers(-1, 1))
    out = np.zeros([max(n, 0) for n in shape], draw(st.sampled_from(["f8", "f4", ">f8", "i4"])))
    if draw(st.booleans()) and src.ndim and src.flags.writeable:
        out = src[1:]  # memory shared with src
    return [src, weights, out, axis, passes]


@fuzz_settings(400)
@given(st.one_of(st.lists(anything, max_size=5), fitting_calls()), widths)
def test_correlate_gives_a_result_or_an_exception(args, width):
    check_outcome(lambda: kernel.correlate(*args, width=width), [*args, width])
    check_outcome(lambda: kernel.correlate(*args), args)


@fuzz_settings(200)
@given(anything)
def test_branch_gives_a_result_or_an_exception(weights):
    check_outcome(lambda: kernel.branch(weights), [weights])


@fuzz_settings(300)
@given(st.lists(anything, min_size=0, max_size=9), st.lists(anything, max_size=3))
def test_steady_and_its_push_give_a_result_or_an_exception(args, blocks):
    check_outcome(lambda: kernel.Steady(*args), args)
    good = kernel.Steady([np.array([0.25, 0.5, 0.25])], [np.zeros(3)], np.ndarray, "d",
                         np.empty, np.dtype("f8"), False, -1, kernel.widths()[-1])
    for block in blocks:
        check_outcome(lambda: good.push(block), [block])
    check_outcome(good.kept, [])
    check_outcome(good.taken, [])


@fuzz_settings(200)
@given(st.lists(anything, max_size=3))
def test_the_switches_give_a_result_or_an_exception_and_are_left_off(args):
    try:
        check_outcome(lambda: kernel.Steady.force(*args), args)
        check_outcome(lambda: kernel.Steady.force(*args[:1], True), args[:1])
    finally:
        kernel.Steady.force(None, False)
    good = kernel.Steady([np.array([0.25, 0.5, 0.25])], [np.zeros(3)], np.ndarray, "d",
                         np.empty, np.dtype("f8"), False, -1, kernel.widths()[-1])
    assert good.unit() == kernel.widths()[-1] and good.push(np.ones(2)) is not None
