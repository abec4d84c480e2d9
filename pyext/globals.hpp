// globals.hpp - name lookup among a module's globals at the moment of use,
// falling back to the built-ins as the interpreter's own global lookup does.
#pragma once

#include "ref.hpp"

namespace pyext {

// The value bound to `name` in the module's globals (or the built-ins);
// NameError when neither has it.
inline Ref load_global(PyObject *module, PyObject *name) {
    PyObject *globals = check(PyModule_GetDict(module));
    PyObject *value = PyDict_GetItemWithError(globals, name);
    if (value != nullptr) return Ref::borrow(value);
    if (PyErr_Occurred()) throw PythonError{};
    PyObject *builtins = PyEval_GetBuiltins();
    if (builtins != nullptr) {
        value = PyDict_GetItemWithError(builtins, name);
        if (value != nullptr) return Ref::borrow(value);
        if (PyErr_Occurred()) throw PythonError{};
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw PythonError{};
}

}  // namespace pyext
