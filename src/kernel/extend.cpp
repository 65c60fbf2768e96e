// The line extension (see extend.hpp).
#include "kernel/extend.hpp"

namespace voduv::kernel {

std::ptrdiff_t source_of(std::ptrdiff_t i, std::ptrdiff_t n, Extension how) noexcept {
    switch (how) {
    // Relies on i lying outside the line, as it does when extended calls: every i >= 0 gives the
    // last point.
    case Extension::nearest: return i < 0 ? 0 : n - 1;
    case Extension::wrap: {
        const std::ptrdiff_t r = i % n;
        return r < 0 ? r + n : r;
    }
    case Extension::mirror: {
        // One point would make the period 0, and the remainder below a division by zero.
        if (n == 1) return 0;
        const std::ptrdiff_t period = 2 * n - 2;
        std::ptrdiff_t r = i % period;
        if (r < 0) r += period;
        // With n = 4 the period is 6: i = -1 becomes r = 5 and gives 1; i = 4 gives 2.
        return r < n ? r : period - r;
    }
    case Extension::zeros: break;
    }
    return -1;
}

void extended(const Pieces &line, std::ptrdiff_t from, std::ptrdiff_t count, Extension how,
              double *dst) noexcept {
    const std::ptrdiff_t n = line.n, tail_start = n - line.tail_len;
    for (std::ptrdiff_t k = 0; k < count; ++k) {
        std::ptrdiff_t i = from + k;
        if (i < 0 || i >= n) {
            i = source_of(i, n, how);
            if (i < 0) {
                dst[k] = 0.0;
                continue;
            }
        }
        // Where head and tail overlap, head is read; an index from head_len up to tail_start would
        // read before tail.
        dst[k] = i < line.head_len ? line.head[i] : line.tail[i - tail_start];
    }
}

} // namespace voduv::kernel
