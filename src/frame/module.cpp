// The module definition, its create and exec slots.
#include "frame/cache.hpp"
#include "frame/guards.hpp"
#include "frame/binding.hpp"
#include "frame/classes.hpp"
#include "frame/construct.hpp"
#include "frame/code.hpp"
#include "frame/function.hpp"
#include "frame/function_table.hpp"
#include "frame/host_import.hpp"
#include "frame/ops.hpp"
#include "frame/traceback.hpp"
#include "smoothing/host.hpp"

namespace voduv {
namespace {

#ifdef VODUV_BUILT_FOR_MINOR
constexpr int kBuiltMinor = VODUV_BUILT_FOR_MINOR; // a test build that believes otherwise
#else
constexpr int kBuiltMinor = PY_MINOR_VERSION;
#endif
constexpr int kBuiltMajor = PY_MAJOR_VERSION;

// Used for the text of the version warning alone; the module's own name is taken from the import
// spec in module_create.
constexpr const char *kModuleName = "tarvo._algos.voduv.signal";
const Site init_site{"init tarvo._algos.voduv.signal"};

// Returns a new reference, or null with an error set. The state is one per process, so one module
// object is made and later imports in the same interpreter get it again.
PyObject *module_create(PyObject *spec, PyModuleDef *) {
    std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    // -1 is PyInterpreterState_GetID's failure value with an exception set, and also the mark for
    // "no owner yet" below, so it must be ruled out before the comparison.
    if (id == -1) return nullptr;
    ModuleState &st = state();
    if (st.owner_interpreter == -1) {
        // The owner stays recorded even if a later step of the import fails: module_exec lets go
        // of the module but not of this id.
        st.owner_interpreter = id;
    } else if (st.owner_interpreter != id) {
        PyErr_SetString(PyExc_ImportError, "Interpreter change detected - this module can only be "
                                           "loaded into one interpreter per process.");
        return nullptr;
    }
    if (st.module) {
        // The import system gives a module returned from here a fresh (zero-size) state block
        // at exec; release the one it holds so that re-imports do not leak it.
        PyMem_Free(PyModule_GetState(st.module.get()));
        return st.module.new_ref();
    }

    Ref spec_name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!spec_name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(spec_name.get()));
    spec_name.reset();
    if (!module) return nullptr;
    PyObject *dict = PyModule_GetDict(module.get());
    if (!dict) return nullptr;

    struct Copy {
        const char *from, *to;
        bool skip_none;
    };
    // Only the search locations skip None: a spec has None there for a module that is not a
    // package, and the mere presence of `__path__` would make the import system treat this one as
    // a package. A None origin, by contrast, is stored as it is.
    static const Copy copies[] = {{"loader", "__loader__", false},
                                  {"origin", "__file__", false},
                                  {"parent", "__package__", false},
                                  {"submodule_search_locations", "__path__", true}};
    for (const Copy &c : copies) {
        PyObject *value = nullptr;
        int found = PyObject_GetOptionalAttrString(spec, c.from, &value);
        if (found < 0) return nullptr;
        // Taking the reference before the test below releases it on the skipping path too; when
        // the attribute is missing, value is null.
        Ref held = Ref::steal(value);
        if (!found || (c.skip_none && held.get() == Py_None)) continue;
        if (PyDict_SetItemString(dict, c.to, held.get()) < 0) return nullptr;
    }
    return module.release();
}

// Returns 0 on a match and also after a warning that was merely shown; -1 comes only when the
// warnings filter turns it into an exception, which then stops the import.
int warn_on_version_mismatch() {
    // Py_Version is the running interpreter's, packed one byte per part, while the PY_ macros were
    // fixed at build time. For example 0x030D01F0 gives major 0x03 = 3 and minor 0x0D = 13.
    const int major = static_cast<int>((Py_Version >> 24) & 0xff);
    const int minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (major == kBuiltMajor && minor == kBuiltMinor) return 0;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  kBuiltMajor, kBuiltMinor, kModuleName, "does not match", major, minor);
    return PyErr_WarnEx(nullptr, message, 1);
}

// A missing name (0) needs its NameError raised here, while a failed lookup (-1) has already set
// one. Both leave value null, so both end with an empty field and -1.
int store_builtin(name::Id id, Ref &field) {
    PyObject *value = nullptr;
    if (PyObject_GetOptionalAttr(state().builtins.get(), N(id), &value) == 0)
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", N(id));
    field = Ref::steal(value);
    return field ? 0 : -1;
}

