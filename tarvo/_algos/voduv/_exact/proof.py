"""The first-use proofs: that the plans' pieces, and the vector kernel, give savgol_filter's bits.

Each fast path of the engine runs only where a probe, run once per process on first use, has
shown that it gives what :func:`scipy.signal.savgol_filter` gives with the SciPy of this
process (and, for the vector kernel, on this processor). The answers are kept, and asked on
every pass, where the paths are chosen: :func:`.plan.fast_path_proven` and
:func:`.vector.available`. The probes make plans, so they sit above both; this module hands
them in (``prove_with``) as the engine package imports.

``_probe_all()``
    The pieces of a plan (head, interior through SciPy's kernel, tail; the 'interp' fits
    alone) composed into whole passes, against savgol_filter: every edge mode; float32,
    float64, '>f4', float16, int and bool data; odd and even windows; polyorder 0 and
    window - 1; a non-unit delta; 1-D and 2-D data along either axis; pieces smaller than
    the window; one long line run as rows.
``_first_difference()``
    The vector kernel at every width this processor has, against savgol_filter, on the
    windows, dtypes and layouts below and lines longer than a tile, then in whole passes of
    every edge mode: the first case that differs, or None.
"""

from __future__ import annotations

import itertools
from typing import Any

import numpy as np
from numpy.typing import NDArray
from scipy.signal import savgol_coeffs, savgol_filter  # type: ignore[import-untyped]

from . import plan as _plan, vector
from .plan import Plan, _cut, _fit_edge, result_dtype

# --- the plans' pieces ----------------------------------------------------------------------

def _same_bits(a: NDArray[Any], b: NDArray[Any]) -> bool:
    return (a.shape == b.shape and a.dtype == b.dtype
            and np.ascontiguousarray(a).tobytes() == np.ascontiguousarray(b).tobytes())


def _composed(plan: Plan, x: NDArray[Any], axis: int, piece_elements: int,
              row_points: int | None = None) -> NDArray[Any]:
    """One whole pass over `x` made from the plan's pieces: head, interior and tail, or
    for 'wrap' the interior of `x` extended by its periodic neighbours. The probe's (and the
    tests') composition; the forms do the same per block."""
    ndim = x.ndim
    n = x.shape[axis]
    out = np.empty(x.shape, result_dtype(x.dtype))
    if plan.mode == "wrap":
        src = np.concatenate([x[_cut(ndim, axis, n - plan.before, n)], x,
                              x[_cut(ndim, axis, 0, plan.after)]], axis=axis)
        plan._interior_fast(src, out, axis, piece_elements, row_points)
        return out
    lo, hi = plan.head_len, n - plan.tail_len
    head = x[_cut(ndim, axis, 0, plan.edge_len)]
    tail = x[_cut(ndim, axis, n - plan.edge_len, n)]
    if plan.mode == "interp" and _fit_edge is not None:
        # The fits alone, as head() and tail() run them once the probe has passed.
        out[_cut(ndim, axis, 0, lo)] = plan._fit(head, axis, True)
        out[_cut(ndim, axis, hi, n)] = plan._fit(tail, axis, False)
    else:
        out[_cut(ndim, axis, 0, lo)] = plan._head(head, axis)
        out[_cut(ndim, axis, hi, n)] = plan._tail(tail, axis)
    src = x[_cut(ndim, axis, lo - plan.before, hi + plan.after)]
    plan._interior_fast(src, out[_cut(ndim, axis, lo, hi)], axis, piece_elements, row_points)
    return out


# Two NaNs of other signs and payloads (kept by float32 and float16 too): placed 4 apart, they
# are a mirrored pair about the point between them, whose sum must return SciPy's NaN.
_PAIR_NANS = np.array([0x7FF8400000000000, 0xFFFC000000000000], np.uint64).view(np.float64)


