#include "frame/cache.hpp"

#include "frame/function.hpp"
#include "frame/function_table.hpp"

namespace voduv::cache {
namespace {

constexpr int kClassEntries = 8;

struct Cache {
    int dict_watcher = -1;
    unsigned events = 0;
    unsigned module_events = 1;
    PyObject *module_dict = nullptr;
    ClassFacts classes[kClassEntries] = {};
    int next_class = 0;
};

constinit Cache g_cache;

int on_dict_event(PyDict_WatchEvent, PyObject *dict, PyObject *, PyObject *) {
    Cache &c = g_cache;
    ++c.events;
    const bool module_dict = dict == c.module_dict;
    if (module_dict && ++c.module_events == 0) c.module_events = 1;
    for (Slot &slot : g_slots)
        if (slot.value && (slot.source == dict || (module_dict && slot.needs_module_miss)))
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

void remember(name::Id id, PyObject *dict, PyObject *value, bool needs_module_miss,
              unsigned epoch) {
    Cache &c = g_cache;
    if (!c.module_dict || epoch != c.events) return; // no watcher, or a dict changed meanwhile
    if (!watch(dict) || (needs_module_miss && !watch(c.module_dict))) return;
    g_slots[id] = Slot{value, dict, needs_module_miss};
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

// A module __init__ that stores the instance attributes itself, with no super() step.
bool is_storing_init(PyObject *op) {
    const FunctionSpec *spec = module_function(op);
    return spec && spec->attribute == name::__init__ && !spec->class_cell;
}

bool plain_instances(PyTypeObject *type) {
    if (type->tp_getattro != PyObject_GenericGetAttr ||
        type->tp_setattro != PyObject_GenericSetAttr)
        return false;
    for (name::Id id : kInstanceAttributes) {
        PyObject *found = _PyType_Lookup(type, N(id));
        if (found && Py_TYPE(found)->tp_descr_set) return false;
    }
    return true;
}

// Reads the facts of `type` into `entry`; false when the class cannot be remembered.
bool fill(ClassFacts &entry, PyTypeObject *type) {
    if (PyErr_Occurred() || !PyUnstable_Type_AssignVersionTag(type)) return false;
    const unsigned int tag = type->tp_version_tag;
    PyObject *init = _PyType_Lookup(type, N(name::__init__));
    entry = ClassFacts{type,    tag,     is_module_init(init) ? init : nullptr,
                       plain_instances(type), is_storing_init(init), nullptr, nullptr, false, {}};
    static constexpr name::Id kMethods[] = {name::savitzky_golay, name::moving_average,
                                            name::_smooth_base_};
    for (int i = 0; i < 3; ++i) {
        PyObject *method = _PyType_Lookup(type, N(kMethods[i]));
        const FunctionSpec *spec = module_function(method);
        entry.methods[i] = spec && spec->attribute == kMethods[i] ? method : nullptr;
    }
    // The lookups run no Python code, but a lookup that failed or a tag that moved means that
    // the class is not in a state worth remembering.
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return type->tp_version_tag == tag;
}

} // namespace

constinit Slot g_slots[name::kCount] = {};
constinit ClassFacts *g_last_facts = nullptr;

void reset(PyObject *module_dict) {
    Cache &c = g_cache;
    if (c.dict_watcher < 0) {
        c.dict_watcher = PyDict_AddWatcher(on_dict_event);
        if (c.dict_watcher < 0) PyErr_Clear(); // all taken: every lookup stays a full one
    }
    // Watched from the start, so that every change of it is counted (frames depend on it too).
    c.module_dict = watch(module_dict) ? module_dict : nullptr;
    if (++c.module_events == 0) c.module_events = 1;
    for (Slot &slot : g_slots) slot = Slot{};
    for (ClassFacts &entry : c.classes) entry = ClassFacts{};
    g_last_facts = nullptr;
    ++c.events;
}

unsigned epoch() { return g_cache.events; }

unsigned module_dict_generation() {
    const Cache &c = g_cache;
    return c.module_dict ? c.module_events : 0;
}

void remember_global(name::Id id, PyObject *dict, PyObject *value, unsigned epoch) {
    remember(id, dict, value, dict != g_cache.module_dict, epoch);
}

void remember_module_attr(PyObject *module_dict, name::Id id, PyObject *value, unsigned epoch) {
    remember(id, module_dict, value, false, epoch);
}

ClassFacts *read_facts(PyTypeObject *type) {
    Cache &c = g_cache;
    const unsigned int tag = type->tp_version_tag;
    if (tag)
        for (ClassFacts &entry : c.classes)
            if (entry.type == type && entry.tag == tag) return g_last_facts = &entry;
    ClassFacts &entry = c.classes[c.next_class];
    if (g_last_facts == &entry) g_last_facts = nullptr;
    if (!fill(entry, type)) {
        entry = ClassFacts{};
        return nullptr;
    }
    c.next_class = (c.next_class + 1) % kClassEntries;
    return g_last_facts = &entry;
}

bool constructs_plainly(const ClassFacts &facts) {
    if (!facts.init || !facts.plain_instances) return false;
    return facts.init_stores || (facts.super_init_stores &&
                                 facts.super_from == as_function(facts.init)->class_cell);
}

PyObject *super_init(const ClassFacts &facts, PyObject *cls) {
    return facts.super_from == cls ? facts.super_init : nullptr;
}

void remember_super_init(ClassFacts &facts, PyObject *cls, PyObject *found) {
    if (facts.type->tp_version_tag != facts.tag) return;
    facts.super_from = cls;
    facts.super_init = found;
    facts.super_init_stores = is_storing_init(found);
}

int new_instance_method(name::Id id) {
    switch (id) {
    case name::savitzky_golay: return 0;
    case name::moving_average: return 1;
    case name::_smooth_base_: return 2;
    default: return -1;
    }
}

} // namespace voduv::cache
