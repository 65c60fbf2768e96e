#include "frame/cache.hpp"

#include "frame/function.hpp"
#include "frame/function_table.hpp"

#include <cstdio>
#include <cstdlib>

namespace voduv::cache {
namespace {

constexpr int kClassEntries = 8;

struct Cache {
    int dict_watcher = -1;
    Epoch events = 0;
    PyObject *module_dict = nullptr; // watched since exec; null without a watcher
    std::uint64_t module_events = 1;
    // The module dict as last checked for frames: at which of its generations, and whether its
    // keys were all exact str and it had __builtins__ then.
    std::uint64_t module_checked_at = 0;
    bool module_plain = false;
    ClassFacts classes[kClassEntries] = {};
    int next_class = 0;
};

constinit Cache g_cache;

int on_dict_event(PyDict_WatchEvent, PyObject *dict, PyObject *, PyObject *) {
    Cache &c = g_cache;
    ++c.events;
    const bool module_dict = dict == c.module_dict;
    if (module_dict) ++c.module_events;
    for (Slot &slot : g_slots)
        if (slot.value && (slot.source == dict || (module_dict && slot.from_builtins)))
            slot = Slot{};
    return 0;
}

// Starts watching `dict`; false when there is no watcher or the dict cannot be watched.
bool watch(PyObject *dict) {
    if (g_cache.dict_watcher < 0) return false;
    if (PyDict_Watch(g_cache.dict_watcher, dict) == 0) return true;
    PyErr_Clear();
    return false;
}

void remember(name::Id id, PyObject *dict, PyObject *value, bool from_builtins, Epoch epoch) {
    Cache &c = g_cache;
    if (!c.module_dict || epoch != c.events) return; // no watcher, or a dict changed meanwhile
    if (!exact_str_keys(dict) || (from_builtins && !exact_str_keys(c.module_dict))) return;
    if (!watch(dict) || (from_builtins && !watch(c.module_dict))) return;
    g_slots[id] = Slot{value, dict, from_builtins};
}

// The module's function object `op` belongs to, by its method definition (the first field of
// its table row), or null.
const FunctionSpec *module_function(PyObject *op) {
    if (!op || Py_TYPE(op) != reinterpret_cast<PyTypeObject *>(state().function_type.get()))
        return nullptr;
    const PyMethodDef *def = as_function(op)->m_ml;
    for (const FunctionSpec &spec : kFunctions)
        if (&spec.def == def) return &spec;
    return nullptr;
}

bool is_module_init(PyObject *op) {
    const FunctionSpec *spec = module_function(op);
    return spec && spec->attribute == name::__init__;
}

// Reads the facts of `type` into `entry`; false when the class cannot be remembered.
bool fill(ClassFacts &entry, PyTypeObject *type) {
    if (PyErr_Occurred() || !PyUnstable_Type_AssignVersionTag(type)) return false;
    const unsigned int tag = type->tp_version_tag;
    // The attribute lookup through the MRO runs no Python code (it compares names as the
    // interpreter's own attribute cache does).
    PyObject *init = _PyType_Lookup(type, N(name::__init__));
    entry = ClassFacts{type, tag, is_module_init(init) ? init : nullptr, nullptr, nullptr};
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return type->tp_version_tag == tag;
}

ClassFacts *find(PyTypeObject *type, unsigned int tag) {
    if (!tag) return nullptr;
    for (ClassFacts &entry : g_cache.classes)
        if (entry.type == type && entry.tag == tag) return &entry;
    return nullptr;
}

#ifdef VODUV_CACHE_STATS
char g_stats_path[4096];

void write_uses() {
    static constexpr const char *kNames[] = {"global_hit",     "module_attr_hit",
                                             "class_facts_hit", "super_init_hit",
                                             "construct_direct", "frame_reuse"};
    if (FILE *out = std::fopen(g_stats_path, "w")) {
        for (int i = 0; i < static_cast<int>(Use::kCount); ++i)
            std::fprintf(out, "%s %llu\n", kNames[i], static_cast<unsigned long long>(g_uses[i]));
        std::fclose(out);
    }
}

void start_counting() {
    static bool registered = false;
    const char *path = std::getenv("VODUV_CACHE_STATS");
    if (registered || !path || !*path) return;
    std::snprintf(g_stats_path, sizeof g_stats_path, "%s", path);
    registered = Py_AtExit(write_uses) == 0;
}
#endif

} // namespace

constinit Slot g_slots[name::kCount] = {};
constinit ClassFacts *g_last_facts = nullptr;
#ifdef VODUV_CACHE_STATS
constinit std::uint64_t g_uses[static_cast<int>(Use::kCount)] = {};
#endif

void reset(PyObject *module_dict) {
    Cache &c = g_cache;
    if (c.dict_watcher < 0) {
        c.dict_watcher = PyDict_AddWatcher(on_dict_event);
        if (c.dict_watcher < 0) PyErr_Clear(); // all taken: every lookup stays a full one
    }
    // Watched from the start, so that every change of it is counted (frames depend on it too).
    c.module_dict = watch(module_dict) ? module_dict : nullptr;
    ++c.module_events;
    for (Slot &slot : g_slots) slot = Slot{};
    for (ClassFacts &entry : c.classes) entry = ClassFacts{};
    g_last_facts = nullptr;
    ++c.events;
#ifdef VODUV_CACHE_STATS
    start_counting();
#endif
}

Epoch epoch() { return g_cache.events; }

bool exact_str_keys(PyObject *dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

std::uint64_t module_dict_generation() {
    Cache &c = g_cache;
    if (!c.module_dict) return 0;
    if (c.module_checked_at != c.module_events) {
        // Without __builtins__ a new frame takes the builtins of whoever is running. (A scan,
        // not a lookup: it runs no code and leaves a pending exception alone.)
        bool plain = true, has_builtins = false;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (plain && PyDict_Next(c.module_dict, &pos, &key, &value)) {
            plain = PyUnicode_CheckExact(key);
            has_builtins = has_builtins || (plain && PyUnicode_EqualToUTF8(key, "__builtins__"));
        }
        c.module_plain = plain && has_builtins;
        c.module_checked_at = c.module_events;
    }
    return c.module_plain ? c.module_events : 0;
}

void remember_global(name::Id id, PyObject *dict, PyObject *value, Epoch epoch) {
    remember(id, dict, value, dict != g_cache.module_dict, epoch);
}

void remember_module_attr(PyObject *module_dict, name::Id id, PyObject *value, Epoch epoch) {
    remember(id, module_dict, value, false, epoch);
}

ClassFacts *read_facts(PyTypeObject *type) {
    Cache &c = g_cache;
    if (ClassFacts *known = find(type, type->tp_version_tag)) {
        count(Use::class_facts_hit);
        return g_last_facts = known;
    }
    ClassFacts &entry = c.classes[c.next_class];
    if (g_last_facts == &entry) g_last_facts = nullptr;
    if (!fill(entry, type)) {
        entry = ClassFacts{};
        return nullptr;
    }
    c.next_class = (c.next_class + 1) % kClassEntries;
    return g_last_facts = &entry;
}

void remember_super_init(PyTypeObject *type, unsigned int tag, PyObject *cls, PyObject *found) {
    ClassFacts *entry = type->tp_version_tag == tag ? find(type, tag) : nullptr;
    if (!entry) return;
    entry->super_from = cls;
    entry->super_init = found;
}

} // namespace voduv::cache