def _probe_data(dtype: str, shape: tuple[int, ...]) -> NDArray[Any]:
    rng = np.random.default_rng(19)
    values = rng.normal(scale=100.0, size=shape)
    if dtype == "bool":
        return _bool_bytes(values > 0)
    if dtype == "int64":
        return np.round(values * 1e6).astype(np.int64)
    data = values.astype(dtype)
    if data.dtype.kind == "f" and data.ndim == 1 and data.size > 40:
        middle = data.size // 2
        data[middle] = np.nan       # inner NaNs and a signed zero, away from the fits
        data[middle + 3] = -0.0
        data[middle - 9], data[middle - 5] = _PAIR_NANS
    return data


def _bool_bytes(flags: NDArray[Any]) -> NDArray[Any]:
    """`flags` with every third true byte 2 instead of 1: savgol_filter reads both as 1.0
    (astype), a kernel that reads the byte as a number does not."""
    raw = flags.view(np.uint8).copy()
    raw.reshape(-1)[::3] *= 2
    return raw.view(np.bool_)


def _probe_all() -> bool:
    shapes = (((61,), 0), ((23, 5), 0), ((5, 23), 1), ((5, 23), -1))
    windows = ((5, 2, 1.0), (4, 0, 1.0), (7, 6, 0.5), (6, 5, 1.0), (1, 0, 1.0), (2, 1, 2.0))
    cases = itertools.product(("mirror", "nearest", "wrap", "interp", "constant"),
                              ("float64", "float32", ">f4", "float16", "int64", "bool"),
                              windows)
    for number, (mode, dtype, (window, polyorder, delta)) in enumerate(cases):
        # Every shape and both piece sizes meet every mode, dtype and window in turn.
        shape, axis = shapes[number % len(shapes)]
        piece = (_plan.PIECE_ELEMENTS, 3)[number // len(shapes) % 2]
        x = _probe_data(dtype, shape)
        plan = Plan(window, polyorder, delta, mode)
        want = savgol_filter(x, window, polyorder, delta=delta, mode=mode, axis=axis)
        got = _composed(plan, x, axis % x.ndim, piece)
        if not _same_bits(got, want):
            return False
    # One long line run as many rows, more than the kernel buffers at once.
    for mode, dtype, (window, polyorder, delta) in itertools.product(
            ("nearest", "interp"), ("float64", "float32", "int64"), windows[:2]):
        x = _probe_data(dtype, (40009,))
        plan = Plan(window, polyorder, delta, mode)
        want = savgol_filter(x, window, polyorder, delta=delta, mode=mode)
        got = _composed(plan, x, 0, _plan.PIECE_ELEMENTS, row_points=37)
        if not _same_bits(got, want):
            return False
    return True


# --- the vector kernel ----------------------------------------------------------------------

# (window, polyorder, delta): odd symmetric windows, even ones, an odd window whose weights
# fail SciPy's symmetry test (the general branch), polyorder window - 1, a non-unit delta.
_WINDOWS = ((5, 2, 1.0), (4, 0, 1.0), (11, 3, 0.5), (7, 6, 1.0), (1, 0, 1.0), (2, 1, 2.0),
            (101, 5, 1.0))
_DTYPES = ("float64", "float32", ">f4", ">f8", "float16", "int64", "uint8", "bool")
_LAYOUTS = (((67,), 0), ((23, 5), 0), ((5, 23), 1))
# A line longer than the kernel's tiles (4096 outputs), where tiles meet.
_LONG = 9001


def probe_data(dtype: str, shape: tuple[int, ...]) -> NDArray[Any]:
    """Probe data of `dtype`: values of both signs, and for floats inner NaNs of both signs
    side by side and a mirrored pair of NaNs of other payloads (which of two NaNs a sum
    returns depends on the order of its operands) and a signed zero; bool bytes of 2 as well
    as 1; no infinities (no case of the probe warns)."""
    rng = np.random.default_rng(29)
    values = rng.normal(scale=100.0, size=shape)
    if dtype == "bool":
        raw = (values > 0).view(np.uint8).copy()
        raw.reshape(-1)[::3] *= 2        # bytes of 2, which savgol_filter reads as 1.0
        return raw.view(np.bool_)
    if np.dtype(dtype).kind in "iu":
        return np.abs(np.round(values)).astype(dtype)
    data = values.astype(dtype)
    flat = data.reshape(-1)
    if flat.size > 40:
        middle = flat.size // 2
        flat[middle:middle + 3] = [-np.nan, np.nan, np.nan]
        flat[middle + 5] = -0.0
        # NaNs of other payloads 4 apart: a mirrored pair about the point between them
        flat[middle - 9], flat[middle - 5] = np.array(
            [0x7FF8400000000000, 0xFFFC000000000000], np.uint64).view(np.float64)
    return data


def _first_difference() -> str | None:
    """The first case where a width differs from savgol_filter, or None."""
    units = vector.widths()
    for number, (window, polyorder, delta) in enumerate(_WINDOWS):
        weights = np.ascontiguousarray(savgol_coeffs(window, polyorder, delta=delta)[::-1])
        size = weights.shape[0]
        before, after = (size - 1) // 2, size // 2
        cases: list[tuple[str, tuple[tuple[int, ...], int]]] = [
            (dtype, _LAYOUTS[(number + k) % len(_LAYOUTS)]) for k, dtype in enumerate(_DTYPES)]
        cases += [("float64", ((_LONG,), 0)), ("float32", ((_LONG,), 0))]
        for dtype, (shape, axis) in cases:
            if shape[axis] < size:
                shape = tuple(n if d != axis else 3 * size for d, n in enumerate(shape))
            x = probe_data(dtype, shape)
            want = savgol_filter(x, window, polyorder, delta=delta, mode="constant", axis=axis)
            index = [slice(None)] * x.ndim
            index[axis] = slice(before, x.shape[axis] - after)
            want = want[tuple(index)]
            for unit in units:
                got = np.empty(want.shape, want.dtype)
                vector._correlate.correlate(x, weights, got, axis, 1, unit)
                if got.tobytes() != np.ascontiguousarray(want).tobytes():
                    return (f"width {unit}, window {window}, polyorder {polyorder}, "
                            f"{np.dtype(dtype).str} data of shape {shape} along axis {axis}")
    return _first_composed_difference(units)


def _first_composed_difference(units: tuple[str, ...]) -> str | None:
    """Whole passes made as the forms make them, the true ends through savgol_filter on the
    first and last points and the interior through the kernel, in every edge mode."""
    for mode in ("mirror", "nearest", "wrap", "interp", "constant"):
        for window, polyorder, delta in _WINDOWS[:2]:
            x = probe_data("float64", (61,))
            n = x.shape[0]
            plan = Plan(window, polyorder, delta, mode)
            want = savgol_filter(x, window, polyorder, delta=delta, mode=mode)
            for unit in units:
                got = np.empty_like(want)
                if mode == "wrap":
                    src = np.concatenate([x[n - plan.before:], x, x[:plan.after]])
                    vector._correlate.correlate(src, plan._weights, got, 0, 1, unit)
                else:
                    lo, hi = plan.head_len, n - plan.tail_len
                    # savgol_filter on the first and last points (the 'interp' fits alone
                    # have a proof of their own, above).
                    got[:lo] = plan._head(x[:plan.edge_len], 0)
                    got[hi:] = plan._tail(x[n - plan.edge_len:], 0)
                    vector._correlate.correlate(x[lo - plan.before:hi + plan.after], plan._weights,
                                         got[lo:hi], 0, 1, unit)
                if got.tobytes() != want.tobytes():
                    return f"width {unit}, window {window}, mode {mode!r}, whole passes"
    return None


_plan.prove_with(_probe_all)
vector.prove_with(_first_difference)
