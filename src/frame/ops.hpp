// The generic operations that function bodies are made of: global lookup, calls, attribute
// access, unpacking, iteration and raise, each with the interpreter's semantics.
#pragma once

#include "frame/state.hpp"

#include <cstddef>

namespace voduv {

// A module global, looked up afresh: the module dictionary, then the builtins.
Ref lookup_module_global(name::Id id);

inline Ref get_attr(PyObject *obj, name::Id id) { return Ref::steal(PyObject_GetAttr(obj, N(id))); }

// obj.<name> where obj is usually a plain module (np.clip, signal.savgol_filter): a module of
// the exact module type keeps its attributes in its dict, so that is read first, with the name's
// stored hash; anything else, and a miss, take the full attribute lookup.
Ref get_module_attr(PyObject *obj, name::Id id);
inline int set_attr(PyObject *obj, name::Id id, PyObject *value) {
    return PyObject_SetAttr(obj, N(id), value);
}

// Calls `callable` with `nargs` positional arguments followed by the values of `kwnames`.
// With `spare_slot`, args[-1] is scratch space that the callee may use (a bound method puts its
// instance there instead of copying the arguments).
Ref call(PyObject *callable, PyObject *const *args, std::size_t nargs, PyObject *kwnames = nullptr,
         bool spare_slot = false);

// obj.<name>(*args): the method is looked up through `obj` at each call. `args[0]` is `obj`.
inline Ref call_method(name::Id id, PyObject *const *args, std::size_t nargs_with_self) {
    return Ref::steal(PyObject_VectorcallMethod(
        N(id), args, nargs_with_self | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Unpacks an iterable of exactly two values.
int unpack_pair(PyObject *obj, Ref &first, Ref &second);

// The next item of `iterator`; on exhaustion an empty Ref and `failed` stays false, on an error
// an empty Ref and `failed` is true.
Ref iterate_next(PyObject *iterator, bool &failed);

// `raise obj`: sets the exception; always returns null.
PyObject *raise_object(PyObject *obj);

} // namespace voduv
