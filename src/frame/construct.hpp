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

// The instance of call_method_of_new while nobody but the module has seen it: from the end of
// its construction, through the call of its method (savitzky_golay or moving_average), to that
// method's first step, the call of _smooth_base_, for which `method` is what the class has.
struct UnseenInstance {
    PyObject *instance;
    PyObject *method; // borrowed from the class, or null when the general lookup must decide
};
extern constinit UnseenInstance g_unseen_instance;

} // namespace voduv
