// savgol_filter's end fits (see fit.hpp).
#include "kernel/fit.hpp"

#include "kernel/scratch.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace voduv::kernel {
namespace {

// LAPACK's least-squares solver by the singular value decomposition, as Fortran exports it.
template <class T>
using Gelsd = void (*)(const int *m, const int *n, const int *nrhs, T *a, const int *lda, T *b,
                       const int *ldb, T *s, const T *rcond, int *rank, T *work,
                       const int *lwork, int *iwork, int *info);

// The LAPACK SciPy's own wrappers call: the shared library already in the process (none is
// loaded here). Until SciPy has loaded it, every call looks again.
std::atomic<Gelsd<double>> found_dgelsd{nullptr};
std::atomic<Gelsd<float>> found_sgelsd{nullptr};

void look_for_lapack() noexcept {
    if (found_sgelsd.load(std::memory_order_acquire) != nullptr) return;
    void *library = dlopen("liblapack.so.3", RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return;
    auto d = reinterpret_cast<Gelsd<double>>(dlsym(library, "dgelsd_"));
    auto s = reinterpret_cast<Gelsd<float>>(dlsym(library, "sgelsd_"));
    if (d == nullptr || s == nullptr) return;
    found_dgelsd.store(d, std::memory_order_release);
    found_sgelsd.store(s, std::memory_order_release);
}

template <class T>
Gelsd<T> gelsd() noexcept {
    look_for_lapack();
    if constexpr (sizeof(T) == sizeof(double))
        return found_dgelsd.load(std::memory_order_acquire);
    else
        return found_sgelsd.load(std::memory_order_acquire);
}

// The first byte of every line, in the order SciPy's reshape lists them: the C order of the
// array whose axes 0 and `axis` are exchanged, over every axis but the (new) first.
std::vector<const char *> line_starts(const Py_buffer &v, int axis) {
    std::vector<int> order;
    for (int d = 1; d < v.ndim; ++d) order.push_back(d == axis ? 0 : d);
    std::size_t lines = 1;
    for (int d : order) lines *= std::size_t(v.shape[d]);
    std::vector<const char *> starts;
    starts.reserve(lines);
    std::vector<Py_ssize_t> index(order.size(), 0);
    for (std::size_t k = 0; k < lines; ++k) {
        const char *p = static_cast<const char *>(v.buf);
        for (std::size_t q = 0; q < order.size(); ++q) p += index[q] * v.strides[order[q]];
        starts.push_back(p);
        for (std::size_t q = order.size(); q-- > 0;) {
            if (++index[q] < v.shape[order[q]]) break;
            index[q] = 0;
        }
    }
    return starts;
}

// The interpreter's `int(...)` of the workspace size LAPACK's query gives, as SciPy's
// _check_work_float rounds it (one float32 step up first, for single precision).
template <class T>
long long work_size(T value) noexcept {
    if constexpr (sizeof(T) == sizeof(float))
        value = std::nextafter(value, std::numeric_limits<float>::infinity());
    return static_cast<long long>(value);
}

// The fits of `nrhs` columns of `m` points each, one solve for all (as SciPy's one call of
// lstsq on the matrix of every line's window), evaluated at the window's points [from, to):
// fill(c, column) gives column c (false: decline), store(c, values) takes its values.
template <class T, class Fill, class Store>
bool fit_columns(int m, int order, int nrhs, std::ptrdiff_t from, std::ptrdiff_t to,
                 Fill fill, Store store) noexcept {
    // polyfit: lhs = x[:, None] ** powers (exact by the caller's bound), its columns scaled
    // by sqrt(sum(lhs * lhs, axis=0)), a sum row after row.
    Scratch<T> lhs(std::ptrdiff_t(m) * order), scale(order), b(std::ptrdiff_t(m) * nrhs), s(order);
    Scratch<double> values(to - from);
    if (!lhs || !scale || !b || !s || !values) return false;
    for (int k = 0; k < order; ++k) {
        const int power = order - 1 - k;
        T sum = 0;
        for (int i = 0; i < m; ++i) {
            T v = 1;
            for (int e = 0; e < power; ++e) v = v * T(i);
            lhs.get()[std::size_t(k) * m + i] = v;           // column-major, as gelsd takes it
            const T square = v * v;
            sum = i == 0 ? square : sum + square;
        }
        scale.get()[k] = std::sqrt(sum);
    }
    for (int k = 0; k < order; ++k)
        for (int i = 0; i < m; ++i) lhs.get()[std::size_t(k) * m + i] /= scale.get()[k];
    // The right-hand sides; lstsq refuses non-finite ones.
    for (int c = 0; c < nrhs; ++c) {
        T *column = b.get() + std::size_t(c) * m;
        if (!fill(c, column)) return false;
        for (int i = 0; i < m; ++i)
            if (!std::isfinite(column[i])) return false;
    }
    const T rcond = static_cast<T>(m) * std::numeric_limits<T>::epsilon();

    // lstsq: the workspace query, then gelsd with that workspace.
    const Gelsd<T> solve = gelsd<T>();
    if (solve == nullptr) return false;
    int rank = 0, info = 0, query = -1, iwork_size = 0;
    T optimal = 0;
    solve(&m, &order, &nrhs, lhs.get(), &m, b.get(), &m, s.get(), &rcond, &rank, &optimal, &query,
          &iwork_size, &info);
    if (info != 0) return false;
    const long long lwork_size = work_size(optimal);
    const long long iwork_count = work_size(static_cast<T>(iwork_size));
    if (lwork_size < 1 || lwork_size > INT32_MAX || iwork_count < 1 || iwork_count > INT32_MAX)
        return false;
    const int lwork = int(lwork_size);
    Scratch<T> work(std::ptrdiff_t(lwork_size) + 1);
    Scratch<int> iwork(std::ptrdiff_t(iwork_count) + 1);
    if (!work || !iwork) return false;
    solve(&m, &order, &nrhs, lhs.get(), &m, b.get(), &m, s.get(), &rcond, &rank, work.get(),
          &lwork, iwork.get(), &info);
    if (info != 0 || rank != order) return false;        // SciPy raises or warns there

    // NumPy's arithmetic from here on reports overflow, division by zero and invalid
    // operations as warnings; where any would occur, decline.
    constexpr int reported = FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID;
    std::feclearexcept(reported);
    // lstsq's residuals, np.sum(np.abs(x[n:]) ** 2, axis=0): only whether they overflow
    // matters, and a bound decides it for every order of the sum.
    const T limit = std::sqrt(std::numeric_limits<T>::max() / T(2 * m));
    for (int c = 0; c < nrhs; ++c)
        for (int i = order; i < m; ++i)
            if (!(std::fabs(b.get()[std::size_t(c) * m + i]) <= limit)) return false;
    // c = (c.T / scale).T, then polyval by Horner's rule from y = zeros.
    for (int c = 0; c < nrhs; ++c) {
        T *coeffs = b.get() + std::size_t(c) * m;
        for (int k = 0; k < order; ++k) coeffs[k] = coeffs[k] / scale.get()[k];
        for (std::ptrdiff_t p = from; p < to; ++p) {
            const T t = static_cast<T>(p);
            T y = T(0) * t + coeffs[0];
            for (int k = 1; k < order; ++k) y = y * t + coeffs[k];
            values.get()[p - from] = static_cast<double>(y);
        }
        store(c, values.get());
    }
    return !std::fetestexcept(reported);
}

// One end of every line of the buffers: the window [first, first + window), evaluated at
// [first + from, first + to).
template <class T>
bool fit_end(const EndFits &f, const std::vector<const char *> &ins,
             const std::vector<char *> &outs, std::ptrdiff_t first, std::ptrdiff_t from,
             std::ptrdiff_t to) noexcept {
    const int m = int(f.window);
    const std::ptrdiff_t in_stride = f.input->strides[f.axis];
    const std::ptrdiff_t out_stride = f.output->strides[f.axis];
    Scratch<double> line(m);
    if (!line) return false;
    auto fill = [&](int c, T *column) noexcept {
        f.read(ins[c] + first * in_stride, in_stride, m, line.get());
        for (int i = 0; i < m; ++i) column[i] = static_cast<T>(line.get()[i]);
        return true;
    };
    auto store = [&](int c, const double *values) noexcept {
        f.write(values, outs[c] + (first + from) * out_stride, out_stride, to - from);
    };
    return fit_columns<T>(m, int(f.polyorder + 1), int(ins.size()), from, to, fill, store);
}

template <class T>
bool fit_window_as(const double *x, std::ptrdiff_t window, std::ptrdiff_t polyorder,
                   std::ptrdiff_t from, std::ptrdiff_t to, double *y) noexcept {
    auto fill = [&](int, T *column) noexcept {
        for (std::ptrdiff_t i = 0; i < window; ++i) column[i] = static_cast<T>(x[i]);
        return true;
    };
    auto store = [&](int, const double *values) noexcept {
        if (to > from) std::memcpy(y, values, sizeof(double) * std::size_t(to - from));
    };
    return fit_columns<T>(int(window), int(polyorder + 1), 1, from, to, fill, store);
}

template <class T>
bool fit_both(const EndFits &f) noexcept {
    try {
        const std::vector<const char *> ins = line_starts(*f.input, f.axis);
        const std::vector<const char *> outs_c = line_starts(*f.output, f.axis);
        std::vector<char *> outs(outs_c.size());
        for (std::size_t k = 0; k < outs.size(); ++k) outs[k] = const_cast<char *>(outs_c[k]);
        if (ins.size() > std::size_t(INT32_MAX)) return false;
        const std::ptrdiff_t n = f.input->shape[f.axis], half = f.window / 2;
        return fit_end<T>(f, ins, outs, 0, 0, half) &&
               fit_end<T>(f, ins, outs, n - f.window, f.window - half, f.window);
    } catch (...) {                 // the line lists' memory
        return false;
    }
}

} // namespace

bool native_fits_available(std::ptrdiff_t window, std::ptrdiff_t polyorder,
                           bool single) noexcept {
    if (window < 1 || polyorder < 0 || polyorder >= window || window > INT32_MAX) return false;
    if (single ? gelsd<float>() == nullptr : gelsd<double>() == nullptr) return false;
    // Every power i ** k of the Vandermonde matrix an integer the precision holds exactly.
    const double exact = single ? 16777216.0 : 9007199254740992.0;
    double power = 1;
    for (std::ptrdiff_t k = 0; k < polyorder; ++k) {
        power *= double(window - 1);
        if (power > exact) return false;
    }
    return true;
}

bool fit_window(const double *x, std::ptrdiff_t window, std::ptrdiff_t polyorder, bool single,
                std::ptrdiff_t from, std::ptrdiff_t to, double *y) noexcept {
    if (!native_fits_available(window, polyorder, single)) return false;
    return single ? fit_window_as<float>(x, window, polyorder, from, to, y)
                  : fit_window_as<double>(x, window, polyorder, from, to, y);
}

bool fit_ends_natively(const EndFits &f) noexcept {
    if (!native_fits_available(f.window, f.polyorder, f.single)) return false;
    return f.single ? fit_both<float>(f) : fit_both<double>(f);
}

} // namespace voduv::kernel
