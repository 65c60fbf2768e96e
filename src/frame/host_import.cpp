/*
 * Reads a name off an imported package and, only after an AttributeError, looks up the joined
 * dotted name among the loaded modules, which imports nothing.
 */
#include "frame/host_import.hpp"

#include "frame/state.hpp"

namespace voduv {

Ref import_host_name(PyObject *package, PyObject *name) {
    getattrofunc getattro = Py_TYPE(package)->tp_getattro;
    Ref value = Ref::steal(getattro ? getattro(package, name) : PyObject_GetAttr(package, name));
    if (value) return value;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        Ref package_name = Ref::steal(PyModule_GetNameObject(package));
        if (package_name) {
            Ref full = Ref::steal(PyUnicode_FromFormat("%U%U%U", package_name.get(),
                                                       N(name::dot), name));
            if (full) {
                value = Ref::steal(PyImport_GetModule(full.get()));
                if (value) return value;
            }
        }
    }
    // Replaces any pending error, so a failed attribute read or a failure to build the dotted name
    // also reaches the caller as ImportError.
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return {};
}

} // namespace voduv
