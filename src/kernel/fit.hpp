// savgol_filter's 'interp' end fits, computed as SciPy computes them.
//
// For each end of the axis, SciPy's _fit_edge takes the `window` points there of every line
// as the columns of one matrix (the lines in the C order of the array with the axis moved to
// the front), fits them all at once through polyfit (a Vandermonde matrix of 0 .. window - 1,
// its columns scaled by their norms) and scipy.linalg.lstsq (LAPACK's gelsd, optimal
// workspace), divides by the scales, and evaluates each polynomial by Horner's rule at the
// window // 2 end points, in the array's own precision (float32 for float32). This does the
// same operations in the same order, with the same gelsd: the one of the LAPACK library the
// process has already loaded for SciPy. It declines (false) wherever SciPy would warn or
// raise (a non-finite value in a window, a rank below polyorder + 1, a floating-point event
// of NumPy's arithmetic), where a power of the Vandermonde matrix would not be exact (NumPy's
// power need not be correctly rounded), and where no such LAPACK is loaded.
#pragma once

#include "kernel/convert.hpp"

#include <Python.h>

#include <cstddef>

namespace voduv::kernel {

struct EndFits {
    const Py_buffer *input;          // the pass's input
    Reader read;                     // its items as doubles
    const Py_buffer *output;         // the pass's output: its ends are replaced
    Writer write;
    int axis;                        // 0 .. ndim - 1
    std::ptrdiff_t window, polyorder;
    bool single;                     // float32 arithmetic (float32 input and output)
};

// Whether the fits can be made natively for these parameters at all (LAPACK loaded, exact
// Vandermonde powers); cheap, and needs no interpreter lock.
bool native_fits_available(std::ptrdiff_t window, std::ptrdiff_t polyorder,
                           bool single) noexcept;

// Replaces the ends of every line of `output`; false (output's ends unspecified) where the
// fits decline. Needs no interpreter lock; allocates with PyMem_RawMalloc.
bool fit_ends_natively(const EndFits &fits) noexcept;

// The fit of one window x[0 .. window-1], the line alone in its array (SciPy's solve then has
// this one column), evaluated at the window's points [from, to) into y[0 .. to-from-1]; false
// where it declines. For float32, x holds float32 values.
bool fit_window(const double *x, std::ptrdiff_t window, std::ptrdiff_t polyorder, bool single,
                std::ptrdiff_t from, std::ptrdiff_t to, double *y) noexcept;

} // namespace voduv::kernel
