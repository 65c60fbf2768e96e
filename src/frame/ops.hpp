// The generic operations that function bodies are made of: global lookup, calls, attribute
// access, unpacking, iteration and raise, each with the interpreter's semantics.
#pragma once

#include "frame/binding.hpp"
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
inline int set_attr(PyObject *obj, name::Id id, PyObject *value) {
    setattrofunc slot = Py_TYPE(obj)->tp_setattro;
    return slot ? slot(obj, N(id), value) : PyObject_SetAttr(obj, N(id), value);
}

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

// <global>.<attr> as a line reads it: the global is let go once its attribute is read.
inline Ref global_attr(name::Id global, name::Id attr) {
    Ref owner = lookup_module_global(global);
    if (!owner) return {};
    return get_module_attr(owner.get(), attr);
}

// obj.<first>.<second>: the first attribute is let go once the second is read from it.
inline Ref attr_of_attr(PyObject *obj, name::Id first, name::Id second) {
    Ref owner = get_attr(obj, first);
    if (!owner) return {};
    return get_attr(owner.get(), second);
}

// bool(a == b) as a comparison that feeds a branch: both operands are let go once the comparison
// has its result (b first), before that result is asked for its truth. 1, 0, or -1 on an error.
int truth_of_general_equal(Ref &a, Ref &b);
inline int truth_of_equal(Ref &a, Ref &b) {
    // Two exact ints that fit a machine word: int's own == has no side effects, and its result
    // (a bool) is only asked for its truth.
    if (PyLong_CheckExact(a.get()) && PyLong_CheckExact(b.get())) {
        auto *x = reinterpret_cast<PyLongObject *>(a.get());
        auto *y = reinterpret_cast<PyLongObject *>(b.get());
        if (PyUnstable_Long_IsCompact(x) && PyUnstable_Long_IsCompact(y)) {
            const bool equal = PyUnstable_Long_CompactValue(x) == PyUnstable_Long_CompactValue(y);
            b.reset();
            a.reset();
            return equal;
        }
    }
    return truth_of_general_equal(a, b);
}

// `value in [names...]`: 1 if it equals one of the names, 0 if not, -1 on an error.
int contains_name_compared(PyObject *value, const name::Id *ids, int count);
inline int contains_name(PyObject *value, const name::Id *ids, int count) {
    // The interned names themselves: an identity is an equality that runs no code.
    if (PyUnicode_CheckExact(value))
        for (int i = 0; i < count; ++i)
            if (N(ids[i]) == value) return 1;
    return contains_name_compared(value, ids, count);
}

// Calls `callable` with `nargs` positional arguments followed by the values of `kwnames`.
// With `spare_slot`, args[-1] is scratch space that the callee may use (a bound method puts its
// instance there instead of copying the arguments). call_generic takes the callee's generic call
// slot, with an argument tuple and a keyword dict.
Ref call_generic(PyObject *callable, PyObject *const *args, std::size_t nargs, PyObject *kwnames);
// Every caller passes an array of its own that holds values it keeps for the whole call, so the
// module's own function objects bind them as they stand (call_own_function).
inline Ref call(PyObject *callable, PyObject *const *args, std::size_t nargs,
                PyObject *kwnames = nullptr, bool spare_slot = false) {
    if (Py_TYPE(callable) == reinterpret_cast<PyTypeObject *>(state().function_type.get()))
        return Ref::steal(
            call_own_function(callable, args, static_cast<Py_ssize_t>(nargs), kwnames));
    if (vectorcallfunc entry = PyVectorcall_Function(callable))
        return Ref::steal(entry(
            callable, args, nargs | (spare_slot ? PY_VECTORCALL_ARGUMENTS_OFFSET : 0), kwnames));
    return call_generic(callable, args, nargs, kwnames);
}

// obj.<name>(*args), the method looked up through `obj` at each call. `args[0]` is `obj`. A
// module function found on the class is called with this array, whose values the caller holds,
// and binds them as they stand (g_method_call_args).
inline Ref call_method(name::Id id, PyObject *const *args, std::size_t nargs_with_self) {
    g_method_call_args = args;
    PyObject *result = PyObject_VectorcallMethod(
        N(id), args, nargs_with_self | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    g_method_call_args = nullptr;
    return Ref::steal(result);
}

// super(cls, self).<name>(*args) with the `super` taken at load (at most 7 arguments).
Ref super_method_call(PyObject *cls, PyObject *self, name::Id id, PyObject *const *args,
                      std::size_t nargs);
inline Ref call_super_method(PyObject *cls, PyObject *self, name::Id id, PyObject *const *args,
                             std::size_t nargs) {
    Ref result = super_method_call(cls, self, id, args, nargs);
    cache::release_set_aside(); // what the step's remembered answers set aside (cache.hpp)
    return result;
}

// for _ in range(times): the `range` taken at load, with its own errors. start() returns -1 on
// an error and lets go of `times` once range() has it; next() returns 1 for another round, 0 at
// the end and -1 on an error.
class RangeLoop {
public:
    int start(Ref &times) {
        // range(n) of an exact int under the genuine range yields n rounds (none for n <= 0) and
        // runs nothing else: counted here.
        if (PyLong_CheckExact(times.get()) &&
            state().builtin_range.get() == reinterpret_cast<PyObject *>(&PyRange_Type)) {
            int overflow = 0;
            long long n = PyLong_AsLongLongAndOverflow(times.get(), &overflow);
            if (!overflow) {
                rounds_ = n < 0 ? 0 : static_cast<Py_ssize_t>(n);
                times.reset();
                return 0;
            }
        }
        return start_with_range(times);
    }
    int next() {
        if (!iterator_) return rounds_-- > 0 ? 1 : 0;
        return next_item();
    }
    // The rounds left when they are counted here (an exact int under the genuine range), else -1.
    Py_ssize_t counted_rounds() const { return iterator_ ? -1 : rounds_; }
    // Ends a counted loop (its rounds were taken in one step).
    void finish() { rounds_ = 0; }

private:
    int start_with_range(Ref &times);
    int next_item();

    Py_ssize_t rounds_ = -1; // counted here: an exact int under the genuine range
    Ref iterator_;           // anything else
};

// Unpacks an iterable of exactly two values.
int unpack_pair_iterated(PyObject *obj, Ref &first, Ref &second);
inline int unpack_pair(PyObject *obj, Ref &first, Ref &second) {
    if (PyTuple_CheckExact(obj) && PyTuple_GET_SIZE(obj) == 2) {
        first = Ref::borrow(PyTuple_GET_ITEM(obj, 0));
        second = Ref::borrow(PyTuple_GET_ITEM(obj, 1));
        return 0;
    }
    return unpack_pair_iterated(obj, first, second);
}

// The next item of `iterator`; on exhaustion an empty Ref and `failed` stays false, on an error
// an empty Ref and `failed` is true.
Ref iterate_next(PyObject *iterator, bool &failed);

// `raise obj`: sets the exception; always returns null.
PyObject *raise_object(PyObject *obj);

} // namespace voduv
