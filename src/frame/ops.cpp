#include "frame/ops.hpp"

namespace voduv {

Ref lookup_module_global(name::Id id) {
    PyObject *key = N(id);
    PyObject *found = _PyDict_GetItem_KnownHash(state().module_dict.get(), key,
                                                _PyASCIIObject_CAST(key)->hash);
    if (found) return Ref::borrow(found);
    PyErr_Clear();
    PyObject *builtin = nullptr;
    if (PyObject_GetOptionalAttr(state().builtins.get(), key, &builtin) == 0)
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    return Ref::steal(builtin);
}

Ref get_module_attr(PyObject *obj, name::Id id) {
    if (PyModule_CheckExact(obj)) {
        PyObject *key = N(id);
        PyObject *found = _PyDict_GetItem_KnownHash(PyModule_GetDict(obj), key,
                                                    _PyASCIIObject_CAST(key)->hash);
        if (found) return Ref::borrow(found);
        if (PyErr_Occurred()) return {};
    }
    return get_attr(obj, id);
}

// A callee without a vector call entry: its generic call slot with an argument tuple.
static Ref call_generic(PyObject *callable, PyObject *const *args, std::size_t nargs,
                        PyObject *kwnames) {
    ternaryfunc slot = Py_TYPE(callable)->tp_call;
    if (!slot) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not callable", Py_TYPE(callable)->tp_name);
        return {};
    }
    Ref tuple = nargs ? Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(nargs)))
                      : Ref::borrow(state().empty_tuple.get());
    if (!tuple) return {};
    for (std::size_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    Ref kwargs;
    if (kwnames) {
        kwargs = Ref::steal(PyDict_New());
        if (!kwargs) return {};
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
            if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
                return {};
    }
    if (Py_EnterRecursiveCall(" while calling a Python object")) return {};
    PyObject *result = slot(callable, tuple.get(), kwargs.get());
    Py_LeaveRecursiveCall();
    if (!result && !PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    return Ref::steal(result);
}

Ref call(PyObject *callable, PyObject *const *args, std::size_t nargs, PyObject *kwnames,
         bool spare_slot) {
    if (vectorcallfunc entry = PyVectorcall_Function(callable))
        return Ref::steal(
            entry(callable, args, nargs | (spare_slot ? PY_VECTORCALL_ARGUMENTS_OFFSET : 0), kwnames));
    return call_generic(callable, args, nargs, kwnames);
}

static void need_more_values(Py_ssize_t got) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got,
                 got == 1 ? "" : "s");
}

static void too_many_values() {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
}

Ref iterate_next(PyObject *iterator, bool &failed) {
    PyObject *item = Py_TYPE(iterator)->tp_iternext(iterator);
    failed = false;
    if (item) return Ref::steal(item);
    if (PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) PyErr_Clear();
        else failed = true;
    }
    return {};
}

int unpack_pair(PyObject *obj, Ref &first, Ref &second) {
    if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
        Py_ssize_t size = Py_SIZE(obj);
        if (size != 2) {
            size > 2 ? too_many_values() : need_more_values(size);
            return -1;
        }
        PyObject **items = PyTuple_CheckExact(obj) ? &PyTuple_GET_ITEM(obj, 0)
                                                   : &PyList_GET_ITEM(obj, 0);
        first = Ref::borrow(items[0]);
        second = Ref::borrow(items[1]);
        return 0;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(obj));
    if (!iterator) return -1;
    bool failed;
    Ref a = iterate_next(iterator.get(), failed);
    if (!a) {
        if (!failed) need_more_values(0);
        return -1;
    }
    Ref b = iterate_next(iterator.get(), failed);
    if (!b) {
        if (!failed) need_more_values(1);
        return -1;
    }
    Ref extra = iterate_next(iterator.get(), failed);
    if (extra) too_many_values();
    if (extra || failed) return -1;
    first = std::move(a);
    second = std::move(b);
    return 0;
}

PyObject *raise_object(PyObject *obj) {
    if (PyExceptionInstance_Check(obj)) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(obj)), obj);
    } else if (PyExceptionClass_Check(obj)) {
        Ref instance = call(obj, nullptr, 0);
        if (!instance) return nullptr;
        if (!PyExceptionInstance_Check(instance.get())) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %R",
                         obj, reinterpret_cast<PyObject *>(Py_TYPE(instance.get())));
            return nullptr;
        }
        PyErr_SetObject(obj, instance.get());
    } else {
        PyErr_SetString(PyExc_TypeError, "raise: exception class must be a subclass of BaseException");
    }
    return nullptr;
}

} // namespace voduv
