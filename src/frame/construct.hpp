// Calls of classes: the module's own construction path and the vector call of its classes.
#pragma once

#include "frame/state.hpp"

#include <cstddef>

namespace voduv {

// The vector call entry of the module's classes: cls(*args, **kwargs), as type.__call__ makes it.
PyObject *class_vectorcall(PyObject *cls, PyObject *const *args, std::size_t nargsf,
                           PyObject *kwnames);

// cls(*args).<method>(*method_args), for an instance that lives for this call alone.
Ref call_method_of_new(PyObject *cls, PyObject *const *args, std::size_t nargs, name::Id method,
                       PyObject *const *method_args, std::size_t method_nargs);

// The method `id` of `instance` (borrowed, kept alive by the instance's class) when `instance`
// is the new instance of call_method_of_new that nobody but the module has seen yet and the
// method is the module's own; null otherwise. The instance counts as unseen for one such call.
PyObject *method_of_new_instance(PyObject *instance, name::Id id);

} // namespace voduv
