#include "frame/guards.hpp"

#include "frame/cache.hpp"
#include "frame/forever.hpp"
#include "frame/ref.hpp"
#include "frame/state.hpp"
#include "frame/watchers.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace voduv::guards {
namespace {

struct FunctionRow {
    const char *module, *path, *globals_module, *qualname;
    int first_line;
    std::uint64_t code_hash;
    int free_vars;
    const char *defaults, *kwdefaults;
};
struct Versions {
    const char *scipy, *numpy, *python;
};

#define VERSIONS(scipy, numpy, python) constexpr Versions kVersions{scipy, numpy, python};
#define FUNCTION(...)
#define MODULE(name)
#include "frame/savgol_tree.def"
#undef VERSIONS
#undef FUNCTION
#undef MODULE

constexpr FunctionRow kFunctionRows[] = {
#define VERSIONS(...)
#define FUNCTION(m, p, g, q, l, h, f, d, k) {m, p, g, q, l, h, f, d, k},
#define MODULE(name)
#include "frame/savgol_tree.def"
#undef VERSIONS
#undef FUNCTION
#undef MODULE
};

constexpr const char *kModuleRows[] = {
#define VERSIONS(...)
#define FUNCTION(...)
#define MODULE(name) name,
#include "frame/savgol_tree.def"
#undef VERSIONS
#undef FUNCTION
#undef MODULE
    // Read by the checks below besides the tree's own reads.
    "scipy", "scipy.signal", "numpy._core.umath",
};

// A closure cell of the tree and the content it was proven with.
struct Cell {
    PyObject *cell;    // held by its function (watched: its destruction is an event)
    PyObject *content; // compared; held by `held` when it is neither a function nor a module
};

struct Proof {
    // The epochs the proof holds at; `ok` is what it found.
    cache::Epoch dict_epoch = ~cache::Epoch{0};
    std::uint64_t function_epoch = ~std::uint64_t{0};
    bool ok = false;
    // The function events the bytecode hashes were checked at (no need to hash again while
    // the function watcher saw nothing).
    std::uint64_t hashed_at = ~std::uint64_t{0};
    std::vector<PyObject *> modules; // compared for their type at each call, never followed
    // Per row of the table, the function whose code, defaults and names were checked in full
    // (compared, never followed): while the function watcher saw nothing, the same function
    // needs no second look (any change of those is an event, its destruction too).
    std::vector<PyObject *> checked;
    std::vector<Cell> cells;
    std::vector<Ref> held;           // cell contents without finalisers (ints, tuples of them)
    Tree tree{};
};

struct Start {
    bool started = false;
    PyTypeObject *smooth = nullptr; // compared, never followed
    unsigned int smooth_tag = 0;
    PyMemAllocatorEx allocators[3] = {};
    bool allocators_plain = false;
    Ref get_tool; // sys.monitoring.get_tool as at exec
    // NumPy's floating-point error state (np.errstate, np.seterr, np.seterrcall): its context
    // variable, and the value it held at exec, when that was NumPy's default state.
    Ref errstate_var, errstate_default;
};

// The names the tree's code reads (the co_names of every function of the table that was
// checked) and the dicts it may read them from (the builtins' and the tree's modules'). A
// value the walk of the table does not compare may stand under such a name: a C function
// (_nd_image.correlate1d, math.factorial, numpy.asarray), a ufunc, a type, a constant. So
// such a name bound, rebound or deleted in such a dict (an event of the module's dict
// watcher, seen in note_dict_event) ends the fast path for the rest of the process. Both sets
// are compared, never followed; they only grow.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};
struct Names {
    std::unordered_set<std::string, TextHash, std::equal_to<>> names;
    std::unordered_set<PyObject *> dicts;
    PyObject *builtins = nullptr; // the builtins' dict: compared and looked into, never held
    bool renamed = false;
};
Forever<Names> g_names_holder;
Names &g_names = g_names_holder.value;

// Adds the names `code` reads; false when there is no room (the fast path then ends too).
bool take_names(PyCodeObject *code) {
    PyObject *names = code->co_names;
    if (!names || !PyTuple_Check(names)) return false;
    try {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
            PyObject *name = PyTuple_GET_ITEM(names, i);
            if (!PyUnicode_CheckExact(name) || !PyUnicode_IS_ASCII(name)) return false;
            g_names.names.emplace(static_cast<const char *>(PyUnicode_DATA(name)),
                                  static_cast<std::size_t>(PyUnicode_GET_LENGTH(name)));
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

Forever<Proof> g_proof_holder;
Proof &g_proof = g_proof_holder.value;
Forever<Start> g_start_holder;
Start &g_start = g_start_holder.value;

// --- reading the tree without running Python code -------------------------------------------

std::uint64_t fnv1a(const char *data, Py_ssize_t size) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (Py_ssize_t i = 0; i < size; ++i)
        h = (h ^ static_cast<unsigned char>(data[i])) * 0x100000001B3ull;
    return h;
}

// An entry of a dict with exact str keys (so the lookup compares texts and runs no code).
PyObject *entry(PyObject *dict, const char *name, std::size_t length) {
    Ref key = Ref::steal(PyUnicode_FromStringAndSize(name, Py_ssize_t(length)));
    if (!key) return nullptr;
    PyObject *found = PyDict_GetItemWithError(dict, key.get());
    return found;
}

// The watched dicts found with exact str keys only, while no key event (cache.hpp) has
// happened since `g_plain_at`: compared, never followed.
watch::PointerSet g_plain;
cache::Epoch g_plain_at = ~cache::Epoch{0};

// A watched dict with exact str keys, or false. A dict found so before is not scanned again
// while no key event has happened.
bool watched_plain(PyObject *dict) {
    if (!dict || !PyDict_CheckExact(dict)) return false;
    if (g_plain_at != cache::g_key_events) {
        g_plain.clear();
        g_plain_at = cache::g_key_events;
    }
    if (g_plain.contains(dict)) return true;
    if (!cache::exact_str_keys(dict) || !cache::watch_dict(dict)) return false;
    g_plain.insert(dict); // a full table only scans again
    return true;
}

// The module of sys.modules[name] when it is exactly a module with a watched, plain dict.
PyObject *tree_module(PyObject *modules, const char *name) {
    PyObject *module = entry(modules, name, std::strlen(name));
    if (!module || !PyModule_CheckExact(module)) return nullptr;
    return watched_plain(PyModule_GetDict(module)) ? module : nullptr;
}

// sys.modules[name] when it is one of the modules the proof has already taken (checked and
// watched), else taken now as tree_module() takes it.
PyObject *known_module(PyObject *modules, const char *name, std::vector<PyObject *> &taken) {
    PyObject *module = entry(modules, name, std::strlen(name));
    if (!module) return nullptr;
    for (PyObject *m : taken)
        if (m == module) return module;
    module = tree_module(modules, name);
    if (module) taken.push_back(module);
    return module;
}

// repr() of a default as the table writes it (tools/savgol_tree.py, canonical()). Reprs of
// None, bool, int, float and str run no Python code; everything else gives its type's name.
bool canonical(PyObject *value, std::string &out) {
    PyTypeObject *type = Py_TYPE(value);
    if (value == Py_None || type == &PyBool_Type || type == &PyLong_Type ||
        type == &PyFloat_Type || type == &PyUnicode_Type) {
        Ref text = Ref::steal(PyObject_Repr(value));
        const char *utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
        if (!utf8) return false;
        out += utf8;
        return true;
    }
    if (type == &PyTuple_Type) {
        out += '(';
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) {
            if (i) out += ", ";
            if (!canonical(PyTuple_GET_ITEM(value, i), out)) return false;
        }
        out += PyTuple_GET_SIZE(value) == 1 ? ",)" : ")";
        return true;
    }
    if (type == &PyDict_Type) {
        out += '{';
        Py_ssize_t pos = 0, n = 0;
        PyObject *k, *v;
        while (PyDict_Next(value, &pos, &k, &v)) {
            if (n++) out += ", ";
            if (!canonical(k, out)) return false;
            out += ": ";
            if (!canonical(v, out)) return false;
        }
        out += '}';
        return true;
    }
    Ref name = Ref::steal(PyType_GetName(type));
    const char *utf8 = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (!utf8) return false;
    out += '<';
    out += utf8;
    out += '>';
    return true;
}

bool same_text(PyObject *value, const char *expected) {
    if (!value) return std::strcmp(expected, "None") == 0;
    std::string text;
    return canonical(value, text) && text == expected;
}

// The function a path suffix names in `obj`: a property's or enum property's getter, a
// NumPy dispatcher's implementation, what an lru_cache wraps.
PyObject *unwrap(PyObject *obj, const char *suffix, std::size_t length, Proof &proof) {
    const std::string s(suffix, length);
    if (s == "fget") {
        if (Py_TYPE(obj) == &PyProperty_Type) {
            Ref getter = Ref::steal(PyObject_GetAttrString(obj, "fget")); // a member: no code
            return getter.get(); // held by the property, which the watched class dict holds
        }
        // enum's property keeps the getter in its instance dict
        Ref dict = Ref::steal(PyObject_GenericGetDict(obj, nullptr));
        if (!dict || !watched_plain(dict.get())) return nullptr;
        return entry(dict.get(), "fget", 4);
    }
    if (s == "impl") {
        // numpy._ArrayFunctionDispatcher: a static type whose attribute is a C getter
        PyTypeObject *type = Py_TYPE(obj);
        if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) ||
            std::strcmp(type->tp_name, "numpy._ArrayFunctionDispatcher") != 0)
            return nullptr;
        Ref impl = Ref::steal(PyObject_GetAttrString(obj, "_implementation"));
        return impl.get(); // held by the dispatcher
    }
    if (s == "wrapped") {
        PyTypeObject *type = Py_TYPE(obj);
        if (!(type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) ||
            std::strcmp(type->tp_name, "functools._lru_cache_wrapper") != 0)
            return nullptr;
        Ref dict = Ref::steal(PyObject_GenericGetDict(obj, nullptr));
        if (!dict || !watched_plain(dict.get())) return nullptr;
        return entry(dict.get(), "__wrapped__", 11);
    }
    (void)proof;
    return nullptr;
}

