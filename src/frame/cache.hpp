// What the module remembers between calls, and how it learns that an answer went stale.
//
// The interpreter stays the authority: every entry is an answer that the general lookup gave,
// kept only while an event that the interpreter guarantees would announce every change to what
// the answer depends on has not happened. Each entry below lists what it depends on and which
// event announces each change; where no event exists, nothing is remembered.
//
// Lifetimes. No entry may point at something that can be freed while the entry is still used.
// An entry either holds a strong reference to what it names, or borrows it from a holder whose
// every change (its deallocation included) empties the entry before the holder lets go, or only
// compares the pointer and never follows it (then the entry's other keys prove that a new object
// at the same address is not taken for the old one). Each entry below says which. A caller takes
// its own reference to a remembered value at once, before any Python code runs.
//
// In short, per entry: a global or module-attribute slot borrows from a watched dict (emptied by
// the dict's event, before the dict lets go); a class's `init` and `super_init` are strong
// references, each kept only while the dicts it was read from are watched, and dropped at such a
// dict's event, while the dict still holds the value (so no strong answer outlives what plain
// Python keeps, whether or not a type watcher is free); the class, `init_dict` and `super_from`
// pointers, the dict pointers of slots and the module dict pointer are compared, never followed. The traceback code cache (traceback.cpp) owns its code objects, and the
// module state owns what it holds.
//
// Traceback frames are not remembered: each traceback entry gets a new frame (traceback.cpp). A
// kept frame could not stand for a new one exactly, since whatever was put into it (its locals
// mapping, a trace function) would live on past the traceback that was handed it, and nothing
// announces when that traceback dies.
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
    fast_path, // the smoothing loop in one step (fast_path.hpp)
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
// Lifetime: `value` is borrowed from `source`, and `source` is compared, never followed. Every
// write to a dict goes through the dict's own functions, which raise the watcher's event before
// the dict lets go of the old value (there is no way around them, unlike a class dict, below),
// and the `deallocated` event empties the slot before the dict goes away, so neither can be
// freed, nor a new dict at the same address be taken for `source`, while the slot is filled.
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
extern constinit Epoch g_events;
inline Epoch epoch() { return g_events; }

// Remembers the value of global `id` found in `dict` (the module dict or the builtins dict).
void remember_global(name::Id id, PyObject *dict, PyObject *value, Epoch epoch);
void remember_module_attr(PyObject *module_dict, name::Id id, PyObject *value, Epoch epoch);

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
//
// Lifetime. A class dict can also be written behind the type's back (through
// gc.get_referents(cls.__dict__)), which clears no tag; the interpreter's own attribute cache
// misses such a write too. So the table never borrows from class dicts: the answers it names
// (`init`, `super_init`) are strong references, and a write can never leave a freed object to
// be called. (`init` is what type.__call__ would find through that same attribute cache.) So
// that an answer does not outlive what plain Python would keep, it is remembered only with a
// watcher that sees its holder let go of it: the dict watcher watches the dict that `init` was
// found in (`init_dict`) and empties the entry at any event of that dict, and drops every
// `super_init` at any event of a watched dict (the dicts that its walk read are watched too).
// At that moment the dict that held the old value still holds it, so dropping ours frees
// nothing, and the value goes when the dict lets go of it; a write behind the type's back is a
// dict event too, so it is not even missed. Without a free dict watcher neither answer is
// remembered; a type watcher is not needed for them (when one is free, it also drops the
// answers of a class as soon as its tag is cleared).
// An answer whose last reference would be ours is never dropped where Python code cannot run
// (inside the type's modification, or while the table is being read): it is set aside and
// dropped at the end of the module's construction or super() step (`release_set_aside`).
// `type` and `super_from` are compared, never followed: a class gets a tag only once, so a new
// class at the address of a freed one never matches, and `super_from` is on the MRO of `type`
// (held by it) for as long as the tag holds.
struct ClassFacts {
    PyTypeObject *type; // compared, never followed
    unsigned int tag;
    // _PyType_Lookup(type, "__init__") (what type.__call__'s __init__ step finds) when it is one
    // of the module's function objects and the dict it was found in (`init_dict`, of a class on
    // the MRO of `type`) is watched, else empty. Any event of `init_dict` empties the entry.
    Ref init;
    PyObject *init_dict; // compared, never followed
    // What super(super_from, instance).__init__ finds for instances of the class: the first
    // class after `super_from` in the MRO whose dict has the name. super() makes a real dict
    // lookup in each of those dicts at every call (no attribute cache), which also sees a write
    // made behind the type's back. So this is remembered only when every dict the walk looked
    // into had exact str keys only, the tag was the same before and after the walk, and each of
    // those dicts is watched by the dict watcher; it holds while the tag does and no watched dict
    // had an event since (`super_epoch`), so a direct write to one of them is seen too.
    PyObject *super_from; // compared, never followed
    Ref super_init;
    Epoch super_epoch;
};

// The facts about `type`, valid until Python code next runs; null when the class cannot be
// remembered. Runs no Python code (what an overwritten entry held is set aside).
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
    return facts.super_from == cls && facts.super_epoch == g_events ? facts.super_init.get()
                                                                     : nullptr;
}
// Remembers what the walk that began at `epoch` found at position `depth` of the MRO, if the
// facts of (`type`, `tag`) are still held and current and no watched dict changed meanwhile.
void remember_super_init(PyTypeObject *type, unsigned int tag, PyObject *cls, PyObject *found,
                         Py_ssize_t depth, Epoch epoch);

// Drops the answers that were set aside; may run Python code (their finalisers). Called where
// the module's code holds nothing borrowed from the table.
extern constinit bool g_have_set_aside;
void release_set_aside_now();
inline void release_set_aside() {
    if (g_have_set_aside) release_set_aside_now();
}

// Whether every key of `dict` is an exact str. Runs no Python code.
bool exact_str_keys(PyObject *dict);

// Counts the events of watched dicts after which a dict may hold a key that is not an exact str
// (a key of another type added, a dict cloned into, a watched dict deallocated, so that a new
// one may take its address): a dict found with exact str keys only keeps them while it stays.
extern constinit Epoch g_key_events;

// Watches `dict` with the module's dict watcher: from then on every event on it counts in
// epoch(). False when there is no watcher or the dict cannot be watched.
bool watch_dict(PyObject *dict);

} // namespace voduv::cache
