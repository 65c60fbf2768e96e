// Class creation as the class statement does it: bases, metaclass, namespace, class.
#pragma once

#include "frame/ref.hpp"

namespace voduv {

// The namespace of a new class: metaclass.__prepare__(name, bases) when the metaclass has one,
// else a dict; then __module__, __qualname__ and (when given) __doc__.
Ref prepare_class_namespace(PyObject *metaclass, PyObject *bases, PyObject *name,
                            PyObject *qualname, PyObject *module_name, PyObject *doc);

// Bases after __mro_entries__: the same tuple (new reference) when nothing changes.
Ref resolve_class_bases(PyObject *bases);

// The most derived metaclass of the bases (borrowed), `type` when there are none.
PyObject *select_metaclass(PyObject *bases);

// metaclass(name, bases, namespace).
Ref create_class(PyObject *metaclass, PyObject *name, PyObject *bases, PyObject *ns);

// Stores into a class namespace: the dict store for an exact dict, else the mapping store.
int namespace_store(PyObject *ns, PyObject *key, PyObject *value);

} // namespace voduv
