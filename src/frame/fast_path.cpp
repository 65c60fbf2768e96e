#include "frame/fast_path.hpp"

#include "frame/cache.hpp"
#include "frame/coefficients.hpp"
#include "frame/guards.hpp"
#include "frame/state.hpp"
#include "frame/watchers.hpp"

#ifdef VODUV_WHOLE_KERNEL
#include "kernel/convert.hpp"
#include "kernel/fit.hpp"
#include "kernel/whole.hpp"
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace voduv::fast_path {

bool failed_quietly() {
    if (PyErr_ExceptionMatches(PyExc_MemoryError) || PyErr_ExceptionMatches(PyExc_RecursionError)) {
        PyErr_Clear();
        return true;
    }
    return !PyErr_Occurred();
}

Ref clip_window(PyObject *window_size, PyObject *max_window_size) {
    // Exact ints of less than 62 bits: no bound of int64 is near (NumPy's clip checks them).
    constexpr long long kLimit = 1LL << 61;
    if (!PyLong_CheckExact(window_size) || !PyLong_CheckExact(max_window_size)) return {};
    auto *w = reinterpret_cast<PyLongObject *>(window_size);
    auto *n = reinterpret_cast<PyLongObject *>(max_window_size);
    if (!PyUnstable_Long_IsCompact(w) || !PyUnstable_Long_IsCompact(n)) return {};
    const long long wv = PyUnstable_Long_CompactValue(w), nv = PyUnstable_Long_CompactValue(n);
    if (wv >= kLimit || wv <= -kLimit || nv >= kLimit || nv < 0) return {};
    const guards::Tree *tree = guards::tree();
    if (!tree || !guards::environment_allows()) return {};
    const long long clipped = std::min(std::max(wv, 1LL), nv);
    Ref value = Ref::steal(PyLong_FromLongLong(clipped));
    if (!value) {
        PyErr_Clear();
        return {};
    }
    // np.int64(value): the scalar type's own constructor (C)
    PyObject *args[] = {value.get()};
    Ref result = Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject *>(tree->int64), args,
                                                1, nullptr));
    if (!result || Py_TYPE(result.get()) != tree->int64) {
        PyErr_Clear();
        return {};
    }
    return result;
}

