// The module `_correlate`: the exact correlation kernel of the chunked and streaming forms.
//
//   correlate(src, weights, out, axis, passes=1, width=None)
//       For every line of `src` along `axis`, out[..., i, ...] becomes the correlation of
//       src[..., i : i + len(weights), ...] with `weights` (with several passes, the same of
//       the previous pass's interior, `passes` times), computed as SciPy's correlate1d
//       computes each output point (kernel/correlate.hpp), in double, and stored as float64
//       or, for a float32 `out`, rounded once. `src` is any buffer of a numeric format
//       (bool, integers, float16/32/64, long double; either byte order, any strides), `out`
//       a writable native float64 or float32 buffer whose shape is `src`'s with
//       passes * (len(weights) - 1) fewer points along `axis`, not sharing memory with `src`;
//       between passes the values are rounded as `out` stores them. `weights`
//       is a contiguous 1-d float64 buffer. `width` names the vector unit (one of widths());
//       None takes the widest. Runs without the interpreter lock.
//   widths()
//       The names of the vector units this processor runs, narrowest first.
//   branch(weights)
//       "symmetric", "antisymmetric" or "general": the sequence of operations the weights get.
//   Steady
//       The passes of a stream past its start (kernel/steady.cpp).
//   NUMPY
//       Whether Steady is built with NumPy's C API (it then takes empty=None).
#include <Python.h>

#include "frame/ref.hpp"
#include "kernel/convert.hpp"
#include "kernel/correlate.hpp"
#include "kernel/steady.hpp"
#include "kernel/tiles.hpp"
#include "kernel/view.hpp"

#include <cstdint>
#include <cstring>

namespace voduv::kernel {
namespace {

// Scratch memory, freed when it goes away.
class Scratch {
public:
    explicit Scratch(std::ptrdiff_t doubles) noexcept
        : p_(doubles > 0 ? static_cast<double *>(PyMem_RawMalloc(sizeof(double) * doubles))
                         : nullptr),
          ok_(doubles <= 0 || p_ != nullptr) {}
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch() { PyMem_RawFree(p_); }
    double *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return ok_; }

private:
    double *p_;
    bool ok_;
};

const char *branch_name(Branch b) noexcept {
    switch (b) {
    case Branch::symmetric: return "symmetric";
    case Branch::antisymmetric: return "antisymmetric";
    case Branch::general: return "general";
    }
    return "general";
}

// The widest unit this processor runs (sse2 at least).
const Width *widest() noexcept {
    const Width *best = &widths[0];
    for (std::size_t k = 0; k < width_count; ++k)
        if (widths[k].available()) best = &widths[k];
    return best;
}

// The unit named by `name` (None: the widest), or null with an exception set.
const Width *width_named(PyObject *name) {
    if (name == Py_None) return widest();
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "width must be a str or None, not %.200s",
                     Py_TYPE(name)->tp_name);
        return nullptr;
    }
    for (std::size_t k = 0; k < width_count; ++k) {
        if (PyUnicode_EqualToUTF8(name, widths[k].name)) {
            if (!widths[k].available()) {
                PyErr_Format(PyExc_ValueError, "this processor has no %s unit", widths[k].name);
                return nullptr;
            }
            return &widths[k];
        }
    }
    PyErr_Format(PyExc_ValueError, "unknown vector width %R", name);
    return nullptr;
}

// The bytes a view spans, [first, last): its strides may be negative.
struct Span {
    const char *first, *last;
};

Span span_of(const Py_buffer &v) noexcept {
    const char *lo = static_cast<const char *>(v.buf), *hi = lo;
    for (int d = 0; d < v.ndim; ++d) {
        if (v.shape[d] == 0) return {lo, lo};
        const Py_ssize_t reach = (v.shape[d] - 1) * (v.strides ? v.strides[d] : v.itemsize);
        (reach < 0 ? lo : hi) += reach;
    }
    return {lo, hi + v.itemsize};
}

