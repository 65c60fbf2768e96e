"""tarvo._algos.voduv.streaming past the start: the passes in the kernel module (Steady).

A stream moves its passes into the kernel module once every pass is past its start; a block the
module does not take hands the state back first. Every comparison is with the in-memory call on
the concatenated data, bit for bit, with blocks that alternate between the two paths.
"""

import copy
import pickle
import tracemalloc
import warnings

import numpy as np
import pytest

import tarvo._algos.voduv.signal as signal
from tarvo._algos.voduv import streaming
from tarvo._algos.voduv._exact import plan as _plan, vector as _vector

pytestmark = pytest.mark.skipif(_vector.Steady is None or not _vector.available(),
                                reason="the kernel module is not built or not proven here")


class Sub(np.ndarray):
    pass


# How a block reaches the stream: as is (the kernel module takes it), or in a form that only
# the Python path takes.
FORMS = {
    "array": lambda b: b,
    "strided": lambda b: np.repeat(b, 2)[::2],
    "reversed": lambda b: b[::-1].copy()[::-1],      # a negative stride
    "list": lambda b: b.tolist(),      # float64 data only: a list gives float64
    "memoryview": lambda b: memoryview(np.ascontiguousarray(b)),
    "subclass": lambda b: b.view(Sub),
    "column": lambda b: b[:, None],
}
# Lengths 0, 1, short, and longer than the room of either path's buffers.
LENGTHS = [1, 1, 0, 2, 1, 7, 1, 1, 40, 1, 1500, 3, 1, 1]


def blocks_of(x, forms, rng):
    blocks, start, k = [], 0, 0
    while start < x.shape[0]:
        n = LENGTHS[k % len(LENGTHS)] if k >= 3 else 30
        form = "array" if k < 3 else forms[rng.integers(len(forms))]
        blocks.append((form, x[start:start + n]))
        start += n
        k += 1
    return blocks


def run(x, blocks, window, times, mode):
    stream = streaming.savitzky_golay(window, times, mode, polyorder=2)
    outputs, engaged = [], False
    for form, block in blocks:
        out = stream.push(FORMS[form](block))
        outputs.append(out[:, 0] if out.ndim == 2 else out)
        engaged = engaged or stream._fast is not None
    out = stream.close()
    outputs.append(out[:, 0] if out.ndim == 2 else out)
    return np.concatenate(outputs), engaged


@pytest.mark.parametrize("times", [1, 2, 3])
@pytest.mark.parametrize("mode", ["mirror", "nearest", "interp"])
@pytest.mark.parametrize("window", [11, 4, 31])
@pytest.mark.parametrize("dtype", ["float64", "float32", "int16"])
def test_blocks_alternating_between_the_paths_give_the_in_memory_bits(dtype, window, mode,
                                                                      times):
    rng = np.random.default_rng(window * 10 + times)
    x = (rng.normal(scale=50, size=4000)).astype(dtype)
    if dtype != "int16":
        x[2000:2002] = [-np.nan, np.nan]     # which NaN a sum gives depends on operand order
    # Several thousand one-point pushes wrap the module's lines around many times.
    blocks = blocks_of(x, ["array", "array", "array", "strided", "reversed", "memoryview",
                            "subclass"], rng)
    got, engaged = run(x, blocks, window, times, mode)
    want = signal.savitzky_golay(x, window, times, mode, polyorder=2)
    assert got.dtype == want.dtype and got.tobytes() == want.tobytes()
    assert engaged == (dtype != "int16")


@pytest.mark.parametrize("width", _vector.widths())
def test_every_width_and_the_forced_fallback_give_the_same_bits(width):
    x = np.random.default_rng(5).normal(size=3000)
    blocks = blocks_of(x, ["array", "array", "list"], np.random.default_rng(6))
    want = signal.savitzky_golay(x, 11, 2, "nearest")
    with _vector.forced_width(width):
        got, engaged = run(x, blocks, 11, 2, "nearest")
    assert engaged and got.tobytes() == want.tobytes()
    with _plan.forced_fallback():
        got, engaged = run(x, blocks, 11, 2, "nearest")
    assert not engaged and got.tobytes() == want.tobytes()


def test_a_two_dimensional_stream_stays_on_the_python_path():
    x = np.random.default_rng(7).normal(size=500)
    blocks = [("column", x[k:k + 5]) for k in range(0, 500, 5)]
    got, engaged = run(x, blocks, 11, 1, "mirror")
    assert not engaged
    assert got.tobytes() == signal.savitzky_golay(x, 11, 1, "mirror").tobytes()


