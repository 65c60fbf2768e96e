/*
 * Builds the code objects that stand for the module's functions, from the packed descriptors in
 * kFunctions. create_code_objects fills the module state one slot at a time through
 * new_code_object, which takes its shared empty tuple and empty bytes from that state, so both
 * must be set beforehand.
 */
#include "frame/code.hpp"

#include <algorithm>

namespace voduv {

Ref new_code_object(std::uint64_t descriptor, const name::Id *local_names, PyObject *file_name,
                    PyObject *code_name, const unsigned char *line_table) {
    const DecodedDescriptor d = decode_descriptor(descriptor);
    ModuleState &st = state();
    Ref varnames = Ref::steal(PyTuple_New(d.nlocals));
    if (!varnames) return {};
    // PyTuple_SET_ITEM steals a reference, hence the new one for each name.
    for (int i = 0; i < d.nlocals; ++i)
        PyTuple_SET_ITEM(varnames.get(), i, Py_NewRef(N(local_names[i])));
    Ref table = Ref::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char *>(line_table), d.table_length));
    if (!table) return {};
    // Zero code units, twice the table length plus 4, rounded down to whole pairs of units.
    Ref zero_code = Ref::steal(PyBytes_FromStringAndSize(nullptr, (2 * d.table_length + 4) & ~3));
    if (!zero_code) return {};
    // The bytes object was created without initial contents, so it must be filled. A table length
    // of 7 gives 18, rounded down to 16 bytes.
    std::fill_n(PyBytes_AS_STRING(zero_code.get()), PyBytes_GET_SIZE(zero_code.get()), '\0');
    PyObject *empty = st.empty_tuple.get();
    return Ref::steal(reinterpret_cast<PyObject *>(PyUnstable_Code_NewWithPosOnlyArgs(
        d.argcount, d.posonly, d.kwonly, d.nlocals, 0, d.flags, zero_code.get(), empty, empty,
        varnames.get(), empty, empty, file_name, code_name, code_name, d.first_line, table.get(),
        st.empty_bytes.get())));
}

int create_code_objects() {
    ModuleState &st = state();
    for (int i = 0; i < kFunctionCount; ++i) {
        const CodeSpec &c = kFunctions[i].code;
        st.code[i] = new_code_object(c.descriptor, c.local_names, N(name::file_name),
                                     N(c.co_name), c.line_table);
        // Slots filled before a failure keep their objects.
        if (!st.code[i]) return -1;
    }
    return 0;
}

} // namespace voduv
