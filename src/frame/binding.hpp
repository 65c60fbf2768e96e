// Argument binding: one routine for every function, driven by the function's parameter table.
#pragma once

#include "frame/function.hpp"
#include "frame/function_table.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace voduv {

// Binds (args, nargs, kwnames) to the parameters of `spec` and calls its body. The bound values
// are borrowed from `args`, whose holder must keep every one of them for the whole call.
PyObject *bind_and_call(const FunctionSpec &spec, PyObject *function, PyObject *const *args,
                        Py_ssize_t nargs, PyObject *kwnames);

// The same for an outside caller's array: every value of it gets a reference of its own, released
// when the body returns, so that each filled slot holds its value whatever the caller's array
// does meanwhile. (functools.partial hands over the items of its own argument tuple, which
// partial.__setstate__ may replace while the call runs.)
PyObject *bind_held_and_call(const FunctionSpec &spec, PyObject *function, PyObject *const *args,
                             Py_ssize_t nargs, PyObject *kwnames);

// The METH_FASTCALL | METH_KEYWORDS entry of function `Index` of the table, for outside callers.
template <int Index>
PyObject *bound_entry(PyObject *function, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames) {
    return bind_held_and_call(kFunctions[Index], function, args, nargs, kwnames);
}

// The argument array of the method call by name that one of the module's bodies is making
// through the interpreter (call_method, ops.hpp), for as long as the call is made: the array is
// on that body's stack and holds values the body keeps for the whole call. The module function
// that the interpreter finds and calls with that very array takes it (and empties this), and
// binds the values as they stand; the caller empties it once the call returns. So it names a
// live array or nothing, whatever other calls (other threads' included, between two holders of
// the interpreter lock) start meanwhile: no other caller can pass an array at that address.
extern constinit PyObject *const *g_method_call_args;

// The vector call entry of function `Index`: its binding and body, counted as one level of
// recursion (calls from one of the module's functions to another never pass through the
// interpreter's own frames, so this is where unbounded recursion is caught).
template <int Index>
PyObject *function_entry(PyObject *function, PyObject *const *args, std::size_t nargsf,
                         PyObject *kwnames) {
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject *result;
    if (args == g_method_call_args) {
        g_method_call_args = nullptr;
        result = bind_and_call(kFunctions[Index], function, args, nargs, kwnames);
    } else {
        result = bound_entry<Index>(function, args, nargs, kwnames);
    }
    Py_LeaveRecursiveCall();
    return result;
}

// A call of one of the module's function objects from the module's own code, whose argument
// array is on the caller's stack and holds only values that the caller keeps for the whole call
// (its own references, or its own bound slots): the values are bound as they stand. The same
// recursion level as the vector call entry.
inline PyObject *call_own_function(PyObject *function, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) {
    // The method definition is the first field of the function's row of the table.
    const FunctionSpec &spec = *reinterpret_cast<const FunctionSpec *>(as_function(function)->m_ml);
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject *result = !kwnames && nargs == spec.params.max
                           ? spec.body(function, args)
                           : bind_and_call(spec, function, args, nargs, kwnames);
    Py_LeaveRecursiveCall();
    return result;
}

template <int... I>
constexpr std::array<vectorcallfunc, sizeof...(I)> make_entries(std::integer_sequence<int, I...>) {
    return {function_entry<I>...};
}
inline constexpr std::array<vectorcallfunc, kFunctionCount> kFunctionEntries =
    make_entries(std::make_integer_sequence<int, kFunctionCount>{});

// Fills `slots` from the keyword arguments; slots 0 .. nargs-1 already hold the positionals.
int bind_keyword_arguments(PyObject *kwnames, PyObject *const *kwvalues, const name::Id *params,
                           int count, PyObject **slots, Py_ssize_t nargs, const char *short_name);

} // namespace voduv
