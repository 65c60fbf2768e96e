/*
 * Carries out the steps of a class statement around the running of its body. Bases are resolved
 * first, because select_metaclass reads the type of each entry in the tuple it is given; the
 * metaclass then supplies the namespace, and create_class finally calls it with name, bases and
 * namespace. Failures leave a Python exception set and come back as an empty Ref, a null pointer
 * or -1.
 */
#include "frame/classes.hpp"

#include "frame/ops.hpp"

namespace voduv {

int namespace_store(PyObject *ns, PyObject *key, PyObject *value) {
    // The check is for an exact dict because a subclass may override __setitem__, which
    // PyDict_SetItem would bypass.
    return PyDict_CheckExact(ns) ? PyDict_SetItem(ns, key, value)
                                 : PyObject_SetItem(ns, key, value);
}

Ref prepare_class_namespace(PyObject *metaclass, PyObject *bases, PyObject *name,
                            PyObject *qualname, PyObject *module_name, PyObject *doc) {
    Ref ns;
    if (metaclass) {
        PyObject *prepare = nullptr;
        // A missing __prepare__ is no error: the call then leaves `prepare` null and the else
        // branch makes a plain dict. Only a negative result, such as a raising __getattribute__,
        // stops here.
        if (PyObject_GetOptionalAttr(metaclass, N(name::__prepare__), &prepare) < 0) return {};
        Ref prepare_ref = Ref::steal(prepare);
        if (prepare_ref) {
            PyObject *args[] = {name, bases};
            ns = call(prepare_ref.get(), args, 2);
        } else {
            ns = Ref::steal(PyDict_New());
        }
    } else {
        ns = Ref::steal(PyDict_New());
    }
    if (!ns) return {};
    // __prepare__ may have returned a mapping that is not a dict, so these stores go through the
    // mapping protocol and can run Python code that fails.
    if (PyObject_SetItem(ns.get(), N(name::__module__), module_name) < 0) return {};
    if (PyObject_SetItem(ns.get(), N(name::__qualname__), qualname) < 0) return {};
    if (doc && PyObject_SetItem(ns.get(), N(name::__doc__), doc) < 0) return {};
    return ns;
}

Ref resolve_class_bases(PyObject *bases) {
    const Py_ssize_t count = PyTuple_GET_SIZE(bases);
    Ref resolved; // a list, started at the first base that is replaced
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *base = PyTuple_GET_ITEM(bases, i);
        Ref entries;
        // A real class is kept as it is, even if it defines __mro_entries__ for its instances.
        if (!PyType_Check(base)) {
            PyObject *hook = nullptr;
            if (PyObject_GetOptionalAttr(base, N(name::__mro_entries__), &hook) < 0) return {};
            Ref hook_ref = Ref::steal(hook);
            if (hook_ref) {
                entries = call(hook_ref.get(), &bases, 1);
                if (!entries) return {};
                if (!PyTuple_Check(entries.get())) {
                    PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
                    return {};
                }
            }
        }
        if (entries) {
            if (!resolved) {
                // Copies the bases before i, all of them unchanged so far. With (A, x, B) and x
                // giving (C, D), the list starts as [A], becomes [A, C, D] and ends as [A, C, D,
                // B]; an empty tuple from x would just drop it.
                resolved = Ref::steal(PyTuple_GetSlice(bases, 0, i));
                if (!resolved) return {};
                resolved = Ref::steal(PySequence_List(resolved.get()));
                if (!resolved) return {};
            }
            Py_ssize_t end = PyList_GET_SIZE(resolved.get());
            if (PyList_SetSlice(resolved.get(), end, end, entries.get()) < 0) return {};
        } else if (resolved && PyList_Append(resolved.get(), base) < 0) {
            return {};
        }
    }
    if (!resolved) return Ref::borrow(bases);
    return Ref::steal(PyList_AsTuple(resolved.get()));
}

PyObject *select_metaclass(PyObject *bases) {
    PyTypeObject *winner = nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        PyTypeObject *candidate = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        if (!winner || PyType_IsSubtype(candidate, winner)) {
            // Keeps the most derived type seen so far. For metaclasses type, then M derived from
            // it, M replaces type; in the reverse order M stays. Two unrelated ones are a
            // conflict.
            winner = candidate;
        } else if (!PyType_IsSubtype(winner, candidate)) {
            PyErr_SetString(PyExc_TypeError,
                            "metaclass conflict: the metaclass of a derived class must be a "
                            "(non-strict) subclass of the metaclasses of all its bases");
            return nullptr;
        }
    }
    return reinterpret_cast<PyObject *>(winner ? winner : &PyType_Type);
}

Ref create_class(PyObject *metaclass, PyObject *name, PyObject *bases, PyObject *ns) {
    PyObject *args[] = {name, bases, ns};
    return call(metaclass, args, 3);
}

} // namespace voduv
