/*
 * Builds the Python type of the module's function objects: the layout checks, calls, attributes,
 * garbage collection, and the two entry points other code uses. create_function_type runs first
 * and leaves the type in the module state; new_function takes it from there and fills each object.
 * A vectorcall goes straight to the entry point stored in the object, while function_call converts
 * a tuple-and-dict call for that same entry point. Attribute getters and setters work on the
 * object's own fields, where null means not set, not yet built, or cleared by the collector, so
 * readers must cope with it.
 */
#include "frame/function.hpp"

#include "frame/state.hpp"

#include <cstddef>

namespace voduv {

// These fields must sit at the offsets CPython's own builtin function object uses, so that code
// reading the object through that layout finds the right pointers. Inserting or reordering a field
// among them stops the build here rather than misreading memory at run time.
static_assert(offsetof(FunctionObject, m_ml) == offsetof(PyCFunctionObject, m_ml));
static_assert(offsetof(FunctionObject, m_self) == offsetof(PyCFunctionObject, m_self));
static_assert(offsetof(FunctionObject, m_module) == offsetof(PyCFunctionObject, m_module));
static_assert(offsetof(FunctionObject, m_weakreflist) == offsetof(PyCFunctionObject, m_weakreflist));
static_assert(offsetof(FunctionObject, vectorcall) == offsetof(PyCFunctionObject, vectorcall));
static_assert(offsetof(FunctionObject, class_cell) == offsetof(PyCMethodObject, mm_class));

namespace {

FunctionObject *F(PyObject *op) { return as_function(op); }

// Gives the caller a new reference in both cases, as a getter must; null, which function_clear
// also leaves behind, reads as None.
PyObject *none_if_empty(PyObject *field) { return Py_NewRef(field ? field : Py_None); }

// --- calls ---------------------------------------------------------------------------------

// The generic call slot: a non-empty keyword dict is turned into a keyword-name tuple.
PyObject *function_call(PyObject *op, PyObject *args, PyObject *kwargs) {
    vectorcallfunc entry = F(op)->vectorcall;
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    PyObject *const *positional = &PyTuple_GET_ITEM(args, 0);
    // Null and an empty dict take the same short path: the tuple's own item array is passed on
    // uncopied, kept alive by the caller's hold on the tuple.
    if (!kwargs || PyDict_GET_SIZE(kwargs) == 0) return entry(op, positional, n, nullptr);

    const Py_ssize_t k = PyDict_GET_SIZE(kwargs);
    // One array carries the positional values followed by the keyword values, the names going
    // separately in the same order: f(1, 2, x=3) has n = 2 and k = 1, giving array {1, 2, 3} and
    // kwnames ("x",).
    PyObject **array = PyMem_New(PyObject *, static_cast<std::size_t>(n + k));
    if (!array) return PyErr_NoMemory();
    // Borrowed: args holds these for the whole call, so only the keyword values after them are
    // released below.
    for (Py_ssize_t i = 0; i < n; ++i) array[i] = positional[i];
    Ref kwnames = Ref::steal(PyTuple_New(k));
    if (!kwnames) {
        PyMem_Free(array);
        return nullptr;
    }
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    bool all_strings = true;
    // Each value gets its own reference, because the called code could change the dict while the
    // array still points at its values. The test i < k keeps writes inside both the array and the
    // tuple.
    while (i < k && PyDict_Next(kwargs, &pos, &key, &value)) {
        PyTuple_SET_ITEM(kwnames.get(), i, Py_NewRef(key));
        array[n + i] = Py_NewRef(value);
        all_strings &= PyUnicode_Check(key) != 0;
        ++i;
    }
    PyObject *result = nullptr;
    // Checked after the loop, not inside it, so that a bad key shares the cleanup below; the entry
    // point is then not run at all.
    if (!all_strings) PyErr_SetString(PyExc_TypeError, "keywords must be strings");
    else result = entry(op, array, static_cast<size_t>(n), kwnames.get());
    // Releases the i values actually stored, which is the count that holds references, and leaves
    // the borrowed positional ones alone.
    for (Py_ssize_t j = 0; j < i; ++j) Py_DECREF(array[n + j]);
    PyMem_Free(array);
    return result;
}

PyObject *function_descr_get(PyObject *op, PyObject *instance, PyObject *) {
    // Access through the class gives the plain function; access through an instance gives a bound
    // method that passes the instance as first argument.
    if (!instance || instance == Py_None) return Py_NewRef(op);
    return PyMethod_New(op, instance);
}

// --- attributes ----------------------------------------------------------------------------

PyObject *get_doc(PyObject *op, void *) {
    FunctionObject *f = F(op);
    // Built from the C string at the first read and kept, so later reads return the same object. A
    // method definition with no doc string gives None without storing it.
    if (!f->doc) {
        if (!f->m_ml->ml_doc) Py_RETURN_NONE;
        f->doc = PyUnicode_FromString(f->m_ml->ml_doc);
        if (!f->doc) return nullptr;
    }
    return Py_NewRef(f->doc);
}

// Deletion arrives as a null value and stores None, not null: null would make get_doc build the C
// doc string again at the next read.
int set_doc(PyObject *op, PyObject *value, void *) {
    Py_XSETREF(F(op)->doc, Py_NewRef(value ? value : Py_None));
    return 0;
}

PyObject *get_name(PyObject *op, void *) {
    FunctionObject *f = F(op);
    // Null until first read or assigned; once a name is assigned, the one in the method definition
    // is no longer consulted.
    if (!f->name) {
        f->name = PyUnicode_InternFromString(f->m_ml->ml_name);
        if (!f->name) return nullptr;
    }
    return Py_NewRef(f->name);
}

// Shared by the name setters. Null, meaning deletion, is tested first because the type check would
// dereference it. A refused value leaves the field as it was.
int set_string_field(PyObject *&field, PyObject *value, const char *message) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    // Stores the new value before releasing the old one, since that release may run Python code
    // that reads this field.
    Py_XSETREF(field, Py_NewRef(value));
    return 0;
}

int set_name(PyObject *op, PyObject *value, void *) {
    return set_string_field(F(op)->name, value, "__name__ must be set to a string object");
}

PyObject *get_qualname(PyObject *op, void *) { return none_if_empty(F(op)->qualname); }

int set_qualname(PyObject *op, PyObject *value, void *) {
    return set_string_field(F(op)->qualname, value, "__qualname__ must be set to a string object");
}

PyObject *get_dict(PyObject *op, void *) {
    FunctionObject *f = F(op);
    // Made on first request, so a function without attributes of its own carries no dict.
    if (!f->dict) {
        f->dict = PyDict_New();
        if (!f->dict) return nullptr;
    }
    return Py_NewRef(f->dict);
}

// Takes the caller's dict itself, not a copy, so later changes to it show up as attributes of the
// function. Deletion and non-dicts are refused before anything is stored.
int set_dict(PyObject *op, PyObject *value, void *) {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "function's dictionary may not be deleted");
        return -1;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "setting function's dictionary to a non-dict");
        return -1;
    }
    Py_XSETREF(F(op)->dict, Py_NewRef(value));
    return 0;
}

