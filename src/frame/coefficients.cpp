/*
 * Serves smoothing coefficients from a table of sixteen entries shared by the whole process, so a
 * repeated key costs a linear search and no Python call. A miss calls the tree's savgol_coeffs,
 * checks the returned array through its buffer and copies the doubles into the next slot in turn.
 * A change in the watchers' function event count empties the table before the search.
 */
#include "frame/coefficients.hpp"

#include "frame/fast_path.hpp"
#include "frame/forever.hpp"
#include "frame/ref.hpp"
#include "frame/state.hpp"
#include "frame/watchers.hpp"

#include <new>

namespace voduv::coefficients {
namespace {

constexpr int kEntries = 16;

struct Entry {
    bool used = false;
    Key key{};
    std::vector<double> values;
};

struct Table {
    Entry entries[kEntries];
    int next = 0;
    std::uint64_t function_epoch = 0;
    Ref kwnames; // ("deriv", "delta", "xp", "device")
    Ref cpu;     // "cpu", what savgol_filter's xp_device gives for an ndarray
};

Forever<Table> g_holder;
Table &g_table = g_holder.value;

// kwnames stands for both constants: it is dropped when either fails, so the next miss builds both
// again.
bool make_constants(Table &t) {
    if (t.kwnames) return true;
    t.kwnames = Ref::steal(Py_BuildValue("(ssss)", "deriv", "delta", "xp", "device"));
    t.cpu = Ref::steal(PyUnicode_InternFromString("cpu"));
    if (t.kwnames && t.cpu) return true;
    t.kwnames.reset();
    PyErr_Clear();
    return false;
}

} // namespace

void forget() {
    for (Entry &e : g_table.entries) {
        e.used = false;
        e.values.clear();
    }
}

const std::vector<double> *lookup(const Key &key, const guards::Tree &tree, PyObject *window,
                                  PyObject *polyorder, PyObject *delta, bool &ran_code) {
    Table &t = g_table;
    ran_code = false;
    // The epoch is recorded before savgol_coeffs runs, so an event during that call makes the next
    // lookup drop the entry stored here.
    if (t.function_epoch != watch::g_function_events) {
        forget();
        t.function_epoch = watch::g_function_events;
    }
    for (Entry &e : t.entries)
        if (e.used && e.key == key) return &e.values;
    if (!make_constants(t)) return nullptr;
    ran_code = true;
    // The null slot is scratch space that the offset flag lends to the callee. Two arguments are
    // positional; the other four follow the order of kwnames, so int0 is deriv.
    PyObject *args[] = {nullptr, window, polyorder, state().int0.get(), delta, tree.np_compat, t.cpu.get()};
    Ref coeffs = Ref::steal(PyObject_Vectorcall(tree.savgol_coeffs, args + 1,
                                                2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                t.kwnames.get()));
    if (!coeffs) {
        fast_path::failed_quietly(); // else the exception stays set for the caller
        return nullptr;
    }
    if (Py_TYPE(coeffs.get()) != tree.ndarray) return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(coeffs.get(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
        PyErr_Clear();
        return nullptr;
    }
    const bool plain = view.ndim == 1 && view.itemsize == 8 && view.format &&
                       (view.format[0] == 'd' || (view.format[0] == '<' && view.format[1] == 'd') ||
                        (view.format[0] == '=' && view.format[1] == 'd')) &&
                       view.shape[0] == key.window;
    Entry &e = t.entries[t.next];
    if (plain) {
        try {
            const double *d = static_cast<const double *>(view.buf);
            e.values.assign(d, d + view.shape[0]);
        } catch (const std::bad_alloc &) {
            PyBuffer_Release(&view);
            // The slot may still carry its former key, which must not match after a failed assign.
            e.used = false;
            return nullptr;
        }
    }
    PyBuffer_Release(&view);
    if (!plain) return nullptr;
    e.used = true;
    e.key = key;
    // Slots are reused in ring order, 15 being followed by 0. The returned pointer refers to the
    // slot itself, so callers copy the values before anything can refill or forget it.
    t.next = (t.next + 1) % kEntries;
    return &e.values;
}

} // namespace voduv::coefficients
