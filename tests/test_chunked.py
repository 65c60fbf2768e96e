"""tarvo._algos.voduv.chunked: lazy Dask smoothing equal to the in-memory call, bit for bit.

Every comparison is against the extension itself, ``signal.f(np.asarray(x), ...)``: the same
shape and dtype, the same bits where not NaN, NaN in the same places; or the same exception
type and message.
"""

import os
import pickle
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parent.parent

da = pytest.importorskip("dask.array")
chunked = pytest.importorskip("tarvo._algos.voduv.chunked")
signal = pytest.importorskip("tarvo._algos.voduv.signal")
from tarvo._algos.voduv.error import VoduvError  # noqa: E402

MODES = ["interp", "mirror", "nearest", "wrap"]
RNG = np.random.default_rng(20261224)
LINE = RNG.normal(size=200)
GRID = RNG.normal(size=(60, 37))


@pytest.fixture(autouse=True)
def small_pieces(monkeypatch):
    """Blocks are smoothed in pieces of a cache's size; make them small here, so that the
    small arrays of these tests are cut into many pieces within each block too."""
    monkeypatch.setattr(chunked, "_PIECE_POINTS", 24)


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
    monkeypatch.setattr(chunked, "_PIECE_POINTS", 2**14)
    data = RNG.normal(size=(2**19, 3))
    result = chunked.savitzky_golay(data, 9, 2, "mirror")
    assert result.numblocks[0] > 1 and result.numblocks[1] == 1
    assert_identical(result.compute(), signal.savitzky_golay(data, 9, 2, "mirror"))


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

def test_local_cluster_of_two_process_workers():
    distributed = pytest.importorskip("distributed")
    data = da.from_array(with_nan((70, 71), data=RNG.normal(size=3000)), chunks=400)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=":0",
                                  silence_logs=50) as cluster, \
            distributed.Client(cluster) as client:
        smoothed = chunked.savitzky_golay(data, 11, 3, "interp", 3)
        future = client.compute(smoothed)
        assert_identical(future.result(), signal.savitzky_golay(np.asarray(data), 11, 3,
                                                                "interp", 3))
        bad = client.compute(chunked.savitzky_golay(
            da.from_array(with_nan((2, 3), data=np.asarray(data)), chunks=400), 11))
        with pytest.raises(ValueError, match="^array must not contain infs or NaNs$"):
            bad.result()
    # Standard pickling: the block function travels by reference, not by value.
    assert pickle.loads(pickle.dumps(chunked._smooth_block)) is chunked._smooth_block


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
