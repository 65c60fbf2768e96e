// The type `Steady` of the module `_correlate`: the passes of a stream past its start, for
// one-dimensional blocks of one exact type and format.
//
//   Steady(weights, kept, block_type, block_format, empty, out_dtype, round, budget, width)
//       `weights`: one contiguous float64 buffer per pass, as the correlation takes them;
//       `kept`: per pass, the last len(weights[k]) input points as a contiguous float64
//       buffer; `block_type`: the exact type of the blocks it takes; `block_format`: their
//       buffer format (str); `empty(n, out_dtype)` makes a writable contiguous output of n
//       items of the result (float64, or float32 when `round`); `round`: whether each pass
//       stores float32 (its outputs are rounded once, as the pass stores them, before the
//       next pass reads them); `empty` None (where the module is built with NumPy, see
//       NUMPY): outputs are new NumPy arrays, and NumPy arrays among the blocks are read
//       through NumPy's C API; `budget`: how many points it may take in all (-1: no limit);
//       `width`: the vector unit's name.
//   push(block)
//       The outputs of the last pass for the points of `block`, in a new output from
//       `empty`; None, with nothing changed, for a block it does not take: another type (a
//       subclass too), no buffer, not 1-d, another format or item size, or more points than
//       are left of the budget. Raises nothing but MemoryError.
//   kept()
//       Per pass, the last len(weights[k]) input points as bytes of float64.
//   taken()
//       The points taken since it was made.
//   unit()
//       The name of the vector unit its next push uses: the forced one, else its own.
//   Steady.force(width, fallback)   (static)
//       The tests' switches, process-wide, seen by every object at its next push: `width`
//       (a unit's name, or None) is used instead of each object's own; while `fallback` is
//       true, push takes no block (it returns None), so that a stream goes the Python way.
//
// Each pass holds its input from the last kept points on, as doubles: new points are
// appended after them, its outputs are the correlation of the appended run with the kept
// points before it (output i reads inputs i + 1 .. i + size of the kept-and-new line), and
// those outputs are appended to the next pass's line. When a line is full, its last `size`
// points move to its front. A push goes through the passes in tiles of at most tile_points
// points, so a line holds its kept points and room for one tile (a few windows for a long
// window), whatever the pushes' lengths: the object's memory is O(passes * window).
#include <Python.h>

// With NumPy's headers (VODUV_KERNEL_NUMPY), NumPy arrays are read and made through its C API,
// which is what keeps a one-point push cheap; the table of that API is this file's own and is
// loaded by the first Steady made with empty=None, so importing the module never imports NumPy.
#if defined(VODUV_KERNEL_NUMPY)
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>
#endif

#include "frame/ref.hpp"
#include "kernel/convert.hpp"
#include "kernel/correlate.hpp"
#include "kernel/steady.hpp"
#include "kernel/view.hpp"

#include <atomic>
#include <cstring>
#include <new>

