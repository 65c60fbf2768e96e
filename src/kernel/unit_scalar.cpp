// The scalar unit's kernel (1 double per step), compiled with its own instruction-set flags.
#include "kernel/lanes.hpp"

namespace voduv::kernel {

void correlate_scalar(const double *x, double *y, std::ptrdiff_t n, const double *w,
                      std::ptrdiff_t size, Branch branch) noexcept {
    correlate_lanes<1>(x, y, n, w, size, branch);
}

void correlate_across_scalar(const double *x, double *y, std::ptrdiff_t n, const double *w,
                             std::ptrdiff_t size, Branch branch, std::ptrdiff_t d) noexcept {
    correlate_lanes<1>(x, y, n, w, size, branch, d);
}

} // namespace voduv::kernel
