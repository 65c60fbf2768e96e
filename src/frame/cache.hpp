// What the module remembers between calls, and how it learns that an answer went stale.
//
// The interpreter stays the authority: every entry is an answer that the general lookup gave,
// kept only while the interpreter guarantees that asking again would give the same answer.
// - Globals and attributes read through plain modules come from dicts that a dict watcher
//   watches; any event on such a dict (added, modified, deleted, cleared, cloned, deallocated)
//   forgets what came from it. Values are borrowed from the watched dict, which cannot drop them
//   without an event first. Without a free dict watcher nothing is remembered.
// - Facts about a class are keyed by the class and its version tag. The interpreter clears the
//   tag of a class and of all its subclasses whenever one of them is modified (attributes,
//   bases), and never hands out a tag twice, so a matching tag proves that nothing the facts
//   were read from has changed. A class that cannot get a tag is not remembered.
#pragma once

#include "frame/state.hpp"

namespace voduv::cache {

// At each exec: registers the dict watcher (once per process) and forgets everything that was
// remembered for an earlier module object. Never fails.
void reset(PyObject *module_dict);

// One remembered value per name: a global, or an attribute read through a plain module (the
// names of the two kinds differ). `source` is the dict the value was found in; a global found in
// the builtins also depends on the module dict, where it was not found.
struct Slot {
    PyObject *value;
    PyObject *source;
    bool needs_module_miss;
};
extern constinit Slot g_slots[name::kCount];

// The value remembered for global `id`, borrowed, or null.
inline PyObject *global(name::Id id) { return g_slots[id].value; }
// Remembers the value of global `id` found in `dict` (the module dict or the builtins dict).
// `epoch` is what epoch() said before the lookup: nothing is kept if a watched dict changed since.
void remember_global(name::Id id, PyObject *dict, PyObject *value, unsigned epoch);

// Attribute `id` of a plain module, remembered from that module's dict: borrowed, or null.
inline PyObject *module_attr(PyObject *module_dict, name::Id id) {
    const Slot &slot = g_slots[id];
    return slot.source == module_dict ? slot.value : nullptr;
}
void remember_module_attr(PyObject *module_dict, name::Id id, PyObject *value, unsigned epoch);

// Counts the events of the watched dicts.
unsigned epoch();

// Counts the changes of the module dict; 0 while they cannot be seen (no dict watcher).
unsigned module_dict_generation();

// What the module knows about one class, read from its method resolution order.
struct ClassFacts {
    PyTypeObject *type;
    unsigned int tag;
    // type.__init__ when it is one of the module's function objects, else null.
    PyObject *init;
    // The instances of the class store the module's instance attributes without running
    // anything else: generic attribute access, and no data descriptor of those names.
    bool plain_instances;
    // __init__ is a module __init__ that stores the attributes itself (no super() step).
    bool init_stores;
    // What super(super_from, instance).__init__ finds, filled on first use, and whether that is
    // a module __init__ that stores the attributes itself.
    PyObject *super_from;
    PyObject *super_init;
    bool super_init_stores;
    // Methods called on new instances (savitzky_golay, moving_average, _smooth_base_) when they
    // are the module's own function objects, else null.
    PyObject *methods[3];
};

// The facts about `type`, valid for this call (no Python code may run before they are used);
// null when the class cannot be remembered.
ClassFacts *read_facts(PyTypeObject *type);
extern constinit ClassFacts *g_last_facts;
inline ClassFacts *facts(PyTypeObject *type) {
    ClassFacts *last = g_last_facts;
    if (last && last->type == type && last->tag == type->tp_version_tag) return last;
    return read_facts(type);
}

// Index into ClassFacts::methods of a method called on new instances, or -1.
int new_instance_method(name::Id id);

// Whether the instances that the module's own construction path makes for this class hold
// nothing but what the module's __init__ bodies store: __init__ is the module's, any super()
// step it takes reaches the module's, and the stores run nothing else.
bool constructs_plainly(const ClassFacts &facts);

// super(cls, instance).__init__ as remembered for instances of `facts`' class, or null.
PyObject *super_init(const ClassFacts &facts, PyObject *cls);
void remember_super_init(ClassFacts &facts, PyObject *cls, PyObject *found);

} // namespace voduv::cache
