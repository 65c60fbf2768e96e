"""tarvo._algos.voduv.chunked: lazy Dask smoothing equal to the in-memory call, bit for bit.

Every comparison is against the extension itself, ``signal.f(np.asarray(x), ...)``: the same
shape and dtype, the same bits where not NaN, NaN in the same places; or the same exception
type and message.
"""

import collections
import contextlib
import itertools
import math
import operator
import os
import pickle
import subprocess
import sys
import textwrap
import threading
import uuid
import warnings
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parent.parent

da = pytest.importorskip("dask.array")
chunked = pytest.importorskip("tarvo._algos.voduv.chunked")
signal = pytest.importorskip("tarvo._algos.voduv.signal")
from tarvo._algos.voduv._exact import plan as _plan  # noqa: E402
from tarvo._algos.voduv.chunked import (  # noqa: E402
    all_nan as _all_nan, lines as _lines, tasks as _tasks)
from tarvo._algos.voduv.error import VoduvError  # noqa: E402

MODES = ["interp", "mirror", "nearest", "wrap"]
REAL_MIN_TASK_BYTES = _tasks._MIN_TASK_BYTES
REAL_SIZES = {name: getattr(_tasks, name, None) for name in (
    "_PIECE_POINTS", "_PIECE_REACHES", "_GATHER_ELEMENTS", "_MIN_TASK_BYTES")}
RNG = np.random.default_rng(20261224)
LINE = RNG.normal(size=200)
GRID = RNG.normal(size=(60, 37))


@pytest.fixture(autouse=True)
def small_pieces(monkeypatch):
    """Blocks are smoothed in pieces of a cache's size, and tasks are kept above a size that
    pays for them; make both small here, so that the small arrays of these tests are cut into
    many tasks, and into many pieces within each task, as large arrays are; pieces may be
    shorter than what their passes read around them, and only parts of fewer than 8 elements
    are gathered into one array."""
    monkeypatch.setattr(_tasks, "_PIECE_POINTS", 24)
    monkeypatch.setattr(_tasks, "_PIECE_REACHES", 0, raising=False)
    monkeypatch.setattr(_tasks, "_GATHER_ELEMENTS", 8, raising=False)
    monkeypatch.setattr(_tasks, "_MIN_TASK_BYTES", 1)
    monkeypatch.setattr(_plan, "PIECE_ELEMENTS", 16)


def assert_identical(got, expected):
    got, expected = np.asarray(got), np.asarray(expected)
    assert (got.shape, got.dtype) == (expected.shape, expected.dtype)
    if expected.dtype.kind == "f":
        nan = np.isnan(expected)
        assert np.array_equal(np.isnan(got), nan)
        got, expected = got[~nan], expected[~nan]
    assert got.tobytes() == expected.tobytes()


def outcome(run):
    """The array a call gives, or the type and message of what it raises."""
    try:
        return run()
    except Exception as exc:  # noqa: BLE001 - any exception is an outcome to compare
        return type(exc), str(exc)


def assert_same_outcome(chunked_run, memory_run):
    got, expected = outcome(chunked_run), outcome(memory_run)
    if isinstance(expected, tuple):
        assert got == expected
    else:
        assert not isinstance(got, tuple), got
        assert_identical(got, expected)


# --- equality tables -------------------------------------------------------------------------

LAYOUTS = {  # id: (data, chunks, axis)
    "1d-one-chunk": (LINE, 200, 0),
    "1d-chunks-50": (LINE, 50, 0),
    "1d-chunks-smaller-than-window": (LINE, 3, 0),
    "1d-uneven": (LINE, (7, 100, 2, 91), 0),
    "2d-axis0-both-chunked": (GRID, (7, 10), 0),
    "2d-axis0-thin-columns": (GRID, (25, 1), 0),
    "2d-axis1-both-chunked": (GRID, (13, 6), 1),
    "2d-axis-1-uneven": (GRID, (60, (4, 30, 3)), -1),
}


@pytest.mark.parametrize("times", [0, 1, 3])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_savitzky_golay_equals_in_memory(layout, mode, times):
    data, chunks, axis = LAYOUTS[layout]
    result = chunked.savitzky_golay(da.from_array(data, chunks=chunks), 7, times, mode, 3, 0.5,
                                    axis)
    assert_identical(result.compute(),
                     signal.savitzky_golay(data, 7, times, mode, 3, 0.5, axis))


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("window, chunks", [
    (11, 4),        # window larger than every chunk
    (500, 50),      # larger than the axis: clipped to 200
    (199, 60),      # just below the axis length
    (6, 20),        # even windows, as given
    (4, (3, 5, 192)),
    (1, 10),        # a window of one point (polyorder 0)
], ids=lambda v: str(v))
@pytest.mark.parametrize("times", [1, 2])
def test_windows_equal_in_memory(window, chunks, mode, times):
    polyorder = 0 if window == 1 else 2
    result = chunked.savitzky_golay(da.from_array(LINE, chunks=chunks), window, times, mode,
                                    polyorder)
    assert_identical(result.compute(),
                     signal.savitzky_golay(LINE, window, times, mode, polyorder))


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("times", [0, 2])
def test_moving_average_equals_in_memory(mode, times):
    data = da.from_array(GRID, chunks=(9, 20))
    assert_identical(chunked.moving_average(data, 9, times, mode, 0).compute(),
                     signal.moving_average(GRID, 9, times, mode, 0))


@pytest.mark.parametrize("times", [0, 1, 2])
@pytest.mark.parametrize("mode", ["interp", "wrap"])
@pytest.mark.parametrize("dtype", ["float32", "float16", "int16", "uint8", "int64", "bool"])
def test_dtypes_follow_the_in_memory_rules(dtype, mode, times):
    data = (RNG.normal(size=(90, 3)) * 50).astype(dtype)
    result = chunked.savitzky_golay(da.from_array(data, chunks=(20, 2)), 5, times, mode)
    assert result.dtype == signal.savitzky_golay(data, 5, times, mode).dtype
    assert_identical(result.compute(), signal.savitzky_golay(data, 5, times, mode))


def test_numpy_input_is_chunked_along_the_axis_and_equal(monkeypatch):
    monkeypatch.setattr(_tasks, "_PIECE_POINTS", 2**14)
    data = RNG.normal(size=(2**19, 3))
    result = chunked.savitzky_golay(data, 9, 2, "mirror")
    assert result.numblocks[0] > 1 and result.numblocks[1] == 1
    assert_identical(result.compute(), signal.savitzky_golay(data, 9, 2, "mirror"))