// The object a row's path reaches, borrowed (held by what the watched dicts hold), or null.
PyObject *resolve(PyObject *module, const char *path, Proof &proof) {
    PyObject *obj = module;
    PyObject *dict = PyModule_GetDict(module);
    const char *p = path;
    Ref class_dict;
    // attribute names, then an optional @suffix, then /cell names
    while (*p && *p != '@' && *p != '/') {
        const char *end = p + std::strcspn(p, ".@/");
        obj = entry(dict, p, std::size_t(end - p));
        if (!obj) return nullptr;
        p = end;
        if (*p == '.') {
            ++p;
            if (!PyType_Check(obj)) return nullptr;
            class_dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject *>(obj)));
            if (!watched_plain(class_dict.get())) return nullptr;
            dict = class_dict.get(); // held by the class
        }
    }
    if (*p == '@') {
        ++p;
        const char *end = p + std::strcspn(p, "/");
        if (Py_IS_TYPE(obj, &PyStaticMethod_Type) || PyObject_TypeCheck(obj, &PyClassMethod_Type)) {
            Ref inner = Ref::steal(PyObject_GetAttrString(obj, "__func__"));
            obj = inner.get();
            if (!obj) return nullptr;
        }
        obj = unwrap(obj, p, std::size_t(end - p), proof);
        if (!obj) return nullptr;
        p = end;
    } else if (Py_IS_TYPE(obj, &PyStaticMethod_Type)) {
        Ref inner = Ref::steal(PyObject_GetAttrString(obj, "__func__"));
        obj = inner.get();
        if (!obj) return nullptr;
    }
    while (*p == '/') {
        ++p;
        const char *end = p + std::strcspn(p, "/");
        if (!PyFunction_Check(obj)) return nullptr;
        PyObject *code = PyFunction_GET_CODE(obj);
        Ref freevars = Ref::steal(PyCode_GetFreevars(reinterpret_cast<PyCodeObject *>(code)));
        PyObject *closure = PyFunction_GET_CLOSURE(obj);
        if (!freevars || !closure) return nullptr;
        PyObject *found = nullptr;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(freevars.get()); ++i)
            if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(freevars.get(), i),
                                                 std::string(p, end).c_str()) == 0) {
                found = PyCell_GET(PyTuple_GET_ITEM(closure, i));
                break;
            }
        obj = found;
        if (!obj) return nullptr;
        p = end;
    }
    return obj;
}

