// The module's function type: Python-like function objects around a PyMethodDef.
#pragma once

#include "frame/ref.hpp"

namespace voduv {

// The first part matches the interpreter's PyCMethodObject, so code that handles built-in
// functions finds the method definition, self, module, weak references, call entry and class
// in their usual places. The object owns every field but m_ml and m_self.
struct FunctionObject {
    PyObject_HEAD
    PyMethodDef *m_ml;
    PyObject *m_self; // the function object itself, not counted
    PyObject *m_module;
    PyObject *m_weakreflist;
    vectorcallfunc vectorcall;
    PyObject *class_cell; // the class of a zero-argument super(), or null
    PyObject *dict;
    PyObject *name;
    PyObject *qualname;
    PyObject *doc;
    PyObject *globals;
    PyObject *code;
    PyObject *defaults;
    PyObject *kwdefaults;
    PyObject *annotations;
};

// Creates the function type and its private metatype into the module state. -1 on failure.
int create_function_type();

// A new function object of the module's type, called through `entry`.
Ref new_function(PyMethodDef *def, vectorcallfunc entry, PyObject *qualname, PyObject *module_name,
                 PyObject *globals, PyObject *code);

inline FunctionObject *as_function(PyObject *op) { return reinterpret_cast<FunctionObject *>(op); }

} // namespace voduv
