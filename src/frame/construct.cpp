#include "frame/construct.hpp"

#include "frame/cache.hpp"
#include "frame/ops.hpp"

namespace voduv {
namespace {

constexpr std::size_t kMaxStack = 16;

// Keyword names that a keyword dict would keep as they are: exact, interned (so that equal
// names are the same object) and all different.
bool distinct_keywords(PyObject *kwnames) {
    if (!kwnames) return true;
    const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, i);
        if (!PyUnicode_CheckExact(name) || !PyUnicode_CHECK_INTERNED(name)) return false;
        for (Py_ssize_t j = 0; j < i; ++j)
            if (PyTuple_GET_ITEM(kwnames, j) == name) return false;
    }
    return true;
}

// type(*args) when the class's __init__ is one of the module's functions and nothing else takes
// part in construction: the metatype is `type` itself (no metaclass __call__), __new__ is
// object's, and the class is not abstract. That is what type.__call__ does then: object.__new__
// allocates, __init__ runs with the instance in front, and must return None. `applied` tells
// whether this path applied; when it did not, nothing was done. With `outside_array` (the class's
// vector call entry) the arguments come from an outside caller's array, and the copy that
// __init__ receives holds a reference of its own to each of them for the call.
[[gnu::always_inline]] inline PyObject *construct(PyTypeObject *type, PyObject *const *args, std::size_t nargs,
                    PyObject *kwnames, bool outside_array, bool &applied) {
    applied = false;
    const std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    if (Py_TYPE(type) != &PyType_Type || type->tp_new != PyBaseObject_Type.tp_new ||
        PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT) || nargs + nkw + 1 > kMaxStack ||
        !distinct_keywords(kwnames))
        return nullptr;
    // The metatype, __new__ and abstractness are read above at every call; only what __init__
    // resolves to is remembered (cache.hpp).
    cache::ClassFacts *facts = cache::facts(type);
    if (!facts || !facts->init) return nullptr;
    applied = true;
    cache::count(cache::Use::construct_direct);
    Ref init = Ref::borrow(facts->init.get());
    // The generic call of a class counts one level of recursion, as the module's __init__ does.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    Ref instance = Ref::steal(type->tp_alloc(type, 0));
    if (instance) {
        PyObject *stack[kMaxStack] = {instance.get()};
        for (std::size_t i = 0; i < nargs + nkw; ++i)
            stack[i + 1] = outside_array ? Py_NewRef(args[i]) : args[i];
        Ref returned = call(init.get(), stack, nargs + 1, kwnames);
        if (outside_array)
            for (std::size_t i = 0; i < nargs + nkw; ++i) Py_DECREF(stack[i + 1]);
        init.reset(); // as type.__call__ lets go of __init__: before the result is checked
        if (returned && returned.get() != Py_None) {
            PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                         Py_TYPE(returned.get())->tp_name);
            returned.reset();
        }
        if (!returned) instance.reset();
    }
    Py_LeaveRecursiveCall();
    cache::release_set_aside();
    return instance.release();
}

} // namespace

PyObject *class_vectorcall(PyObject *cls, PyObject *const *args, std::size_t nargsf,
                           PyObject *kwnames) {
    const std::size_t nargs = PyVectorcall_NARGS(nargsf);
    bool applied;
    PyObject *instance =
        construct(reinterpret_cast<PyTypeObject *>(cls), args, nargs, kwnames, true, applied);
    if (applied) return instance;
    return call_generic(cls, args, nargs, kwnames).release();
}

Ref call_method_of_new(Ref &cls, PyObject *const *args, std::size_t nargs, name::Id method,
                       PyObject *const *method_args, std::size_t method_nargs) {
    Ref instance;
    bool constructed = false;
    if (PyType_Check(cls.get())) {
        instance = Ref::steal(construct(reinterpret_cast<PyTypeObject *>(cls.get()), args, nargs,
                                        nullptr, false, constructed));
    }
    if (!constructed) instance = call(cls.get(), args, nargs);
    cls.reset();
    if (!instance) return {};
    // instance.<method>(*method_args) as the interpreter's method call makes it: when the
    // attribute lookup finds a method on the class (a method descriptor, the generic lookup, no
    // instance attribute of that name), the function is called with the instance in front and
    // both are let go after the call, the instance first; anything else found (an instance
    // attribute, what a descriptor or __getattribute__ gave) is called on its own, and the
    // instance is let go before that call.
    Ref found = get_attr(instance.get(), method);
    if (!found) return {};
    PyTypeObject *type = Py_TYPE(instance.get());
    if (type->tp_getattro == PyObject_GenericGetAttr && PyMethod_Check(found.get()) &&
        PyMethod_GET_SELF(found.get()) == instance.get()) {
        // (A bound method of the instance kept in its own dict is called the same way: it
        // holds the instance throughout, either way.)
        PyObject *function = PyMethod_GET_FUNCTION(found.get());
        if (PyType_HasFeature(Py_TYPE(function), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            Ref callee = Ref::borrow(function);
            found.reset(); // the bound method: it held the function and the instance, as we do
            PyObject *stack[5] = {nullptr, instance.get()};
            for (std::size_t i = 0; i < method_nargs; ++i) stack[i + 2] = method_args[i];
            Ref result = call(callee.get(), stack + 1, method_nargs + 1, nullptr, true);
            instance.reset();
            return result; // `callee` goes after the instance
        }
    }
    instance.reset();
    PyObject *stack[5] = {nullptr};
    for (std::size_t i = 0; i < method_nargs; ++i) stack[i + 1] = method_args[i];
    return call(found.get(), stack + 1, method_nargs, nullptr, true);
}

} // namespace voduv