bool plain_content(PyObject *value) {
    if (PyLong_CheckExact(value) || PyUnicode_CheckExact(value) || value == Py_None ||
        PyBool_Check(value))
        return true;
    if (!PyTuple_CheckExact(value)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i)
        if (!plain_content(PyTuple_GET_ITEM(value, i))) return false;
    return true;
}

// Keys that compare without running code: ints, strs, None, bools and tuples of them.
bool plain_keys(PyObject *dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!plain_content(key)) return false;
    return true;
}

bool is_tree_module(const Proof &proof, PyObject *obj) {
    for (PyObject *m : proof.modules)
        if (m == obj) return true;
    return false;
}

// Checks a row's function: a plain function with the row's code, globals, builtins and
// defaults; watched from now on.
bool check_function(const FunctionRow &row, PyObject *function, PyObject *modules,
                    PyObject *builtins_dict, bool hash, PyObject *&checked, Proof &proof) {
    if (!function || Py_TYPE(function) != &PyFunction_Type) return false;
    auto *f = reinterpret_cast<PyFunctionObject *>(function);
    auto *code = reinterpret_cast<PyCodeObject *>(f->func_code);
    const bool seen = !hash && function == checked;
    if (!seen && (!PyCode_Check(f->func_code) || code->co_firstlineno != row.first_line ||
                  PyUnicode_CompareWithASCIIString(code->co_qualname, row.qualname) != 0))
        return false;
    PyObject *home = known_module(modules, row.globals_module, proof.modules);
    if (!home || f->func_globals != PyModule_GetDict(home) || f->func_builtins != builtins_dict)
        return false;
    if (!seen && (!same_text(f->func_defaults, row.defaults) ||
                  !same_text(f->func_kwdefaults, row.kwdefaults)))
        return false;
    if (!seen) {
        Ref bytecode = Ref::steal(PyCode_GetCode(code));
        if (!bytecode || !PyBytes_Check(bytecode.get()) ||
            fnv1a(PyBytes_AS_STRING(bytecode.get()), PyBytes_GET_SIZE(bytecode.get())) != row.code_hash)
            return false;
        if (!take_names(code)) return false;
        checked = function;
    }
    if (!watch::g_functions.insert(function)) return false;
    PyObject *closure = f->func_closure;
    const Py_ssize_t cells = closure ? PyTuple_GET_SIZE(closure) : 0;
    if (cells != row.free_vars) return false;
    for (Py_ssize_t i = 0; i < cells; ++i) {
        PyObject *cell = PyTuple_GET_ITEM(closure, i);
        PyObject *content = PyCell_GET(cell);
        if (!content) return false;
        if (PyFunction_Check(content)) {
            if (!watch::g_functions.insert(content)) return false;
        } else if (PyModule_Check(content)) {
            if (!is_tree_module(proof, content)) return false;
        } else if (plain_content(content)) {
            proof.held.push_back(Ref::borrow(content));
        } else if (PyDict_CheckExact(content) && plain_keys(content) && cache::watch_dict(content)) {
            // a memo (get_lapack_funcs'): watched, so its deallocation is an event too
        } else {
            return false;
        }
        proof.cells.push_back(Cell{cell, content});
    }
    return true;
}