@pytest.mark.parametrize("times", [1, 3])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("shape, axis", [((30, 200), 0), ((7, 40, 9), -1), ((12, 5, 3), 0)],
                         ids=["2d", "3d-last", "3d-first"])
def test_numpy_input_along_a_short_axis_is_cut_across_the_lines(monkeypatch, shape, axis, mode,
                                                               times):
    """An axis so short that spans for every core would mostly read their neighbours: the
    tasks take groups of lines instead."""
    monkeypatch.setattr(_tasks, "_PIECE_REACHES", 4, raising=False)
    data = RNG.normal(size=shape)
    result = chunked.savitzky_golay(data, 5, times, mode, 2, 1, axis)
    assert max(result.numblocks) > 1 and result.numblocks[axis] <= 2
    assert_identical(result.compute(), signal.savitzky_golay(data, 5, times, mode, 2, 1, axis))


def test_array_likes_and_memory_maps(tmp_path):
    nested = [[float(i * j % 7) for j in range(4)] for i in range(30)]
    assert_identical(chunked.moving_average(nested, 3, 2, "nearest").compute(),
                     signal.moving_average(nested, 3, 2, "nearest"))
    path = tmp_path / "x.npy"
    np.save(path, LINE)
    mapped = np.load(path, mmap_mode="r+")
    result = chunked.savitzky_golay(mapped, 9, 2)
    mapped[50:60] = 7.0   # the call neither copied nor read the data: compute sees this
    assert_identical(result.compute(), signal.savitzky_golay(np.load(path), 9, 2))
    assert not np.array_equal(np.load(path), LINE)


# --- NaN ---------------------------------------------------------------------------------------

def with_nan(*spans, data=LINE):
    data = data.astype(float)
    for start, stop in spans:
        data[start:stop] = np.nan
    return data


NAN_CASES = {
    "inside-one-block": (with_nan((95, 96)), 20),
    "at-an-inner-block-edge": (with_nan((40, 41), (79, 80)), 20),
    "a-whole-block": (with_nan((40, 60)), 20),
    "first-edge-window": (with_nan((3, 4)), 20),
    "last-edge-window": (with_nan((196, 197)), 50),
    "reached-by-the-second-pass-only": (with_nan((9, 10)), 20),
    "whole-array": (with_nan((0, 200)), 30),
    "whole-array-float32": (with_nan((0, 200)).astype(np.float32), 30),
    "whole-2d-array-axis1": (with_nan((0, 60), data=GRID), (7, 5)),
}


@pytest.mark.parametrize("times", [0, 1, 2])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", NAN_CASES)
def test_nan_outcomes_equal_in_memory(case, mode, times):
    data, chunks = NAN_CASES[case]
    axis = 1 if data.ndim == 2 else 0
    result = chunked.savitzky_golay(da.from_array(data, chunks=chunks), 5, times, mode, 2, 1,
                                    axis)  # never raises: the data is not looked at yet
    assert_same_outcome(result.compute,
                        lambda: signal.savitzky_golay(data, 5, times, mode, 2, 1, axis))


def test_nan_in_an_interp_edge_window_raises_at_compute_only():
    result = chunked.savitzky_golay(da.from_array(with_nan((1, 2)), chunks=40))
    with pytest.raises(ValueError, match="^array must not contain infs or NaNs$"):
        result.compute()


@pytest.mark.parametrize("shape", [(0,), (4, 0), (0, 3)])
@pytest.mark.parametrize("dtype", ["float32", "int64"])
def test_empty_data_gives_the_empty_nan_array(shape, dtype):
    data = np.zeros(shape, dtype)
    assert_identical(chunked.savitzky_golay(da.from_array(data), 5, 3, "wrap", 9).compute(),
                     signal.savitzky_golay(data, 5, 3, "wrap", 9))


# --- errors and laziness -----------------------------------------------------------------------

def poisoned(shape, dtype=float, chunks=10):
    """A Dask array that raises if any block of it is ever computed."""
    def explode(block):
        raise AssertionError("a block was computed")
    return da.zeros(shape, dtype=dtype, chunks=chunks).map_blocks(explode, dtype=dtype)


BAD_CALLS = {
    "edge-mode": dict(edge_mode="bad"),
    "edge-mode-case": dict(edge_mode="Interp"),
    "edge-mode-none": dict(edge_mode=None),
    "axis-out-of-range": dict(axis=2),
    "axis-float": dict(axis=1.5),
    "axis-bool": dict(axis=True),
    "polyorder-not-below-window": dict(window_size=3, polyorder=3),
    "polyorder-above-clipped-window": dict(window_size=99, polyorder=40),
    "window-text": dict(window_size="5"),
    "window-float-interp": dict(window_size=5.0),
    "times-float": dict(times=1.5),
    "times-text": dict(times="2"),
    "bad-mode-before-bad-polyorder": dict(edge_mode="x", window_size=3, polyorder=5),
}


@pytest.mark.parametrize("as_dask", [True, False], ids=["dask", "numpy"])
@pytest.mark.parametrize("case", BAD_CALLS)
def test_bad_arguments_raise_at_call_time_as_in_memory(case, as_dask):
    kwargs = BAD_CALLS[case]
    data = poisoned((30, 4)) if as_dask else np.zeros((30, 4))
    expected = outcome(lambda: signal.savitzky_golay(np.zeros((30, 4)), **kwargs))
    assert isinstance(expected, tuple)
    assert outcome(lambda: chunked.savitzky_golay(data, **kwargs)) == expected


@pytest.mark.parametrize("data", [
    np.zeros((3, 3), complex), np.array(["a", "b"]), np.float64(3.0), [[1.0], [2.0, 3.0]],
], ids=["complex", "text", "0-d", "ragged"])
def test_unusable_data_raises_at_call_time_as_in_memory(data):
    expected = outcome(lambda: signal.moving_average(data))
    assert isinstance(expected, tuple)
    assert outcome(lambda: chunked.moving_average(data)) == expected
    if isinstance(data, np.ndarray):
        assert outcome(lambda: chunked.moving_average(da.from_array(data))) == expected


