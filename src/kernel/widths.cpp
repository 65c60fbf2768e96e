// The vector units the module is built for, and which of them this processor has.
#include "kernel/correlate.hpp"

#include <cfloat>
#include <cmath>

namespace voduv::kernel {

// Sorts a filter's coefficients by their symmetry about the centre, and tables the correlation
// routines by vector unit, each with a test of whether this processor can run it.
Branch branch_of(const double *w, std::ptrdiff_t size) noexcept {
    if (size % 2 == 0) return Branch::general;
    const std::ptrdiff_t m = size / 2;
    bool symmetric = true;
    // A NaN difference compares false and so counts as symmetric.
    for (std::ptrdiff_t k = 1; k <= m && symmetric; ++k)
        symmetric = !(std::fabs(w[m + k] - w[m - k]) > DBL_EPSILON);
    if (symmetric) return Branch::symmetric;
    // Mirrored pairs must cancel: {-0.5, 0, 0.5} differs by 1 above but sums to 0 here. The centre
    // w[m] is not checked.
    for (std::ptrdiff_t k = 1; k <= m; ++k)
        if (std::fabs(w[m + k] + w[m - k]) > DBL_EPSILON) return Branch::general;
    return Branch::antisymmetric;
}

namespace {

bool always() noexcept { return true; }
bool has_avx2() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
bool has_avx512() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}

} // namespace

// Keep these narrowest first: widest_width() takes the last available entry, with the first as its
// fallback.
const Width widths[] = {
    {"scalar", correlate_scalar, always, correlate_across_scalar},
    {"sse2", correlate_sse2, always, correlate_across_sse2},     // the x86-64 baseline
    {"avx2", correlate_avx2, has_avx2, correlate_across_avx2},
    {"avx512", correlate_avx512, has_avx512, correlate_across_avx512},
};
const std::size_t width_count = sizeof widths / sizeof widths[0];

const Width *widest_width() noexcept {
    const Width *best = &widths[0];
    for (std::size_t k = 0; k < width_count; ++k)
        if (widths[k].available()) best = &widths[k];
    return best;
}

} // namespace voduv::kernel