PyObject *module_entry(PyObject *modules, const char *module, const char *name,
                       std::vector<PyObject *> &taken) {
    PyObject *m = known_module(modules, module, taken);
    return m ? entry(PyModule_GetDict(m), name, std::strlen(name)) : nullptr;
}

bool version_is(PyObject *modules, const char *module, const char *expected,
                std::vector<PyObject *> &taken) {
    PyObject *version = module_entry(modules, module, "__version__", taken);
    return version && PyUnicode_CheckExact(version) &&
           PyUnicode_CompareWithASCIIString(version, expected) == 0;
}

// Walks the table; true when every condition of guards.hpp holds. Runs no Python code.
bool prove(Proof &proof) {
    const bool hash = proof.hashed_at != watch::g_function_events;
    proof.modules.clear();
    proof.cells.clear();
    proof.held.clear(); // ints and tuples of them: dropping them runs no code
    watch::g_functions.clear();
    proof.tree = Tree{};
    if (!g_start.started || !watch::have_function_watcher()) return false;
    const ModuleState &st = state();
    PyObject *modules = PyImport_GetModuleDict();
    if (!watched_plain(modules) || !PyModule_CheckExact(st.builtins.get())) return false;
    PyObject *builtins_dict = PyModule_GetDict(st.builtins.get());
    if (!watched_plain(builtins_dict) || !watched_plain(st.module_dict.get())) return false;
    // The module's own `signal` and `np` first: where a stand-in replaces them (the
    // benchmarks' stub hosts), the proof ends here, before the walk.
    if (entry(st.module_dict.get(), "signal", 6) != entry(modules, "scipy.signal", 12) ||
        entry(st.module_dict.get(), "np", 2) != entry(modules, "numpy", 5)) {
        PyErr_Clear();
        return false;
    }
    proof.modules.push_back(st.builtins.get());
    for (const char *name : kModuleRows) {
        PyObject *module = tree_module(modules, name);
        if (!module) return false;
        proof.modules.push_back(module);
    }
    std::string python = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
    if (python != kVersions.python || !version_is(modules, "scipy", kVersions.scipy, proof.modules) ||
        !version_is(modules, "numpy", kVersions.numpy, proof.modules))
        return false;
    constexpr std::size_t kRows = sizeof kFunctionRows / sizeof kFunctionRows[0];
    if (hash || proof.checked.size() != kRows) proof.checked.assign(kRows, nullptr);
    for (std::size_t i = 0; i < kRows; ++i) {
        const FunctionRow &row = kFunctionRows[i];
        PyObject *module = known_module(modules, row.module, proof.modules);
        if (!module) return false;
        PyObject *function = resolve(module, row.path, proof);
        if (PyErr_Occurred()) PyErr_Clear();
        if (!check_function(row, function, modules, builtins_dict, hash, proof.checked[i], proof))
            return false;
    }
    PyObject *array_api = module_entry(modules, "scipy._lib._array_api_override", "SCIPY_ARRAY_API", proof.modules);
    if (array_api != Py_False) return false;
    // The module's globals, and the root.
    PyObject *scipy_signal = known_module(modules, "scipy.signal", proof.modules);
    PyObject *numpy = known_module(modules, "numpy", proof.modules);
    PyObject *root = module_entry(modules, "scipy.signal._savitzky_golay", "savgol_filter", proof.modules);
    if (!scipy_signal || !numpy || !root ||
        entry(st.module_dict.get(), "signal", 6) != scipy_signal ||
        entry(st.module_dict.get(), "np", 2) != numpy ||
        entry(PyModule_GetDict(scipy_signal), "savgol_filter", 13) != root ||
        !watch::g_functions.contains(root))
        return false;
    Tree &t = proof.tree;
    t.savgol_filter = root;
    t.savgol_coeffs = module_entry(modules, "scipy.signal._savitzky_golay", "savgol_coeffs", proof.modules);
    t.fit_edge = module_entry(modules, "scipy.signal._savitzky_golay", "_fit_edge", proof.modules);
    t.np_compat = known_module(modules, "scipy._lib.array_api_compat.numpy", proof.modules);
    PyObject *numpy_dict = PyModule_GetDict(numpy);
    t.numpy_empty = entry(numpy_dict, "empty", 5);
    t.numpy_isnan = entry(numpy_dict, "isnan", 5);
    t.numpy_clip = entry(numpy_dict, "clip", 4);
    t.float64 = entry(numpy_dict, "float64", 7);
    t.float32 = entry(numpy_dict, "float32", 7);
    PyObject *ndarray = entry(numpy_dict, "ndarray", 7);
    PyObject *int64 = entry(numpy_dict, "int64", 5);
    if (PyErr_Occurred()) PyErr_Clear();
    if (!t.savgol_coeffs || !watch::g_functions.contains(t.savgol_coeffs) || !t.fit_edge ||
        !watch::g_functions.contains(t.fit_edge) || !t.np_compat || !t.numpy_empty ||
        !PyCFunction_CheckExact(t.numpy_empty) || !t.numpy_isnan || !t.float64 || !t.float32 ||
        !ndarray || !int64 || !PyType_Check(ndarray) || !PyType_Check(int64) ||
        !PyType_Check(t.float64) || !PyType_Check(t.float32))
        return false;
    t.ndarray = reinterpret_cast<PyTypeObject *>(ndarray);
    if (t.ndarray != g_ndarray_at_exec) return false;
    // numpy.clip is the dispatcher whose implementation the table names (fromnumeric's).
    if (!t.numpy_clip || t.numpy_clip != module_entry(modules, "numpy._core.fromnumeric", "clip", proof.modules))
        return false;
    // numpy.isnan is NumPy's own ufunc (the all-NaN test): numpy._core.umath's, of a static
    // type.
    if (t.numpy_isnan != module_entry(modules, "numpy._core.umath", "isnan", proof.modules) ||
        (Py_TYPE(t.numpy_isnan)->tp_flags & Py_TPFLAGS_HEAPTYPE) ||
        std::strcmp(Py_TYPE(t.numpy_isnan)->tp_name, "numpy.ufunc") != 0)
        return false;
    t.int64 = reinterpret_cast<PyTypeObject *>(int64);
    // NumPy's own types are static, so no assignment changes them.
    for (PyObject *type : {ndarray, int64, t.float64, t.float32})
        if (reinterpret_cast<PyTypeObject *>(type)->tp_flags & Py_TPFLAGS_HEAPTYPE) return false;
    try {
        for (PyObject *module : proof.modules) g_names.dicts.insert(PyModule_GetDict(module));
    } catch (const std::bad_alloc &) {
        return false;
    }
    g_names.builtins = builtins_dict;
    if (hash) proof.hashed_at = watch::g_function_events;
    return true;
}

} // namespace

