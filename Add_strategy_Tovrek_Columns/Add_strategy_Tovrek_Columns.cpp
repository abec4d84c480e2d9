// Add_strategy_Tovrek_Columns.cpp - the installer module (placeholder body).
#include "module_lifecycle.hpp"

namespace {

pyext::SingleModule lifecycle("Add_strategy_Tovrek_Columns");

PyObject *create_slot(PyObject *spec, PyModuleDef *) { return lifecycle.create(spec); }
int exec_slot(PyObject *module) {
    return lifecycle.exec(module, [](PyObject *) {});
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(create_slot)},
    {Py_mod_exec, reinterpret_cast<void *>(exec_slot)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "Add_strategy_Tovrek_Columns", nullptr, 0, nullptr, slots,
    nullptr,               nullptr,                       nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_Add_strategy_Tovrek_Columns(void) { return PyModuleDef_Init(&definition); }
