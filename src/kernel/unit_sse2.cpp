// The sse2 unit's kernel (2 doubles per step), compiled with its own instruction-set flags.
#include "kernel/lanes.hpp"

namespace voduv::kernel {

void correlate_sse2(const double *x, double *y, std::ptrdiff_t n, const double *w,
                    std::ptrdiff_t size, Branch branch) noexcept {
    correlate_lanes<2>(x, y, n, w, size, branch);
}

void correlate_across_sse2(const double *x, double *y, std::ptrdiff_t n, const double *w,
                           std::ptrdiff_t size, Branch branch, std::ptrdiff_t d) noexcept {
    correlate_lanes<2>(x, y, n, w, size, branch, d);
}

} // namespace voduv::kernel