constinit PyTypeObject *g_ndarray_at_exec = nullptr;

void start(PyObject *module_dict) {
    Start &s = g_start;
    if (s.started) return;
    PyObject *np = PyDict_GetItemWithError(module_dict, N(name::np));
    PyObject *ndarray = np && PyModule_CheckExact(np)
                            ? PyDict_GetItemString(PyModule_GetDict(np), "ndarray") : nullptr;
    PyErr_Clear();
    if (!ndarray || !PyType_Check(ndarray) ||
        (reinterpret_cast<PyTypeObject *>(ndarray)->tp_flags & Py_TPFLAGS_HEAPTYPE))
        return;
    g_ndarray_at_exec = reinterpret_cast<PyTypeObject *>(ndarray);
    if (!watch::start_function_watcher()) return;
    PyObject *smooth = PyDict_GetItemWithError(module_dict, N(name::Smooth));
    if (!smooth || !PyType_Check(smooth)) {
        PyErr_Clear();
        return;
    }
    auto *type = reinterpret_cast<PyTypeObject *>(smooth);
    if (!PyUnstable_Type_AssignVersionTag(type)) return;
    s.smooth = type;
    s.smooth_tag = type->tp_version_tag;
    // tracemalloc installs its own allocators; so do allocation-failure hooks.
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *tracemalloc = PyDict_GetItemString(modules, "_tracemalloc");
    bool tracing = false;
    if (tracemalloc) {
        Ref is_tracing = Ref::steal(PyObject_GetAttrString(tracemalloc, "is_tracing"));
        Ref answer = is_tracing ? Ref::steal(PyObject_CallNoArgs(is_tracing.get())) : Ref{};
        tracing = !answer || answer.get() != Py_False;
    }
    PyErr_Clear();
    PyMem_GetAllocator(PYMEM_DOMAIN_RAW, &s.allocators[0]);
    PyMem_GetAllocator(PYMEM_DOMAIN_MEM, &s.allocators[1]);
    PyMem_GetAllocator(PYMEM_DOMAIN_OBJ, &s.allocators[2]);
    s.allocators_plain = !tracing;
    // NumPy's error state must be its default at exec (np.geterr() as NumPy starts, no
    // seterrcall), and is then compared with the value its context variable held at exec.
    PyObject *umath = PyDict_GetItemString(modules, "numpy._core._multiarray_umath");
    if (umath) {
        Ref var = Ref::steal(PyObject_GetAttrString(umath, "_extobj_contextvar"));
        Ref geterr = Ref::steal(PyObject_GetAttrString(np, "geterr"));
        Ref geterrcall = Ref::steal(PyObject_GetAttrString(np, "geterrcall"));
        Ref now = geterr ? Ref::steal(PyObject_CallNoArgs(geterr.get())) : Ref{};
        Ref call = geterrcall ? Ref::steal(PyObject_CallNoArgs(geterrcall.get())) : Ref{};
        Ref expected = Ref::steal(Py_BuildValue("{s:s,s:s,s:s,s:s}", "divide", "warn", "over",
                                                "warn", "under", "ignore", "invalid", "warn"));
        PyObject *value = nullptr;
        if (var && PyContextVar_CheckExact(var.get()) && now && expected && call &&
            call.get() == Py_None && PyObject_RichCompareBool(now.get(), expected.get(), Py_EQ) == 1 &&
            PyContextVar_Get(var.get(), nullptr, &value) == 0 && value) {
            s.errstate_var = std::move(var);
            s.errstate_default = Ref::steal(value);
        } else {
            Py_XDECREF(value);
        }
    }
    PyErr_Clear();
    PyObject *monitoring = PySys_GetObject("monitoring");
    if (monitoring) s.get_tool = Ref::steal(PyObject_GetAttrString(monitoring, "get_tool"));
    PyErr_Clear();
    s.started = s.get_tool && PyCFunction_Check(s.get_tool.get()) && s.errstate_var;
}