namespace voduv::kernel {
namespace {

struct Pass {
    double *weights = nullptr;  // owned copy
    std::ptrdiff_t size = 0;
    Branch branch = Branch::general;
    double *line = nullptr;     // owned; [end - size, end) are the kept points
    std::ptrdiff_t end = 0;
    std::ptrdiff_t capacity = 0;
};

struct SteadyObject {
    PyObject_HEAD
    Pass *passes;
    Py_ssize_t count;
    PyObject *block_type;       // owned
    PyObject *block_format;     // owned str
    PyObject *empty;            // owned
    PyObject *out_dtype;        // owned
    bool round;
    bool numpy;                 // empty is None: NumPy's C API
    long long budget;           // -1: no limit
    long long taken;
    const Width *unit;          // its own; Steady.force may name another
    double *scratch;            // a tile of the last pass's float32 outputs before they are stored
    Writer write;
};

// The switches of Steady.force, read by every push.
std::atomic<const Width *> forced_unit{nullptr};
std::atomic<bool> fallback_forced{false};

// Points of a push that go through all the passes at once: the lines and the scratch hold one
// such tile beside the kept points, so their memory does not depend on the pushes' lengths.
constexpr std::ptrdiff_t tile_points = 1024;

// Points appended past the kept ones before a line's kept points move to its front: at least
// a tile, and for a long window a few windows, so that they move once per few windows.
std::ptrdiff_t room_for(std::ptrdiff_t size) noexcept {
    return size * 4 > tile_points ? size * 4 : tile_points;
}

bool grow(double *&p, std::ptrdiff_t &capacity, std::ptrdiff_t want) noexcept {
    if (want <= capacity) return true;
    void *q = PyMem_RawRealloc(p, sizeof(double) * static_cast<std::size_t>(want));
    if (q == nullptr) return false;
    p = static_cast<double *>(q);
    capacity = want;
    return true;
}

void steady_clear(SteadyObject *self) noexcept {
    if (self->passes != nullptr) {
        for (Py_ssize_t k = 0; k < self->count; ++k) {
            PyMem_RawFree(self->passes[k].weights);
            PyMem_RawFree(self->passes[k].line);
        }
        PyMem_RawFree(self->passes);
        self->passes = nullptr;
    }
    PyMem_RawFree(self->scratch);
    self->scratch = nullptr;
    Py_CLEAR(self->block_type);
    Py_CLEAR(self->block_format);
    Py_CLEAR(self->empty);
    Py_CLEAR(self->out_dtype);
}

void steady_dealloc(PyObject *obj) {
    auto *self = reinterpret_cast<SteadyObject *>(obj);
    PyTypeObject *type = Py_TYPE(obj);
    steady_clear(self);
    type->tp_free(obj);
    Py_DECREF(type);
}

// A contiguous float64 buffer of `want` points (any, when want < 0), copied out.
bool read_doubles(PyObject *obj, std::ptrdiff_t want, double *&copy, std::ptrdiff_t &n,
                  const char *what) {
    View v;
    if (!v.get(obj, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) return false;
    bool native_double = false;
    if (v->ndim != 1 || !reader_for(v->format, v->itemsize, &native_double) ||
        !native_double || (want >= 0 ? v->shape[0] != want : v->shape[0] < 1)) {
        PyErr_Format(PyExc_ValueError, "%s must be a 1-d contiguous float64 buffer of the "
                     "weights' length", what);
        return false;
    }
    n = v->shape[0];
    copy = static_cast<double *>(PyMem_RawMalloc(sizeof(double) * static_cast<std::size_t>(n)));
    if (copy == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    std::memcpy(copy, v->buf, sizeof(double) * static_cast<std::size_t>(n));
    return true;
}

PyObject *steady_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static const char *names[] = {"weights", "kept", "block_type", "block_format", "empty",
                                  "out_dtype", "round", "budget", "width", nullptr};
    PyObject *weights, *kept, *block_type, *block_format, *empty, *out_dtype, *width;
    int round;
    long long budget;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!O!O!UOOpLU:Steady",
                                     const_cast<char **>(names), &PyList_Type, &weights,
                                     &PyList_Type, &kept, &PyType_Type, &block_type,
                                     &block_format, &empty, &out_dtype, &round, &budget, &width))
        return nullptr;
    const Py_ssize_t count = PyList_GET_SIZE(weights);
    if (count < 1 || PyList_GET_SIZE(kept) != count) {
        PyErr_SetString(PyExc_ValueError, "weights and kept must be lists of one item a pass");
        return nullptr;
    }
    if (budget < -1) {
        PyErr_SetString(PyExc_ValueError, "budget must be -1 or more");
        return nullptr;
    }
    const Width *unit = nullptr;
    for (std::size_t k = 0; k < width_count; ++k)
        if (PyUnicode_EqualToUTF8(width, widths[k].name) && widths[k].available())
            unit = &widths[k];
    if (unit == nullptr) {
        PyErr_Format(PyExc_ValueError, "no vector unit %R on this processor", width);
        return nullptr;
    }
    if (empty == Py_None) {
#if defined(VODUV_KERNEL_NUMPY)
        if (PyArray_ImportNumPyAPI() < 0) return nullptr;
#else
        PyErr_SetString(PyExc_ValueError, "empty=None needs the module built with NumPy");
        return nullptr;
#endif
    }
    bool doubles;
    Writer write = writer_for(round ? "f" : "d", round ? 4 : 8, &doubles);
    Ref made = Ref::steal(type->tp_alloc(type, 0));
    if (!made) return nullptr;
    auto *self = reinterpret_cast<SteadyObject *>(made.get());
    self->write = write;
    self->unit = unit;
    self->round = round != 0;
    self->numpy = empty == Py_None;
    self->budget = budget;
    self->block_type = Py_NewRef(block_type);
    self->block_format = Py_NewRef(block_format);
    self->empty = Py_NewRef(empty);
    self->out_dtype = Py_NewRef(out_dtype);
    self->passes = static_cast<Pass *>(PyMem_RawCalloc(static_cast<std::size_t>(count),
                                                       sizeof(Pass)));
    if (self->passes == nullptr) return PyErr_NoMemory();
    self->count = count;
    // The list items are read while nothing else runs; each is held while it is read.
    for (Py_ssize_t k = 0; k < count; ++k) {
        Pass &pass = self->passes[k];
        Ref w = Ref::borrow(PyList_GET_ITEM(weights, k));
        if (!read_doubles(w.get(), -1, pass.weights, pass.size, "weights")) return nullptr;
        pass.branch = branch_of(pass.weights, pass.size);
        std::ptrdiff_t n = 0;
        double *points = nullptr;
        Ref item = Ref::borrow(PyList_GET_ITEM(kept, k));
        if (!read_doubles(item.get(), pass.size, points, n, "kept")) return nullptr;
        pass.line = points;
        pass.capacity = pass.end = pass.size;
        if (!grow(pass.line, pass.capacity, pass.size + room_for(pass.size)))
            return PyErr_NoMemory();
    }
    if (self->round) {
        self->scratch = static_cast<double *>(PyMem_RawMalloc(sizeof(double) * tile_points));
        if (self->scratch == nullptr) return PyErr_NoMemory();
    }
    return made.release();
}

PyObject *push_locked(PyObject *obj, PyObject *block) {
    auto *self = reinterpret_cast<SteadyObject *>(obj);
    if (reinterpret_cast<PyObject *>(Py_TYPE(block)) != self->block_type ||
        fallback_forced.load(std::memory_order_relaxed))
        Py_RETURN_NONE;
    // The block's points: its first item, stride, count and reader.
    const char *first = nullptr;
    std::ptrdiff_t stride = 0, n = 0;
    Reader read = nullptr;
    bool native_double = false;
    View in;
#if defined(VODUV_KERNEL_NUMPY)
    PyArrayObject *array_block = nullptr;   // its data is read once the output is made
    if (self->numpy && PyArray_Check(block)) {
        // An exact ndarray (the type test above): its dtype is the stream's when its buffer
        // format would be (a native float64 or float32, as the format string says).
        auto *a = reinterpret_cast<PyArrayObject *>(block);
        if (PyArray_NDIM(a) != 1) Py_RETURN_NONE;
        PyArray_Descr *d = PyArray_DESCR(a);
        const char *want = PyUnicode_AsUTF8AndSize(self->block_format, nullptr);
        if (want == nullptr) return nullptr;
        const bool is_double = d->type_num == NPY_DOUBLE, is_float = d->type_num == NPY_FLOAT;
        if (!(is_double || is_float) || !PyArray_ISNBO(d->byteorder) ||
            std::strcmp(want, is_double ? "d" : "f") != 0)
            Py_RETURN_NONE;
        array_block = a;
        n = PyArray_DIMS(a)[0];
        read = reader_for(want, is_double ? 8 : 4, &native_double);
    } else
#endif
    {
        if (!in.get(block, PyBUF_RECORDS_RO)) {
            PyErr_Clear();
            Py_RETURN_NONE;
        }
        if (in->ndim != 1 || in->format == nullptr ||
            !PyUnicode_EqualToUTF8(self->block_format, in->format))
            Py_RETURN_NONE;
        first = static_cast<const char *>(in->buf);
        stride = in->strides[0];
        n = in->shape[0];
        read = reader_for(in->format, in->itemsize, &native_double);
    }
    if (read == nullptr) Py_RETURN_NONE;
    if (self->budget >= 0 && n > self->budget) Py_RETURN_NONE;

    // What can fail comes first, before any state changes: the output. The block is held by
    // the caller, and an ndarray's data stays where it is while a reference is held.
    Ref out;
    char *target_data;
    View target;
#if defined(VODUV_KERNEL_NUMPY)
    if (self->numpy) {
        npy_intp dims[1] = {n};
        out = Ref::steal(PyArray_SimpleNew(1, dims, self->round ? NPY_FLOAT : NPY_DOUBLE));
        if (!out) return nullptr;
        target_data =
            static_cast<char *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(out.get())));
    } else
