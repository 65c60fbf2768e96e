// The generic operations that function bodies are made of: global lookup, calls, attribute
// access, unpacking, iteration and raise, each with the interpreter's semantics.
#pragma once

#include "frame/cache.hpp"
#include "frame/construct.hpp"
#include "frame/state.hpp"

#include <cstddef>

namespace voduv {

// A module global: the module dictionary, then the builtins (remembered while neither changes).
Ref lookup_global_afresh(name::Id id);
inline Ref lookup_module_global(name::Id id) {
    if (PyObject *known = cache::global(id)) return Ref::borrow(known);
    return lookup_global_afresh(id);
}

// obj.<name> and obj.<name> = value, through the type's own attribute slots (what the generic
// attribute functions call after checking that the name is an interned str, which ours are).
Ref get_attr_failed(PyObject *obj, name::Id id);
inline Ref get_attr(PyObject *obj, name::Id id) {
    getattrofunc slot = Py_TYPE(obj)->tp_getattro;
    PyObject *value = slot ? slot(obj, N(id)) : nullptr;
    return value ? Ref::steal(value) : get_attr_failed(obj, id);
}
int set_attr(PyObject *obj, name::Id id, PyObject *value);

// obj.<name> where obj is usually a plain module (np.clip, signal.savgol_filter): a module of
// the exact module type keeps its attributes in its dict, so that is read first (remembered while
// the dict does not change); anything else, and a miss, take the full attribute lookup.
Ref get_module_attr_afresh(PyObject *obj, name::Id id);
inline Ref get_module_attr(PyObject *obj, name::Id id) {
    if (PyModule_CheckExact(obj))
        if (PyObject *known = cache::module_attr(PyModule_GetDict(obj), id))
            return Ref::borrow(known);
    return get_module_attr_afresh(obj, id);
}

// bool(a == b): 1, 0, or -1 on an error.
int truth_of_equal(PyObject *a, PyObject *b);

// `value in [names...]`: 1 if it equals one of the names, 0 if not, -1 on an error.
int contains_name(PyObject *value, const name::Id *ids, int count);

// Calls `callable` with `nargs` positional arguments followed by the values of `kwnames`.
// With `spare_slot`, args[-1] is scratch space that the callee may use (a bound method puts its
// instance there instead of copying the arguments). call_generic takes the callee's generic call
// slot, with an argument tuple and a keyword dict.
Ref call_generic(PyObject *callable, PyObject *const *args, std::size_t nargs, PyObject *kwnames);
inline Ref call(PyObject *callable, PyObject *const *args, std::size_t nargs,
                PyObject *kwnames = nullptr, bool spare_slot = false) {
    if (vectorcallfunc entry = PyVectorcall_Function(callable))
        return Ref::steal(entry(
            callable, args, nargs | (spare_slot ? PY_VECTORCALL_ARGUMENTS_OFFSET : 0), kwnames));
    return call_generic(callable, args, nargs, kwnames);
}

// obj.<name>(*args): the method is looked up through `obj` at each call, but for the module's
// new instance that nobody else has seen yet (construct.hpp). `args[0]` is `obj`.
Ref call_method_of_unseen(name::Id id, PyObject *const *args, std::size_t nargs_with_self);
inline Ref call_method(name::Id id, PyObject *const *args, std::size_t nargs_with_self) {
    if (args[0] == g_unseen_instance.instance)
        return call_method_of_unseen(id, args, nargs_with_self);
    return Ref::steal(PyObject_VectorcallMethod(
        N(id), args, nargs_with_self | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// What super(cls, instance).<name> finds when it is the first class after `cls` in the
// instance's method resolution order whose dict has the name. Null, without an error, when that
// shortcut does not apply and the super object itself must be asked.
Ref lookup_after(PyObject *cls, PyObject *instance, name::Id id);

// Unpacks an iterable of exactly two values.
int unpack_pair(PyObject *obj, Ref &first, Ref &second);

// The next item of `iterator`; on exhaustion an empty Ref and `failed` stays false, on an error
// an empty Ref and `failed` is true.
Ref iterate_next(PyObject *iterator, bool &failed);

// `raise obj`: sets the exception; always returns null.
PyObject *raise_object(PyObject *obj);

} // namespace voduv