void note_dict_event(PyDict_WatchEvent event, PyObject *dict, PyObject *key) {
    Names &n = g_names;
    if (n.renamed || !n.dicts.contains(dict)) return;
    if (event == PyDict_EVENT_CLEARED || event == PyDict_EVENT_CLONED) {
        n.renamed = true;
        return;
    }
    if (event != PyDict_EVENT_ADDED && event != PyDict_EVENT_MODIFIED &&
        event != PyDict_EVENT_DELETED)
        return;
    // The tree's names are ASCII text: any other key is none of them.
    if (!key || !PyUnicode_CheckExact(key) || !PyUnicode_IS_ASCII(key)) return;
    const std::string_view text(static_cast<const char *>(PyUnicode_DATA(key)),
                                static_cast<std::size_t>(PyUnicode_GET_LENGTH(key)));
    if (!n.names.contains(text)) return;
    // A name added where the tree found none: the tree's reads of it went on to the builtins
    // (a global it reads), which the new entry now shadows; any other read of a name that was
    // absent would have failed. So an addition counts where the builtins hold the name (an
    // import adding a submodule to its package, say, does not).
    if (event == PyDict_EVENT_ADDED) {
        if (dict == n.builtins || !n.builtins) return;
        PyObject *builtin = PyDict_GetItemWithError(n.builtins, key); // exact str key: no code
        if (!builtin) {
            if (PyErr_Occurred()) PyErr_Clear();
            return;
        }
    }
    n.renamed = true;
}

