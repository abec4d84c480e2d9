// Tovrek_Columns.cpp - the strategy module: loading, module globals, and the
// five public functions with their argument binding.
#include "arguments.hpp"
#include "builtins.hpp"
#include "columns.hpp"
#include "live_run.hpp"
#include "module_lifecycle.hpp"
#include "simulation.hpp"

namespace tovrek {

namespace {

using pyext::Parameters;
using pyext::Ref;
using pyext::Wording;

pyext::SingleModule lifecycle("Tovrek_Columns");

Parameters<2> columns_parameters("get_corresponding_columns", {"casino", "table"},
                                 Wording::Strategy);
Parameters<11> strategy_parameters("Tovrek_Columns_Strategy",
                                   {"casino", "table", "currency", "base_unit", "initial_balance",
                                    "goal", "max_loss", "number", "to_addr", "version",
                                    "liveStats"},
                                   Wording::Strategy);
Parameters<4> simulator_parameters("Tovrek_Columns_Simulator",
                                   {"base_unit", "initial_balance", "goal", "max_loss"},
                                   Wording::Strategy);
Parameters<4> percentage_parameters("Tovrek_Columns_Percentage",
                                    {"base_unit", "initial_balance", "goal", "max_loss"},
                                    Wording::Strategy);
Parameters<6> optimal_parameters("Tovrek_Columns_Optimal_Base_Unit",
                                 {"casino", "table", "currency", "initial_balance", "goal",
                                  "max_loss"},
                                 Wording::Strategy);

PyObject *py_get_corresponding_columns(PyObject *module, PyObject *const *args, Py_ssize_t nargsf,
                                       PyObject *kwnames) {
    return pyext::guarded([&] {
        std::array<PyObject *, 2> a;
        columns_parameters.bind(args, nargsf, kwnames, a);
        return get_corresponding_columns(module, a[0], a[1]);
    });
}

PyObject *py_strategy(PyObject *module, PyObject *const *args, Py_ssize_t nargsf,
                      PyObject *kwnames) {
    return pyext::guarded([&] {
        std::array<PyObject *, 11> a;
        strategy_parameters.bind(args, nargsf, kwnames, a);
        return strategy(module, StrategyArguments{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7],
                                                  a[8], a[9], a[10]});
    });
}

PyObject *py_simulator(PyObject *module, PyObject *const *args, Py_ssize_t nargsf,
                       PyObject *kwnames) {
    return pyext::guarded([&] {
        std::array<PyObject *, 4> a;
        simulator_parameters.bind(args, nargsf, kwnames, a);
        return simulator(module, a[0], a[1], a[2], a[3]);
    });
}

PyObject *py_percentage(PyObject *module, PyObject *const *args, Py_ssize_t nargsf,
                        PyObject *kwnames) {
    return pyext::guarded([&] {
        std::array<PyObject *, 4> a;
        percentage_parameters.bind(args, nargsf, kwnames, a);
        return percentage(module, a[0], a[1], a[2], a[3]);
    });
}

PyObject *py_optimal_base_unit(PyObject *module, PyObject *const *args, Py_ssize_t nargsf,
                               PyObject *kwnames) {
    return pyext::guarded([&] {
        std::array<PyObject *, 6> a;
        optimal_parameters.bind(args, nargsf, kwnames, a);
        return optimal_base_unit(module, a[0], a[1], a[2], a[3], a[4], a[5]);
    });
}

#define TOVREK_FASTCALL(function) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function))

// Bound in this order by the execution step; no docstrings.
PyMethodDef public_functions[] = {
    {"get_corresponding_columns", TOVREK_FASTCALL(py_get_corresponding_columns),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"Tovrek_Columns_Strategy", TOVREK_FASTCALL(py_strategy), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"Tovrek_Columns_Simulator", TOVREK_FASTCALL(py_simulator), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"Tovrek_Columns_Percentage", TOVREK_FASTCALL(py_percentage), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"Tovrek_Columns_Optimal_Base_Unit", TOVREK_FASTCALL(py_optimal_base_unit),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
};

void intern_parameter_names() {
    columns_parameters.intern();
    strategy_parameters.intern();
    simulator_parameters.intern();
    percentage_parameters.intern();
    optimal_parameters.intern();
}

// import <name>, bound as a module global of the same name.
void import_and_bind(PyObject *module, PyObject *globals, const char *name) {
    Ref module_name = Ref::steal(PyUnicode_FromString(name));
    Ref imported = Ref::steal(
        PyImport_ImportModuleLevelObject(module_name.get(), globals, nullptr, nullptr, 0));
    pyext::check(PyObject_SetAttr(module, module_name.get(), imported.get()));
}

// from datetime import datetime
void import_datetime_class(PyObject *module, PyObject *globals) {
    Ref name = Ref::steal(PyUnicode_FromString("datetime"));
    Ref fromlist = Ref::steal(PyTuple_Pack(1, name.get()));
    Ref datetime_module = Ref::steal(
        PyImport_ImportModuleLevelObject(name.get(), globals, nullptr, fromlist.get(), 0));
    Ref datetime_class = Ref::steal_or_null(PyObject_GetAttr(datetime_module.get(), name.get()));
    if (!datetime_class) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw pyext::PythonError{};
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name %R from %R", name.get(), name.get());
        throw pyext::PythonError{};
    }
    pyext::check(PyObject_SetAttr(module, name.get(), datetime_class.get()));
}

void execute(PyObject *module) {
    resolve_builtins();
    intern_parameter_names();
    PyObject *globals = pyext::check(PyModule_GetDict(module));
    import_and_bind(module, globals, "Rondavo");
    import_and_bind(module, globals, "time");
    import_and_bind(module, globals, "random");
    remember_random_module(PyDict_GetItemString(globals, "random"));
    import_and_bind(module, globals, "Live_Graph");
    import_datetime_class(module, globals);
    Ref module_name = Ref::steal(PyUnicode_FromString(lifecycle.name()));
    for (PyMethodDef &definition : public_functions) {
        Ref function = Ref::steal(PyCMethod_New(&definition, module, module_name.get(), nullptr));
        pyext::check(PyModule_AddObjectRef(module, definition.ml_name, function.get()));
    }
}

PyObject *create_slot(PyObject *spec, PyModuleDef *) { return lifecycle.create(spec); }

int exec_slot(PyObject *module) { return lifecycle.exec(module, execute); }

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(create_slot)},
    {Py_mod_exec, reinterpret_cast<void *>(exec_slot)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "Tovrek_Columns",
    nullptr,  // no docstring
    0,        // no per-module state
    nullptr,  // the functions are bound by the execution step
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

Builtins &builtins() noexcept {
    static Builtins resolved;
    return resolved;
}

void resolve_builtins() {
    Ref builtins_module = Ref::steal(PyImport_ImportModule("builtins"));
    Builtins &resolved = builtins();
    struct Slot {
        const char *name;
        PyObject **target;
    } order[] = {{"range", &resolved.range},
                 {"print", &resolved.print},
                 {"round", &resolved.round},
                 {"max", &resolved.max}};
    for (const Slot &slot : order) {
        Ref name = Ref::steal(PyUnicode_FromString(slot.name));
        Ref value = Ref::steal_or_null(PyObject_GetAttr(builtins_module.get(), name.get()));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw pyext::PythonError{};
            PyErr_Clear();
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
            throw pyext::PythonError{};
        }
        Py_XSETREF(*slot.target, value.release());
    }
}

}  // namespace tovrek

PyMODINIT_FUNC PyInit_Tovrek_Columns(void) { return PyModuleDef_Init(&tovrek::definition); }