def test_the_edge_mode_error_is_the_modules_own():
    with pytest.raises(VoduvError) as info:
        chunked.moving_average(poisoned((20,)), edge_mode="linear")
    assert info.value.errors == "linear"
    assert info.value.all_sels == ["mirror", "nearest", "wrap", "interp"]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("times", [0, 3])
@pytest.mark.parametrize("dtype", ["float64", "float32", "int32"])
def test_calls_are_lazy(mode, times, dtype):
    result = chunked.savitzky_golay(poisoned((100, 3), dtype, (10, 3)), 7, times, mode)
    assert isinstance(result, da.Array) and result.shape == (100, 3)
    with pytest.raises(AssertionError, match="a block was computed"):
        result.compute()


# --- cases found by a hostile review, and the cases the per-span tasks open up ---------------

def assert_same_bits(got, expected):
    """assert_identical, and the NaN bit patterns too."""
    got, expected = np.asarray(got), np.asarray(expected)
    assert (got.shape, got.dtype) == (expected.shape, expected.dtype)
    assert got.tobytes() == expected.tobytes()


@pytest.mark.parametrize("times", [0, 1, 2])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dtype", [">f4", ">f8", ">i4", "<f2"])
@pytest.mark.parametrize("as_dask", [True, False], ids=["dask", "numpy"])
def test_non_native_byte_orders_smooth_as_in_memory(as_dask, dtype, mode, times):
    """'>f4' (as FITS files are read) is float64 to savgol_filter; a native float32 copy
    of a stretch of it is not."""
    data = (GRID * 100).astype(dtype)
    given = da.from_array(data, chunks=(11, 9)) if as_dask else data
    result = chunked.savitzky_golay(given, 7, times, mode, 2, 1, 0)
    expected = signal.savitzky_golay(data, 7, times, mode, 2, 1, 0)
    assert result.dtype == expected.dtype
    assert_identical(result.compute(), expected)


@pytest.mark.parametrize("as_dask", [True, False], ids=["dask", "numpy"])
def test_unaligned_long_double_smooths_as_in_memory(as_dask):
    """NumPy exports an unaligned long double with the buffer format '^g'."""
    buf = bytearray(np.dtype(np.longdouble).itemsize * 200 + 8)
    data = np.frombuffer(buf, np.longdouble, count=200, offset=8)
    data[...] = LINE * 100
    given = da.from_array(data, chunks=37) if as_dask else data
    result = chunked.savitzky_golay(given, 7, 2, "nearest", 2, 1, 0)
    assert_identical(result.compute(), signal.savitzky_golay(data, 7, 2, "nearest", 2, 1, 0))


@pytest.mark.parametrize("kernel", ["vector", "scipy", "fallback"])
@pytest.mark.parametrize("as_dask", [True, False], ids=["dask", "numpy"])
def test_bool_bytes_other_than_0_and_1_read_as_true(monkeypatch, as_dask, kernel):
    """savgol_filter reads bool through astype(float64), a byte of 2 as 1.0; so must every
    kernel, SciPy's (which reads the byte's value) included."""
    from tarvo._algos.voduv._exact import vector as _vector

    data = np.random.default_rng(6).integers(0, 4, 300).astype(np.uint8).view(np.bool_)
    if kernel == "scipy":
        monkeypatch.setattr(_vector, "available", lambda: False)
    given = da.from_array(data, chunks=41) if as_dask else data
    with _plan.forced_fallback() if kernel == "fallback" else contextlib.nullcontext():
        result = chunked.savitzky_golay(given, 7, 2, "nearest", 2, 1, 0).compute()
    assert_identical(result, signal.savitzky_golay(data, 7, 2, "nearest", 2, 1, 0))


@pytest.mark.parametrize("times", [1, 3])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("window", [np.uint8(7), np.uint16(9)], ids=repr)
@pytest.mark.parametrize("as_dask", [True, False], ids=["dask", "numpy"])
def test_a_numpy_unsigned_window_warns_as_often_as_in_memory(monkeypatch, as_dask, window,
                                                             mode, times):
    """savgol_filter's coefficients overflow for an unsigned NumPy window and warn once per
    pass; the chunked result warns as often, with several tasks and lines in groups."""
    monkeypatch.setattr(_tasks, "_PIECE_POINTS", 64, raising=False)

    def issued(call):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            call()
        return sorted((w.category.__name__, str(w.message)) for w in caught)

    want = issued(lambda: signal.savitzky_golay(GRID, window, times, mode, 2, 1, 0))
    assert len(want) == 2 * times
    given = da.from_array(GRID, chunks=(13, 20)) if as_dask else GRID
    got = issued(lambda: chunked.savitzky_golay(given, window, times, mode, 2, 1, 0).compute(
        scheduler="synchronous"))
    assert got == want


def random_chunks(rng, length):
    """A chunking of `length` points as Dask may hold it: blocks of every size, short ones
    (a block of 1 after a long one) included, and zero-width blocks anywhere along it (first,
    in the middle, last, several in a row), as boolean filtering and compute_chunk_sizes()
    leave them."""
    sizes, left = [], length
    while left:
        n = int(min(left, rng.choice([1, 2, 3, rng.integers(1, 40), rng.integers(30, 200)])))
        sizes.append(n)
        left -= n
    for _ in range(int(rng.integers(0, 4))):
        at = int(rng.choice([0, len(sizes), rng.integers(0, len(sizes) + 1)]))
        sizes[at:at] = [0] * int(rng.integers(1, 3))
    return tuple(sizes)


@pytest.mark.parametrize("seed", range(40))
def test_random_chunkings_equal_in_memory(seed):
    """Random data shapes, chunkings, windows, orders, modes and passes against the in-memory
    call; the same outcome, the same bits."""
    rng = np.random.default_rng([20261226, seed])
    length = int(rng.choice([int(rng.integers(1, 30)), int(rng.integers(30, 400))]))
    lines = int(rng.choice([0, 1, 3]))
    dtype = rng.choice(["float64", "float32", "int16"])
    data = (rng.normal(size=(length, lines) if lines else length) * 50).astype(dtype)
    window = int(rng.choice([1, 2, 3, rng.integers(4, 30), rng.integers(length, length + 9)]))
    polyorder = int(rng.integers(0, max(min(window, length), 1)))
    times, mode = int(rng.integers(-1, 4)), str(rng.choice(MODES))
    chunks = (random_chunks(rng, length),) + ((lines,) if lines else ())
    given = da.from_array(data, chunks=chunks)
    expected = outcome(lambda: signal.savitzky_golay(data, window, times, mode, polyorder))
    if rng.random() < 0.5 and not isinstance(expected, tuple) and expected.dtype == data.dtype:
        # A store of the result into its own input, as x[...] = f(x) in memory.
        target = data.copy()
        given = {"numpy": target, "from-array": da.from_array(target, chunks=chunks),
                 "blocks-in-memory": views_of(target, chunks, through_tasks=False),
                 "tasks": views_of(target, chunks, through_tasks=True)}[
            str(rng.choice(["numpy", "from-array", "blocks-in-memory", "tasks"]))]
        scheduler = str(rng.choice(["synchronous", "threads"]))
        da.store(chunked.savitzky_golay(given, window, times, mode, polyorder), target,
                 lock=False, scheduler=scheduler)
        assert_identical(target, expected)
        return
    assert_same_outcome(
        lambda: chunked.savitzky_golay(given, window, times, mode, polyorder).compute(),
        lambda: expected)


