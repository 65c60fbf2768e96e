// The smoothing loop of Smooth._smooth_base_ in one step, on the package's own kernel.
//
//     for i in range(self._times):
//         sm_data = signal.savgol_filter(sm_data, self._window_size, polyorder, delta=delta,
//                                        mode=self._edge_mode, axis=self._axis)
//
// taken only where nothing a caller can observe differs from running the loop: the result's
// bytes, dtype, shape, strides, flags and base, the warnings, the exceptions and tracebacks,
// and the host calls anyone can see (guards.hpp lists what that takes and how each change is
// seen). Collections happen at other times, since the fast path allocates less.
//
// The switch: VODUV_SLOW_PATH set to a non-empty value in the environment (read at each call)
// makes every call run the loop as written.
#pragma once

#include "frame/ref.hpp"

namespace voduv::fast_path {

// The loop's `rounds` passes (at least 1) on `sm_data` (self._data) at once: 1 with `sm_data`
// replaced by what the loop would leave in it; 0, with nothing visible done, where any
// condition fails (the loop then runs as written). It raises and warns nothing of its own; -1
// only when Python code it ran (savgol_coeffs on a new key, SciPy's end fits) was interrupted
// by an exception of another origin (a signal handler's KeyboardInterrupt, say), which then
// propagates from the loop's line as it would have from the loop.
int savgol_passes(PyObject *self, PyObject *polyorder, PyObject *delta, Py_ssize_t rounds,
                  Ref &sm_data);

// `np.clip(window_size, 1, max_window_size)` of two exact ints at once, where nothing can tell
// (the tree proven, which covers np.clip and what it runs; the default environment; values
// well inside int64, where NumPy's clip of Python ints gives np.int64(min(max(w, 1), n))):
// that np.int64, or empty (nothing visible done) where np.clip must run as written. Never
// raises, never warns.
Ref clip_window(PyObject *window_size, PyObject *max_window_size);

// After a call of the tree's own Python code failed: true, with the error cleared, for the
// failures that code itself gives for inputs the guards let through (no memory, no depth left;
// the loop as written then meets them itself); false, with the exception left set, for any
// other (it came from elsewhere: a signal handler, say) and must propagate.
bool failed_quietly();

// The all-NaN test before the loop, `np.isnan(self._data).sum() == self._data.size`, at once
// where nothing can tell (the same conditions as the loop's, guards.hpp): 1 or 0 for its
// truth, reading the data only up to its first value that is not NaN; -1, with nothing
// visible done, where the test must run as written. Never raises, never warns.
int all_nan(PyObject *self);

} // namespace voduv::fast_path