PyObject *get_globals(PyObject *op, void *) { return none_if_empty(F(op)->globals); }
PyObject *get_closure(PyObject *, void *) { Py_RETURN_NONE; }
// __code__, __defaults__ and __kwdefaults__ are audited as a Python function audits them: a read
// raises object.__getattr__ (function, name), under the dunder name for an alias too, so that a
// hook watching __code__ sees func_code; a hook that raises stops the read. The field is read
// after the event, since a hook may assign it (and so free the value it held before).
PyObject *audited_read(PyObject *op, const char *attribute, PyObject *FunctionObject::*field) {
    if (PySys_Audit("object.__getattr__", "Os", op, attribute) < 0) return nullptr;
    return none_if_empty(F(op)->*field);
}

PyObject *get_code(PyObject *op, void *) {
    return audited_read(op, "__code__", &FunctionObject::code);
}
PyObject *get_defaults(PyObject *op, void *) {
    return audited_read(op, "__defaults__", &FunctionObject::defaults);
}
PyObject *get_kwdefaults(PyObject *op, void *) {
    return audited_read(op, "__kwdefaults__", &FunctionObject::kwdefaults);
}
PyObject *get_is_coroutine(PyObject *, void *) { Py_RETURN_FALSE; }

// __defaults__ and __kwdefaults__: None or the right type, checked first (a refused value raises
// no event and no warning); then the audit event, object.__setattr__ (function, name, value) for
// a value and object.__delattr__ (function, name) for None or a deletion; then the RuntimeWarning;
// then the store. A hook that raises, or a warning turned into an error, keeps the old value (a
// raising hook also means no warning).
int set_defaults_field(PyObject *op, PyObject *&field, PyObject *value, const char *attribute,
                       int (*type_check)(PyObject *), const char *type_message,
                       const char *warning) {
    // Assigning None and deleting become one case: null from here on, the __delattr__ event, and
    // None in the field at the end.
    if (value == Py_None) value = nullptr;
    if (value && !type_check(value)) {
        PyErr_SetString(PyExc_TypeError, type_message);
        return -1;
    }
    // The hook and the warning may run any code (a hook that assigns the attribute itself: this
    // store, made last, wins, as in a Python function), so the value is held across them.
    Ref held = Ref::borrow(value);
    const int audited = value ? PySys_Audit("object.__setattr__", "OsO", op, attribute, value)
                              : PySys_Audit("object.__delattr__", "Os", op, attribute);
    if (audited < 0) return -1;
    if (PyErr_WarnEx(PyExc_RuntimeWarning, warning, 1) < 0) return -1;
    // Hands the held reference over to the field, so no extra count is taken.
    Py_XSETREF(field, held ? held.release() : Py_NewRef(Py_None));
    return 0;
}