#endif
    {
        Ref length = Ref::steal(PyLong_FromSsize_t(n));
        if (!length) return nullptr;
        PyObject *call_args[2] = {length.get(), self->out_dtype};
        out = Ref::steal(PyObject_Vectorcall(self->empty, call_args, 2, nullptr));
        if (!out) return nullptr;
        if (!target.get(out.get(), PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) ||
            target->len != n * (self->round ? 4 : 8)) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_ValueError, "empty() made an output of the wrong size");
            return nullptr;
        }
        target_data = static_cast<char *>(target->buf);
    }
#if defined(VODUV_KERNEL_NUMPY)
    if (array_block != nullptr) {
        first = static_cast<const char *>(PyArray_DATA(array_block));
        stride = PyArray_STRIDES(array_block)[0];
    }
#endif
    if (n == 0) return out.release();

    // The block goes through every pass one tile at a time, so the lines never grow with a
    // push: a tile is appended to the first pass's line, each pass's outputs for it are
    // appended to the next one's, and the last pass's go to the output. Where a line has no
    // room left for the tile, its kept points move to its front.
    auto place = [](Pass &pass, std::ptrdiff_t count) noexcept -> double * {
        if (pass.end + count > pass.capacity) {
            std::memmove(pass.line, pass.line + pass.end - pass.size,
                         sizeof(double) * static_cast<std::size_t>(pass.size));
            pass.end = pass.size;
        }
        return pass.line + pass.end;
    };
    const bool last_in_place = !self->round;
    const Width *forced = forced_unit.load(std::memory_order_acquire);
    const LineKernel kernel = (forced != nullptr ? forced : self->unit)->run;
    for (std::ptrdiff_t start = 0; start < n; start += tile_points) {
        const std::ptrdiff_t count = n - start < tile_points ? n - start : tile_points;
        double *dst = place(self->passes[0], count);
        const char *src = first + start * stride;
        if (native_double && stride == 8)
            std::memcpy(dst, src, sizeof(double) * static_cast<std::size_t>(count));
        else
            read(src, stride, count, dst);
        for (Py_ssize_t k = 0; k < self->count; ++k) {
            Pass &pass = self->passes[k];
            const bool last = k + 1 == self->count;
            double *y = last ? (last_in_place ? reinterpret_cast<double *>(target_data) + start
                                              : self->scratch)
                             : place(self->passes[k + 1], count);
            kernel(pass.line + pass.end - pass.size + 1, y, count, pass.weights,
                         pass.size, pass.branch);
            pass.end += count;
            if (!last && self->round)
                for (std::ptrdiff_t i = 0; i < count; ++i)
                    y[i] = static_cast<double>(static_cast<float>(y[i]));
        }
        if (!last_in_place) self->write(self->scratch, target_data + 4 * start, 4, count);
    }
    if (self->budget >= 0) self->budget -= n;
    self->taken += n;
    return out.release();
}

