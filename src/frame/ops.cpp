#include "frame/ops.hpp"

#include "frame/cache.hpp"

#include <cstring>

namespace voduv {

Ref lookup_global_afresh(name::Id id) {
    const cache::Epoch epoch = cache::epoch();
    PyObject *key = N(id);
    PyObject *module_dict = state().module_dict.get();
    PyObject *found = _PyDict_GetItem_KnownHash(module_dict, key, _PyASCIIObject_CAST(key)->hash);
    if (found) {
        cache::remember_global(id, module_dict, found, epoch);
        return Ref::borrow(found);
    }
    if (PyErr_Occurred()) return {}; // a key's __eq__ failed, as the interpreter reports it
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
        const cache::Epoch epoch = cache::epoch();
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

int truth_of_general_equal(Ref &a, Ref &b) {
    Ref equal = Ref::steal(PyObject_RichCompare(a.get(), b.get(), Py_EQ));
    b.reset();
    a.reset();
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

int contains_name_compared(PyObject *value, const name::Id *ids, int count) {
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

// The first class after `cls` in the MRO of `start` whose dict has `name`, as super() finds it:
// a dict lookup in each class's dict. `exact_keys` tells whether every dict looked into had exact
// str keys only (then no code ran). The MRO is held: a key's __eq__ may replace it.
static Ref next_in_mro(PyObject *cls, PyTypeObject *start, PyObject *name, bool &exact_keys,
                       Py_ssize_t &depth) {
    exact_keys = true;
    Ref mro = Ref::borrow(start->tp_mro);
    if (!mro) return {};
    const Py_ssize_t n = PyTuple_GET_SIZE(mro.get());
    Py_ssize_t i = 0;
    while (i + 1 < n && PyTuple_GET_ITEM(mro.get(), i) != cls) ++i;
    for (++i; i < n; ++i) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro.get(), i));
        Ref dict = Ref::steal(PyType_GetDict(base));
        if (!dict) continue;
        exact_keys = exact_keys && cache::exact_str_keys(dict.get());
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(dict.get(), name, &found) != 0) {
            depth = i;
            return Ref::steal(found);
        }
    }
    return {};
}

// What super(cls, self).<name> finds when it is the first class after `cls` in the instance's
// method resolution order whose dict has the name. Null, without an error, when that does not
// apply and the super object itself must be asked: `super` is not the genuine one, `self` is a
// class (super's other form), or not an instance of `cls`. `start` is the instance's class from
// before the walk, held when the walk ran (a key's __eq__ may change the class); null when the
// answer was remembered (no code ran, the instance's class is the same).
static Ref lookup_after(PyObject *cls, PyObject *self, name::Id id, Ref &start) {
    if (state().builtin_super.get() != reinterpret_cast<PyObject *>(&PySuper_Type) ||
        !PyType_Check(cls) || PyType_Check(self) ||
        !PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject *>(cls)))
        return {};
    PyTypeObject *type = Py_TYPE(self);
    cache::ClassFacts *facts = id == name::__init__ ? cache::facts(type) : nullptr;
    if (facts)
        if (PyObject *known = cache::super_init(*facts, cls)) {
            cache::count(cache::Use::super_init_hit);
            return Ref::borrow(known);
        }
    const unsigned int tag = facts ? facts->tag : 0;
    start = Ref::borrow(reinterpret_cast<PyObject *>(type));
    const cache::Epoch epoch = cache::epoch();
    bool exact_keys;
    Py_ssize_t depth = 0;
    Ref found = next_in_mro(cls, type, N(id), exact_keys, depth);
    if (found && tag && exact_keys && !PyErr_Occurred())
        cache::remember_super_init(type, tag, cls, found.get(), depth, epoch);
    return found;
}

Ref super_method_call(PyObject *cls, PyObject *self, name::Id id, PyObject *const *args,
                             std::size_t nargs) {
    constexpr std::size_t kMax = 8;
    if (nargs + 1 > kMax) {
        PyErr_SetString(PyExc_SystemError, "too many arguments for a super() call");
        return {};
    }
    // super() binds what it finds to the instance with the class the instance had when the
    // super object was made, which is before the walk.
    Ref start;
    Ref method = lookup_after(cls, self, id, start);
    if (method) {
        // A method descriptor (the module's functions, Python functions) is called with the
        // instance in front instead of being bound first: the same call, by the descriptor's
        // contract. Anything else is bound as super() binds it, without a second walk.
        if (PyType_HasFeature(Py_TYPE(method.get()), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            PyObject *stack[kMax + 1] = {nullptr, self};
            for (std::size_t i = 0; i < nargs; ++i) stack[i + 2] = args[i];
            return call(method.get(), stack + 1, nargs + 1, nullptr, true);
        }
        if (descrgetfunc get = Py_TYPE(method.get())->tp_descr_get) {
            PyObject *owner = start ? start.get() : reinterpret_cast<PyObject *>(Py_TYPE(self));
            method = Ref::steal(get(method.get(), self, owner));
            if (!method) return {};
        }
        PyObject *stack[kMax + 1] = {nullptr};
        for (std::size_t i = 0; i < nargs; ++i) stack[i + 1] = args[i];
        return call(method.get(), stack + 1, nargs, nullptr, true);
    }
    if (PyErr_Occurred()) return {}; // the walk failed (a key's __eq__)
    // The super object is let go once the attribute is read from it, before the call.
    PyObject *super_args[] = {nullptr, cls, self};
    Ref proxy = call(state().builtin_super.get(), super_args + 1, 2, nullptr, true);
    if (!proxy) return {};
    Ref bound = get_attr(proxy.get(), id);
    proxy.reset();
    if (!bound) return {};
    PyObject *stack[kMax + 1] = {nullptr};
    for (std::size_t i = 0; i < nargs; ++i) stack[i + 1] = args[i];
    return call(bound.get(), stack + 1, nargs, nullptr, true);
}

int RangeLoop::start_with_range(Ref &times) {
    PyObject *range_args[] = {nullptr, times.get()};
    Ref counter = call(state().builtin_range.get(), range_args + 1, 1, nullptr, true);
    times.reset();
    if (!counter) return -1;
    iterator_ = Ref::steal(PyObject_GetIter(counter.get()));
    return iterator_ ? 0 : -1;
}

int RangeLoop::next_item() {
    bool failed;
    Ref item = iterate_next(iterator_.get(), failed);
    return failed ? -1 : item ? 1 : 0;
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

int unpack_pair_iterated(PyObject *obj, Ref &first, Ref &second) {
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