// Real functions, since PyTuple_Check and PyDict_Check are macros whose address cannot be passed
// as type_check. Subclasses are accepted.
int is_tuple(PyObject *op) { return PyTuple_Check(op); }
int is_dict(PyObject *op) { return PyDict_Check(op); }

int set_defaults(PyObject *op, PyObject *value, void *) {
    return set_defaults_field(
        op, F(op)->defaults, value, "__defaults__", is_tuple,
        "__defaults__ must be set to a tuple object",
        "changes to __defaults__ will not currently affect the values used in function calls");
}

int set_kwdefaults(PyObject *op, PyObject *value, void *) {
    return set_defaults_field(
        op, F(op)->kwdefaults, value, "__kwdefaults__", is_dict,
        "__kwdefaults__ must be set to a dict object",
        "changes to __kwdefaults__ will not currently affect the values used in function calls");
}

PyObject *get_annotations(PyObject *op, void *) {
    FunctionObject *f = F(op);
    if (!f->annotations) {
        f->annotations = PyDict_New();
        if (!f->annotations) return nullptr;
    }
    return Py_NewRef(f->annotations);
}

// None and deletion both empty the field, unlike __defaults__, so the next read gives a fresh
// empty dict instead of None.
int set_annotations(PyObject *op, PyObject *value, void *) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(F(op)->annotations, Py_XNewRef(value));
    return 0;
}

