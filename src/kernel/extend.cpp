// The line extension (see extend.hpp).
#include "kernel/extend.hpp"

namespace voduv::kernel {
namespace {

// The index of the line that index i (any integer) stands for.
std::ptrdiff_t source_index(std::ptrdiff_t i, std::ptrdiff_t n, Extension how) noexcept {
    switch (how) {
    case Extension::nearest: return i < 0 ? 0 : n - 1;
    case Extension::wrap: {
        const std::ptrdiff_t r = i % n;
        return r < 0 ? r + n : r;
    }
    case Extension::mirror: {
        if (n == 1) return 0;
        const std::ptrdiff_t period = 2 * n - 2;
        std::ptrdiff_t r = i % period;
        if (r < 0) r += period;
        return r < n ? r : period - r;
    }
    case Extension::zeros: break;
    }
    return -1;
}

} // namespace

void extended(const double *x, std::ptrdiff_t n, std::ptrdiff_t from, std::ptrdiff_t count,
              Extension how, double *dst) noexcept {
    for (std::ptrdiff_t k = 0; k < count; ++k) {
        const std::ptrdiff_t i = from + k;
        if (i >= 0 && i < n) {
            dst[k] = x[i];
        } else {
            const std::ptrdiff_t s = source_index(i, n, how);
            dst[k] = s < 0 ? 0.0 : x[s];
        }
    }
}

} // namespace voduv::kernel