// One push at a time per object, also where threads run without the interpreter lock (the
// lines are reallocated and moved); a reentrant push from `empty` runs whole before this one
// goes on, which reads the lines only after `empty` has returned.
PyObject *steady_push(PyObject *obj, PyObject *block) {
    PyObject *out;
    Py_BEGIN_CRITICAL_SECTION(obj);
    out = push_locked(obj, block);
    Py_END_CRITICAL_SECTION();
    return out;
}

PyObject *kept_locked(PyObject *obj) {
    auto *self = reinterpret_cast<SteadyObject *>(obj);
    Ref list = Ref::steal(PyList_New(self->count));
    if (!list) return nullptr;
    for (Py_ssize_t k = 0; k < self->count; ++k) {
        const Pass &pass = self->passes[k];
        PyObject *bytes = PyBytes_FromStringAndSize(
            reinterpret_cast<const char *>(pass.line + pass.end - pass.size),
            static_cast<Py_ssize_t>(sizeof(double)) * pass.size);
        if (bytes == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), k, bytes);   // the list takes the new reference
    }
    return list.release();
}

PyObject *steady_kept(PyObject *obj, PyObject *) {
    PyObject *list;
    Py_BEGIN_CRITICAL_SECTION(obj);
    list = kept_locked(obj);
    Py_END_CRITICAL_SECTION();
    return list;
}

