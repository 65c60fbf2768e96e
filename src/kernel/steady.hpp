// The type `Steady`: a stream's passes past its start, for one-dimensional blocks.
#pragma once

#include <Python.h>

namespace voduv::kernel {

// Adds the type to the module `_correlate`; -1 with an exception set on failure.
int add_steady(PyObject *module);

} // namespace voduv::kernel
