// globals.hpp - name lookup among a module's globals at the moment of use,
// falling back to the built-ins as the interpreter's own global lookup does.
#pragma once

#include "ref.hpp"

namespace pyext {

// The built-in of that name in the running interpreter; NameError when it
// has none.
inline Ref load_builtin(PyObject *name) {
    PyObject *builtins = PyEval_GetBuiltins();
    if (builtins != nullptr) {
        PyObject *value = PyDict_GetItemWithError(builtins, name);
        if (value != nullptr) return Ref::borrow(value);
        if (PyErr_Occurred()) throw PythonError{};
    }
    raise_error(PyExc_NameError, "name '%U' is not defined", name);
}

// The value bound to `name` in the module's globals (or the built-ins);
// NameError when neither has it.
inline Ref load_global(PyObject *module, PyObject *name) {
    PyObject *globals = check(PyModule_GetDict(module));
    PyObject *value = PyDict_GetItemWithError(globals, name);
    if (value != nullptr) return Ref::borrow(value);
    if (PyErr_Occurred()) throw PythonError{};
    return load_builtin(name);
}

// <global>.<attribute>(args...), the global and its attribute both looked up
// now.
template <class... Args>
Ref call_global_attribute(PyObject *module, PyObject *global, PyObject *attribute,
                          const Args &...args) {
    Ref owner = load_global(module, global);
    return call_method(owner.get(), attribute, args...);
}

}  // namespace pyext