#ifndef VODUV_WHOLE_KERNEL
int savgol_passes(PyObject *, PyObject *, PyObject *, Py_ssize_t, Ref &) { return 0; }
int all_nan(PyObject *) { return -1; }
#else
namespace {

// Largest window and polynomial order taken: savgol_coeffs' powers x**order stay far from
// overflow there (no floating-point warning is possible), and its least-squares solve is small.
constexpr std::int64_t kMaxWindow = 4096;
constexpr std::int64_t kMaxOrder = 20;

// A buffer view released when it goes away.
struct View {
    Py_buffer b{};
    bool held = false;
    ~View() {
        if (held) PyBuffer_Release(&b);
    }
    View() = default;
    View(const View &) = delete;
    View &operator=(const View &) = delete;
    bool get(PyObject *obj, int flags) {
        held = PyObject_GetBuffer(obj, &b, flags) == 0;
        if (!held) PyErr_Clear();
        return held;
    }
    void release() {
        if (held) PyBuffer_Release(&b);
        held = false;
    }
};

// The instance attributes `ids` of an exact Smooth with untouched classes, as the loop's reads
// find them, held in `out`; false where that cannot be read without running code. The classes
// define none of these names, so each is the instance's own entry. An instance keeps its
// attributes inline (keys are exact str then, compared without code) until something asks for
// its __dict__, which makes a dict of its own: that dict is read only when its keys are all
// exact str. The instance's dict is never made here (a visit of what the instance holds tells
// which of the two it has: its values, or one dict).
bool instance_attrs(PyObject *self, const name::Id *ids, int n, Ref *out) {
    if (!(Py_TYPE(self)->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return false;
    struct Seen {
        int count = 0;
        PyObject *first = nullptr;
    } seen;
    PyObject_VisitManagedDict(self, [](PyObject *o, void *arg) -> int {
        auto *s = static_cast<Seen *>(arg);
        if (!s->count++) s->first = o;
        return 0;
    }, &seen);
    if (seen.count == 1 && PyDict_CheckExact(seen.first)) {
        // One dict: the instance's own, or (with a single attribute) a dict value. Asking for
        // the instance's dict tells: it is the same object only in the first case.
        Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
        if (!dict) PyErr_Clear();
        if (dict.get() != seen.first || !cache::exact_str_keys(dict.get())) return false;
        for (int i = 0; i < n; ++i) {
            out[i] = Ref::borrow(PyDict_GetItemWithError(dict.get(), N(ids[i])));
            if (!out[i]) {
                PyErr_Clear();
                return false;
            }
        }
        return true;
    }
    if (seen.count < 2) return false;
    for (int i = 0; i < n; ++i) {
        PyObject *value = nullptr;
        if (PyObject_GetOptionalAttr(self, N(ids[i]), &value) <= 0) {
            PyErr_Clear();
            return false;
        }
        out[i] = Ref::steal(value);
    }
    return true;
}

// An exact int that fits a machine word, or false.
bool small_int(PyObject *obj, std::int64_t &out) {
    if (!PyLong_CheckExact(obj)) return false;
    auto *l = reinterpret_cast<PyLongObject *>(obj);
    if (!PyUnstable_Long_IsCompact(l)) return false;
    out = PyUnstable_Long_CompactValue(l);
    return true;
}

// --- 'interp': SciPy's end fits, one call of _fit_edge per end ---------------------------------

// Whether the least-squares problem of polyfit's end fit (x = 0 .. window-1 in the pass's
// dtype, columns x**k for k = polyorder .. 0, each scaled to unit norm) has full rank by a
// wide margin, so that LAPACK's rank test (singular values above window * eps of the largest)
// cannot find it deficient and polyfit issues no RankWarning. One-sided Jacobi on the scaled
// columns in double precision.
bool end_fit_well_posed(std::int64_t window, std::int64_t polyorder, bool float32) {
    const std::int64_t m = window, n = polyorder + 1;
    if (n > m) return false;
    std::vector<double> a(std::size_t(m * n));
    for (std::int64_t j = 0; j < n; ++j) {
        double norm = 0;
        for (std::int64_t i = 0; i < m; ++i) {
            const double v = std::pow(double(i), double(polyorder - j));
            a[std::size_t(j * m + i)] = v;
            norm += v * v;
        }
        norm = std::sqrt(norm);
        for (std::int64_t i = 0; i < m; ++i) a[std::size_t(j * m + i)] /= norm;
    }
    for (int sweep = 0; sweep < 60; ++sweep) {
        double off = 0;
        for (std::int64_t p = 0; p < n; ++p)
            for (std::int64_t q = p + 1; q < n; ++q) {
                double alpha = 0, beta = 0, gamma = 0;
                for (std::int64_t i = 0; i < m; ++i) {
                    const double x = a[std::size_t(p * m + i)], y = a[std::size_t(q * m + i)];
                    alpha += x * x;
                    beta += y * y;
                    gamma += x * y;
                }
                if (gamma == 0) continue;
                off = std::max(off, std::fabs(gamma) / std::sqrt(alpha * beta));
                const double zeta = (beta - alpha) / (2 * gamma);
                const double t = std::copysign(1.0, zeta) / (std::fabs(zeta) + std::sqrt(1 + zeta * zeta));
                const double c = 1 / std::sqrt(1 + t * t), s = c * t;
                for (std::int64_t i = 0; i < m; ++i) {
                    const double x = a[std::size_t(p * m + i)], y = a[std::size_t(q * m + i)];
                    a[std::size_t(p * m + i)] = c * x - s * y;
                    a[std::size_t(q * m + i)] = s * x + c * y;
                }
            }
        if (off < 1e-15) break;
    }
    double smax = 0, smin = INFINITY;
    for (std::int64_t j = 0; j < n; ++j) {
        double s = 0;
        for (std::int64_t i = 0; i < m; ++i) s += a[std::size_t(j * m + i)] * a[std::size_t(j * m + i)];
        s = std::sqrt(s);
        smax = std::max(smax, s);
        smin = std::min(smin, s);
    }
    const double eps = float32 ? 1.1920928955078125e-07 : 2.220446049250313e-16;
    // polyfit's rcond is window * eps; a margin of 1000 covers the solver's own rounding (and
    // the float32 columns' rounding) many times over.
    return smin > 1000.0 * double(window) * eps * smax;
}

struct WellPosed {
    std::int64_t window = 0, polyorder = 0;
    bool float32 = false, known = false, answer = false;
};
WellPosed g_well_posed[8];
int g_well_posed_next = 0;

bool end_fit_well_posed_cached(std::int64_t window, std::int64_t polyorder, bool float32) {
    for (const WellPosed &w : g_well_posed)
        if (w.known && w.window == window && w.polyorder == polyorder && w.float32 == float32)
            return w.answer;
    WellPosed &w = g_well_posed[g_well_posed_next];
    g_well_posed_next = (g_well_posed_next + 1) % 8;
    w = WellPosed{window, polyorder, float32, true, end_fit_well_posed(window, polyorder, float32)};
    return w.answer;
}

// Whether every value of a buffer is finite and below `bound` in magnitude (so that the end
// fit's arithmetic can neither overflow nor meet a NaN, and issues no floating-point warning).
bool values_tame(const Py_buffer &b, double bound) {
    const bool dbl = b.itemsize == 8;
    std::vector<Py_ssize_t> index(std::size_t(b.ndim), 0);
    if (b.ndim == 0) return false;
    for (Py_ssize_t d = 0; d < b.ndim; ++d)
        if (b.shape[d] == 0) return true;
    for (;;) {
        const char *p = static_cast<const char *>(b.buf);
        for (Py_ssize_t d = 0; d < b.ndim; ++d) p += index[std::size_t(d)] * b.strides[d];
        double v;
        if (dbl) {
            std::memcpy(&v, p, 8);
        } else {
            float f;
            std::memcpy(&f, p, 4);
            v = f;
        }
        if (!(std::fabs(v) <= bound)) return false;
        Py_ssize_t d = b.ndim - 1;
        while (d >= 0 && ++index[std::size_t(d)] == b.shape[d]) index[std::size_t(d--)] = 0;
        if (d < 0) return true;
    }
}

struct Call {
    const guards::Tree *tree;
    PyObject *src;     // the data
    PyObject *out;     // the result
    PyObject *spare;   // 'interp' with several passes: the other buffer, or null
    const Py_buffer *src_view, *out_view, *spare_view;
    PyObject *window, *polyorder, *delta, *axis;
    std::int64_t window_n, half, length, axis_n, ndim;
    bool float32;
    bool src_is_result_dtype; // the data's dtype is the result's (no astype at pass 0)
    Ref raised; // an exception of another origin met in SciPy's end fits (failed_quietly)
};

PyObject *object_of(const Call &c, const Py_buffer *view) {
    if (view == c.src_view) return c.src;
    if (view == c.out_view) return c.out;
    if (view == c.spare_view) return c.spare;
    return nullptr;
}

// obj[..., start:stop, ...] along the call's axis: ndarray's own subscript (C).
Ref axis_slice(const Call &c, PyObject *obj, std::int64_t start, std::int64_t stop) {
    Ref index = Ref::steal(PyTuple_New(Py_ssize_t(c.ndim)));
    if (!index) return {};
    for (std::int64_t d = 0; d < c.ndim; ++d) {
        PyObject *item = nullptr;
        if (d == c.axis_n) {
            Ref first = Ref::steal(PyLong_FromLongLong(start));
            Ref last = Ref::steal(PyLong_FromLongLong(stop));
            // A null bound would be taken for None: the slice is made only from both.
            if (first && last) item = PySlice_New(first.get(), last.get(), nullptr);
        } else {
            item = PySlice_New(nullptr, nullptr, nullptr);
        }
        if (!item) return {};
        PyTuple_SET_ITEM(index.get(), Py_ssize_t(d), item);
    }
    return Ref::steal(PyObject_GetItem(obj, index.get()));
}

// One end: _fit_edge(x_end, 0, window, interp_start, interp_stop, axis, polyorder, 0, delta,
// y_end), where x_end is the window of input points at that end (as float64 for pass 0 of
// data savgol_filter converts) and y_end the output points of the same window, which
// _fit_edge writes in place. The same values as _fit_edge on the whole line: its fit reads
// only that window, and the positions it evaluates at are counted from the window's start.
bool fit_one_end(const Call &c, PyObject *input, PyObject *output, std::int64_t start,
                 std::int64_t interp_start, std::int64_t interp_stop) {
    Ref x = axis_slice(c, input, start, start + c.window_n);
    if (!x) return false;
    if (input == c.src && !c.src_is_result_dtype) {
        PyObject *args[] = {x.get(), c.tree->float64};
        Ref astype = Ref::steal(PyUnicode_FromString("astype"));
        if (!astype) return false;
        x = Ref::steal(PyObject_VectorcallMethod(astype.get(), args, 2, nullptr));
        if (!x) return false;
    }
    if (Py_TYPE(x.get()) != c.tree->ndarray) return false;
    {
        View v;
        if (!v.get(x.get(), PyBUF_RECORDS_RO)) return false;
        if (!values_tame(v.b, c.float32 ? 1e15 : 1e100)) return false;
    }
    Ref y = axis_slice(c, output, start, start + c.window_n);
    if (!y) return false;
    Ref first = Ref::steal(PyLong_FromLongLong(interp_start));
    Ref last = Ref::steal(PyLong_FromLongLong(interp_stop));
    Ref stop = Ref::steal(PyLong_FromLongLong(c.window_n));
    if (!first || !last || !stop) return false;
    PyObject *args[] = {x.get(), state().int0.get(), stop.get(), first.get(), last.get(), c.axis,
                        c.polyorder, state().int0.get(), c.delta, y.get()};
    Ref written = Ref::steal(PyObject_Vectorcall(c.tree->fit_edge, args, 10, nullptr));
    return written && written.get() == y.get(); // written in place, as for any writable array
}

kernel::Outcome fit_ends(void *context, std::ptrdiff_t, const Py_buffer *input,
                         const Py_buffer *output) {
    Call &c = *static_cast<Call *>(context);
    // The interpreter lock may have been let go since the guards were asked (large calls):
    // asked again before anything of the tree is called.
    if (guards::tree() != c.tree || !guards::environment_allows()) return kernel::Outcome::slow;
    PyObject *in = object_of(c, input), *out = object_of(c, output);
    bool ok = in && out && fit_one_end(c, in, out, 0, 0, c.half) &&
              fit_one_end(c, in, out, c.length - c.window_n, c.window_n - c.half, c.window_n);
    if (PyErr_Occurred() && !failed_quietly()) {
        c.raised = Ref::steal(PyErr_GetRaisedException());
        return kernel::Outcome::slow;
    }
    // Python code ran: what the rest of the call relies on is asked again.
    ok = ok && guards::tree() == c.tree && guards::environment_allows();
    return ok ? kernel::Outcome::done : kernel::Outcome::slow;
}

bool stop(void *) { return guards::stop_requested(); }

// numpy.empty(shape, dtype): a new C-ordered array owning its memory, as savgol_filter's
// numpy.zeros output (every point is written).
Ref new_result(const guards::Tree &tree, PyObject *shape, bool float32) {
    PyObject *args[] = {shape, float32 ? tree.float32 : tree.float64};
    Ref out = Ref::steal(PyObject_Vectorcall(tree.numpy_empty, args, 2, nullptr));
    if (!out) PyErr_Clear();
    if (out && Py_TYPE(out.get()) != tree.ndarray) return {};
    return out;
}


// --- 'interp': the kernel's own end fits, proven once per key ----------------------------------
//
// The kernel's native end fits (kernel/fit.hpp) do SciPy's operations in SciPy's order with
// the LAPACK SciPy loaded. They are used for lines one at a time (1-D data) once proven for
// the key (window, polyorder, precision): at the key's first call, one pass of the tree's own
// savgol_filter on a small probe, against the kernel's pass with its own fits on the same
// probe, bit for bit (about 0.3 ms, once). Several lines are fitted as one solve with many
// right-hand sides, which the 1-D probe does not cover: those keep SciPy's _fit_edge.
// Depends on what savgol_filter runs (guards.hpp) and on the LAPACK library loaded; the
// answers are forgotten with the coefficients, at every function event of the tree.
struct FitProof {
    std::int64_t window = 0, polyorder = 0;
    bool float32 = false, used = false, native = false;
    std::uint64_t function_epoch = 0;
};
FitProof g_fit_proofs[16];
int g_fit_next = 0;

bool native_fits_proven(const guards::Tree &tree, PyObject *window, PyObject *polyorder,
                        PyObject *delta, std::int64_t window_n, std::int64_t order_n,
                        bool float32, const std::vector<double> &weights) {
    for (const FitProof &p : g_fit_proofs)
        if (p.used && p.window == window_n && p.polyorder == order_n && p.float32 == float32 &&
            p.function_epoch == watch::g_function_events)
            return p.native;
    // The answer is stored at the end: the probe runs Python code, during which another
    // thread may take the table's slots.
    const std::uint64_t epoch = watch::g_function_events;
    auto answer = [&](bool native) {
        FitProof &slot = g_fit_proofs[g_fit_next];
        g_fit_next = (g_fit_next + 1) % 16;
        slot = FitProof{window_n, order_n, float32, true, native, epoch};
        return native;
    };
    if (!kernel::native_fits_available(window_n, order_n, float32)) return answer(false);
    // The probe: a smooth curve with some roughness, finite, well inside the fits' range.
    const std::int64_t n = std::max<std::int64_t>(2 * window_n + 7, 32);
    Ref shape = Ref::steal(Py_BuildValue("(L)", static_cast<long long>(n)));
    if (!shape) {
        PyErr_Clear();
        return answer(false);
    }
    Ref probe = new_result(tree, shape.get(), float32);
    Ref mine = new_result(tree, shape.get(), float32);
    if (!probe || !mine) return answer(false);
    {
        View v;
        if (!v.get(probe.get(), PyBUF_RECORDS)) return answer(false);
        for (std::int64_t i = 0; i < n; ++i) {
            const double value = 3.0 * std::sin(0.37 * double(i)) + 0.01 * double(i * i % 17);
            if (float32) static_cast<float *>(v.b.buf)[i] = float(value);
            else static_cast<double *>(v.b.buf)[i] = value;
        }
    }
    // SciPy's own pass: savgol_filter(probe, window, polyorder, delta=delta, mode='interp',
    // axis=0), the tree's root.
    PyObject *args[] = {nullptr, probe.get(), window, polyorder, delta, N(name::interp),
                        state().int0.get()};
    Ref theirs = Ref::steal(PyObject_Vectorcall(tree.savgol_filter, args + 1,
                                                3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                state().kwnames_savgol.get()));
    if (!theirs) {
        failed_quietly(); // cleared, or (of another origin) left set for the caller
        return false;     // not remembered: the next call probes again
    }
    if (Py_TYPE(theirs.get()) != tree.ndarray) return answer(false);
    View in, out, expected;
    if (!in.get(probe.get(), PyBUF_RECORDS_RO) || !out.get(mine.get(), PyBUF_RECORDS) ||
        !expected.get(theirs.get(), PyBUF_RECORDS_RO))
        return answer(false);
    kernel::Whole request;
    request.src = &in.b;
    request.axis = 0;
    request.coeffs = weights.data();
    request.size = std::ptrdiff_t(weights.size());
    request.window = window_n;
    request.polyorder = order_n;
    request.mode = kernel::Mode::interp;
    request.passes = 1;
    request.out = &out.b;
    request.should_stop = stop;
    request.fit_ends = nullptr;
    if (kernel::smooth_whole(request) != kernel::Outcome::done) return answer(false);
    return answer(expected.b.len == out.b.len && PyBuffer_IsContiguous(&expected.b, 'C') &&
                  std::memcmp(expected.b.buf, out.b.buf, std::size_t(out.b.len)) == 0);
}

// Whether every item of a buffer is NaN, read as doubles (as NumPy's isnan sees them: the
// conversion keeps NaN, and integers and bools are never NaN). Stops at the first item that
// is not NaN.
bool every_item_nan(const Py_buffer &b, kernel::Reader read) {
    if (b.ndim < 1) return false;
    Py_ssize_t outer = 1;
    for (Py_ssize_t d = 0; d + 1 < b.ndim; ++d) outer *= b.shape[d];
    const Py_ssize_t inner = b.shape[b.ndim - 1], stride = b.strides[b.ndim - 1];
    std::vector<Py_ssize_t> index(std::size_t(b.ndim), 0);
    double chunk[256];
    for (Py_ssize_t o = 0; o < outer; ++o) {
        const char *p = static_cast<const char *>(b.buf);
        for (Py_ssize_t d = 0; d + 1 < b.ndim; ++d) p += index[std::size_t(d)] * b.strides[d];
        for (Py_ssize_t i = 0; i < inner; i += 256) {
            const Py_ssize_t n = std::min<Py_ssize_t>(256, inner - i);
            read(p + i * stride, stride, n, chunk);
            for (Py_ssize_t k = 0; k < n; ++k)
                if (!std::isnan(chunk[k])) return false;
        }
        for (Py_ssize_t d = b.ndim - 2; d >= 0 && ++index[std::size_t(d)] == b.shape[d]; --d)
            index[std::size_t(d)] = 0;
    }
    return true;
}

} // namespace

int all_nan(PyObject *self) {
    const guards::Tree *tree = guards::tree();
    if (!tree || !guards::exact_smooth(self) || !guards::environment_allows()) return -1;
    static constexpr name::Id kData[] = {name::_data};
    Ref held;
    if (!instance_attrs(self, kData, 1, &held)) return -1;
    PyObject *data = held.get();
    if (Py_TYPE(data) != tree->ndarray) return -1;
    View v;
    if (!v.get(data, PyBUF_RECORDS_RO)) return -1;
    bool doubles = false;
    kernel::Reader read = kernel::reader_for(v.b.format, v.b.itemsize, &doubles);
    if (!read || v.b.ndim < 1) return -1;
    for (Py_ssize_t d = 0; d < v.b.ndim; ++d)
        if (v.b.shape[d] == 0) return 1; // no elements: a count of 0 equals a size of 0
    return every_item_nan(v.b, read) ? 1 : 0;
}

int savgol_passes(PyObject *self, PyObject *polyorder, PyObject *delta, Py_ssize_t rounds,
                  Ref &sm_data) {
    if (rounds < 1 || !guards::may_be_array(sm_data.get())) return 0;
    const guards::Tree *tree = guards::tree();
    if (!tree || !guards::exact_smooth(self) || !guards::environment_allows()) return 0;
    PyObject *data = sm_data.get();
    if (Py_TYPE(data) != tree->ndarray) return 0;
    // The instance's attributes, as the loop reads them, held from here on: Python code may run
    // (savgol_coeffs on a new key).
    static constexpr name::Id kRead[] = {name::_window_size, name::_edge_mode, name::_axis};
    Ref attrs[3];
    if (!instance_attrs(self, kRead, 3, attrs)) return 0;
    Ref window = std::move(attrs[0]), mode_ref = std::move(attrs[1]), axis = std::move(attrs[2]),
        order = Ref::borrow(polyorder), step = Ref::borrow(delta);
    std::int64_t window_n, order_n, axis_n;
    bool window_is_int64 = false;
    if (!small_int(window.get(), window_n)) {
        if (Py_TYPE(window.get()) != tree->int64) return 0;
        Ref index = Ref::steal(PyNumber_Index(window.get())); // np.int64's own __index__ (C)
        if (!index || !small_int(index.get(), window_n)) {
            PyErr_Clear();
            return 0;
        }
        window_is_int64 = true;
    }
    if (!small_int(order.get(), order_n) || !small_int(axis.get(), axis_n)) return 0;
    std::uint64_t delta_bits;
    bool delta_is_float = false;
    if (std::int64_t d; small_int(step.get(), d)) {
        delta_bits = std::uint64_t(d);
    } else if (PyFloat_CheckExact(step.get())) {
        const double d = PyFloat_AS_DOUBLE(step.get());
        std::memcpy(&delta_bits, &d, 8);
        delta_is_float = true;
    } else {
        return 0;
    }
    if (order_n < 0 || order_n >= window_n || window_n > kMaxWindow || order_n > kMaxOrder)
        return 0;
    if (!PyUnicode_CheckExact(mode_ref.get())) return 0;
    kernel::Mode mode;
    if (PyUnicode_Compare(mode_ref.get(), N(name::nearest)) == 0) mode = kernel::Mode::nearest;
    else if (PyUnicode_Compare(mode_ref.get(), N(name::mirror)) == 0) mode = kernel::Mode::mirror;
    else if (PyUnicode_Compare(mode_ref.get(), N(name::wrap)) == 0) mode = kernel::Mode::wrap;
    else if (PyUnicode_Compare(mode_ref.get(), N(name::interp)) == 0) mode = kernel::Mode::interp;
    else return 0;

    Ref shape;
    bool float32, src_float;
    std::int64_t ndim, length;
    {
        View src;
        if (!src.get(data, PyBUF_RECORDS_RO)) return 0;
        ndim = src.b.ndim;
        if (ndim < 1 || axis_n < -ndim || axis_n >= ndim) return 0;
        if (axis_n < 0) axis_n += ndim;
        length = src.b.shape[axis_n];
        // savgol_filter's astype(float64) of a long double beyond the double range warns
        // ("overflow encountered in cast"), which the kernel's conversion would not: long
        // doubles keep the loop as written.
        if (std::strchr(src.b.format, 'g')) return 0;
        bool doubles = false;
        src_float = kernel::writer_for(src.b.format, src.b.itemsize, &doubles) != nullptr;
        float32 = src_float && !doubles;
        if (mode == kernel::Mode::interp &&
            (window_n > length || !end_fit_well_posed_cached(window_n, order_n, float32)))
            return 0;
        shape = Ref::steal(PyTuple_New(Py_ssize_t(ndim)));
        if (!shape) {
            PyErr_Clear();
            return 0;
        }
        for (std::int64_t d = 0; d < ndim; ++d) {
            PyObject *n = PyLong_FromSsize_t(src.b.shape[d]);
            if (!n) {
                PyErr_Clear();
                return 0;
            }
            PyTuple_SET_ITEM(shape.get(), Py_ssize_t(d), n);
        }
    }

    const coefficients::Key key{window_n, order_n, delta_bits, std::uint8_t(window_is_int64),
                                std::uint8_t(delta_is_float), std::uint8_t(float32)};
    bool ran_code = false;
    const std::vector<double> *coeffs =
        coefficients::lookup(key, *tree, window.get(), order.get(), step.get(), ran_code);
    if (!coeffs) return PyErr_Occurred() ? -1 : 0;
    // Python code ran (savgol_coeffs on a new key): everything the call relies on is asked
    // again.
    if (ran_code) {
        tree = guards::tree();
        if (!tree || !guards::exact_smooth(self) || !guards::environment_allows()) return 0;
    }
    const std::vector<double> weights = *coeffs; // the table may change during the fits
    // 'interp' on one line: the kernel's own end fits where proven for the key.
    bool native_fits = false;
    if (mode == kernel::Mode::interp && ndim == 1) {
        native_fits = native_fits_proven(*tree, window.get(), order.get(), step.get(), window_n,
                                         order_n, float32, weights);
        if (PyErr_Occurred()) return -1;
        // Python code ran (the probe's savgol_filter): asked again.
        tree = guards::tree();
        if (!tree || !guards::exact_smooth(self) || !guards::environment_allows()) return 0;
    }

    Ref out = new_result(*tree, shape.get(), float32);
    if (!out) return 0;
    Ref spare;
    if (mode == kernel::Mode::interp && rounds > 1) {
        spare = new_result(*tree, shape.get(), float32);
        if (!spare) return 0;
    }
    View src, dst, other;
    if (!src.get(data, PyBUF_RECORDS_RO) || !dst.get(out.get(), PyBUF_RECORDS)) return 0;
    if (spare && !other.get(spare.get(), PyBUF_RECORDS)) return 0;

    Call call{};
    call.tree = tree;
    call.src = data;
    call.out = out.get();
    call.spare = spare.get();
    call.src_view = &src.b;
    call.out_view = &dst.b;
    call.spare_view = spare ? &other.b : nullptr;
    call.window = window.get();
    call.polyorder = order.get();
    call.delta = step.get();
    call.axis = axis.get();
    call.window_n = window_n;
    call.half = window_n / 2;
    call.length = length;
    call.axis_n = axis_n;
    call.ndim = ndim;
    call.float32 = float32;
    // savgol_filter keeps native float32 and float64 as they are (exactly the formats the
    // kernel has a writer for) and fits astype(float64) of anything else.
    call.src_is_result_dtype = src_float;
    kernel::Whole request;
    request.src = &src.b;
    request.axis = int(axis_n);
    request.coeffs = weights.data();
    request.size = std::ptrdiff_t(weights.size());
    request.window = window_n;
    request.polyorder = order_n;
    request.delta = delta_is_float ? PyFloat_AS_DOUBLE(step.get()) : double(std::int64_t(delta_bits));
    request.mode = mode;
    request.passes = rounds;
    request.out = &dst.b;
    request.spare = spare ? &other.b : nullptr;
    request.context = &call;
    request.should_stop = stop;
    request.fit_ends = mode == kernel::Mode::interp && !native_fits ? fit_ends : nullptr;
    if (kernel::smooth_whole(request) != kernel::Outcome::done) {
        if (call.raised) {
            PyErr_SetRaisedException(call.raised.release());
            return -1;
        }
        if (PyErr_Occurred()) PyErr_Clear();
        return 0;
    }
    dst.release(); // before the array is handed on
    sm_data = std::move(out);
    cache::count(cache::Use::fast_path);
    return 1;
}
#endif

} // namespace voduv::fast_path