const Tree *tree() {
    if (g_names.renamed) return nullptr;
    Proof &p = g_proof;
    if (p.dict_epoch != cache::epoch() || p.function_epoch != watch::g_function_events) {
        p.ok = prove(p);
        if (PyErr_Occurred()) PyErr_Clear();
        // After a failed proof the watched set may lack functions that `checked` names: none
        // is taken as seen next time.
        if (!p.ok) p.checked.clear();
        p.dict_epoch = cache::epoch();
        p.function_epoch = watch::g_function_events;
    }
    if (!p.ok) return nullptr;
    for (PyObject *module : p.modules)
        if (!PyModule_CheckExact(module)) return nullptr;
    for (const Cell &cell : p.cells)
        if (PyCell_GET(cell.cell) != cell.content) return nullptr;
    return &p.tree;
}

bool exact_smooth(PyObject *obj) {
    PyTypeObject *type = Py_TYPE(obj);
    return type == g_start.smooth && type->tp_version_tag == g_start.smooth_tag &&
           Py_TYPE(type) == &PyType_Type;
}

bool stop_requested() {
    // The interpreter's pending-work word of this thread: signals (bit 1), an asynchronous
    // exception (bit 3), a stop request (bit 5), as CPython 3.14 lays it out.
    PyThreadState *ts = PyThreadState_GetUnchecked();
    return ts && (ts->eval_breaker & ((1u << 1) | (1u << 3) | (1u << 5)));
}