# --- blocks already in memory -------------------------------------------------------------

def lazily(given):
    """The same blocks behind a layer of work: the graph reads them through its own tasks."""
    return given.map_blocks(np.asarray, dtype=given.dtype,
                            meta=np.empty((0,) * given.ndim, given.dtype))


IN_MEMORY = {  # id: (data, chunks, axis)
    "1d-blocks-of-17": (LINE, 17, 0),
    "1d-uneven": (LINE, (7, 100, 2, 91), 0),
    "nan-prefix": (with_nan((0, 120)), 20, 0),
    "nan-inside-and-suffix": (with_nan((30, 31), (150, 200)), 25, 0),
    "entirely-nan": (with_nan((0, 200)), 30, 0),
    "zero-width-blocks": (LINE, (60, 0, 40, 0, 100), 0),
    "2d-axis1": (GRID, (13, 6), 1),
    "2d-zero-width-across": (GRID, ((30, 30), (20, 0, 17)), 0),
}


@pytest.mark.parametrize("times", [0, 1, 3])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("source", ["from_array", "persisted", "lazy"])
@pytest.mark.parametrize("case", IN_MEMORY)
def test_blocks_in_memory_are_read_as_numpy_input(case, source, mode, times):
    """Blocks that the graph holds as arrays are read through views, spans across blocks
    included, by the smoothing tasks alone; a lazy source keeps its own tasks. Either way
    the outcome is the NumPy input's, bit for bit, NaN decisions and errors included."""
    data, chunks, axis = IN_MEMORY[case]
    given = da.from_array(data, chunks=chunks)
    given = {"from_array": given, "persisted": given.persist(scheduler="threads"),
             "lazy": lazily(given)}[source]
    result = chunked.savitzky_golay(given, 5, times, mode, 2, 1, axis)
    graph = result.__dask_graph__()
    names = {key[0] for key in dict(graph) if isinstance(key, tuple)}
    reads_blocks = given.name in names or any(n.startswith("rechunk-split-") for n in names)
    assert reads_blocks == (source == "lazy")
    assert (len(graph.layers) == 1) == (source != "lazy")
    if source == "from_array" and mode != "wrap" and times:
        # Its blocks are views of one copy: a span across several reads them as one view (and
        # the points around it from the copies of its seams).
        tasks = [task for key, task in dict(graph).items()
                 if isinstance(key, tuple) and key[0] == result.name]
        assert all(sum(isinstance(part, np.ndarray) for part in task[3:]) == 1
                   for task in tasks)
    assert_same_outcome(
        result.compute,
        lambda: chunked.savitzky_golay(data, 5, times, mode, 2, 1, axis).compute())
    assert_same_outcome(result.compute,
                        lambda: signal.savitzky_golay(data, 5, times, mode, 2, 1, axis))


@pytest.mark.parametrize(("chunks", "writeable"), [
    (200, True), (17, True), ((7, 100, 2, 91), True), (17, False), ((7, 100, 2, 91), False)])
def test_times_0_on_blocks_in_memory_is_writeable_as_dasks_own_result(monkeypatch, chunks,
                                                                      writeable):
    """The data as it is, in one result chunk across the blocks: a view of them where they
    are writeable, a copy where a view would be read-only."""
    monkeypatch.setattr(_tasks, "_MIN_TASK_BYTES", REAL_MIN_TASK_BYTES)
    data = LINE.copy()
    data.flags.writeable = writeable
    given = (da.from_array(data, chunks=chunks) if writeable
             else views_of(data, chunks, through_tasks=False))
    result = chunked.savitzky_golay(given, 11, 0)
    assert result.numblocks == (1,)
    got = result.compute()
    assert got.flags.writeable and given.compute().flags.writeable
    first = dict(given.__dask_graph__())[(given.name, 0)]
    assert np.shares_memory(got, first) == writeable
    assert_identical(got, data)


@pytest.mark.parametrize("change", ["numbers", "all-nan", "nan-in-an-edge-window"])
@pytest.mark.parametrize("mode", ["interp", "wrap"])
def test_a_change_of_the_source_before_compute_is_seen_as_through_tasks(mode, change):
    """What a change of the source array after the call does to the result is what it does
    when the blocks are read through tasks: the blocks Dask holds at compute time are
    smoothed (da.from_array holds copies here, so the change is not seen)."""
    data = LINE.copy()
    given = da.from_array(data, chunks=30)
    direct = chunked.savitzky_golay(given, 7, 2, mode)
    through_tasks = chunked.savitzky_golay(lazily(given), 7, 2, mode)
    if change == "numbers":
        data[40:95] = 3.0
    elif change == "all-nan":
        data[:] = np.nan
    else:
        data[2] = np.nan
    assert_same_outcome(direct.compute, through_tasks.compute)
    assert_same_outcome(direct.compute, lambda: signal.savitzky_golay(given.compute(), 7, 2,
                                                                      mode))


# --- in-place stores ---------------------------------------------------------------------------

def views_of(target, chunks, through_tasks):
    """A Dask array whose blocks are views of `target`: held in its graph (blocks in memory), or
    handed out by its tasks when they run."""
    chunks = da.core.normalize_chunks(chunks, target.shape)
    name = f"views-of-target-{uuid.uuid4().hex}"
    graph = {}
    for index in itertools.product(*(range(len(c)) for c in chunks)):
        where = tuple(slice(sum(c[:k]), sum(c[:k + 1])) for c, k in zip(chunks, index))
        graph[(name, *index)] = ((operator.getitem, target, where) if through_tasks
                                 else target[where])
    return da.Array(graph, name, chunks, meta=np.empty((0,) * target.ndim, target.dtype))


