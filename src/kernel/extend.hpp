// The values beyond the ends of a line, as SciPy's line extension makes them.
#pragma once

#include <cstddef>

namespace voduv::kernel {

// mirror: ... x2 x1 | x0 x1 ... xn-1 | xn-2 ...  (period 2n - 2; a single point repeats)
// nearest: the end's value; wrap: period n; zeros: +0.0 (the 'constant' mode with cval 0).
enum class Extension { mirror, nearest, wrap, zeros };

// dst[k] = the extended line's value at index from + k, k < count, for the line x[0 .. n-1]
// (n >= 1); `from` may lie before the line and from + count beyond it, by any amount.
void extended(const double *x, std::ptrdiff_t n, std::ptrdiff_t from, std::ptrdiff_t count,
              Extension how, double *dst) noexcept;

} // namespace voduv::kernel