// A func_ alias shares its getter and setter with the dunder name, so both see one field. An entry
// with a null setter is read-only.
PyGetSetDef function_getset[] = {
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"func_doc", get_doc, set_doc, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"func_name", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__dict__", get_dict, set_dict, nullptr, nullptr},
    {"func_dict", get_dict, set_dict, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"func_globals", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"func_closure", get_closure, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"func_code", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"func_defaults", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The three offset entries are read by CPython when it builds the type from the spec, to fill in
// the type's own offset fields; they must stay Py_ssize_t and read-only. __module__ is an ordinary
// writable attribute.
PyMemberDef function_members[] = {
    {"__module__", _Py_T_OBJECT, offsetof(FunctionObject, m_module), 0, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
     nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, m_weakreflist), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Pickled as a reference to its module and qualified name.
PyObject *function_reduce(PyObject *op, PyObject *) { return none_if_empty(F(op)->qualname); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// %U needs a str, which holds because set_qualname refuses anything else and new_function must be
// given one.
PyObject *function_repr(PyObject *op) {
    PyObject *qualname = F(op)->qualname;
    if (!qualname) return PyUnicode_FromFormat("<function at %p>", op);
    return PyUnicode_FromFormat("<function %U at %p>", qualname, op);
}

// --- garbage collection ----------------------------------------------------------------------

int function_traverse(PyObject *op, visitproc visit, void *arg) {
    FunctionObject *f = F(op);
    // m_self is left out on purpose: it points back at this object without owning a reference, and
    // reporting it would make the collector subtract a count that was not taken.
    Py_VISIT(f->m_module);
    Py_VISIT(f->dict);
    Py_VISIT(f->doc);
    Py_VISIT(f->globals);
    Py_VISIT(f->class_cell);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    return 0;
}

// Used by the collector and by function_dealloc, so it may run twice on one object; Py_CLEAR nulls
// each field before releasing it, which makes the second run harmless. m_ml and m_self are not
// owned and stay untouched.
int function_clear(PyObject *op) {
    FunctionObject *f = F(op);
    Py_CLEAR(f->m_module);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->code);
    Py_CLEAR(f->class_cell);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    return 0;
}

void function_dealloc(PyObject *op) {
    // Untracked first, so that a collection started by the releases below does not walk a
    // half-cleared object. Weak references go next, while the fields are still intact.
    PyObject_GC_UnTrack(op);
    if (F(op)->m_weakreflist) PyObject_ClearWeakRefs(op);
    function_clear(op);
    // Read before the memory is freed. An instance of a heap type owns a reference to its type,
    // given up last.
    PyTypeObject *type = Py_TYPE(op);
    PyObject_GC_Del(op);
    Py_DECREF(type);
}

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    {Py_tp_call, reinterpret_cast<void *>(function_call)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
    {0, nullptr},
};

// No constructor: function objects are made by the module alone. Calling the type, or a
// subclass of it, raises TypeError ("cannot create ... instances").
PyType_Spec function_spec = {
    "tarvo._algos.voduv.signal.voduv_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// Empty, so everything comes from type, tp_new included; PyType_FromMetaclass refuses a metaclass
// that overrides tp_new. The zero sizes in the spec below are inherited likewise.
PyType_Slot metatype_slots[] = {{0, nullptr}};

PyType_Spec metatype_spec = {
    "tarvo._algos.voduv.signal.voduv_function_type",
    0,
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    metatype_slots,
};

} // namespace

// Returns 0 at once if the type exists, and -1 with an exception set on failure. The metatype has
// to come first, as the function type is created from it.
int create_function_type() {
    ModuleState &st = state();
    if (st.function_type) return 0;
    Ref metatype = Ref::steal(
        PyType_FromSpecWithBases(&metatype_spec, reinterpret_cast<PyObject *>(&PyType_Type)));
    if (!metatype) return -1;
    Ref type = Ref::steal(PyType_FromMetaclass(reinterpret_cast<PyTypeObject *>(metatype.get()),
                                               nullptr, &function_spec, nullptr));
    if (!type) return -1;
    // Stored only when both exist, so a failed attempt leaves the state empty and a later call
    // starts over.
    st.function_metatype = std::move(metatype);
    st.function_type = std::move(type);
    return 0;
}

// Needs create_function_type to have succeeded, as the type is used unchecked. Only code may be
// null; qualname, module_name and globals each gain a reference. def is kept as a bare pointer and
// must outlive the function. Empty on allocation failure.
Ref new_function(PyMethodDef *def, vectorcallfunc entry, PyObject *qualname, PyObject *module_name,
                 PyObject *globals, PyObject *code) {
    auto *type = reinterpret_cast<PyTypeObject *>(state().function_type.get());
    FunctionObject *f = PyObject_GC_New(FunctionObject, type);
    if (!f) return {};
    f->m_ml = def;
    // Not counted: an owned reference to itself would keep the object's count from reaching zero.
    f->m_self = reinterpret_cast<PyObject *>(f);
    f->m_module = Py_NewRef(module_name);
    f->m_weakreflist = nullptr;
    f->vectorcall = entry;
    f->class_cell = nullptr;
    f->dict = nullptr;
    f->name = nullptr;
    f->qualname = Py_NewRef(qualname);
    f->doc = nullptr;
    f->globals = Py_NewRef(globals);
    f->code = Py_XNewRef(code);
    f->defaults = nullptr;
    f->kwdefaults = nullptr;
    f->annotations = nullptr;
    // Must follow every assignment above: PyObject_GC_New does not zero these fields, and once
    // tracked the object may be traversed by a collection.
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject *>(f));
}

} // namespace voduv
