// Argument binding: one routine for every function, driven by the function's parameter table.
#pragma once

#include "frame/function_table.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace voduv {

// Binds (args, nargs, kwnames) to the parameters of `spec` and calls its body.
PyObject *bind_and_call(const FunctionSpec &spec, PyObject *function, PyObject *const *args,
                        Py_ssize_t nargs, PyObject *kwnames);

// The METH_FASTCALL | METH_KEYWORDS entry of function `Index` of the table.
template <int Index>
PyObject *bound_entry(PyObject *function, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames) {
    const FunctionSpec &spec = kFunctions[Index];
    // Every parameter given by position: the arguments are the bound values as they stand.
    if (!kwnames && nargs == spec.params.max) return spec.body(function, args);
    return bind_and_call(spec, function, args, nargs, kwnames);
}

// The vector call entry of function `Index`: its binding and body, counted as one level of
// recursion (calls from one of the module's functions to another never pass through the
// interpreter's own frames, so this is where unbounded recursion is caught).
template <int Index>
PyObject *function_entry(PyObject *function, PyObject *const *args, std::size_t nargsf,
                         PyObject *kwnames) {
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject *result = bound_entry<Index>(function, args, PyVectorcall_NARGS(nargsf), kwnames);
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
