// What the module remembers between calls, and how it learns that an answer went stale.
//
// The interpreter stays the authority: every entry is an answer that the general lookup gave,
// kept only while an event that the interpreter guarantees would announce every change to what
// the answer depends on has not happened. Each entry below lists what it depends on and which
// event announces each change; where no event exists, nothing is remembered.
//
// Values are borrowed from where they were found, and only ever read while that event has not
// happened, before any Python code runs: every caller takes its own reference at once.
#pragma once

#include "frame/state.hpp"

#include <cstdint>

namespace voduv::cache {

// --- Use counters, in builds with VODUV_CACHE_STATS -----------------------------------------------
//
// With the environment variable VODUV_CACHE_STATS naming a file when the module is first
// executed, the counts are written there at interpreter exit, one `<name> <count>` line each,
// so that tests can show that remembered answers were in use. Other builds count nothing.
enum class Use : int {
    global_hit,
    module_attr_hit,
    class_facts_hit,
    super_init_hit,
    construct_direct,
    frame_reuse,
    kCount
};
#ifdef VODUV_CACHE_STATS
extern constinit std::uint64_t g_uses[static_cast<int>(Use::kCount)];
inline void count(Use use) { ++g_uses[static_cast<int>(use)]; }
#else
inline void count(Use) {}
#endif

// At each exec: registers the dict watcher (once per process) and forgets everything that was
// remembered for an earlier module object. Never fails.
void reset(PyObject *module_dict);

// --- Entries of dicts: module globals and attributes of plain modules -------------------------
//
// One slot per name (the globals and the module attributes that the bodies read have different
// names). A slot holds the value that a dict lookup of the name found in `source`.
// It depends on:
// - the entries of `source`: `source` is watched by the module's dict watcher, and every event
//   on it (added, modified, deleted, cleared, cloned, deallocated) empties the slot before the
//   dict lets go of the value;
// - the outcome of comparing the name with the dict's keys: remembered only from a dict whose
//   keys are all exact str at fill time, where equality is identity or equal text and runs no
//   code (a key of another type whose __eq__ changes its answer would announce nothing; a key
//   added later is an `added` event, which empties the slot);
// - for a global found in the builtins: the name's absence from the module dict, which is
//   watched the same way (any event on it empties such slots), with the same key rule; and the
//   builtins module being an exact module, whose attribute is its dict entry. That can change
//   without a dict event (`builtins.__class__ = ...`), so it is checked at every use.
// Without a free dict watcher nothing is remembered and every lookup is a full one.
struct Slot {
    PyObject *value;
    PyObject *source;
    bool from_builtins;
};
extern constinit Slot g_slots[name::kCount];

// The value remembered for global `id`, borrowed, or null.
inline PyObject *global(name::Id id) {
    const Slot &slot = g_slots[id];
    if (slot.from_builtins && !PyModule_CheckExact(state().builtins.get())) return nullptr;
    return slot.value;
}

// Attribute `id` of a plain module, remembered from that module's dict: borrowed, or null.
inline PyObject *module_attr(PyObject *module_dict, name::Id id) {
    const Slot &slot = g_slots[id];
    return slot.source == module_dict ? slot.value : nullptr;
}

// Counts the events of the watched dicts. A lookup reads it first and hands it to remember_*:
// nothing is kept if a watched dict changed while the lookup ran.
using Epoch = std::uint64_t;
Epoch epoch();

// Remembers the value of global `id` found in `dict` (the module dict or the builtins dict).
void remember_global(name::Id id, PyObject *dict, PyObject *value, Epoch epoch);
void remember_module_attr(PyObject *module_dict, name::Id id, PyObject *value, Epoch epoch);

// --- The module dict, for the frames of traceback entries ---------------------------------------
//
// A generation that changes with every event on the module dict; 0 while changes cannot be seen
// (no dict watcher), or while the dict has a key that is not an exact str (its lookups could
// change their answer without an event). A frame takes its globals and builtins from the module
// dict when it is made, so a frame kept from an earlier failure stands for a new one only while
// the generation is the one it was made in.
std::uint64_t module_dict_generation();

// --- Facts about a class ----------------------------------------------------------------------
//
// Kept in a small table, keyed by the class and its version tag. They are read through the
// class's method resolution order, so they depend on the MRO and on the dicts of the classes on
// it. Every change of those (an attribute set or deleted on any class of the MRO, __bases__
// assigned, a class's mro() changing) goes through the interpreter's type-modified path, which
// clears the tag of the class and of all its subclasses; tags are never handed out twice. A
// matching tag therefore proves that nothing the facts were read from has changed. A class that
// cannot get a tag (after too many changes) is never remembered.
//
// Facts about how construction ends up (the metatype, __new__, abstractness) are not kept:
// they are checked at every call.
struct ClassFacts {
    PyTypeObject *type; // compared, never followed: the caller holds the class it asks about
    unsigned int tag;
    // _PyType_Lookup(type, "__init__") (what type.__call__'s __init__ step finds) when it is one
    // of the module's function objects, else null. Borrowed from the dict of the class that
    // holds it, which cannot drop it without clearing the tag first.
    PyObject *init;
    // What super(super_from, instance).__init__ finds for instances of the class: the first
    // class after `super_from` in the MRO whose dict has the name. super() makes a real dict
    // lookup in each of those dicts at every call (no attribute cache), so this is remembered
    // only when every dict the walk looked into had exact str keys only, and the tag was the
    // same before and after the walk. Borrowed like `init`.
    PyObject *super_from;
    PyObject *super_init;
};

// The facts about `type`, valid until Python code next runs; null when the class cannot be
// remembered. Runs no Python code.
ClassFacts *read_facts(PyTypeObject *type);
extern constinit ClassFacts *g_last_facts;
inline ClassFacts *facts(PyTypeObject *type) {
    ClassFacts *last = g_last_facts;
    if (last && last->type == type && last->tag == type->tp_version_tag) {
        count(Use::class_facts_hit);
        return last;
    }
    return read_facts(type);
}

// super(cls, instance).__init__ as remembered for instances of `facts`' class, or null.
inline PyObject *super_init(const ClassFacts &facts, PyObject *cls) {
    return facts.super_from == cls ? facts.super_init : nullptr;
}
// Remembers what the walk found, if the facts of (`type`, `tag`) are still held and current.
void remember_super_init(PyTypeObject *type, unsigned int tag, PyObject *cls, PyObject *found);

// Whether every key of `dict` is an exact str. Runs no Python code.
bool exact_str_keys(PyObject *dict);

} // namespace voduv::cache
