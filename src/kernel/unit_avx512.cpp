// The avx512 unit's kernel (8 doubles per step), compiled with its own instruction-set flags.
#include "kernel/lanes.hpp"

namespace voduv::kernel {

void correlate_avx512(const double *x, double *y, std::ptrdiff_t n, const double *w,
                      std::ptrdiff_t size, Branch branch) noexcept {
    correlate_lanes<8>(x, y, n, w, size, branch);
}

void correlate_across_avx512(const double *x, double *y, std::ptrdiff_t n, const double *w,
                             std::ptrdiff_t size, Branch branch, std::ptrdiff_t d) noexcept {
    correlate_lanes<8>(x, y, n, w, size, branch, d);
}

} // namespace voduv::kernel
