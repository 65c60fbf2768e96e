"""The plan of one call: the exact per-line smoothing shared by the chunked and streaming forms.

NumPy and SciPy only, no Dask. Everything here gives, bit for bit, what
:func:`scipy.signal.savgol_filter` gives, while letting a caller smooth a long
axis in pieces, into buffers it owns.

``savgol_filter(x, w, p, delta=d, mode=m, axis=a)`` is ``savgol_coeffs(w, p,
delta=d)`` followed by SciPy's one-dimensional correlation kernel
(:func:`scipy.ndimage.convolve1d`), after turning anything but native float32
and float64 into float64; for ``'interp'`` the kernel runs with
``mode='constant'`` and polynomial fits then replace the first and last
``w // 2`` outputs. An output point's value depends only on the input values
in its window and on the coefficients, never on where the window sits in
memory, so a point whose whole window lies inside a piece can be computed from
that piece alone.

The pieces of the API:

``result_dtype(dtype)``
    savgol_filter's output dtype for input of `dtype`.
``Plan(window_length, polyorder, delta, mode)``
    The coefficients of one call, computed once, and the operations on a
    pass: ``interior_into`` (the points whose window lies inside a slice),
    ``head`` and ``tail`` (the outputs at the two true ends of an axis, which
    the edge mode decides) and ``full`` (a whole pass through savgol_filter).
The interior goes through the vectorised C++ kernel of :mod:`.vector` where it is built
and proven, and through SciPy's kernel otherwise.

``fast_path_proven()``
    Whether, with the SciPy of this process, the pieces above reproduce
    savgol_filter; checked once on a small probe. When it is not, every plan
    falls back to savgol_filter on each slice and copies what is needed, and
    one :class:`RuntimeWarning` names the SciPy version. The probe itself is in
    :mod:`.proof`, which makes plans and so sits above this module.
``forced_fallback()``
    A context manager that makes every plan take the fallback while it is
    active (for tests); process-wide, so that worker threads see it too, and
    safe to enter from several threads at once: the fallback stays on while
    any of them is inside.

Nothing here touches the process's warning state (filters, ``showwarning``):
the warnings a pass issues are savgol_filter's own, as many as it issues on
the whole line, and the first-use probe runs on data that issues none.
"""

from __future__ import annotations

import contextlib
import functools
import math
import operator
import threading
import warnings
from collections.abc import Callable, Iterator
from typing import Any

import numpy as np
import scipy  # type: ignore[import-untyped]
from numpy.typing import NDArray
from scipy.ndimage import convolve1d, correlate1d  # type: ignore[import-untyped]
from scipy.signal import savgol_coeffs, savgol_filter  # type: ignore[import-untyped]

from . import vector as _vector

__all__ = ["Plan", "result_dtype", "fast_path_proven", "forced_fallback"]

# Elements per call of the correlation kernel: the pieces of a slice are sized so that a
# piece's input and output stay in a core's own caches.
PIECE_ELEMENTS = 2**15

# Outputs per row when one long line is run through the kernel as rows (Plan._rows).
ROW_POINTS = 2**12

# Dtypes SciPy's kernel reads itself, converting each value to double exactly as
# astype(float64) does. Anything else (float16, long double, a non-native byte order) is
# converted piece by piece with astype first, as savgol_filter converts it whole. Not bool:
# the kernel reads a bool's byte as a number (2.0 for a byte of 2), astype as != 0 (1.0).
_KERNEL_READS = frozenset(np.dtype(t) for t in (
    np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32,
    np.uint64, np.float32, np.float64))

_FLOAT32 = np.dtype(np.float32)
_FLOAT64 = np.dtype(np.float64)


def result_dtype(dtype: Any) -> np.dtype[Any]:
    """savgol_filter's output dtype: native float32 and float64 stay, all else is float64.

    Byte order counts: ``'>f4'`` on a little-endian machine becomes float64.
    """
    given: np.dtype[Any] = np.dtype(dtype)
    if given == _FLOAT32 or given == _FLOAT64:
        return given
    return _FLOAT64


def window_points(window: Any) -> int | None:
    """How many coefficients SciPy makes for `window` (a float window of 4.5 gives 5), at least
    1 as ``np.clip(window, 1, length)`` makes it; None when `window` is no number."""
    try:
        size = operator.index(window)
    except TypeError:
        try:
            size = math.ceil(float(window))
        except (TypeError, ValueError, OverflowError):
            return None
    return max(1, size)


