// Taking names from the host package at load.
#pragma once

#include "frame/ref.hpp"

namespace voduv {

// `from package import name`: the attribute, else the submodule already in sys.modules,
// else ImportError "cannot import name ...".
Ref import_host_name(PyObject *package, PyObject *name);

} // namespace voduv
