// A whole in-memory smoothing: what
//
//     for i in range(passes): y = savgol_filter(y, window, polyorder, delta=delta, mode=mode,
//                                               axis=axis)
//
// computes, given the coefficients savgol_coeffs(window, polyorder, delta=delta) makes, for
// one buffer: the same bits (NaN payloads and signed zeros included), the result float32 for
// native float32 input and float64 for every other format the kernel reads (as astype(float64)
// converts it). 'mirror', 'nearest' and 'wrap' extend each line as SciPy's line extension
// does; 'interp' runs each pass with zeros beyond the ends and then replaces the first and
// last window // 2 points of every line by SciPy's end fits (the caller's `fit_ends`, or the
// entry's own).
//
// The entry raises nothing and warns about nothing: it either finishes (done) or stops before
// the caller has shown anything (slow), and the caller then runs savgol_filter itself. It is
// called with the interpreter lock held, releases it around the arithmetic of large calls,
// and holds it again whenever it calls a hook. It leaves the floating-point environment as it
// found it (rounding mode, and the exception flags its arithmetic raises).
#pragma once

#include <Python.h>

#include <cstddef>

namespace voduv::kernel {

enum class Mode { mirror, nearest, wrap, interp };

enum class Outcome {
    done,   // `out` holds the result
    slow,   // nothing is promised about `out` or `spare`: run savgol_filter instead
};

struct Whole {
    // The input: any numeric format the kernel reads (bool, integers, float16/32/64, long
    // double, either byte order), any strides, 1 to PyBUF_MAX_NDIM axes, no axis empty. The
    // views' `format`, `itemsize`, `ndim`, `shape` and `strides` are read.
    const Py_buffer *src = nullptr;
    int axis = -1;                       // negative counts from the end
    // savgol_coeffs(window, polyorder, delta=delta) as it returns them (not reversed),
    // contiguous, `size` of them (window, or window rounded up for a float window).
    const double *coeffs = nullptr;
    std::ptrdiff_t size = 0;
    std::ptrdiff_t window = 0;           // 'interp': the end fits replace window // 2 points
    std::ptrdiff_t polyorder = 0;        // 'interp': the end fits' degree
    double delta = 1.0;
    Mode mode = Mode::nearest;
    std::ptrdiff_t passes = 1;           // `times`, at least 1
    // The result, allocated by the caller: src's shape, native float64 or (for native float32
    // input) float32, any strides, writable, sharing no memory with src.
    const Py_buffer *out = nullptr;
    // 'interp' with passes > 1 and `fit_ends` only: a second buffer like `out` (shape, format;
    // any strides), where every other pass leaves its values for the next one to read (the
    // hook is handed it). Else may be null (the native fits use memory of their own).
    const Py_buffer *spare = nullptr;

    // Hooks, each called with the interpreter lock held, with `context`; none may be null
    // where it is needed.
    void *context = nullptr;
    // Polled between passes and between groups of lines (at most every few milliseconds of
    // work): true stops the call with Outcome::slow (a signal is pending, say).
    bool (*should_stop)(void *context) = nullptr;
    // 'interp': after the pass numbered `pass` (0-based) has written every point of `output`
    // from `input` with zeros beyond the ends, replace the first and last window // 2 points
    // of each line of `output` along `axis` by SciPy's end fits of `input`. `input` and
    // `output` are the very pointers given above: pass 0 reads `src` (as given: its format
    // may not be the result's, where savgol_filter fits x.astype(float64)); later passes read
    // `out` or `spare`; the last pass writes `out`. Returns Outcome::slow to stop the call
    // (a rank-deficient fit, a NaN in an end window, a warning or error the fit would give);
    // the hook leaves no exception set either way. Null: the entry's own end fits
    // (kernel/fit.hpp), made as SciPy makes them, without the interpreter lock; where they
    // decline (see there), the call is Outcome::slow. Prove them at first use.
    Outcome (*fit_ends)(void *context, std::ptrdiff_t pass, const Py_buffer *input,
                        const Py_buffer *output) = nullptr;
};

// Runs the request. Outcome::slow also for anything the entry does not cover (a format it
// does not read, an axis out of range, an empty axis, 'interp' with a window longer than the
// line, a hook without its spare buffer, more than 2**20 passes, overlapping buffers), where
// the native end fits decline, and when it cannot allocate its scratch memory; it then has
// set no exception.
Outcome smooth_whole(const Whole &request) noexcept;

struct Width;
// The same on one vector unit (the kernel module's tests run every unit this way).
Outcome smooth_whole(const Whole &request, const Width &unit) noexcept;

} // namespace voduv::kernel
