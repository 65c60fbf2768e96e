#include "frame/ops.hpp"

#include "frame/cache.hpp"
#include "frame/construct.hpp"

#include <cstring>

namespace voduv {

Ref lookup_global_afresh(name::Id id) {
    const unsigned epoch = cache::epoch();
    PyObject *key = N(id);
    PyObject *module_dict = state().module_dict.get();
    PyObject *found = _PyDict_GetItem_KnownHash(module_dict, key, _PyASCIIObject_CAST(key)->hash);
    if (found) {
        cache::remember_global(id, module_dict, found, epoch);
        return Ref::borrow(found);
    }
    PyErr_Clear();
    PyObject *builtins = state().builtins.get();
    if (PyModule_CheckExact(builtins)) {
        // An exact module's attribute is the entry of its dict (the module type has none of the
        // names that the bodies look up).
        PyObject *builtins_dict = PyModule_GetDict(builtins);
        found = _PyDict_GetItem_KnownHash(builtins_dict, key, _PyASCIIObject_CAST(key)->hash);
        if (found) {
            cache::remember_global(id, builtins_dict, found, epoch);
            return Ref::borrow(found);
        }
        if (PyErr_Occurred()) return {};
    }
    PyObject *builtin = nullptr;
    if (PyObject_GetOptionalAttr(builtins, key, &builtin) == 0)
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    return Ref::steal(builtin);
}

Ref get_module_attr_afresh(PyObject *obj, name::Id id) {
    if (PyModule_CheckExact(obj)) {
        PyObject *dict = PyModule_GetDict(obj);
        const unsigned epoch = cache::epoch();
        PyObject *key = N(id);
        PyObject *found = _PyDict_GetItem_KnownHash(dict, key, _PyASCIIObject_CAST(key)->hash);
        if (found) {
            cache::remember_module_attr(dict, id, found, epoch);
            return Ref::borrow(found);
        }
        if (PyErr_Occurred()) return {};
    }
    return get_attr(obj, id);
}

// What the generic attribute read adds to an AttributeError that the type's own lookup raised:
// the name and the object, unless the exception already has either.
static void add_attribute_error_context(PyObject *obj, PyObject *name) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return;
    PyObject *exc = PyErr_GetRaisedException();
    if (PyErr_GivenExceptionMatches(exc, PyExc_AttributeError)) {
        auto *attribute_error = reinterpret_cast<PyAttributeErrorObject *>(exc);
        if (!attribute_error->name && !attribute_error->obj &&
            (PyObject_SetAttr(exc, N(name::name), name) < 0 ||
             PyObject_SetAttr(exc, N(name::obj), obj) < 0)) {
            Py_DECREF(exc);
            return;
        }
    }
    PyErr_SetRaisedException(exc);
}

Ref get_attr_failed(PyObject *obj, name::Id id) {
    if (!Py_TYPE(obj)->tp_getattro) return Ref::steal(PyObject_GetAttr(obj, N(id)));
    add_attribute_error_context(obj, N(id));
    return {};
}

int set_attr(PyObject *obj, name::Id id, PyObject *value) {
    setattrofunc slot = Py_TYPE(obj)->tp_setattro;
    return slot ? slot(obj, N(id), value) : PyObject_SetAttr(obj, N(id), value);
}

int truth_of_equal(PyObject *a, PyObject *b) {
    // Two exact ints that fit a machine word: int's own == has no side effects, and its result
    // (a bool) is only asked for its truth.
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
        auto *x = reinterpret_cast<PyLongObject *>(a), *y = reinterpret_cast<PyLongObject *>(b);
        if (PyUnstable_Long_IsCompact(x) && PyUnstable_Long_IsCompact(y))
            return PyUnstable_Long_CompactValue(x) == PyUnstable_Long_CompactValue(y);
    }
    Ref equal = Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
    return equal ? PyObject_IsTrue(equal.get()) : -1;
}

// Equal exact strings: the comparison that str's own == makes, without its dispatch.
static bool same_exact_text(PyObject *a, PyObject *b) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    const int kind = PyUnicode_KIND(a);
    return PyUnicode_GET_LENGTH(b) == length && PyUnicode_KIND(b) == kind &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<std::size_t>(length) * static_cast<std::size_t>(kind)) == 0;
}

int contains_name(PyObject *value, const name::Id *ids, int count) {
    if (PyUnicode_CheckExact(value)) {
        // Exact strings compare without side effects: the same answer as `==` on each item.
        for (int i = 0; i < count; ++i)
            if (N(ids[i]) == value) return 1;
        for (int i = 0; i < count; ++i)
            if (same_exact_text(N(ids[i]), value)) return 1;
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        int equal = PyObject_RichCompareBool(N(ids[i]), value, Py_EQ);
        if (equal) return equal;
    }
    return 0;
}

// A callee without a vector call entry: its generic call slot with an argument tuple.
Ref call_generic(PyObject *callable, PyObject *const *args, std::size_t nargs,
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

// The first class after `cls` in the instance's method resolution order whose dict has `name`.
static Ref next_in_mro(PyObject *cls, PyObject *instance, PyObject *name) {
    PyObject *mro = Py_TYPE(instance)->tp_mro;
    if (!mro) return {};
    const Py_ssize_t n = PyTuple_GET_SIZE(mro);
    Py_ssize_t i = 0;
    while (i + 1 < n && PyTuple_GET_ITEM(mro, i) != cls) ++i;
    for (++i; i < n; ++i) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
        Ref dict = Ref::steal(PyType_GetDict(base));
        PyObject *found = nullptr;
        if (dict && PyDict_GetItemRef(dict.get(), name, &found) != 0) return Ref::steal(found);
    }
    return {};
}

Ref lookup_after(PyObject *cls, PyObject *instance, name::Id id) {
    if (!PyType_Check(cls) || !PyObject_TypeCheck(instance, reinterpret_cast<PyTypeObject *>(cls)))
        return {};
    cache::ClassFacts *facts = id == name::__init__ ? cache::facts(Py_TYPE(instance)) : nullptr;
    if (facts)
        if (PyObject *known = cache::super_init(*facts, cls)) return Ref::borrow(known);
    Ref found = next_in_mro(cls, instance, N(id));
    // The walk may have run code (a key's __eq__): the facts are kept only if still current.
    if (found && facts && facts->type == Py_TYPE(instance) && !PyErr_Occurred())
        cache::remember_super_init(*facts, cls, found.get());
    return found;
}

Ref call_method_of_unseen(name::Id id, PyObject *const *args, std::size_t nargs_with_self) {
    PyObject *method = id == name::_smooth_base_ ? g_unseen_instance.method : nullptr;
    g_unseen_instance = {}; // unseen for this one call only
    if (method) {
        Ref held = Ref::borrow(method); // the class may drop it while it runs
        return call(held.get(), args, nargs_with_self);
    }
    return Ref::steal(PyObject_VectorcallMethod(
        N(id), args, nargs_with_self | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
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
