// Traceback entries for exceptions that leave the module's functions.
#pragma once

#include "frame/ref.hpp"

namespace voduv {

inline constexpr const char *kFileName = "tarvo/_algos/voduv/signal";

// Adds one frame (dotted name, file name, line) to the pending exception's traceback. The empty
// code object behind the frame is made once per line and kept for the life of the process.
void add_traceback_entry(const char *dotted_name, int line, const char *file_name);

// The failure sites of one function: `return site.fail(37);` adds the entry for line 37 and
// returns the null result.
struct Site {
    const char *dotted_name;
    PyObject *fail(int line) const {
        add_traceback_entry(dotted_name, line, kFileName);
        return nullptr;
    }
    int fail_status(int line) const {
        add_traceback_entry(dotted_name, line, kFileName);
        return -1;
    }
};

} // namespace voduv