@functools.lru_cache(maxsize=None)
def _reach(size: int) -> tuple[int, int]:
    """(before, after): how many input points before and after its own an output point of
    convolve1d reads, for `size` weights; measured on convolve1d itself, so it is SciPy's own
    alignment rather than a restatement of it. The weights 0, 1, ..., size - 1 and a single
    input point of 1 give one output: the weight that convolve1d lines up with that point,
    which is `after` (exact in float64 below 2**53, and O(size) work)."""
    hit = convolve1d(np.ones(1), np.arange(size, dtype=np.float64), mode="constant")
    after = int(hit[0])
    return size - 1 - after, after


def _index(window: Any) -> float:
    """The window as an index (math.inf for one that is none, which savgol_filter refuses)."""
    try:
        return operator.index(window)
    except TypeError:
        return math.inf


def _cut(ndim: int, axis: int, start: int | None, stop: int | None) -> tuple[slice, ...]:
    index = [slice(None)] * ndim
    index[axis] = slice(start, stop)
    return tuple(index)


class Plan:
    """One call's smoothing parameters, with its coefficients computed once.

    ``Plan(window_length, polyorder, delta, mode)`` takes savgol_filter's own
    arguments (``deriv`` is 0) and computes the coefficients exactly as
    savgol_filter does. It raises what savgol_filter raises for these arguments
    on data at least `window_length` long that holds no NaN or infinity, with
    SciPy's types and texts, in the order savgol_filter meets them: the
    coefficients' errors, then, for ``'interp'``, those of its end fits (a
    window that is no index, a negative polynomial order). Only the fits'
    ``length - window_length`` is left to the caller, who knows the length.
    That check issues no warning and costs O(window_length): no data is
    filtered or fitted. `mode` is one of savgol_filter's modes; it matters
    only for :meth:`head`, :meth:`tail` and :meth:`full`.

    Attributes
    ----------
    before, after : int
        An output point reads the `before` input points before it and the
        `after` points after it (``before + after + 1`` is the number of
        coefficients; for an even window ``after == before + 1``).
    head_len, tail_len : int
        How many outputs at the first and last true end of a pass the edge
        mode decides: `before` and `after`, or ``window_length // 2`` for
        ``'interp'``, whose end fits replace that many.
    edge_len : int
        How many input points :meth:`head` and :meth:`tail` need.
    """

    __slots__ = ("window_length", "polyorder", "delta", "mode", "coeffs", "before", "after",
                 "head_len", "tail_len", "edge_len", "_weights", "_origin", "_coeffs_warn")

    def __init__(self, window_length: Any, polyorder: Any, delta: Any = 1.0,
                 mode: str = "interp") -> None:
        self.window_length = window_length
        self.polyorder = polyorder
        self.delta = delta
        self.mode = mode
        # The same call savgol_filter makes (deriv=0), so the same bits and the same errors.
        # Its arithmetic may warn (the overflows of a NumPy integer window, a long window's
        # powers); savgol_filter warns once per pass, so here it only notes whether it would,
        # and warn_coefficients() repeats it where a pass of the forms begins.
        flagged: list[str] = []
        with np.errstate(all="call", call=lambda kind, flag: flagged.append(kind)):
            self.coeffs = savgol_coeffs(window_length, polyorder, deriv=0, delta=delta)
        self._coeffs_warn = bool(flagged)
        if mode == "interp":
            _check_fits(window_length, polyorder)
        size = int(self.coeffs.shape[0])
        self.before, self.after = _reach(size)
        if mode == "interp":
            half = operator.index(window_length) // 2
            self.head_len = max(self.before, half)
            self.tail_len = max(self.after, half)
        else:
            self.head_len, self.tail_len = self.before, self.after
        self.edge_len = size
        # convolve1d reverses the weights and then correlates; correlating with the reversed
        # weights at the leftmost origin puts output i's window at input i ... i + size - 1.
        self._weights = np.ascontiguousarray(self.coeffs[::-1], dtype=np.float64)
        self._origin = -(size // 2)

    def __repr__(self) -> str:
        return (f"Plan({self.window_length!r}, {self.polyorder!r}, {self.delta!r}, "
                f"{self.mode!r})")

    # --- a whole pass, and the true ends -------------------------------------------------

    def full(self, src: NDArray[Any], axis: int) -> NDArray[Any]:
        """One pass over whole lines: the values of ``savgol_filter(src, ...)`` in a new
        array, with its errors and the warnings of its 'interp' end fits, but not those of
        its coefficients (:meth:`warn_coefficients`). For 'interp' lines of at least a
        window, the fits alone at both ends and the interior between them, as the probe
        composes them; savgol_filter itself otherwise (where it is not proven, its
        coefficients' warnings come too)."""
        if (self.mode == "interp" and _fit_edge is not None and not _fallback_forced
                and fast_path_proven() and _index(self.window_length) <= src.shape[axis]):
            n = src.shape[axis]
            dtype = result_dtype(src.dtype)
            out = np.empty(src.shape, dtype)
            lo, hi = self.head_len, n - self.tail_len
            out[_cut(src.ndim, axis, 0, lo)] = self._fit(
                src[_cut(src.ndim, axis, 0, self.edge_len)], axis, True)
            out[_cut(src.ndim, axis, hi, n)] = self._fit(
                src[_cut(src.ndim, axis, n - self.edge_len, n)], axis, False)
            self.interior_into(src[_cut(src.ndim, axis, lo - self.before, hi + self.after)],
                               out[_cut(src.ndim, axis, lo, hi)], axis)
            return out
        if self.mode == "interp":
            return self._savgol(src, axis)
        with np.errstate(all="ignore"):   # no fits: only the coefficients could warn
            return self._savgol(src, axis)

    def _savgol(self, src: NDArray[Any], axis: int) -> NDArray[Any]:
        return savgol_filter(src, self.window_length, self.polyorder,  # type: ignore[no-any-return]
                             delta=self.delta, mode=self.mode, axis=axis)

    def head(self, edge: NDArray[Any], axis: int) -> NDArray[Any]:
        """The first `head_len` outputs of a pass, from its first inputs along `axis`.

        `edge` holds the first ``min(edge_len, n)`` input points of the pass (n being
        the length of the whole line; a longer slice of the start does as well). Returns
        a new array of `head_len` points along `axis`, ``result_dtype(edge.dtype)``,
        which reads the same values for those points as savgol_filter on the whole line.
        For ``'interp'`` it is savgol_filter's own fit at the start, run once, alone: the
        same bits, the same exception (SciPy's error for a NaN in the fitted window) and
        the same warnings as that fit on the whole line; it runs even when `head_len` is
        0 (a window of 1), as savgol_filter's does. Other modes go through savgol_filter
        on `edge`, which issues no warning. Not for ``'wrap'``, whose ends read the other
        end: give a wrapped line its periodic neighbours and use :meth:`interior_into`.
        """
        if self.mode == "interp" and _fit_edge is not None and not _fallback_forced \
                and fast_path_proven():
            return self._fit(edge, axis, True)
        return self._head(edge, axis)

    def tail(self, edge: NDArray[Any], axis: int) -> NDArray[Any]:
        """The last `tail_len` outputs of a pass, from its last ``min(edge_len, n)`` input
        points along `axis`; otherwise as :meth:`head` (for ``'interp'``, savgol_filter's
        fit at the end, alone)."""
        if self.mode == "interp" and _fit_edge is not None and not _fallback_forced \
                and fast_path_proven():
            return self._fit(edge, axis, False)
        return self._tail(edge, axis)

    def warn_coefficients(self) -> None:
        """The warnings that savgol_filter's coefficients issue in one pass (for most windows
        none): their computation run again, under the caller's floating-point state. The
        forms call it once per pass, where the pass begins; :meth:`head`, :meth:`tail` and
        :meth:`interior_into` leave the coefficients' warnings out."""
        if self._coeffs_warn:
            savgol_coeffs(self.window_length, self.polyorder, deriv=0, delta=self.delta)

    def _edge(self, edge: NDArray[Any], axis: int) -> NDArray[Any]:
        # savgol_filter on the edge. Other than 'interp' it warns only for its coefficients,
        # which warn_coefficients() stands for: silenced here. For 'interp' it also fits the
        # edge's other end, which reads the same window when the edge holds `edge_len`
        # points, so its warnings come twice: only where SciPy's fit cannot be called alone
        # (or while proving it).
        if self.mode == "interp":
            return self._savgol(edge, axis)
        with np.errstate(all="ignore"):
            return self._savgol(edge, axis)

    def _head(self, edge: NDArray[Any], axis: int) -> NDArray[Any]:
        return self._edge(edge, axis)[_cut(edge.ndim, axis, 0, self.head_len)]

    def _tail(self, edge: NDArray[Any], axis: int) -> NDArray[Any]:
        length = edge.shape[axis]
        return self._edge(edge, axis)[_cut(edge.ndim, axis, length - self.tail_len, length)]

    def _fit(self, edge: NDArray[Any], axis: int, start: bool) -> NDArray[Any]:
        """The 'interp' outputs at one end: what savgol_filter's end fit writes there, by
        the function savgol_filter calls for it, on the data savgol_filter hands it (the
        window_length points at that end, converted as savgol_filter converts the whole
        array). head_len == tail_len == window_length // 2, all of them fitted."""
        window = operator.index(self.window_length)
        length = edge.shape[axis]
        if length < window:
            # Shorter than the fitted window: not an edge of a line at least a window long,
            # so what savgol_filter does on it (it refuses it).
            return self._head(edge, axis) if start else self._tail(edge, axis)
        x = edge[_cut(edge.ndim, axis, 0, window) if start
                 else _cut(edge.ndim, axis, length - window, length)]
        dtype = result_dtype(x.dtype)
        if x.dtype != dtype:
            x = x.astype(dtype)
        shape = list(x.shape)
        shape[axis] = window
        y = np.empty(tuple(shape), dtype)
        half = window // 2
        lo, hi = (0, half) if start else (window - half, window)
        fitted: NDArray[Any] = _fit_edge(x, 0, window, lo, hi, axis, self.polyorder, 0,
                                         self.delta, y)
        return fitted[_cut(fitted.ndim, axis, lo, hi)].copy()

    # --- the interior -------------------------------------------------------------------

    def interior_into(self, src: NDArray[Any], out: NDArray[Any], axis: int) -> None:
        """Write into `out` the outputs of the points of `src` whose window lies in `src`.

        ``out.shape[axis] == src.shape[axis] - before - after`` (at least 0), the same
        shape as `src` on the other axes, dtype ``result_dtype(src.dtype)`` or float64;
        `out` must not share memory with `src`. A float64 `out` for float32 `src` gives
        what savgol_filter gives float64 data of the same values: the outputs for data
        that savgol_filter converts (``'>f4'``), copied into a native float32 buffer. ``out[..., i, ...]`` is the output for
        ``src[..., before + i, ...]``, bit for bit what savgol_filter gives that point on
        any array holding `src` as a contiguous run along `axis`, whatever the edge mode.
        The work is done in cache-sized pieces straight into `out`; the only extra memory
        is one short piece at the end (and, for input that SciPy's kernel does not read
        itself, a piece-sized conversion buffer).
        """
        axis = operator.index(axis)
        if axis < 0:
            axis += src.ndim
        _check_interior(self, src, out, axis)
        if out.shape[axis] == 0 or out.size == 0:
            return
        if not _fallback_forced and _vector.reads(src.dtype) and _vector.available():
            _vector.interior(self._weights, src, out, axis)
        elif _fallback_forced or not fast_path_proven():
            self._interior_fallback(src, out, axis)
        else:
            self._interior_fast(src, out, axis, PIECE_ELEMENTS)

    def interiors_into(self, src: NDArray[Any], out: NDArray[Any], axis: int,
                       passes: int) -> bool:
        """`passes` passes over the interior of `src`, the last one written into `out`, with
        every cache-sized tile taken through all of them while it is in cache.

        ``out.shape[axis] == src.shape[axis] - passes * (before + after)``; otherwise as
        :meth:`interior_into`, each pass reading the outputs of the one before as `out`'s
        dtype stores them (what :meth:`interior_into` into buffers of that dtype gives, pass
        after pass). Only the vector kernel does this: returns False, having written
        nothing, where it is not in use (not built, not proven, :func:`forced_fallback`, or
        a dtype it does not read); the caller then makes the passes one at a time.
        """
        if _fallback_forced or not _vector.reads(src.dtype) or not _vector.available():
            return False
        axis = operator.index(axis)
        if axis < 0:
            axis += src.ndim
        want = list(src.shape)
        want[axis] = max(src.shape[axis] - passes * (self.before + self.after), 0)
        if tuple(out.shape) != tuple(want):
            raise ValueError(f"interiors_into: out has shape {out.shape}, expected "
                             f"{tuple(want)}")
        if out.dtype != result_dtype(src.dtype) and out.dtype != _FLOAT64:
            raise ValueError(f"interiors_into: out has dtype {out.dtype}, expected "
                             f"{result_dtype(src.dtype)} or float64")
        _vector.interior(self._weights, src, out, axis, passes)
        return True

    def _interior_fallback(self, src: NDArray[Any], out: NDArray[Any], axis: int) -> None:
        mode = "constant" if self.mode == "interp" else self.mode
        if out.dtype != result_dtype(src.dtype):
            src = src.astype(out.dtype)
        with np.errstate(all="ignore"):      # no fits here: only the coefficients could warn
            smoothed = savgol_filter(src, self.window_length, self.polyorder, delta=self.delta,
                                     mode=mode, axis=axis)
        length = src.shape[axis]
        out[...] = smoothed[_cut(src.ndim, axis, self.before, length - self.after)]

    def _interior_fast(self, src: NDArray[Any], out: NDArray[Any], axis: int,
                       piece_elements: int, row_points: int | None = None) -> None:
        ndim = src.ndim
        count = out.shape[axis]                       # outputs to write
        spill = self.before + self.after              # garbage outputs past a piece's end
        lines = out.size // count
        step = max(piece_elements // max(lines, 1), 4 * spill, 1)
        start = 0
        if lines == 1 and src.dtype in _KERNEL_READS and src.dtype.isnative:
            start = self._rows(src.reshape(-1), out.reshape(-1),
                               ROW_POINTS if row_points is None else row_points)
        # A piece writes its outputs and then `spill` garbage ones, which the next piece
        # overwrites: every piece that ends `spill` or more before the end of `out` writes
        # straight into it; the last, shorter than `spill`, goes through a small buffer.
        direct_end = max(count - spill, 0)
        scratch: NDArray[Any] | None = None
        if src.dtype not in _KERNEL_READS or not src.dtype.isnative:
            shape = list(src.shape)
            shape[axis] = min(step, count) + spill
            scratch = np.empty(tuple(shape), _FLOAT64)
        while start < count:
            stop = min(start + step, direct_end) if start < direct_end else count
            piece = src[_cut(ndim, axis, start, stop + spill)]
            if scratch is not None:
                buffer = scratch[_cut(ndim, axis, 0, stop - start + spill)]
                np.copyto(buffer, piece, casting="unsafe")   # astype(float64), in place
                piece = buffer
            if stop <= direct_end:
                target = out[_cut(ndim, axis, start, stop + spill)]
                correlate1d(piece, self._weights, axis, target, "constant", 0.0, self._origin)
            else:
                shape = list(out.shape)
                shape[axis] = stop - start + spill
                target = np.empty(tuple(shape), out.dtype)
                correlate1d(piece, self._weights, axis, target, "constant", 0.0, self._origin)
                out[_cut(ndim, axis, start, stop)] = target[_cut(ndim, axis, 0, stop - start)]
            start = stop


    def _rows(self, src: NDArray[Any], out: NDArray[Any], row_points: int) -> int:
        """The interior of one long line in a single call of the kernel, which then runs
        without the interpreter lock: the line seen as rows of `row_points` outputs, each
        row reading its own stretch of `src` (the rows' reads overlap) and writing its
        outputs and then `spill` garbage ones, which the next row, written after it,
        overwrites. Rows keep the kernel's line buffers in a core's own cache. Returns
        how many outputs it wrote; the caller writes the rest."""
        spill = self.before + self.after
        row = max(row_points, 8 * spill, 1)
        count = int(out.shape[0])
        rows = (count - spill) // row
        if rows < 2:
            return 0
        reads = np.lib.stride_tricks.as_strided(
            src, shape=(rows, row + spill), strides=(row * src.strides[0], src.strides[0]),
            writeable=False)
        writes = np.lib.stride_tricks.as_strided(
            out, shape=(rows, row + spill), strides=(row * out.strides[0], out.strides[0]))
        correlate1d(reads, self._weights, 1, writes, "constant", 0.0, self._origin)
        return rows * row


_NO_POINTS = np.empty(0)


def _check_fits(window_length: Any, polyorder: Any) -> None:
    """What savgol_filter's 'interp' end fits raise for the arguments alone, before their
    arithmetic, in their order: the window slices the data (a window that is no index is
    refused by the slice), then the fit takes ``int(polyorder)`` and refuses a negative one.
    The fit itself is not run (it may warn; here nothing may)."""
    _NO_POINTS[(slice(0, window_length, None),)]
    int(polyorder)
    if polyorder < 0:
        raise ValueError("expected deg >= 0")


def _check_interior(plan: Plan, src: NDArray[Any], out: NDArray[Any], axis: int) -> None:
    want = list(src.shape)
    want[axis] = max(src.shape[axis] - plan.before - plan.after, 0)
    if tuple(out.shape) != tuple(want):
        raise ValueError(f"interior_into: out has shape {out.shape}, expected {tuple(want)}")
    if out.dtype != result_dtype(src.dtype) and out.dtype != _FLOAT64:
        raise ValueError(f"interior_into: out has dtype {out.dtype}, expected "
                         f"{result_dtype(src.dtype)} or float64")


# --- SciPy's own entries -------------------------------------------------------------------
# One function behind SciPy's public ones, used only where the first-use probe has shown that
# it gives the public function's bits; another SciPy without it takes the public path.
#   _fit_edge: the end fit that savgol_filter runs at each end under 'interp' (Plan.head, tail),
#   called alone so that one end's fit (and its warnings) is not run twice.

try:
    from scipy.signal._savitzky_golay import _fit_edge as _fit_edge  # type: ignore[import-untyped]
except ImportError:
    _fit_edge = None
if not callable(_fit_edge):
    _fit_edge = None


# --- the switch and the proof's answer --------------------------------------------------------

# Whether forced_fallback() is active in any thread: a count of the blocks inside it, changed
# under a lock, so that entries and exits of several threads, in any order, leave it on
# exactly while one of them is inside.
_fallback_forced = False
_fallback_depth = 0
_fallback_lock = threading.Lock()
_proven: bool | None = None
_proof_lock = threading.Lock()
# The probe that fast_path_proven() runs: that of .proof, which makes plans and so imports this
# module; it hands the probe in (prove_with) as the engine package imports, before any plan.
_probe: Callable[[], bool] | None = None


@contextlib.contextmanager
def forced_fallback() -> Iterator[None]:
    """Make every plan smooth through savgol_filter per slice while the block runs.

    Process-wide (worker threads see it too, and a stream already on the kernel module's
    path goes the Python way from its next push); meant for tests, which check that the
    fallback gives the same bits. Safe across threads and nestable: the fallback is on
    while any thread is inside such a block, and off once the last one has left."""
    global _fallback_forced, _fallback_depth
    with _fallback_lock:
        _fallback_depth += 1
        _fallback_forced = True
        _vector.set_fallback(True)
    try:
        yield
    finally:
        with _fallback_lock:
            _fallback_depth -= 1
            _fallback_forced = _fallback_depth > 0
            _vector.set_fallback(_fallback_forced)


def fast_path_proven() -> bool:
    """Whether the pieces of a plan give savgol_filter's bits with this SciPy.

    Checked once per process, on first use, on a small probe: every edge mode; float32,
    float64, '>f4', float16, int and bool data; odd and even windows; polyorder 0 and
    window - 1; a non-unit delta; 1-D and 2-D data along either axis; pieces smaller than
    the window. When a probe differs (or raises where savgol_filter does not), returns
    False and warns once, naming the SciPy version."""
    global _proven
    if _proven is None:
        with _proof_lock:
            if _proven is None:
                try:
                    ok = _probe is not None and _probe()
                except Exception:
                    ok = False
                if not ok:
                    warnings.warn(
                        f"tarvo._algos.voduv: SciPy {scipy.__version__} composes savgol_filter "
                        "differently than this module's fast path expects; smoothing through "
                        "savgol_filter piece by piece instead (slower, same results)",
                        RuntimeWarning, stacklevel=3)
                _proven = ok
    return _proven


def prove_with(probe: Callable[[], bool]) -> None:
    """Make `probe` the check that fast_path_proven() runs on first use (see :mod:`.proof`)."""
    global _probe
    _probe = probe
