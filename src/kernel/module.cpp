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
//   smooth(src, coeffs, out, axis, window, polyorder, delta, mode, passes, spare=None,
//          fit=None, stop=None, width=None)
//       The signal module's whole in-memory smoothing (kernel/whole.hpp), for tests: 'done'
//       or 'slow'. `coeffs` are savgol_coeffs' own; `fit(pass, input, output)` and `stop()`
//       are the hooks (input and output are the objects given as src, out or spare).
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
#include "kernel/scratch.hpp"
#include "kernel/steady.hpp"
#include "kernel/tiles.hpp"
#include "kernel/view.hpp"
#include "kernel/whole.hpp"

#include <cstring>

namespace voduv::kernel {
namespace {

const char *branch_name(Branch b) noexcept {
    switch (b) {
    case Branch::symmetric: return "symmetric";
    case Branch::antisymmetric: return "antisymmetric";
    case Branch::general: return "general";
    }
    return "general";
}

// The unit named by `name` (None: the widest), or null with an exception set.
const Width *width_named(PyObject *name) {
    if (name == Py_None) return widest_width();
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
    Scratch<double> scratch(scratch_doubles(line));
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

// The whole smoothing's hooks, as Python callables: fit(pass, input, output) -> bool with the
// objects given for the buffers, stop() -> bool. An exception of either stops the call and is
// raised when the entry returns.
struct Hooks {
    PyObject *objects[3];            // src, out, spare
    const Py_buffer *views[3];
    PyObject *fit, *stop;
    PyObject *error = nullptr;       // owned
};

PyObject *object_of(const Hooks &h, const Py_buffer *v) noexcept {
    for (int k = 0; k < 3; ++k)
        if (h.views[k] == v) return h.objects[k];
    return Py_None;
}

bool hook_true(Hooks &h, Ref result) noexcept {
    if (!result) {
        if (h.error == nullptr) h.error = PyErr_GetRaisedException();
        else PyErr_Clear();
        return false;
    }
    const int truth = PyObject_IsTrue(result.get());
    if (truth < 0) {
        if (h.error == nullptr) h.error = PyErr_GetRaisedException();
        else PyErr_Clear();
        return false;
    }
    return truth == 1;
}

Outcome fit_hook(void *context, std::ptrdiff_t pass, const Py_buffer *input,
                 const Py_buffer *output) {
    Hooks &h = *static_cast<Hooks *>(context);
    if (h.error != nullptr) return Outcome::slow;
    Ref result = Ref::steal(PyObject_CallFunction(h.fit, "nOO", static_cast<Py_ssize_t>(pass),
                                                  object_of(h, input), object_of(h, output)));
    return hook_true(h, std::move(result)) ? Outcome::done : Outcome::slow;
}

bool stop_hook(void *context) {
    Hooks &h = *static_cast<Hooks *>(context);
    if (h.error != nullptr) return true;
    Ref result = Ref::steal(PyObject_CallNoArgs(h.stop));
    const bool stop = hook_true(h, std::move(result));
    return stop || h.error != nullptr;
}

bool mode_named(PyObject *name, Mode *mode) {
    static const struct { const char *name; Mode mode; } modes[] = {
        {"mirror", Mode::mirror}, {"nearest", Mode::nearest}, {"wrap", Mode::wrap},
        {"interp", Mode::interp}};
    if (PyUnicode_Check(name))
        for (const auto &m : modes)
            if (PyUnicode_EqualToUTF8(name, m.name)) {
                *mode = m.mode;
                return true;
            }
    PyErr_Format(PyExc_ValueError, "unknown mode %R", name);
    return false;
}

PyObject *smooth(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 9 || nargs > 13) {
        PyErr_Format(PyExc_TypeError,
                     "smooth() takes from 9 to 13 positional arguments (%zd given)", nargs);
        return nullptr;
    }
    PyObject *none = Py_None;
    PyObject *spare_obj = nargs > 9 ? args[9] : none, *fit = nargs > 10 ? args[10] : none,
             *stop = nargs > 11 ? args[11] : none;
    const Width *unit = width_named(nargs > 12 ? args[12] : none);
    if (unit == nullptr) return nullptr;
    Whole req;
    Mode mode;
    req.axis = PyLong_AsInt(args[3]);
    req.window = PyLong_AsSsize_t(args[4]);
    req.polyorder = PyLong_AsSsize_t(args[5]);
    req.delta = PyFloat_AsDouble(args[6]);
    req.passes = PyLong_AsSsize_t(args[8]);
    if (PyErr_Occurred() || !mode_named(args[7], &mode)) return nullptr;
    req.mode = mode;
    View src, coeffs, out, spare;
    if (!src.get(args[0], PyBUF_RECORDS_RO) || !get_weights(args[1], coeffs) ||
        !out.get(args[2], PyBUF_RECORDS) ||
        (spare_obj != Py_None && !spare.get(spare_obj, PyBUF_RECORDS)))
        return nullptr;
    req.src = &*src;
    req.out = &*out;
    req.spare = spare_obj != Py_None ? &*spare : nullptr;
    req.coeffs = static_cast<const double *>(coeffs->buf);
    req.size = coeffs->shape[0];
    Hooks hooks{{args[0], args[2], spare_obj}, {req.src, req.out, req.spare}, fit, stop};
    req.context = &hooks;
    if (fit != Py_None) req.fit_ends = fit_hook;
    if (stop != Py_None) req.should_stop = stop_hook;
    const Outcome outcome = smooth_whole(req, *unit);
    if (hooks.error != nullptr) {
        PyErr_SetRaisedException(hooks.error);
        return nullptr;
    }
    return PyUnicode_FromString(outcome == Outcome::done ? "done" : "slow");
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
    {"smooth", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(smooth)),
     METH_FASTCALL,
     "smooth(src, coeffs, out, axis, window, polyorder, delta, mode, passes, spare=None, "
     "fit=None, stop=None, width=None, /)\n--\n\n"
     "The in-memory smoothing of the signal module, for tests: 'done' or 'slow'."},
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