PyObject *steady_taken(PyObject *obj, PyObject *) {
    long long taken;
    Py_BEGIN_CRITICAL_SECTION(obj);
    taken = reinterpret_cast<SteadyObject *>(obj)->taken;
    Py_END_CRITICAL_SECTION();
    return PyLong_FromLongLong(taken);
}

PyObject *steady_unit(PyObject *obj, PyObject *) {
    const Width *forced = forced_unit.load(std::memory_order_acquire);
    return PyUnicode_FromString(
        (forced != nullptr ? forced : reinterpret_cast<SteadyObject *>(obj)->unit)->name);
}

PyObject *steady_force(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "force() takes 2 positional arguments (%zd given)", nargs);
        return nullptr;
    }
    const Width *unit = nullptr;
    if (args[0] != Py_None) {
        for (std::size_t k = 0; k < width_count; ++k)
            if (PyUnicode_Check(args[0]) && PyUnicode_EqualToUTF8(args[0], widths[k].name) &&
                widths[k].available())
                unit = &widths[k];
        if (unit == nullptr) {
            PyErr_Format(PyExc_ValueError, "no vector unit %R on this processor", args[0]);
            return nullptr;
        }
    }
    const int fallback = PyObject_IsTrue(args[1]);
    if (fallback < 0) return nullptr;
    forced_unit.store(unit, std::memory_order_release);
    fallback_forced.store(fallback != 0, std::memory_order_relaxed);
    Py_RETURN_NONE;
}

PyMethodDef steady_methods[] = {
    {"push", steady_push, METH_O,
     "push(block, /)\n--\n\nThe last pass's outputs for block's points, or None for a block "
     "it does not take."},
    {"kept", steady_kept, METH_NOARGS,
     "kept()\n--\n\nPer pass, the last kept input points as bytes of float64."},
    {"taken", steady_taken, METH_NOARGS,
     "taken()\n--\n\nThe points taken since it was made."},
    {"unit", steady_unit, METH_NOARGS,
     "unit()\n--\n\nThe vector unit its next push uses."},
    {"force", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(steady_force)),
     METH_FASTCALL | METH_STATIC,
     "force(width, fallback, /)\n--\n\nThe tests' switches: a unit used by every object "
     "instead of its own (None: its own), and whether push takes no block."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot steady_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(steady_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(steady_dealloc)},
    {Py_tp_methods, steady_methods},
    {Py_tp_doc, const_cast<char *>(
                    "Steady(weights, kept, block_type, block_format, empty, out_dtype, round, "
                    "budget, width)\n--\n\nThe passes of a stream past its start.")},
    {0, nullptr},
};

PyType_Spec steady_spec = {
    "tarvo._algos.voduv._correlate.Steady", sizeof(SteadyObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, steady_slots,
};

} // namespace

int add_steady(PyObject *module) {
    Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &steady_spec, nullptr));
    if (!type) return -1;
    return PyModule_AddType(module, reinterpret_cast<PyTypeObject *>(type.get()));
}

} // namespace voduv::kernel
