#include "frame/traceback.hpp"

#include "frame/state.hpp"

#include <frameobject.h>

#include <new>
#include <vector>

namespace voduv {
namespace {

// One empty code object per failing line, sorted by line; entries are never removed. Keyed by
// the line alone: the first function to fail at a line names the code object for all later ones.
// Frames are never kept: each entry gets a new frame, which the traceback alone holds.
struct CodeCache {
    struct Entry {
        Ref code;
        int line;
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

    PyObject *find(int line) const {
        if (line == 0 || entries.empty()) return nullptr;
        std::size_t at = search(line);
        return at < entries.size() && entries[at].line == line ? entries[at].code.get() : nullptr;
    }

    // Out of memory while growing: nothing is stored, the table keeps its contents.
    void insert(PyObject *code, int line) {
        if (line == 0) return;
        try {
            if (entries.empty()) {
                entries.reserve(64);
                entries.push_back({Ref::borrow(code), line});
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
                           {Ref::borrow(code), line});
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

} // namespace

void add_traceback_entry(const char *dotted_name, int line, const char *file_name) {
    // Making the code object and the frame can run Python code (a collection, a finaliser, a
    // function watcher seeing the frame's temporary function, a str-subclass key of the globals
    // compared with "__name__" or "__builtins__"), which must not run with an exception pending:
    // the pending exception is set aside for both steps, with its traceback as it stands, and
    // put back, that traceback restored, just before the entry is added (which needs it pending).
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    if (!exc) return; // nothing propagates: there is no traceback to add to
    Ref tb = Ref::steal(PyException_GetTraceback(exc.get()));

    CodeCache &cache = g_cache_holder.cache;
    Ref code = Ref::borrow(cache.find(line));
    if (!code) {
        code = Ref::steal(reinterpret_cast<PyObject *>(PyCode_NewEmpty(file_name, dotted_name, line)));
        if (!code) return; // its own error propagates in place of the set-aside one
        cache.insert(code.get(), line);
    }
    Ref frame;
    if (PyObject *globals = state().module_dict.get()) {
        // A new frame for every entry, released once the traceback holds it: a frame handed to
        // a traceback is that traceback's alone (its locals, trace function and flags included).
        frame = Ref::steal(reinterpret_cast<PyObject *>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code.get()), globals, nullptr)));
        if (!frame) PyErr_Clear(); // no entry; the set-aside exception propagates
    }
    Ref now = Ref::steal(PyException_GetTraceback(exc.get()));
    if (now.get() != tb.get()) PyException_SetTraceback(exc.get(), tb ? tb.get() : Py_None);
    PyErr_SetRaisedException(exc.release());
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.get()));
}

} // namespace voduv
