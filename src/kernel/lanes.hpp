// The kernel body, written once on GCC vector types of `Lanes` doubles and instantiated by
// each unit's file under that unit's instruction-set flags. Element-wise + and * on vector
// types are exactly the per-lane IEEE operations, in the order written; additions and
// multiplications go through ops() below, which also fixes their operands' order. Everything here has
// internal linkage: each unit's file gets its own copy built for its own instruction set, and
// the linker can never hand one unit's code (say, the one-lane tail) to another.
#pragma once

#include "kernel/correlate.hpp"

#include <cstring>

namespace voduv::kernel {
namespace {

// a + b and a * b, with `a` as the instruction's first source operand. The value of a sum or
// product does not depend on the order of its operands, but which NaN it returns when both
// are NaN does: x86 returns the first source's. SciPy's kernel, as built, returns the NaN of
// the operand written first (the left of a pair, the sum so far before a product), and a
// compiler may swap the operands of + and * at will; these instructions, written out, keep
// the order. The register constraint is the widest the unit has ("v": xmm/ymm/zmm 0-31
// with AVX-512, "x" otherwise); the VEX form wherever the file is built with AVX.
#if defined(__AVX512F__)
#define VODUV_VREG "v"
#else
#define VODUV_VREG "x"
#endif

// VODUV_KERNEL_PLAIN_OPS (a test build only) leaves + and * to the compiler, to show what
// contraction would do to them.
#if defined(VODUV_KERNEL_PLAIN_OPS)
template <class V>
inline V add(V a, V b) noexcept { return a + b; }
template <class V>
inline V mul(V a, V b) noexcept { return a * b; }
#else
template <class V>
inline V add(V a, V b) noexcept {
    V r;
#if defined(__AVX__)
    if constexpr (sizeof(V) == sizeof(double))
        asm("vaddsd %2, %1, %0" : "=" VODUV_VREG(r) : VODUV_VREG(a), VODUV_VREG(b));
    else
        asm("vaddpd %2, %1, %0" : "=" VODUV_VREG(r) : VODUV_VREG(a), VODUV_VREG(b));
#else
    r = a;
    if constexpr (sizeof(V) == sizeof(double))
        asm("addsd %1, %0" : "+x"(r) : "x"(b));
    else
        asm("addpd %1, %0" : "+x"(r) : "x"(b));
#endif
    return r;
}

template <class V>
inline V mul(V a, V b) noexcept {
    V r;
#if defined(__AVX__)
    if constexpr (sizeof(V) == sizeof(double))
        asm("vmulsd %2, %1, %0" : "=" VODUV_VREG(r) : VODUV_VREG(a), VODUV_VREG(b));
    else
        asm("vmulpd %2, %1, %0" : "=" VODUV_VREG(r) : VODUV_VREG(a), VODUV_VREG(b));
#else
    r = a;
    if constexpr (sizeof(V) == sizeof(double))
        asm("mulsd %1, %0" : "+x"(r) : "x"(b));
    else
        asm("mulpd %1, %0" : "+x"(r) : "x"(b));
#endif
    return r;
}
#endif

#undef VODUV_VREG

template <int Lanes>
struct Lane {
    typedef double type __attribute__((vector_size(Lanes * sizeof(double))));
    static type load(const double *p) noexcept {
        type v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(double *p, type v) noexcept { std::memcpy(p, &v, sizeof v); }
    static type splat(double d) noexcept {
        type v;
        for (int k = 0; k < Lanes; ++k) v[k] = d;
        return v;
    }
};

template <>
struct Lane<1> {
    using type = double;
    // Through memcpy like the wider lanes: a buffer's doubles need not be aligned.
    static type load(const double *p) noexcept {
        type v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(double *p, type v) noexcept { std::memcpy(p, &v, sizeof v); }
    static type splat(double d) noexcept { return d; }
};

// `Unroll` independent vectors of outputs per step, so that the additions of one tap overlap.
// Taps lie `d` doubles apart (1 along a line; the width of a block of lines laid side by side
// when lines are smoothed across, kernel/whole.cpp).
template <int Lanes, int Unroll, Branch B>
inline std::ptrdiff_t run_block(const double *x, double *y, std::ptrdiff_t n, const double *w,
                                std::ptrdiff_t size, std::ptrdiff_t d) noexcept {
    using L = Lane<Lanes>;
    using V = typename L::type;
    constexpr std::ptrdiff_t step = Lanes * Unroll;
    const std::ptrdiff_t m = size / 2;
    const std::ptrdiff_t s2 = size - m - 1;
    const double *fw = w + m;
    std::ptrdiff_t i = 0;
    for (; i + step <= n; i += step) {
        const double *c = x + i + m * d;
        V acc[Unroll];
        if constexpr (B == Branch::general) {
            const V first = L::splat(fw[s2]);
            for (int u = 0; u < Unroll; ++u)
                acc[u] = mul(L::load(c + s2 * d + u * Lanes), first);
            for (std::ptrdiff_t j = -m; j < s2; ++j) {
                const V wj = L::splat(fw[j]);
                for (int u = 0; u < Unroll; ++u)
                    acc[u] = add(acc[u], mul(L::load(c + j * d + u * Lanes), wj));
            }
        } else {
            const V centre = L::splat(fw[0]);
            for (int u = 0; u < Unroll; ++u) acc[u] = mul(L::load(c + u * Lanes), centre);
            for (std::ptrdiff_t j = -m; j < 0; ++j) {
                const V wj = L::splat(fw[j]);
                for (int u = 0; u < Unroll; ++u) {
                    const V left = L::load(c + j * d + u * Lanes);
                    const V right = L::load(c - j * d + u * Lanes);
                    if constexpr (B == Branch::symmetric)
                        acc[u] = add(acc[u], mul(add(left, right), wj));
                    else
                        acc[u] = add(acc[u], mul(left - right, wj));
                }
            }
        }
        for (int u = 0; u < Unroll; ++u) L::store(y + i + u * Lanes, acc[u]);
    }
    return i;
}

template <int Lanes, Branch B>
inline void run_line(const double *x, double *y, std::ptrdiff_t n, const double *w,
                     std::ptrdiff_t size, std::ptrdiff_t d) noexcept {
    std::ptrdiff_t done = run_block<Lanes, 4, B>(x, y, n, w, size, d);
    if constexpr (Lanes > 1)
        done += run_block<Lanes, 1, B>(x + done, y + done, n - done, w, size, d);
    run_block<1, 1, B>(x + done, y + done, n - done, w, size, d);
}

template <int Lanes>
inline void correlate_lanes(const double *x, double *y, std::ptrdiff_t n, const double *w,
                            std::ptrdiff_t size, Branch branch, std::ptrdiff_t d = 1) noexcept {
    switch (branch) {
    case Branch::symmetric: run_line<Lanes, Branch::symmetric>(x, y, n, w, size, d); break;
    case Branch::antisymmetric:
        run_line<Lanes, Branch::antisymmetric>(x, y, n, w, size, d);
        break;
    case Branch::general: run_line<Lanes, Branch::general>(x, y, n, w, size, d); break;
    }
}

} // namespace
} // namespace voduv::kernel
