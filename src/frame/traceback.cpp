#include "frame/traceback.hpp"

#include "frame/cache.hpp"
#include "frame/state.hpp"

#include <frameobject.h>

#include <cstdint>
#include <new>
#include <vector>

namespace voduv {
namespace {

// One empty code object per failing line, sorted by line; entries are never removed. Keyed by
// the line alone: the first function to fail at a line names the code object for all later ones.
// Each entry also keeps the last frame made on its code, for the next failure at that line.
struct CodeCache {
    struct Entry {
        Ref code;
        int line;
        Ref frame;
        std::uint64_t generation = 0; // of the module dict, when the frame was made
    };
    std::vector<Entry> entries;

    // Position of the entry for `line`, or where it belongs. Never called on an empty cache.
    std::size_t search(int line) const {
        const std::size_t count = entries.size();
        if (line > entries[count - 1].line) return count;
        std::size_t low = 0, high = count - 1, mid = 0;
        while (low < high) {
            mid = low + (high - low) / 2;
            if (line < entries[mid].line) high = mid;
            else if (line > entries[mid].line) low = mid + 1;
            else return mid;
        }
        return line <= entries[mid].line ? mid : mid + 1;
    }

    Entry *find(int line) {
        if (line == 0 || entries.empty()) return nullptr;
        std::size_t at = search(line);
        return at < entries.size() && entries[at].line == line ? &entries[at] : nullptr;
    }

    // Out of memory while growing: nothing is stored, the table keeps its contents.
    void insert(PyObject *code, int line) {
        if (line == 0) return;
        try {
            if (entries.empty()) {
                entries.reserve(64);
                entries.push_back({Ref::borrow(code), line, {}, 0});
                return;
            }
            // Making the code object may have run code that added entries: search again.
            std::size_t at = search(line);
            if (at < entries.size() && entries[at].line == line) {
                entries[at].code = Ref::borrow(code);
                return;
            }
            if (entries.size() == entries.capacity()) entries.reserve(entries.capacity() + 64);
            entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at),
                           {Ref::borrow(code), line, {}, 0});
        } catch (const std::bad_alloc &) {
        }
    }
};

// Lives for the whole process and is never destroyed (its objects outlive no interpreter).
union CacheHolder {
    CodeCache cache;
    constexpr CacheHolder() : cache() {}
    ~CacheHolder() {}
};
constinit CacheHolder g_cache_holder;

// Whether `frame` shows nothing that a new frame would not: no trace function, a new frame's
// tracing flags, no locals. 1, 0, or -1 on an error. Runs no Python code.
int shows_nothing(PyObject *frame) {
    const struct {
        name::Id attribute;
        PyObject *fresh;
    } kFresh[] = {{name::f_trace, Py_None},
                  {name::f_trace_lines, Py_True},
                  {name::f_trace_opcodes, Py_False}};
    for (const auto &f : kFresh) {
        Ref value = Ref::steal(PyObject_GetAttr(frame, N(f.attribute)));
        if (!value) return -1;
        if (value.get() != f.fresh) return 0;
    }
    Ref locals = Ref::steal(PyObject_GetAttr(frame, N(name::f_locals)));
    if (!locals) return -1;
    return PyDict_CheckExact(locals.get()) && PyDict_GET_SIZE(locals.get()) == 0;
}

// The entry's last frame, made ready to stand for a new failure, or null. Only a frame that
// nothing else holds any more can be taken again, and only while the module dict, from which a
// frame takes its globals and builtins, is unchanged since it was made (cache.hpp). A frame that
// shows what was done to it is cleared, as traceback.clear_frames() clears frames, and its
// tracing flags are put back to a new frame's. Clearing may run finalisers (of a trace function,
// of values left in its locals), so the frame is held meanwhile (a failure at the same line
// from a finaliser cannot take it too), and used only if afterwards nobody else holds it, it
// shows nothing, and the module dict is still unchanged. Called with no exception pending.
PyObject *frame_again(CodeCache::Entry &entry, PyObject *globals, std::uint64_t generation) {
    PyObject *frame = entry.frame.get();
    if (!frame || Py_REFCNT(frame) != 1 || !generation || entry.generation != generation)
        return nullptr;
    Ref globals_now = Ref::steal(PyFrame_GetGlobals(reinterpret_cast<PyFrameObject *>(frame)));
    if (globals_now.get() != globals) return nullptr;
    Ref held = Ref::borrow(frame);
    const int clean = shows_nothing(frame);
    if (clean < 0) return nullptr;
    if (!clean) {
        Ref cleared = Ref::steal(PyObject_CallMethodNoArgs(frame, N(name::clear)));
        if (!cleared) return nullptr;
        for (name::Id flag : {name::f_trace_lines, name::f_trace_opcodes}) {
            PyObject *fresh = flag == name::f_trace_lines ? Py_True : Py_False;
            if (PyObject_SetAttr(frame, N(flag), fresh) < 0) return nullptr;
        }
        if (Py_REFCNT(frame) != 2 || shows_nothing(frame) != 1 ||
            cache::module_dict_generation() != generation)
            return nullptr;
    }
    cache::count(cache::Use::frame_reuse);
    return frame; // the entry holds it
}

} // namespace

void add_traceback_entry(const char *dotted_name, int line, const char *file_name) {
    CodeCache &cache = g_cache_holder.cache;
    PyObject *globals = state().module_dict.get();
    CodeCache::Entry *entry = cache.find(line);
    if (entry && globals) {
        // Set the pending exception aside while the frame is made ready (that runs code).
        PyObject *exc = PyErr_GetRaisedException();
        const std::uint64_t generation = cache::module_dict_generation();
        PyObject *frame = frame_again(*entry, globals, generation);
        if (!frame) PyErr_Clear();
        PyErr_SetRaisedException(exc);
        if (frame) {
            PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame));
            return;
        }
        // Clearing the frame may have run code that failed at other lines and grew the table.
        entry = cache.find(line);
    }
    Ref code = Ref::borrow(entry ? entry->code.get() : nullptr);
    if (!code) {
        // Making the code object may run arbitrary code: set the pending exception aside.
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        Ref tb = Ref::steal(exc ? PyException_GetTraceback(exc.get()) : nullptr);
        code = Ref::steal(reinterpret_cast<PyObject *>(PyCode_NewEmpty(file_name, dotted_name, line)));
        if (!code) return; // its own error propagates in place of the set-aside one
        if (exc) {
            Ref now = Ref::steal(PyException_GetTraceback(exc.get()));
            if (now.get() != tb.get()) PyException_SetTraceback(exc.get(), tb ? tb.get() : Py_None);
        }
        PyErr_SetRaisedException(exc.release());
        cache.insert(code.get(), line);
    }
    if (!globals) return;
    Ref frame = Ref::steal(reinterpret_cast<PyObject *>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code.get()), globals, nullptr)));
    if (!frame) return;
    PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.get()));
    entry = cache.find(line);
    if (entry && entry->code.get() == code.get()) {
        entry->frame = Ref::borrow(frame.get());
        entry->generation = cache::module_dict_generation();
    }
}

} // namespace voduv
