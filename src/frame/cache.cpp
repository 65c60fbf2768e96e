#include "frame/cache.hpp"

#include "frame/function.hpp"
#include "frame/function_table.hpp"
#include "frame/guards.hpp"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

namespace voduv::cache {
namespace {

constexpr int kClassEntries = 8;
// What dropping entries may set aside before it can be released: two answers per entry, plus
// what the entries of a round of release_set_aside() may add (it drops them all in a row).
constexpr std::size_t kSetAsideRoom = 4 * kClassEntries;

struct Cache {
    int dict_watcher = -1;
    int type_watcher = -2; // -2: not asked yet; -1: none free
    PyObject *module_dict = nullptr; // watched since exec; null without a watcher
    ClassFacts classes[kClassEntries] = {};
    int next_class = 0;
    // Answers dropped where no Python code may run, whose last reference was the table's.
    std::vector<Ref> set_aside;
};

// Lives for the whole process and is never destroyed (its references outlive no interpreter).
union CacheHolder {
    Cache cache;
    constexpr CacheHolder() : cache() {}
    ~CacheHolder() {}
};
constinit CacheHolder g_cache_holder;
constinit Cache &g_cache = g_cache_holder.cache;

// Lets go of `ref` without running Python code: a reference that is not the last is dropped at
// once; a last one is set aside for release_set_aside(). False when there is no room for it
// (then `ref` is left as it was).
bool drop_quietly(Ref &ref) {
    if (!ref) return true;
    if (Py_REFCNT(ref.get()) > 1) {
        ref.reset(); // frees nothing
        return true;
    }
    std::vector<Ref> &aside = g_cache.set_aside;
    if (aside.size() >= aside.capacity()) return false;
    aside.push_back(std::move(ref)); // within the capacity: never allocates
    g_have_set_aside = true;
    return true;
}

// Empties `entry` without running Python code; false (entry untouched) when there is no room
// to set its answers aside.
bool clear_quietly(ClassFacts &entry) {
    std::vector<Ref> &aside = g_cache.set_aside;
    const std::size_t last = (entry.init && Py_REFCNT(entry.init.get()) == 1) +
                             (entry.super_init && Py_REFCNT(entry.super_init.get()) == 1);
    if (aside.size() + last > aside.capacity()) return false;
    drop_quietly(entry.init);
    drop_quietly(entry.super_init);
    if (g_last_facts == &entry) g_last_facts = nullptr;
    entry.type = nullptr;
    entry.tag = 0;
    entry.init_dict = nullptr;
    entry.super_from = nullptr;
    return true;
}

// The type watcher: the tag of `type` is being cleared (an attribute of a class on its MRO set
// or deleted, __bases__ assigned, ...). Its answers go now, while the dicts still hold what they
// name. Runs no Python code; never fails.
int on_type_modified(PyTypeObject *type) {
    for (ClassFacts &entry : g_cache.classes)
        if (entry.type == type) clear_quietly(entry);
    return 0;
}

bool drop_quietly(Ref &ref);

int on_dict_event(PyDict_WatchEvent event, PyObject *dict, PyObject *key, PyObject *) {
    Cache &c = g_cache;
    ++g_events;
    guards::note_dict_event(event, dict, key);
    if ((event == PyDict_EVENT_ADDED && key && !PyUnicode_CheckExact(key)) ||
        event == PyDict_EVENT_CLONED || event == PyDict_EVENT_DEALLOCATED)
        ++g_key_events;
    const bool module_dict = dict == c.module_dict;
    for (Slot &slot : g_slots)
        if (slot.value && (slot.source == dict || (module_dict && slot.from_builtins)))
            slot = Slot{};
    // An entry whose `init` this dict holds goes, and every answer of the super() step is stale
    // now (it holds only while no watched dict has an event): each goes at once, while the dict
    // that is about to change still holds it.
    for (ClassFacts &entry : c.classes) {
        if (entry.init && entry.init_dict == dict && clear_quietly(entry)) continue;
        if (entry.super_init && drop_quietly(entry.super_init)) entry.super_from = nullptr;
    }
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
    if (!c.module_dict || epoch != g_events) return; // no watcher, or a dict changed meanwhile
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

// The dict of the first class on the MRO of `type` that has __init__, when that is where `init`
// (what _PyType_Lookup found) comes from and every dict looked into has exact str keys, so that
// the search ran no code; borrowed from its class, or null.
PyObject *dict_holding_init(PyTypeObject *type, PyObject *init) {
    PyObject *mro = type->tp_mro;
    if (!mro) return nullptr;
    PyObject *key = N(name::__init__);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto *cls = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
        Ref dict = Ref::steal(PyType_GetDict(cls));
        if (!dict || !exact_str_keys(dict.get())) return nullptr;
        PyObject *found = _PyDict_GetItem_KnownHash(dict.get(), key, _PyASCIIObject_CAST(key)->hash);
        if (found) return found == init ? dict.get() : nullptr; // the class keeps its dict
    }
    return nullptr;
}

// Reads the facts of `type` into the empty `entry`; false when the class cannot be remembered.
bool fill(ClassFacts &entry, PyTypeObject *type) {
    if (PyErr_Occurred() || !PyUnstable_Type_AssignVersionTag(type)) return false;
    const unsigned int tag = type->tp_version_tag;
    // The attribute lookup through the MRO runs no Python code (it compares names as the
    // interpreter's own attribute cache does).
    PyObject *init = _PyType_Lookup(type, N(name::__init__));
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    // `init` is kept only while the dict holding it is watched (without a dict watcher, never).
    PyObject *init_dict = is_module_init(init) && g_cache.module_dict
                              ? dict_holding_init(type, init) : nullptr;
    if (init_dict && !watch(init_dict)) init_dict = nullptr;
    if (type->tp_version_tag != tag) return false;
    // Watched so that its answers go as soon as its tag is cleared.
    if (g_cache.type_watcher >= 0 && PyType_Watch(g_cache.type_watcher, reinterpret_cast<PyObject *>(type)) < 0)
        PyErr_Clear();
    entry.type = type;
    entry.tag = tag;
    entry.init = Ref::borrow(init_dict ? init : nullptr);
    entry.init_dict = init_dict;
    entry.super_from = nullptr;
    return true;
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
    static constexpr const char *kNames[] = {"global_hit", "module_attr_hit", "class_facts_hit",
                                             "super_init_hit", "construct_direct", "fast_path"};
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
constinit Epoch g_events = 0;
constinit Epoch g_key_events = 0;
constinit bool g_have_set_aside = false;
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
    if (c.type_watcher == -2) {
        c.type_watcher = PyType_AddWatcher(on_type_modified);
        if (c.type_watcher < 0) PyErr_Clear(); // all taken: answers go when entries are reused
    }
    if (c.set_aside.capacity() < kSetAsideRoom) {
        try {
            c.set_aside.reserve(kSetAsideRoom);
        } catch (const std::bad_alloc &) {
            // no room: entries that would have to set something aside are kept
        }
    }
    c.module_dict = watch(module_dict) ? module_dict : nullptr;
    for (Slot &slot : g_slots) slot = Slot{};
    g_last_facts = nullptr;
    ++g_events;
    // Python code may run from here on (what the table held may go): nothing else is done.
    for (ClassFacts &entry : c.classes) {
        Ref init = std::move(entry.init), super_init = std::move(entry.super_init);
        entry.type = nullptr;
        entry.tag = 0;
        entry.init_dict = nullptr;
        entry.super_from = nullptr;
    }
    release_set_aside_now();
#ifdef VODUV_CACHE_STATS
    start_counting();
#endif
}

void release_set_aside_now() {
    std::vector<Ref> &aside = g_cache.set_aside;
    g_have_set_aside = false;
    if (aside.empty()) return;
    // Finalisers run with no exception pending, and the pending one is kept.
    PyObject *pending = PyErr_GetRaisedException();
    // Releasing may run code that sets more aside: taken from the back, one at a time.
    while (!aside.empty()) {
        Ref last = std::move(aside.back());
        aside.pop_back();
        last.reset();
    }
    g_have_set_aside = false;
    PyErr_SetRaisedException(pending);
}


bool exact_str_keys(PyObject *dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

bool watch_dict(PyObject *dict) { return g_cache.module_dict && watch(dict); }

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
    if (!clear_quietly(entry)) return nullptr;
    if (!fill(entry, type)) {
        clear_quietly(entry); // holds nothing yet
        return nullptr;
    }
    c.next_class = (c.next_class + 1) % kClassEntries;
    return g_last_facts = &entry;
}

void remember_super_init(PyTypeObject *type, unsigned int tag, PyObject *cls, PyObject *found,
                         Py_ssize_t depth, Epoch epoch) {
    if (!g_cache.module_dict || epoch != g_events) return; // no watcher, or a dict changed
    ClassFacts *entry = type->tp_version_tag == tag ? find(type, tag) : nullptr;
    if (!entry) return;
    // The dicts the walk looked into: those after `cls` in the MRO, up to the one that had the
    // name. (The tag is unchanged, so the MRO is the one walked.)
    PyObject *mro = type->tp_mro;
    if (!mro || depth >= PyTuple_GET_SIZE(mro)) return;
    Py_ssize_t i = 0;
    while (i < depth && PyTuple_GET_ITEM(mro, i) != cls) ++i;
    for (++i; i <= depth; ++i) {
        Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))));
        if (!dict || !watch(dict.get())) return; // dropping our reference frees nothing
    }
    if (epoch != g_events || !drop_quietly(entry->super_init)) return;
    entry->super_from = cls;
    entry->super_init = Ref::borrow(found);
    entry->super_epoch = epoch;
}

} // namespace voduv::cache