bool overlap(const Py_buffer &a, const Py_buffer &b) noexcept {
    const Span x = span_of(a), y = span_of(b);
    return x.first < x.last && y.first < y.last && x.first < y.last && y.first < x.last;
}

// Whether every item of a view lies at an address a double may be read from in place (the
// formats '=d' and '^d' describe unaligned ones).
bool aligned(const Py_buffer &v) noexcept {
    if (reinterpret_cast<std::uintptr_t>(v.buf) % alignof(double) != 0) return false;
    for (int d = 0; d < v.ndim; ++d)
        if ((v.strides ? v.strides[d] : v.itemsize) % static_cast<Py_ssize_t>(alignof(double)))
            return false;
    return true;
}

bool get_weights(PyObject *obj, View &w) {
    if (!w.get(obj, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) return false;
    bool native_double;
    if (w->ndim != 1 || w->shape[0] < 1 ||
        !reader_for(w->format, w->itemsize, &native_double) || !native_double || !aligned(*w)) {
        PyErr_SetString(PyExc_ValueError,
                        "weights must be a non-empty 1-d contiguous, aligned float64 buffer");
        return false;
    }
    return true;
}

PyObject *correlate(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 4 || nargs > 6) {
        PyErr_Format(PyExc_TypeError,
                     "correlate() takes from 4 to 6 positional arguments (%zd given)", nargs);
        return nullptr;
    }
    const Py_ssize_t axis_given = PyLong_AsSsize_t(args[3]);
    if (axis_given == -1 && PyErr_Occurred()) return nullptr;
    Py_ssize_t passes = 1;
    if (nargs >= 5) {
        passes = PyLong_AsSsize_t(args[4]);
        if (passes == -1 && PyErr_Occurred()) return nullptr;
        if (passes < 1 || passes > (1 << 20)) {
            PyErr_Format(PyExc_ValueError, "passes must be from 1 to 2**20, not %zd", passes);
            return nullptr;
        }
    }
    const Width *unit = width_named(nargs == 6 ? args[5] : Py_None);
    if (unit == nullptr) return nullptr;
    View src, w, out;
    if (!src.get(args[0], PyBUF_RECORDS_RO) || !get_weights(args[1], w) ||
        !out.get(args[2], PyBUF_RECORDS))
        return nullptr;
    const int ndim = src->ndim;
    if (ndim < 1 || out->ndim != ndim) {
        PyErr_SetString(PyExc_ValueError, "src and out must have the same number (>= 1) of axes");
        return nullptr;
    }
    const Py_ssize_t axis = axis_given < 0 ? axis_given + ndim : axis_given;
    if (axis < 0 || axis >= ndim) {
        PyErr_Format(PyExc_ValueError, "axis %zd is out of range for %d axes", axis_given, ndim);
        return nullptr;
    }
    const Py_ssize_t size = w->shape[0];
    Line line{};
    line.size = size;
    line.weights = static_cast<const double *>(w->buf);
    line.passes = passes;
    line.outputs = src->shape[axis] - passes * (size - 1);
    bool empty = false;
    for (int d = 0; d < ndim; ++d) {
        const Py_ssize_t want = d == axis ? (line.outputs > 0 ? line.outputs : 0) : src->shape[d];
        if (out->shape[d] != want) {
            PyErr_Format(PyExc_ValueError,
                         "out has %zd points along axis %d, expected %zd", out->shape[d], d,
                         want);
            return nullptr;
        }
        empty = empty || want == 0;
    }
    bool src_doubles, out_doubles;
    line.read = reader_for(src->format, src->itemsize, &src_doubles);
    if (line.read == nullptr) {
        PyErr_Format(PyExc_TypeError, "the kernel does not read buffers of format '%s'",
                     src->format ? src->format : "B");
        return nullptr;
    }
    line.write = writer_for(out->format, out->itemsize, &out_doubles);
    if (line.write == nullptr) {
        PyErr_Format(PyExc_TypeError, "out must be native float64 or float32, not format '%s'",
                     out->format ? out->format : "B");
        return nullptr;
    }
    if (empty) Py_RETURN_NONE;
    // The lines are read while out is written, without the interpreter lock: out must be
    // memory of its own, or the results would depend on the order of the work.
    if (overlap(*out, *src) || overlap(*out, *w)) {
        PyErr_SetString(PyExc_ValueError, "out must not share memory with src or weights");
        return nullptr;
    }
    line.branch = branch_of(line.weights, size);
    line.kernel = unit->run;
    line.src_stride = src->strides[axis];
    line.src_in_place = src_doubles && line.src_stride == 8 && aligned(*src);
    line.out_stride = out->strides[axis];
    line.out_in_place = out_doubles && line.out_stride == 8 && aligned(*out);
    line.round_to_float = !out_doubles;
    Scratch scratch(scratch_doubles(line));
    if (!scratch) return PyErr_NoMemory();

    // Every line: an odometer over the axes other than `axis`.
    Py_ssize_t index[PyBUF_MAX_NDIM] = {};
    const char *src_base = static_cast<const char *>(src->buf);
    char *out_base = static_cast<char *>(out->buf);
    Py_BEGIN_ALLOW_THREADS
    for (;;) {
        const char *s = src_base;
        char *o = out_base;
        for (int d = 0; d < ndim; ++d) {
            s += index[d] * src->strides[d];
            o += index[d] * out->strides[d];
        }
        run_line(line, s, o, scratch.get());
        int d = ndim - 1;
        for (; d >= 0; --d) {
            if (d == axis) continue;
            if (++index[d] < src->shape[d]) break;
            index[d] = 0;
        }
        if (d < 0) break;
    }
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject *available_widths(PyObject *, PyObject *) {
    Py_ssize_t count = 0;
    for (std::size_t k = 0; k < width_count; ++k) count += widths[k].available();
    Ref names = Ref::steal(PyTuple_New(count));
    if (!names) return nullptr;
    Py_ssize_t at = 0;
    for (std::size_t k = 0; k < width_count; ++k) {
        if (!widths[k].available()) continue;
        PyObject *name = PyUnicode_FromString(widths[k].name);
        if (name == nullptr) return nullptr;
        PyTuple_SET_ITEM(names.get(), at++, name);   // the tuple takes the new reference
    }
    return names.release();
}

PyObject *branch(PyObject *, PyObject *weights) {
    View w;
    if (!get_weights(weights, w)) return nullptr;
    return PyUnicode_FromString(
        branch_name(branch_of(static_cast<const double *>(w->buf), w->shape[0])));
}

PyMethodDef methods[] = {
    {"correlate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(correlate)),
     METH_FASTCALL,
     "correlate(src, weights, out, axis, passes=1, width=None, /)\n--\n\n"
     "The interior correlation of every line of src along axis, into out, as SciPy's "
     "correlate1d computes each point."},
    {"widths", available_widths, METH_NOARGS,
     "widths()\n--\n\nThe vector units this processor runs, narrowest first."},
    {"branch", branch, METH_O,
     "branch(weights, /)\n--\n\nThe kernel's branch for these weights."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject *module) {
    if (add_steady(module) < 0) return -1;
    // Whether Steady makes and reads NumPy arrays itself (empty=None).
#if defined(VODUV_KERNEL_NUMPY)
    return PyModule_AddObjectRef(module, "NUMPY", Py_True);
#else
    return PyModule_AddObjectRef(module, "NUMPY", Py_False);
#endif
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_correlate",
    "The exact correlation kernel of the chunked and streaming forms.", 0, methods, slots,
    nullptr, nullptr, nullptr,
};

} // namespace
} // namespace voduv::kernel

PyMODINIT_FUNC PyInit__correlate(void) { return PyModuleDef_Init(&voduv::kernel::module_def); }