@pytest.mark.parametrize("block, error", [
    (np.zeros(3, np.float32), TypeError),      # another dtype
    (np.zeros(3, ">f8"), TypeError),           # another byte order
    (np.zeros((3, 1)), ValueError),            # another shape
    (np.float64(1.0), ValueError),             # 0-d
])
def test_a_refused_block_after_the_start_raises_as_before_and_leaves_it_unchanged(block,
                                                                                 error):
    x = np.random.default_rng(12).normal(size=60)
    stream = streaming.savitzky_golay(5, edge_mode="nearest")
    pieces = [stream.push(x[:20]), stream.push(x[20:21])]
    assert stream._fast is not None
    with pytest.raises(error) as raised:
        stream.push(block)
    fresh = streaming.savitzky_golay(5, edge_mode="nearest")
    fresh.push(np.zeros(21))
    with pytest.raises(error) as expected:
        fresh.push(block)
    assert str(raised.value) == str(expected.value)
    assert not stream.closed and stream._fast is not None     # still on the module's path
    pieces += [stream.push(x[21:]), stream.close()]
    assert np.concatenate(pieces).tobytes() == signal.savitzky_golay(
        x, 5, edge_mode="nearest").tobytes()


def test_the_np_clip_limit_is_met_on_the_python_path():
    # np.clip converts the stream's length to the window's float16: 65520 overflows.
    stream = streaming.moving_average(np.float16(5), edge_mode="nearest")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        stream.push(np.zeros(100))
        stream.push(np.zeros(65418))
        stream.push(np.zeros(1))
        assert stream._fast is not None and "65519 points in" in repr(stream)
        with pytest.raises(RuntimeWarning, match="overflow"):
            stream.push(np.zeros(1))


def test_the_module_takes_only_its_blocks_and_raises_only_memory_error():
    weights = np.full(3, 1 / 3)
    made = []

    def empty(n, dtype):
        if n == 99:
            raise MemoryError
        made.append(n)
        return np.empty(n, dtype)

    fast = _vector.Steady([weights], [np.arange(3.0)], np.ndarray, "d", empty,
                          np.dtype(np.float64), False, 100, _vector.width())
    for refused in [[1.0], np.zeros(2).view(Sub), np.zeros((2, 1)), np.zeros(2, np.float32),
                    np.zeros(101)]:
        assert fast.push(refused) is None
    with pytest.raises(MemoryError):
        fast.push(np.zeros(99))
    assert fast.taken() == 0 and made == []
    assert fast.push(np.array([3.0, 6.0])).tolist() == [
        2.0 * (1 / 3) + (1.0 + 3.0) * (1 / 3), 3.0 * (1 / 3) + (2.0 + 6.0) * (1 / 3)]
    assert fast.taken() == 2
    assert np.frombuffer(fast.kept()[0]).tolist() == [2.0, 3.0, 6.0]


def test_a_memory_error_of_the_module_leaves_the_stream_unchanged():
    """The module raises MemoryError only before it changes anything."""
    stream = streaming.savitzky_golay(3, edge_mode="nearest")
    stream.push(np.zeros(10))
    stream.push(np.zeros(0))
    assert stream._fast is not None
    failures = [MemoryError]

    def empty(n, dtype):
        if failures:
            raise failures.pop()
        return np.empty(n, dtype)

    stream._fast = _vector.Steady([stream._plan._weights], [np.zeros(3)], np.ndarray, "d",
                                  empty, np.dtype(np.float64), False, -1, _vector.width())
    with pytest.raises(MemoryError):
        stream.push(np.ones(1))
    assert not stream.closed and stream._fast.taken() == 0
    pieces = [stream.push(np.ones(5)), stream.close()]
    x = np.concatenate([np.zeros(10), np.ones(5)])
    want = signal.savitzky_golay(x, 3, edge_mode="nearest")[9:]
    assert np.concatenate(pieces).tobytes() == want.tobytes()


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("path", ["kernel module", "python"])
def test_a_long_push_leaves_no_memory_behind(dtype, path):
    """After a push of 10**7 points the stream holds what the next push needs, a few windows
    per pass: nothing that grows with the push's length (which the module once kept, 229 MiB
    for float64 at times=3)."""
    x = np.random.default_rng(4).normal(size=10**7).astype(dtype)
    stream = streaming.savitzky_golay(11, 3, "nearest")
    stream.push(x[:100])
    if path == "python":
        stream.push(x[100:101].view(Sub))   # a subclass takes the Python path, as do the rest
        x = x.view(Sub)
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        out = stream.push(x[101:])
        assert out.shape == (10**7 - 101,)
        del out
        held = tracemalloc.get_traced_memory()[0] - base
    finally:
        tracemalloc.stop()
    # 128 doubles per point of (window + lag) per pass: the module's lines have room for a
    # tile of 1024 points after a short window's kept points.
    window, lag, passes = 11, stream.lag, 3
    assert held <= 1024 * (window + lag) * passes, held