bool environment_allows() {
    const Start &s = g_start;
    PyThreadState *ts = PyThreadState_GetUnchecked();
    if (!ts || ts->c_profilefunc || ts->c_tracefunc || ts->py_recursion_remaining < 64) return false;
    if (stop_requested() || !s.allocators_plain) return false;
    PyMemAllocatorEx now;
    static constexpr PyMemAllocatorDomain kDomains[] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM,
                                                       PYMEM_DOMAIN_OBJ};
    for (int d = 0; d < 3; ++d) {
        PyMem_GetAllocator(kDomains[d], &now);
        if (now.malloc != s.allocators[d].malloc || now.ctx != s.allocators[d].ctx) return false;
    }
#if defined(__x86_64__)
    // SSE: every exception masked (bits 7-12), round to nearest (13-14 clear), no FTZ (15) or
    // DAZ (6). x87: all masked, 64-bit precision, round to nearest.
    if ((_mm_getcsr() & 0xFFC0u) != 0x1F80u) return false;
    unsigned short x87 = 0;
    __asm__ volatile("fnstcw %0" : "=m"(x87));
    if ((x87 & 0x0F3Fu) != 0x033Fu) return false;
#endif
    // No sys.monitoring tool in use (the original get_tool, a C function taking one int).
    PyCFunction get_tool = PyCFunction_GET_FUNCTION(s.get_tool.get());
    PyObject *self = PyCFunction_GET_SELF(s.get_tool.get());
    for (int id = 0; id < 6; ++id) {
        PyObject *tool_id = PyLong_FromLong(id); // small ints: immortal, no allocation
        PyObject *name = get_tool(self, tool_id);
        if (!name) {
            PyErr_Clear();
            return false;
        }
        const bool none = name == Py_None;
        Py_DECREF(name);
        if (!none) return false;
    }
    // NumPy's error state as at exec (np.errstate and np.seterr set a new value).
    PyObject *errstate = nullptr;
    if (PyContextVar_Get(s.errstate_var.get(), nullptr, &errstate) < 0) {
        PyErr_Clear();
        return false;
    }
    const bool default_errstate = errstate == s.errstate_default.get();
    Py_XDECREF(errstate);
    if (!default_errstate) return false;
    const char *forced = std::getenv("VODUV_SLOW_PATH");
    return !forced || !*forced;
}

} // namespace voduv::guards