// `from . import np, signal, error, axis_init`
int import_host_names() {
    ModuleState &st = state();
    Ref fromlist = Ref::steal(PyList_New(0));
    if (!fromlist) return -1;
    for (name::Id id : kHostNames)
        if (PyList_Append(fromlist.get(), N(id)) < 0) return -1;
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) return -1;
    // Level 1 with an empty name means the package itself, resolved through the `__package__` that
    // module_create put into the module dict. Each name is bound as soon as it is found, so a
    // failure midway leaves the earlier ones bound.
    Ref package = Ref::steal(PyImport_ImportModuleLevelObject(
        N(name::empty), st.module_dict.get(), locals.get(), fromlist.get(), 1));
    locals.reset();
    if (!package) return -1;
    for (name::Id id : kHostNames) {
        Ref value = import_host_name(package.get(), N(id));
        if (!value || PyDict_SetItem(st.module_dict.get(), N(id), value.get()) < 0) return -1;
    }
    return 0;
}

// Creates function `index` of the table with its defaults. Null on failure.
Ref make_function(int index) {
    ModuleState &st = state();
    FunctionSpec &spec = kFunctions[index];
    Ref function = new_function(&spec.def, kFunctionEntries[index], N(spec.qualname),
                                N(name::module_name),
                                st.module_dict.get(), st.code[index].get());
    // The function gets its own reference to the defaults, so the table's entry stays usable for a
    // repeated exec.
    if (function && spec.defaults) as_function(function.get())->defaults = spec.defaults->new_ref();
    return function;
}

// A class statement: bases, metaclass, namespace with its methods, the class, its class cells.
int create_module_class(int class_index) {
    ModuleState &st = state();
    const ClassSpec &cls = kClasses[class_index];
    const int line = cls.line;
    PyObject *class_name = N(cls.name);
    PyObject *doc = cls.doc == kNoName ? nullptr : N(cls.doc);

    Ref declared, resolved, metaclass, ns;
    if (cls.base == kNoName) {
        declared = Ref::borrow(st.empty_tuple.get());
        resolved = Ref::borrow(declared.get());
        metaclass = Ref::borrow(reinterpret_cast<PyObject *>(&PyType_Type));
        ns = prepare_class_namespace(nullptr, resolved.get(), class_name, class_name,
                                     N(name::module_name), doc);
        if (!ns) return init_site.fail_status(line);
    } else {
        // The base is looked up by name at this moment, so a base that this module defines must
        // stand earlier in kClasses than the classes derived from it.
        Ref base = lookup_module_global(cls.base);
        if (!base) return init_site.fail_status(line);
        declared = Ref::steal(PyTuple_Pack(1, base.get()));
        if (!declared) return init_site.fail_status(line);
        resolved = resolve_class_bases(declared.get());
        if (!resolved) return init_site.fail_status(line);
        metaclass = Ref::borrow(select_metaclass(resolved.get()));
        if (!metaclass) return init_site.fail_status(line);
        ns = prepare_class_namespace(metaclass.get(), resolved.get(), class_name, class_name,
                                     N(name::module_name), doc);
        if (!ns) return init_site.fail_status(line);
        // A different tuple means that a base was replaced while resolving (`__mro_entries__`);
        // the bases as written are then kept in the namespace, as a class statement does.
        if (resolved.get() != declared.get()) {
            Ref key = Ref::steal(PyUnicode_InternFromString("__orig_bases__"));
            if (!key || namespace_store(ns.get(), key.get(), declared.get()) < 0)
                return init_site.fail_status(line);
        }
    }

    // Methods that need their class are collected here because the class does not exist until
    // create_class returns. One slot per table function means the array cannot overflow.
    Ref cell_users[kFunctionCount];
    int cell_count = 0;
    for (int i = 0; i < kFunctionCount; ++i) {
        const FunctionSpec &spec = kFunctions[i];
        if (spec.owner != class_index) continue;
        Ref function = make_function(i);
        if (!function) return init_site.fail_status(spec.line);
        if (spec.class_cell) cell_users[cell_count++] = Ref::borrow(function.get());
        if (namespace_store(ns.get(), N(spec.attribute), function.get()) < 0)
            return init_site.fail_status(spec.line);
    }

    Ref new_class = create_class(metaclass.get(), class_name, resolved.get(), ns.get());
    if (!new_class) return init_site.fail_status(line);
    // Calls of the class take the module's construction path when it applies.
    if (Py_TYPE(new_class.get()) == &PyType_Type) {
        auto *type = reinterpret_cast<PyTypeObject *>(new_class.get());
        if (!type->tp_vectorcall) type->tp_vectorcall = class_vectorcall;
    }
    // The cells are filled before the class is bound in the module dict, so whoever finds it there
    // gets methods that already know their class.
    for (int i = 0; i < cell_count; ++i)
        Py_XSETREF(as_function(cell_users[i].get())->class_cell, new_class.new_ref());
    if (PyDict_SetItem(st.module_dict.get(), class_name, new_class.get()) < 0)
        return init_site.fail_status(line);
    return 0;
}

