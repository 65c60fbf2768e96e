// When the smoothing loop's fast path (fast_path.cpp) may stand in for savgol_filter.
//
// The fast path gives what `times` calls of savgol_filter give only while nothing that those
// calls would run, or that would see them run, differs from what it was proven against. Each
// condition below names what it depends on and how a change of it is seen.
//
// Savgol_filter's call tree (savgol_tree.def, derived by tools/savgol_tree.py for one SciPy,
// NumPy and Python): every function in it, reached by its path, is a plain function with the
// table's code (qualified name, first line, bytecode hash), defaults, globals and builtins; and
// every module dict the tree reads names from (the builtins dict and sys.modules included) has
// exact str keys only.
// - A change of a dict (a name rebound, added or deleted, the dict cleared or replaced) is an
//   event of the module's dict watcher (cache::epoch() moves); a change of a function's code,
//   defaults or keyword defaults, or its destruction, is an event of the module's function
//   watcher (watch::g_function_events moves). Either makes the next call prove the tree again:
//   a walk of the table without the bytecode hashes after a dict event (a few tens of
//   microseconds), with them after a function event.
// - A module's class can be assigned without any event: every call checks that each module of
//   the tree is still exactly a module.
// - A closure cell can be assigned without any event: every call compares the cells of the
//   tree's closures with what was proven. A cell's former content is never mistaken for a new
//   one at its address: a function content is watched (its destruction is an event), a module
//   content is one of the tree's modules (held by the watched sys.modules), and any other
//   content (an int, a tuple of ints and strs, which have no finalisers) is held by the tree.
// - The classes whose methods are in the tree (at, finfo, ModuleSpec, ...) are watched through
//   their dicts; their bases are not (a limit: `__bases__` assigned on one of them goes unseen).
// - The dispatcher functions that NumPy's C dispatchers hold (copyto's, empty_like's,
//   result_type's) are reachable by no path and not watched (a limit).
// - SciPy's array-API switch, scipy._lib._array_api_override.SCIPY_ARRAY_API, is False as it is
//   without SCIPY_ARRAY_API in the environment at import (a dict entry: watched).
// - The module's own globals `signal` and `np` are scipy.signal and numpy themselves, and
//   scipy.signal.savgol_filter is the tree's root (dict entries: watched).
// Without a free dict watcher or function watcher nothing is proven and every call takes the
// loop as written.
#pragma once

#include <Python.h>

#include <cstdint>

namespace voduv::guards {

// At exec, once the classes exist: takes the function watcher and remembers Smooth and the
// process's memory allocators. Never fails.
void start(PyObject *module_dict);

// What the fast path uses from the tree, borrowed: valid until Python code next runs.
struct Tree {
    PyObject *savgol_filter;  // scipy.signal._savitzky_golay.savgol_filter, the root
    PyObject *savgol_coeffs;  // scipy.signal._savitzky_golay.savgol_coeffs
    PyObject *fit_edge;       // scipy.signal._savitzky_golay._fit_edge
    PyObject *np_compat;      // scipy._lib.array_api_compat.numpy (savgol_filter's `xp`)
    PyObject *numpy_empty;    // numpy.empty
    PyObject *numpy_isnan;    // numpy.isnan
    PyObject *numpy_clip;     // numpy.clip
    PyObject *float64, *float32; // numpy.float64, numpy.float32 (types)
    PyTypeObject *ndarray;    // numpy.ndarray
    PyTypeObject *int64;      // numpy.int64
};

// numpy.ndarray as the module's `np` held it at exec (a static type: it lives for the process),
// or null. The first test of a call: data of any other type never takes the fast path, at the
// cost of one comparison (the stub hosts of the benchmarks stop here).
extern constinit PyTypeObject *g_ndarray_at_exec;
inline bool may_be_array(PyObject *obj) { return Py_TYPE(obj) == g_ndarray_at_exec; }

// The tree as proven at this call, or null.
const Tree *tree();

// From the module's dict watcher (cache.cpp), for every event of a watched dict: a name the
// tree's code reads, bound, rebound or deleted in a dict it reads names from, or such a dict
// cleared, ends the fast path for the rest of the process (the table does not compare the C
// functions and other values standing under such names).
void note_dict_event(PyDict_WatchEvent event, PyObject *dict, PyObject *key);

// The conditions of the calling thread and process at this call, each read afresh (no event
// announces their changes):
// - no profile or trace function on this thread (its c_profilefunc and c_tracefunc);
// - no sys.monitoring tool id in use (sys.monitoring.get_tool, the original taken at exec,
//   for each of the six ids): a tool could have events set on the tree's code;
// - the memory allocators the ones of exec, when tracemalloc was not tracing (tracemalloc
//   and allocation-failure hooks install their own);
// - the default floating-point environment: SSE rounding to nearest, no flush-to-zero or
//   denormals-are-zero, every exception masked; the x87 unit likewise (the kernel converts
//   long doubles there);
// - enough recursion depth left for the frames savgol_filter would push;
// - no signal, asynchronous exception or stop request pending for this thread;
// - the switch VODUV_SLOW_PATH unset or empty in the environment.
bool environment_allows();

// Whether `obj` is exactly the module's Smooth, whose class and base are untouched since exec
// (Smooth's version tag is the one assigned at exec: a change of either class's dict or bases
// clears it, and tags are never handed out twice).
bool exact_smooth(PyObject *obj);

// Polled by the kernel between groups of lines: a signal, an asynchronous exception or a stop
// request is pending for the calling thread.
bool stop_requested();

} // namespace voduv::guards
