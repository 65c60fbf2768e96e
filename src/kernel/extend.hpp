// The values beyond the ends of a line, as SciPy's line extension makes them.
#pragma once

#include <cstddef>

namespace voduv::kernel {

// mirror: ... x2 x1 | x0 x1 ... xn-1 | xn-2 ...  (period 2n - 2; a single point repeats)
// nearest: the end's value; wrap: period n; zeros: +0.0 (the 'constant' mode with cval 0).
enum class Extension { mirror, nearest, wrap, zeros };

// The index of the line (of n >= 1 points) that index i, anywhere, stands for; -1 for zeros.
std::ptrdiff_t source_of(std::ptrdiff_t i, std::ptrdiff_t n, Extension how) noexcept;

// A line of n points known by its first `head_len` values and its last `tail_len` ones (all
// of it when head_len is n).
struct Pieces {
    const double *head;
    std::ptrdiff_t head_len;
    const double *tail;
    std::ptrdiff_t tail_len;
    std::ptrdiff_t n;           // at least 1
};

// dst[k] = the extended line's value at index from + k, k < count; `from` may lie before the
// line and from + count beyond it, by any amount, as long as every index it stands for is
// one of the known values.
void extended(const Pieces &line, std::ptrdiff_t from, std::ptrdiff_t count, Extension how,
              double *dst) noexcept;

} // namespace voduv::kernel
