// Bodies of the module's functions: (function object, bound arguments in parameter order).
#pragma once

#include "frame/ref.hpp"

namespace voduv {

PyObject *smooth_utils_init(PyObject *function, PyObject *const *args);
PyObject *smooth_init(PyObject *function, PyObject *const *args);
PyObject *smooth_base(PyObject *function, PyObject *const *args);
PyObject *smooth_savitzky_golay(PyObject *function, PyObject *const *args);
PyObject *smooth_moving_average(PyObject *function, PyObject *const *args);
PyObject *module_savitzky_golay(PyObject *function, PyObject *const *args);
PyObject *module_moving_average(PyObject *function, PyObject *const *args);

} // namespace voduv
