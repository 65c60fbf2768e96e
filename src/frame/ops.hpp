// The generic operations that function bodies are made of: global lookup, calls, attribute
// access, unpacking, iteration and raise, each with the interpreter's semantics.
#pragma once

#include "frame/cache.hpp"
#include "frame/state.hpp"

#include <cstddef>

namespace voduv {

// A module global: the module dictionary, then the builtins (remembered while neither changes).
Ref lookup_global_afresh(name::Id id);
inline Ref lookup_module_global(name::Id id) {
    if (PyObject *known = cache::global(id)) {
        cache::count(cache::Use::global_hit);
        return Ref::borrow(known);
    }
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
        if (PyObject *known = cache::module_attr(PyModule_GetDict(obj), id)) {
            cache::count(cache::Use::module_attr_hit);
            return Ref::borrow(known);
        }
    return get_module_attr_afresh(obj, id);
}

// bool(a == b) as a comparison that feeds a branch: both operands are let go once the comparison
// has its result (b first), before that result is asked for its truth. 1, 0, or -1 on an error.
int truth_of_equal(Ref a, Ref b);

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

// obj.<name>(*args), the method looked up through `obj` at each call. `args[0]` is `obj`.
inline Ref call_method(name::Id id, PyObject *const *args, std::size_t nargs_with_self) {
    return Ref::steal(PyObject_VectorcallMethod(
        N(id), args, nargs_with_self | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// super(cls, self).<name>(*args) with the `super` taken at load (at most 7 arguments).
Ref call_super_method(PyObject *cls, PyObject *self, name::Id id, PyObject *const *args,
                      std::size_t nargs);

// for _ in range(times): the `range` taken at load, with its own errors. start() returns -1 on
// an error and lets go of `times` once range() has it; next() returns 1 for another round, 0 at
// the end and -1 on an error.
class RangeLoop {
public:
    int start(Ref times);
    int next();

private:
    Py_ssize_t rounds_ = -1; // counted here: an exact int under the genuine range
    Ref iterator_;           // anything else
};

// Unpacks an iterable of exactly two values.
int unpack_pair(PyObject *obj, Ref &first, Ref &second);

// The next item of `iterator`; on exhaustion an empty Ref and `failed` stays false, on an error
// an empty Ref and `failed` is true.
Ref iterate_next(PyObject *iterator, bool &failed);

// `raise obj`: sets the exception; always returns null.
PyObject *raise_object(PyObject *obj);

} // namespace voduv