int create_module_functions() {
    for (int i = 0; i < kFunctionCount; ++i) {
        const FunctionSpec &spec = kFunctions[i];
        if (spec.owner != kModuleLevel) continue;
        Ref function = make_function(i);
        if (!function ||
            PyDict_SetItem(state().module_dict.get(), N(spec.attribute), function.get()) < 0)
            return init_site.fail_status(spec.line);
    }
    return 0;
}

int exec_steps(PyObject *module) {
    ModuleState &st = state();
    if (st.module) {
        // Importing again hands out the same module from module_create and then runs exec on it;
        // success is reported without rebuilding classes or rebinding names.
        if (st.module.get() == module) return 0;
        PyErr_SetString(PyExc_RuntimeError, "Module 'signal' has already been imported. "
                                            "Re-initialisation is not supported.");
        return -1;
    }
    // Recorded before anything can fail: module_exec compares against it to tell a failed first
    // exec, which it undoes, from a refused second module.
    st.module = Ref::borrow(module);
    PyObject *dict = PyModule_GetDict(module);
    if (!dict) return -1;
    st.module_dict = Ref::borrow(dict);
    st.builtins = Ref::steal(PyImport_AddModuleRef("builtins"));
    if (!st.builtins || PyModule_AddObjectRef(module, "__builtins__", st.builtins.get()) < 0)
        return -1;
    // Must come before the first global lookup, since lookups of names such as a class's base may
    // remember what they find in this dict.
    cache::reset(dict);
    if (warn_on_version_mismatch() < 0) return -1;
    if (create_base_constants() < 0) return -1;

    // From here on a failure carries the initialisation's traceback entry.
    if (PyErr_Occurred()) return init_site.fail_status(1);
    if (create_function_type() < 0) return init_site.fail_status(1);
    PyObject *modules = PyImport_GetModuleDict();
    // An entry already registered under the full name is left in place, whatever object it holds.
    int registered = PyDict_Contains(modules, N(name::module_name));
    if (registered < 0 ||
        (registered == 0 && PyDict_SetItem(modules, N(name::module_name), module) < 0))
        return init_site.fail_status(1);
    if (store_builtin(name::super, st.builtin_super) < 0 ||
        store_builtin(name::range, st.builtin_range) < 0)
        return init_site.fail_status(1);
    if (create_constant_tuples() < 0) return init_site.fail_status(1);
    // make_function reads st.code, so this has to precede both the classes and the module-level
    // functions.
    if (create_code_objects() < 0) return init_site.fail_status(1);
    if (import_host_names() < 0) return init_site.fail_status(6);
    // create_module_class has already added the traceback entry with the line of the failing class
    // or method, so the failure is passed on as a plain -1.
    for (int c = 0; c < kClassCount; ++c)
        if (create_module_class(c) < 0) return -1;
    if (create_module_functions() < 0) return -1;
    // Runs after the class loop because it remembers Smooth as it stands now, and exact_smooth
    // later compares against that; any change to the class belongs before this call.
    guards::start(st.module_dict.get());
    Ref test = Ref::steal(PyDict_New());
    if (!test || PyDict_SetItem(st.module_dict.get(), N(name::__test__), test.get()) < 0)
        return init_site.fail_status(1);
    return 0;
}

// Only the module reference is dropped on failure. Other state fields keep their values until the
// next exec assigns them again.
int module_exec(PyObject *module) {
    if (exec_steps(module) == 0) return 0;
    // A failed exec holds no module, so the next import starts over. (A second module object
    // refused at step 1 leaves the first one in place.)
    if (state().module.get() == module) state().module.reset();
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(module_create)},
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    {0, nullptr},
};

// Empty because the functions are objects of the module's own function type, put into the dict by
// create_module_functions.
PyMethodDef module_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "signal",
    "\n一些数学运算的相关算法。\n",
    0,
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace
} // namespace voduv

// Returns the definition rather than a module: the import system then runs the create and exec
// slots itself, so nothing is set up here.
PyMODINIT_FUNC PyInit_signal(void) { return PyModuleDef_Init(&voduv::module_def); }