IN_PLACE = {  # id: (data, chunks, axis)
    "1d": (LINE, 30, 0),
    "2d-axis0": (GRID, (13, 6), 0),
    "2d-axis1": (GRID, (13, 6), 1),
    # The all-NaN question reads what the tasks read, and stores overwrite it too.
    "nan-stretches": (with_nan((0, 60), (100, 170)), 30, 0),
    "one-number": (with_nan((0, 95), (96, 200)), 30, 0),
    "entirely-nan": (with_nan((0, 200)), 30, 0),
}


@pytest.mark.parametrize("scheduler", ["synchronous", "threads"])
@pytest.mark.parametrize(("window", "times"), [(7, 1), (7, 3), (2, 2)])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("source", ["numpy", "memmap", "blocks-in-memory", "tasks"])
@pytest.mark.parametrize("case", IN_PLACE)
def test_a_store_into_the_input_gives_the_in_memory_result(case, source, mode, window, times,
                                                           scheduler, tmp_path):
    """``da.store(f(x), x)`` writes each span once its task has run, while its neighbours may
    still read the points around their seams (window 2 reads on one side only): x[...] = f(x)
    in memory is the reference."""
    data, chunks, axis = IN_PLACE[case]
    polyorder = min(2, window - 1)
    target = data.copy()
    if source == "memmap":
        np.save(tmp_path / "x.npy", data)
        target = np.load(tmp_path / "x.npy", mmap_mode="r+")
    given = (views_of(target, chunks, source == "tasks")
             if source in ("blocks-in-memory", "tasks") else target)

    def in_place():
        result = chunked.savitzky_golay(given, window, times, mode, polyorder, axis=axis)
        da.store(result, target, lock=False, scheduler=scheduler)
        return np.asarray(target)
    assert_same_outcome(in_place, lambda: signal.savitzky_golay(data, window, times, mode,
                                                                polyorder, axis=axis))


@pytest.mark.parametrize("scheduler", ["synchronous", "threads"])
@pytest.mark.parametrize("source", ["numpy", "blocks-in-memory"])
def test_each_computation_copies_the_seams_of_the_data_it_reads(source, scheduler):
    """The copies around the seams are made again by every computation: one computed after
    the data changed reads the new points there too."""
    data = LINE.copy()
    result = chunked.savitzky_golay(
        data if source == "numpy" else views_of(data, 30, through_tasks=False), 7, 2, "wrap")
    assert result.numblocks[0] > 2
    assert_identical(result.compute(scheduler=scheduler),
                     signal.savitzky_golay(LINE, 7, 2, "wrap"))
    data[:] = LINE[::-1]
    assert_identical(result.compute(scheduler=scheduler),
                     signal.savitzky_golay(LINE[::-1], 7, 2, "wrap"))


@pytest.mark.parametrize("times", [1, 3])
@pytest.mark.parametrize("mode", MODES)
def test_a_store_into_the_input_cut_across_the_lines(monkeypatch, mode, times):
    """Groups of lines along a short axis have seams of their own."""
    monkeypatch.setattr(_tasks, "_PIECE_REACHES", 4, raising=False)
    import dask

    data = RNG.normal(size=(100, 7))
    target = data.copy()
    with dask.config.set(num_workers=8):
        result = chunked.savitzky_golay(target, 5, times, mode)
    assert min(result.numblocks) > 1
    da.store(result, target, lock=False, scheduler="synchronous")
    assert_identical(target, signal.savitzky_golay(data, 5, times, mode))


