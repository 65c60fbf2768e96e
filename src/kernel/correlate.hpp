// The correlation of one line's interior, as SciPy's correlate1d computes each output.
//
// Output i of a filter of `size` weights w[0..size-1] reads x[i .. i + size - 1]; its centre
// is c = i + size / 2. Each output is one fixed sequence of double operations, chosen by the
// shape of the weights (Branch):
//   symmetric      y = x[c]*w[m];          then y += (x[c+j] + x[c-j]) * w[m+j], j = -m .. -1
//   antisymmetric  y = x[c]*w[m];          then y += (x[c+j] - x[c-j]) * w[m+j], j = -m .. -1
//   general        y = x[c+s2]*w[m+s2];    then y += x[c+j] * w[m+j],          j = -m .. s2-1
// with m = size / 2 and s2 = size - m - 1. A vector lane runs exactly that sequence for its
// own output point, so every width gives the same bits, provided nothing is reordered or
// fused: the kernel's sources are compiled with -ffp-contract=off and never -ffast-math.
#pragma once

#include <cstddef>

namespace voduv::kernel {

enum class Branch { symmetric, antisymmetric, general };

// SciPy's test: only an odd number of weights can be symmetric, mirrored weights may differ
// by up to DBL_EPSILON; failing that, antisymmetric by the same bound; failing both, general.
Branch branch_of(const double *w, std::ptrdiff_t size) noexcept;

// y[0 .. n-1] from x[0 .. n + size - 2], contiguous doubles.
using LineKernel = void (*)(const double *x, double *y, std::ptrdiff_t n, const double *w,
                            std::ptrdiff_t size, Branch branch) noexcept;

// The same with taps `d` doubles apart: y[q] from x[q], x[q + d], ..., x[q + (size-1) d], for
// d lines laid side by side, point after point (y[0 .. n-1] from x[0 .. n + (size-1) d - 1]).
using AcrossKernel = void (*)(const double *x, double *y, std::ptrdiff_t n, const double *w,
                              std::ptrdiff_t size, Branch branch, std::ptrdiff_t d) noexcept;

// One entry per vector unit the module is built for, narrowest first.
struct Width {
    const char *name;
    LineKernel run;
    bool (*available)() noexcept;
    AcrossKernel across;
};

extern const Width widths[];
extern const std::size_t width_count;

// The widest unit this processor runs (sse2 at least).
const Width *widest_width() noexcept;

// Each unit's kernel, compiled in a file of its own with that unit's instruction set.
void correlate_scalar(const double *, double *, std::ptrdiff_t, const double *, std::ptrdiff_t,
                      Branch) noexcept;
void correlate_sse2(const double *, double *, std::ptrdiff_t, const double *, std::ptrdiff_t,
                    Branch) noexcept;
void correlate_avx2(const double *, double *, std::ptrdiff_t, const double *, std::ptrdiff_t,
                    Branch) noexcept;
void correlate_avx512(const double *, double *, std::ptrdiff_t, const double *, std::ptrdiff_t,
                      Branch) noexcept;

void correlate_across_scalar(const double *, double *, std::ptrdiff_t, const double *,
                             std::ptrdiff_t, Branch, std::ptrdiff_t) noexcept;
void correlate_across_sse2(const double *, double *, std::ptrdiff_t, const double *,
                           std::ptrdiff_t, Branch, std::ptrdiff_t) noexcept;
void correlate_across_avx2(const double *, double *, std::ptrdiff_t, const double *,
                           std::ptrdiff_t, Branch, std::ptrdiff_t) noexcept;
void correlate_across_avx512(const double *, double *, std::ptrdiff_t, const double *,
                             std::ptrdiff_t, Branch, std::ptrdiff_t) noexcept;

} // namespace voduv::kernel
