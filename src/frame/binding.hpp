// Argument binding: one routine for every function, driven by the function's parameter table.
#pragma once

#include "frame/function_table.hpp"

namespace voduv {

// Binds (args, nargs, kwnames) to the parameters of `spec` and calls its body.
PyObject *bind_and_call(const FunctionSpec &spec, PyObject *function, PyObject *const *args,
                        Py_ssize_t nargs, PyObject *kwnames);

// The METH_FASTCALL | METH_KEYWORDS entry of function `Index` of the table.
template <int Index>
PyObject *bound_entry(PyObject *function, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames) {
    return bind_and_call(kFunctions[Index], function, args, nargs, kwnames);
}

// Fills `slots` from the keyword arguments; slots 0 .. nargs-1 already hold the positionals.
int bind_keyword_arguments(PyObject *kwnames, PyObject *const *kwvalues, const name::Id *params,
                           int count, PyObject **slots, Py_ssize_t nargs, const char *short_name);

} // namespace voduv
