/*
 * Builds the Python objects that calls reuse and stores them in the one global state, in two
 * stages. The name table is expanded from names.def, and create_base_constants turns its rows into
 * str or bytes objects at the same index, next to the empty constants and small integers.
 * create_constant_tuples packs those objects into tuples, so it must run second. Both return -1 on
 * failure and leave what was already stored in place.
 */
#include "frame/state.hpp"

namespace voduv {

constinit StateHolder g_state;

#define INTERNED (kRowIsText | kRowInterned)
#define PLAIN kRowIsText
const NameRow kNameRows[] = {
#define NAME(id, text, kind) {text, sizeof(text), kind},
#include "frame/names.def"
#undef NAME
    {nullptr, 0, 0},
};
#undef INTERNED
#undef PLAIN

// Non-UTF-8 encodings a row may name by its index (none are used: index 0 is UTF-8).
static const char *const kRowEncodings[] = {nullptr};

static PyObject *object_from_row(const NameRow &row) {
    Py_ssize_t size = row.length - 1;
    if (!(row.flags & kRowIsText)) return PyBytes_FromStringAndSize(row.text, size);
    // Interning reads up to the first zero byte and ignores the length, so an interned row must
    // not contain an embedded zero; the other branches pass the size.
    if (row.flags & kRowInterned) return PyUnicode_InternFromString(row.text);
    std::uint32_t encoding = row.flags & kRowEncodingMask;
    if (encoding == 0) return PyUnicode_DecodeUTF8(row.text, size, nullptr);
    if (encoding >= sizeof kRowEncodings / sizeof kRowEncodings[0]) {
        PyErr_SetString(PyExc_SystemError, "unknown encoding index in the name table");
        return nullptr;
    }
    return PyUnicode_Decode(row.text, size, kRowEncodings[encoding], nullptr);
}

int create_base_constants() {
    ModuleState &st = state();
    st.empty_tuple = Ref::steal(PyTuple_New(0));
    st.empty_bytes = Ref::steal(PyBytes_FromStringAndSize("", 0));
    st.empty_text = Ref::steal(PyUnicode_FromStringAndSize("", 0));
    if (!st.empty_tuple || !st.empty_bytes || !st.empty_text) return -1;

    // Row i belongs to name::Id i because the enum and the table expand names.def in the same
    // order; the null text ends the loop.
    for (int i = 0; kNameRows[i].text; ++i) {
        Ref object = Ref::steal(object_from_row(kNameRows[i]));
        // Hashing now makes the str or bytes object store its hash, so later dictionary lookups
        // need not compute it.
        if (!object || PyObject_Hash(object.get()) == -1) return -1;
        st.names[i] = std::move(object);
    }

    st.int0 = Ref::steal(PyLong_FromLong(0));
    st.int1 = Ref::steal(PyLong_FromLong(1));
    st.int2 = Ref::steal(PyLong_FromLong(2));
    st.int5 = Ref::steal(PyLong_FromLong(5));
    st.none = Ref::borrow(Py_None);
    return st.int0 && st.int1 && st.int2 && st.int5 ? 0 : -1;
}

int create_constant_tuples() {
    ModuleState &st = state();
    PyObject *interp = N(name::interp);
    // PyTuple_Pack takes its own references to the items, so the state keeps the ones it holds.
    st.args_1_1 = Ref::steal(PyTuple_Pack(2, st.int1.get(), st.int1.get()));
    if (!st.args_1_1) return -1;
    st.defaults_init = Ref::steal(PyTuple_Pack(3, st.int1.get(), interp, Py_None));
    if (!st.defaults_init) return -1;
    st.defaults_2_1 = Ref::steal(PyTuple_Pack(2, st.int2.get(), st.int1.get()));
    if (!st.defaults_2_1) return -1;
    st.defaults_savgol = Ref::steal(PyTuple_Pack(6, st.int5.get(), st.int1.get(), interp,
                                                 st.int2.get(), st.int1.get(), st.int0.get()));
    if (!st.defaults_savgol) return -1;
    st.defaults_moving =
        Ref::steal(PyTuple_Pack(4, st.int5.get(), st.int1.get(), interp, st.int0.get()));
    if (!st.defaults_moving) return -1;
    st.kwnames_savgol =
        Ref::steal(PyTuple_Pack(3, N(name::delta), N(name::mode), N(name::axis)));
    if (!st.kwnames_savgol) return -1;
    st.kwnames_error = Ref::steal(PyTuple_Pack(2, N(name::errors), N(name::all_sels)));
    return st.kwnames_error ? 0 : -1;
}

} // namespace voduv
