// Calls of classes: the module's own construction path and the vector call of its classes.
#pragma once

#include "frame/state.hpp"

#include <cstddef>

namespace voduv {

// The vector call entry of the module's classes: cls(*args, **kwargs), as type.__call__ makes it.
PyObject *class_vectorcall(PyObject *cls, PyObject *const *args, std::size_t nargsf,
                           PyObject *kwnames);

// cls(*args).<method>(*method_args), for an instance that lives for this call alone. The
// method is looked up through the instance, as any method call does: host code that ran during
// construction may have reached the instance (through the garbage collector's lists, or as an
// argument) and shadowed it. The class (`cls`, emptied) is let go once the instance is made.
Ref call_method_of_new(Ref &cls, PyObject *const *args, std::size_t nargs, name::Id method,
                       PyObject *const *method_args, std::size_t method_nargs);

} // namespace voduv
