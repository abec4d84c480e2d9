// simulation.cpp - simulated run, estimate and search.
#include "simulation.hpp"

namespace tovrek {

namespace {
[[noreturn]] void not_built(const char *name) {
    PyErr_Format(PyExc_NotImplementedError, "%s is not built yet", name);
    throw pyext::PythonError{};
}
}  // namespace

pyext::Ref simulator(PyObject *, PyObject *, PyObject *, PyObject *, PyObject *) {
    not_built("Tovrek_Columns_Simulator");
}
pyext::Ref percentage(PyObject *, PyObject *, PyObject *, PyObject *, PyObject *) {
    not_built("Tovrek_Columns_Percentage");
}
pyext::Ref optimal_base_unit(PyObject *, PyObject *, PyObject *, PyObject *, PyObject *,
                             PyObject *, PyObject *) {
    not_built("Tovrek_Columns_Optimal_Base_Unit");
}

}  // namespace tovrek