@pytest.mark.parametrize("how", ["pickle", "deepcopy"])
@pytest.mark.parametrize("dtype, shape", [("float64", (3000,)), ("float32", (3000,)),
                                          ("float64", (3000, 2))])
def test_a_stream_past_its_start_is_copied_and_both_go_on_with_the_same_bits(how, dtype,
                                                                             shape):
    x = np.random.default_rng(9).normal(size=shape).astype(dtype)
    want = signal.savitzky_golay(x, 11, 3, "interp", polyorder=2)
    stream = streaming.savitzky_golay(11, 3, "interp", polyorder=2)
    before = [stream.push(x[k:k + 7]) for k in range(0, 1400, 7)]
    assert (stream._fast is not None) == (len(shape) == 1)
    twin = (pickle.loads(pickle.dumps(stream)) if how == "pickle" else copy.deepcopy(stream))
    for s in (stream, twin):
        after = [s.push(x[k:k + 1]) for k in range(1400, 1450)] + [s.push(x[1450:])]
        assert (s._fast is not None) == (len(shape) == 1)
        got = np.concatenate(before + after + [s.close()])
        assert got.dtype == want.dtype and got.tobytes() == want.tobytes()


# --- the tests' switches ------------------------------------------------------------------------

def test_a_stream_uses_the_width_forced_now_not_the_one_it_was_made_under():
    x = np.random.default_rng(10).normal(size=400)
    want = signal.savitzky_golay(x, 11, 2, "nearest")
    narrowest, widest = _vector.widths()[0], _vector.widths()[-1]
    with _vector.forced_width(narrowest):
        stream = streaming.savitzky_golay(11, 2, "nearest")
        outputs = [stream.push(x[:100]), stream.push(x[100:101])]
        assert stream._fast.unit() == narrowest
    outputs.append(stream.push(x[101:102]))
    assert stream._fast.unit() == widest
    with _vector.forced_width(narrowest):
        assert stream._fast.unit() == narrowest
        outputs.append(stream.push(x[102:300]))
    outputs += [stream.push(x[300:]), stream.close()]
    assert np.concatenate(outputs).tobytes() == want.tobytes()


def test_the_forced_fallback_reaches_a_stream_on_the_kernel_modules_path(monkeypatch):
    x = np.random.default_rng(11).normal(size=400)
    want = signal.savitzky_golay(x, 11, 2, "interp")
    stream = streaming.savitzky_golay(11, 2, "interp")
    outputs = [stream.push(x[:100]), stream.push(x[100:101])]
    assert stream._fast is not None
    with _plan.forced_fallback():
        fallen_back = []
        real = _plan.Plan._interior_fallback
        monkeypatch.setattr(_plan.Plan, "_interior_fallback",
                            lambda *args: fallen_back.append(1) or real(*args))
        outputs.append(stream.push(x[101:102]))
        assert stream._fast is None and fallen_back
        outputs.append(stream.push(x[102:200]))
        assert stream._fast is None
    monkeypatch.undo()
    outputs.append(stream.push(x[200:201]))
    assert stream._fast is not None
    outputs += [stream.push(x[201:]), stream.close()]
    assert np.concatenate(outputs).tobytes() == want.tobytes()


@pytest.mark.parametrize("form", ["memmap", "list"])
def test_blocks_the_module_does_not_take_do_not_rebuild_its_state(monkeypatch, tmp_path, form):
    """Memory-map slices take the kernel module's path; a run of lists stays on the Python
    path without building the module's state at every push."""
    x = np.random.default_rng(13).normal(size=600)
    path = tmp_path / "x.bin"
    x.tofile(path)
    mapped = np.memmap(path, np.float64, "r", shape=x.shape)
    built = []
    real = _vector.Steady

    def counting(*args):
        built.append(1)
        return real(*args)

    monkeypatch.setattr(_vector, "Steady", counting)
    stream = streaming.savitzky_golay(11, 2, "interp")
    pieces = [stream.push(x[:50])]
    for k in range(50, 550):
        block = mapped[k:k + 1] if form == "memmap" else x[k:k + 1].tolist()
        pieces.append(stream.push(block))
    assert len(built) == (1 if form == "memmap" else 0)
    pieces += [stream.push(x[550:560]), stream.push(mapped[560:]), stream.close()]
    assert len(built) == 1
    assert np.concatenate(pieces).tobytes() == signal.savitzky_golay(x, 11, 2).tobytes()
