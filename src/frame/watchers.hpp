// The function watcher, and the pointer sets that the watchers' callbacks ask.
//
// The module takes one function-watcher id (at its first exec; none when all are taken) and
// shares the dict-watcher id of cache.cpp: every dict and function the module relies on is
// watched through those two ids.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace voduv::watch {

// A fixed-size set of object pointers, compared and never followed. Membership is one hash of
// the pointer and a probe run that stays short: the table is kept at most a quarter full.
class PointerSet {
public:
    static constexpr std::size_t kSlots = 1024;
    bool insert(const void *p) noexcept; // false when full
    bool contains(const void *p) const noexcept {
        for (std::size_t i = slot(p);; i = (i + 1) & (kSlots - 1)) {
            if (slots_[i] == p) return true;
            if (!slots_[i]) return false;
        }
    }
    void clear() noexcept;

private:
    static std::size_t slot(const void *p) noexcept {
        return std::size_t((reinterpret_cast<std::uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >>
                           54) & (kSlots - 1);
    }
    const void *slots_[kSlots] = {};
    std::size_t used_ = 0;
};

// Counts the events that the function watcher saw on the functions of `g_functions` (their
// code, defaults or keyword defaults changed, or the function destroyed). What was proven from
// those functions holds while the count is the one it was proven at.
extern constinit std::uint64_t g_function_events;
extern constinit PointerSet g_functions;

// Registers the function watcher, once per process. False when no watcher id is free.
bool start_function_watcher();
bool have_function_watcher();

} // namespace voduv::watch