ZERO_WIDTH = {  # id: (chunks, window, times)
    "elsewhere": (((50, 50), (2, 0, 2)), 7, 2),
    "in-the-middle": (((30, 0, 70), (4,)), 7, 2),
    "several-in-the-middle": (((30, 0, 0, 40, 0, 30), (4,)), 7, 2),
    "first": (((0, 0, 60, 40), (4,)), 7, 2),
    "last-after-a-short-block": (((50, 45, 5, 0, 0), (4,)), 7, 2),
    "last-after-a-one-point-block": (((50, 49, 1, 0), (4,)), 7, 2),
    "two-last-times-0": (((100, 0, 0), (4,)), 7, 0),
    "two-last-window-1": (((100, 0, 0), (4,)), 1, 2),
    "two-last-window-2": (((60, 40, 0, 0), (4,)), 2, 2),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", ZERO_WIDTH)
def test_zero_width_blocks(case, mode):
    """Boolean indexing and compute_chunk_sizes() leave blocks of zero width, anywhere."""
    chunks, window, times = ZERO_WIDTH[case]
    data = RNG.normal(size=(100, 4))
    polyorder = min(2, window - 1)
    result = chunked.savitzky_golay(da.from_array(data, chunks=chunks), window, times, mode,
                                    polyorder, axis=0)
    assert_identical(result.compute(),
                     signal.savitzky_golay(data, window, times, mode, polyorder, axis=0))


def negative_nan(shape, dtype=np.float64):
    with np.errstate(invalid="ignore"):
        return np.zeros(shape, dtype) / np.zeros(shape, dtype)   # x86 gives -NaN


@pytest.mark.parametrize("times", [-1, 0, 1, 2])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dtype", ["float64", "float32", "float16"])
@pytest.mark.parametrize("as_dask", [True, False], ids=["dask", "numpy"])
def test_entirely_nan_data_gives_a_fresh_nan_array(as_dask, dtype, mode, times):
    """In memory: np.full(shape, nan), float64 and positive NaN, whatever NaN the data holds
    and whatever its dtype; the lazy dtype cannot know, and a target of that dtype receives
    NaN."""
    data = negative_nan((120, 3), dtype)
    given = da.from_array(data, chunks=(25, 2)) if as_dask else data
    result = chunked.savitzky_golay(given, 5, times, mode)
    assert_same_bits(result.compute(), signal.savitzky_golay(data, 5, times, mode))
    target = np.zeros(result.shape, result.dtype)
    da.store(result, target, lock=False)
    assert np.isnan(target).all()


@pytest.mark.parametrize("times", [0, 1, 3])
@pytest.mark.parametrize("mode", ["mirror", "nearest", "wrap"])
def test_nan_bits_of_partly_nan_data(mode, times):
    """A block that is entirely NaN in data that is not smooths like any other: the NaN
    bits are those the filter's arithmetic gives, as in memory."""
    data = LINE.copy()
    data[40:100] = negative_nan(60)
    data[120:130] = np.nan
    result = chunked.savitzky_golay(da.from_array(data, chunks=20), 5, times, mode)
    assert_same_bits(result.compute(), signal.savitzky_golay(data, 5, times, mode))


STRETCHES = {"leading": (0, 300), "middle": (400, 700), "trailing": (800, 1000),
             "two-ends": [(0, 100), (900, 1000)], "entirely": (0, 1000),
             "entirely-in-one-task": (0, 1000)}


@pytest.mark.parametrize("run", [dict(scheduler="synchronous"),
                                 dict(scheduler="threads", num_workers=2),
                                 dict(scheduler="threads", num_workers=5)],
                         ids=["synchronous", "2-threads", "5-threads"])
@pytest.mark.parametrize("stretch", STRETCHES)
def test_an_all_nan_stretch_reads_each_block_once_on_the_callers_scheduler(monkeypatch,
                                                                          stretch, run):
    """The whole-data question that an entirely-NaN block asks is answered from the blocks
    the tasks read anyway: each block is read once, on the caller's scheduler and threads
    only. Data that is entirely NaN (or whose first and last blocks are, and whose numbers no
    task has seen yet) is read once more, block by block, in the asking thread, unless one
    task reads it all."""
    if stretch == "entirely-in-one-task":
        monkeypatch.setattr(_tasks, "_MIN_TASK_BYTES", REAL_MIN_TASK_BYTES)
    spans = STRETCHES[stretch]
    data = with_nan(*(spans if isinstance(spans, list) else [spans]), data=RNG.normal(size=1000))
    reads, threads, lock = collections.Counter(), set(), threading.Lock()

    def read(block, block_info=None):
        with lock:
            reads[block_info[0]["chunk-location"]] += 1
            threads.add(threading.get_ident())
        return block

    source = da.from_array(data, chunks=25).map_blocks(read, dtype=float, meta=np.empty(0))
    result = chunked.savitzky_golay(source, 5, 2, "nearest")
    assert_same_bits(result.compute(**run), signal.savitzky_golay(data, 5, 2, "nearest"))
    assert len(threads) <= run.get("num_workers", 1)
    if run["scheduler"] == "synchronous":
        assert threads == {threading.get_ident()}
    assert sorted(reads) == [(k,) for k in range(40)]
    if stretch in ("entirely", "two-ends"):
        assert max(reads.values()) <= 2
    else:
        assert set(reads.values()) == {1}


@pytest.mark.parametrize("one_task", [False, True])
def test_the_decision_survives_any_number_of_hops(one_task):
    """Pickled into a worker and on from there (a cluster moves data between workers)."""
    for data, expected in [(np.full(3, np.nan), True), (np.r_[np.nan, 1.0], False)]:
        decider = _all_nan._AllNan(data, 0, one_task)
        for _ in range(3):
            decider = pickle.loads(pickle.dumps(decider))
            assert decider() is expected


@pytest.mark.parametrize("as_dask", [False, True], ids=["numpy", "blocks-in-memory"])
@pytest.mark.parametrize("gap", [(0, 200), (40, 100)], ids=["entirely-nan", "a-nan-block"])
def test_nan_decision_in_a_process_pool_travels_without_the_array(gap, as_dask):
    data = with_nan(gap)
    data[120:130] = negative_nan(10)
    result = chunked.savitzky_golay(da.from_array(data, chunks=20) if as_dask else data, 5, 2,
                                    "nearest")
    decider = next(v[1] for v in dict(result.__dask_graph__()).values()
                   if isinstance(v, tuple) and isinstance(v[1], _all_nan._AllNan))
    assert len(pickle.dumps(decider)) < 200          # the decision, not the data
    assert_same_bits(result.compute(scheduler="processes", num_workers=2),
                     signal.savitzky_golay(data, 5, 2, "nearest"))


class Reader:
    """An array-like that da.from_array reads through its own tasks at compute time, without
    a copy of its own (it has no copy method)."""

    def __init__(self, array):
        self.array, self.shape, self.dtype, self.ndim = array, array.shape, array.dtype, array.ndim

    def __getitem__(self, index):
        return self.array[index]


@pytest.mark.parametrize("run", [dict(scheduler="synchronous"),
                                 dict(scheduler="threads", num_workers=3),
                                 dict(scheduler="processes", num_workers=2)],
                         ids=["synchronous", "threads", "processes"])
@pytest.mark.parametrize("given", ["numpy", "blocks-in-memory", "lazy"])
def test_each_compute_answers_the_all_nan_question_for_the_data_it_reads(given, run):
    """A lazy result computed again after the data changed: each compute decides for the
    data as it reads it (as Dask's own results do), never with an earlier compute's answer:
    numbers, then entirely NaN, then numbers again."""
    data = RNG.normal(size=(300, 2)).astype(np.float32)
    if given == "numpy":
        source = data
    elif given == "lazy":
        source = da.from_array(Reader(data), chunks=(40, 2))
    else:
        # da.from_array's blocks are views of its own copy, which is what is changed here.
        source = da.from_array(data, chunks=(40, 2))
        data = next(iter(dict(source.__dask_graph__()).values())).base
        assert data.shape == (300, 2)
    result = chunked.savitzky_golay(source, 5, 2, "nearest")
    for change in ("numbers", "entirely-nan", "numbers-again"):
        if change == "entirely-nan":
            data[...] = negative_nan(data.shape, np.float32)
        elif change == "numbers-again":
            data[7, 1] = 1.5
        assert_same_bits(result.compute(**run), signal.savitzky_golay(data, 5, 2, "nearest"))


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("window", [np.int8(9), np.uint8(200), np.int16(9)], ids=repr)
@pytest.mark.parametrize("as_dask", [True, False], ids=["dask", "numpy"])
def test_small_integer_windows_raise_at_call_time_as_in_memory(as_dask, window, mode):
    data = np.tile(LINE, 5)
    given = da.from_array(data, chunks=100) if as_dask else data
    expected = outcome(lambda: signal.savitzky_golay(data, window, 2, mode))
    got = outcome(lambda: chunked.savitzky_golay(given, window, 2, mode))
    if isinstance(expected, tuple):
        assert got == expected
    else:
        assert_identical(got.compute(), expected)


@pytest.mark.parametrize("times", [0, 2])
def test_dask_masked_arrays_are_refused_at_call_time(times):
    from tarvo._algos.voduv.error import MASKED_ARRAY_MESSAGE

    masked = da.ma.masked_invalid(da.from_array(with_nan((5, 9)), chunks=50))
    with pytest.raises(TypeError) as info:
        chunked.savitzky_golay(masked, 5, times)
    assert str(info.value) == MASKED_ARRAY_MESSAGE


@pytest.mark.parametrize("mode", MODES)
def test_unknown_chunk_sizes_on_another_axis(mode):
    keep = RNG.normal(size=GRID.shape[1]) > 0
    lazy = da.from_array(GRID, chunks=(13, 10))[:, da.from_array(keep, chunks=10)]
    assert np.isnan(lazy.shape[1])
    result = chunked.savitzky_golay(lazy, 7, 2, mode, axis=0)
    assert_identical(result.compute(), signal.savitzky_golay(GRID[:, keep], 7, 2, mode))
    with pytest.raises(ValueError, match="unknown chunk sizes.*compute_chunk_sizes"):
        chunked.savitzky_golay(lazy, 7, 2, mode, axis=1)


def test_tiny_chunks_are_merged_into_tasks_that_pay(monkeypatch):
    monkeypatch.setattr(_tasks, "_MIN_TASK_BYTES", REAL_MIN_TASK_BYTES)
    data = RNG.normal(size=20_000)
    given = da.from_array(data, chunks=1)
    result = chunked.savitzky_golay(given, 11, 3, "interp")
    own = len(result.__dask_graph__()) - len(given.__dask_graph__())
    assert own <= 50
    assert_identical(result.compute(), signal.savitzky_golay(data, 11, 3, "interp"))


@pytest.mark.parametrize("gather", [1, 2**30], ids=["views", "gathered"])
@pytest.mark.parametrize("piece", [1, 3, 10_000])
@pytest.mark.parametrize("times", [1, 2, 4])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("layout", ["numpy", "one-block", "blocks-of-17"])
def test_pieces_and_blocks_split_into_several_tasks(monkeypatch, layout, mode, times, piece,
                                                    gather):
    """Pieces shorter than the window, and one block computed by several tasks: the result
    is then chunked more finely along the axis than the input; blocks read as views, seams
    and all, or gathered into one array per task."""
    monkeypatch.setattr(_tasks, "_PIECE_POINTS", piece)
    monkeypatch.setattr(_tasks, "_GATHER_ELEMENTS", gather, raising=False)
    monkeypatch.setattr(_tasks, "_MIN_TASK_BYTES", 8 * 40)
    data = np.tile(LINE, 2)
    given = {"numpy": data, "one-block": da.from_array(data, chunks=-1),
             "blocks-of-17": da.from_array(data, chunks=17)}[layout]
    result = chunked.savitzky_golay(given, 11, times, mode, 3)
    assert result.numblocks[0] > 2
    assert_identical(result.compute(), signal.savitzky_golay(data, 11, times, mode, 3))


WORK_CASES = {  # id: (data, Dask blocks or None for NumPy input, window, times)
    "blocks-of-4": (RNG.normal(size=2**17), 4, 11, 2),
    "blocks-of-25": (RNG.normal(size=2**17), 25, 11, 2),
    "blocks-of-2000": (RNG.normal(size=2**17), 2000, 11, 2),
    "wide-along-a-short-axis": (RNG.normal(size=(64, 2**16)), None, 11, 3),
}


def counted_passes(monkeypatch):
    """The real piece and task sizes, and the calls of the passes with their points counted:
    (calls, points), filled as the work runs."""
    for name, value in REAL_SIZES.items():
        monkeypatch.setattr(_tasks, name, value, raising=False)
    calls, points = [], []
    original = _lines._passes

    def passes(plan, src, *args):
        calls.append(True)
        points.append(src.size)
        return original(plan, src, *args)

    monkeypatch.setattr(_lines, "_passes", passes)
    return calls, points


@pytest.mark.parametrize("case", WORK_CASES)
def test_kernel_calls_and_points_grow_with_the_data(monkeypatch, case):
    """A complexity bound, not a timing: with the real piece and task sizes, the passes run
    over a few pieces per task, however short the blocks (each seam between blocks cost two
    pieces run through every pass from Python), and over about as many points as the data
    holds, however many lines share the axis (pieces of 8 points each read 30 more)."""
    calls, points = counted_passes(monkeypatch)
    data, block, window, times = WORK_CASES[case]
    given = data if block is None else da.from_array(data, chunks=block)
    result = chunked.savitzky_golay(given, window, times, "nearest", axis=0)
    assert_identical(result.compute(scheduler="synchronous"),
                     signal.savitzky_golay(data, window, times, "nearest", axis=0))
    assert len(calls) <= 4 * math.prod(result.numblocks)
    assert sum(points) <= 1.25 * data.size + 200 * len(calls)


@pytest.mark.parametrize("mode", ["nearest", "interp"])
def test_with_the_vector_kernel_a_span_takes_its_passes_in_one_call(monkeypatch, mode):
    """A complexity bound: with the real sizes, a task of many millions of points makes one
    call for all its passes between its seams, and one for the short piece at each seam (read
    from the seam's copy), besides the short pieces at the two true ends, which take the
    passes one at a time (cutting spans into pieces of a cache's size from Python made eight
    calls a task here)."""
    import dask

    if not _lines._fuses(np.dtype(np.float64)):
        pytest.skip("the vector kernel is not in use (not built, or the fallback is forced)")
    calls, points = counted_passes(monkeypatch)
    data = RNG.normal(size=2**23)
    with dask.config.set(num_workers=1):
        result = chunked.savitzky_golay(data, 11, 3, mode)
    assert_identical(result.compute(scheduler="synchronous"),
                     signal.savitzky_golay(data, 11, 3, mode))
    assert len(calls) <= 3 * result.numblocks[0] + 2
    assert sum(points) <= data.size + 1000 * len(calls)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(("data", "axis"), [(LINE, 0), (GRID, 1)], ids=["1d", "2d-axis1"])
def test_more_passes_than_the_kernel_takes_in_one_call(monkeypatch, data, axis, mode):
    """The passes beyond what one call of the vector kernel takes go through it again."""
    monkeypatch.setattr(_tasks, "_KERNEL_PASSES", 2, raising=False)
    assert_identical(chunked.savitzky_golay(data, 5, 5, mode, axis=axis).compute(),
                     signal.savitzky_golay(data, 5, 5, mode, axis=axis))


def test_window_1_takes_more_passes_than_2_to_the_20():
    """As in memory, which loops (for minutes: its result is the one of a single pass, since
    window 1's only weight is 1.0 and every pass after the first gives back its input's bits).
    'wrap' cut into spans has no true ends, so every pass goes through the vector kernel."""
    if not _lines._fuses(np.dtype(np.float64)):
        pytest.skip("the vector kernel is not in use (not built, or the fallback is forced)")
    data = RNG.normal(size=64)
    result = chunked.savitzky_golay(data, 1, 2**20 + 1, "wrap", 0)
    assert result.numblocks[0] > 1
    assert_identical(result.compute(), signal.savitzky_golay(data, 1, 1, "wrap", 0))


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dtype", ["float32", ">f4", "int16"])
def test_the_fallback_through_savgol_filter_gives_the_same_bits(dtype, mode):
    data = (GRID * 10).astype(dtype)
    result = chunked.savitzky_golay(da.from_array(data, chunks=(9, 20)), 6, 2, mode, 3, 2.0)
    with _plan.forced_fallback():
        computed = result.compute()
    assert_identical(computed, signal.savitzky_golay(data, 6, 2, mode, 3, 2.0))


def test_building_graphs_leaves_the_warning_state_alone():
    """Graphs built on other threads while this one issues warnings: every warning is shown,
    building issues none (an 'interp' fit of window 61 and order 9 on float32 data warns when
    it runs), and the filters are the same afterwards."""
    data = RNG.normal(size=(300, 2)).astype(np.float32)
    stop, built = threading.Event(), []

    def build():
        while not stop.is_set():
            for given in (data, da.from_array(data, chunks=(40, 1))):
                chunked.savitzky_golay(given, 61, 3, "interp", 9)
                chunked.moving_average(given, 7, 2, "wrap")
            built.append(True)

    seen = []
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = lambda message, category, *rest, **kw: seen.append(
            (category, str(message)))
        filters = list(warnings.filters)
        threads = [threading.Thread(target=build) for _ in range(4)]
        for thread in threads:
            thread.start()
        while len(built) < 8:
            for k in range(200):
                warnings.warn(f"main {k}", UserWarning)
        stop.set()
        for thread in threads:
            thread.join()
        assert warnings.filters == filters
    assert seen == [(UserWarning, f"main {k}") for k in range(200)] * (len(seen) // 200)


# --- xarray ------------------------------------------------------------------------------------

@pytest.mark.parametrize("backed_by_dask", [True, False], ids=["dask", "numpy"])
def test_data_array_with_a_named_dimension(backed_by_dask):
    xr = pytest.importorskip("xarray")
    cube = xr.DataArray(
        GRID, dims=("channel", "time"), name="signal", attrs={"units": "mV"},
        coords={"time": np.arange(37) * 0.5, "channel": [f"c{i}" for i in range(60)]})
    if backed_by_dask:
        cube = cube.chunk({"time": 8, "channel": 25})
    result = chunked.savitzky_golay(cube, 7, 2, "nearest", axis="time")
    assert isinstance(result, xr.DataArray) and isinstance(result.data, da.Array)
    assert result.dims == cube.dims and result.attrs == cube.attrs and result.name == "signal"
    assert all(result.coords[c].equals(cube.coords[c]) for c in cube.coords)
    assert_identical(result.compute().values,
                     signal.savitzky_golay(GRID, 7, 2, "nearest", 2, 1, 1))
    assert_identical(chunked.moving_average(cube, axis=0).values,
                     signal.moving_average(np.asarray(cube)))
    with pytest.raises(ValueError, match="depth"):
        chunked.moving_average(cube, axis="depth")


# --- a cluster of worker processes -------------------------------------------------------------

def test_local_cluster_of_four_process_workers():
    distributed = pytest.importorskip("distributed")
    data = da.from_array(with_nan((70, 71), data=RNG.normal(size=3000)), chunks=400)
    with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=":0",
                                  silence_logs=50) as cluster, \
            distributed.Client(cluster) as client:
        smoothed = chunked.savitzky_golay(data, 11, 3, "interp", 3)
        # With a client, blocks in memory are read through tasks (where the data lives).
        assert any(key[0].startswith("rechunk-split-")
                   for key in dict(smoothed.__dask_graph__()) if isinstance(key, tuple))
        future = client.compute(smoothed)
        assert_identical(future.result(), signal.savitzky_golay(np.asarray(data), 11, 3,
                                                                "interp", 3))
        bad = client.compute(chunked.savitzky_golay(
            da.from_array(with_nan((2, 3), data=np.asarray(data)), chunks=400), 11))
        with pytest.raises(ValueError, match="^array must not contain infs or NaNs$"):
            bad.result()
        # Blocks that are entirely NaN ask the whole array, from inside the workers; the
        # answer for NumPy input travels from worker to worker.
        for gap in [(0, 3000), (800, 1700), (0, 900)]:
            holey = with_nan(gap, data=np.asarray(data))
            for given in (da.from_array(holey, chunks=400), holey):
                future = client.compute(chunked.savitzky_golay(given, 11, 2, "nearest", 3))
                assert_identical(future.result(),
                                 signal.savitzky_golay(holey, 11, 2, "nearest", 3))
    # Standard pickling: the block function travels by reference, not by value.
    assert pickle.loads(pickle.dumps(_lines._smooth_block)) is _lines._smooth_block


# --- without Dask ------------------------------------------------------------------------------

def test_without_dask_the_module_imports_and_calls_name_the_extra():
    script = textwrap.dedent("""
        import sys

        class NoDask:
            def find_spec(self, name, path=None, target=None):
                if name == "dask" or name.startswith("dask."):
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)
                return None

        sys.meta_path.insert(0, NoDask())
        from tarvo._algos.voduv import chunked
        try:
            chunked.savitzky_golay([1.0, 2.0, 3.0])
        except ImportError as exc:
            print(type(exc).__name__, exc)
    """)
    env = dict(os.environ, PYTHONPATH=str(ROOT))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=env, cwd=ROOT, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "ImportError" in done.stdout and "tarvo-voduv-signal[dask]" in done.stdout
