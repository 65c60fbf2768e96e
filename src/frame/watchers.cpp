#include "frame/watchers.hpp"

namespace voduv::watch {

constinit std::uint64_t g_function_events = 0;
constinit PointerSet g_functions;

namespace {
int g_function_watcher = -2; // -2: not asked yet; -1: none free

// Sees every function the process creates, changes or destroys, so it costs O(1): a creation
// returns at the first test; anything else costs one hash of the pointer and a probe run of a
// table kept at most a quarter full (on average under two slots read). Runs no Python code and
// never fails.
int on_function_event(PyFunction_WatchEvent event, PyFunctionObject *func, PyObject *) {
    if (event == PyFunction_EVENT_CREATE) return 0;
    if (g_functions.contains(func)) ++g_function_events;
    return 0;
}
} // namespace

bool PointerSet::insert(const void *p) noexcept {
    if (contains(p)) return true;
    if ((used_ + 1) * 4 > kSlots) return false;
    std::size_t i = slot(p);
    while (slots_[i]) i = (i + 1) & (kSlots - 1);
    slots_[i] = p;
    ++used_;
    return true;
}

void PointerSet::clear() noexcept {
    for (const void *&s : slots_) s = nullptr;
    used_ = 0;
}

bool start_function_watcher() {
    if (g_function_watcher == -2) {
        g_function_watcher = PyFunction_AddWatcher(on_function_event);
        if (g_function_watcher < 0) PyErr_Clear(); // all taken: the fast path stays off
    }
    return g_function_watcher >= 0;
}

bool have_function_watcher() { return g_function_watcher >= 0; }

} // namespace voduv::watch
