// Tovrek_Columns.cpp - the strategy module: loading, module globals, and the
// five public functions with their argument binding.
#include "arguments.hpp"
#include "builtins.hpp"
#include "columns.hpp"
#include "live_run.hpp"
#include "module_lifecycle.hpp"
#include "money.hpp"
#include "simulation.hpp"

namespace tovrek {

namespace {

using pyext::Name;
using pyext::Parameters;
using pyext::Ref;
using pyext::Wording;

constexpr const char module_name[] = "Tovrek_Columns";

// These objects are passed to pyext::function as template arguments, so they must stay at
// namespace scope with static storage. The number in the angle brackets has to match the list:
// here 2 for casino and table, below 11 for the strategy's names.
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

// Bound in this order by the execution step; no docstrings.
PyMethodDef public_functions[] = {
    pyext::function<columns_parameters, get_corresponding_columns>(),
    pyext::function<strategy_parameters, strategy>(),
    pyext::function<simulator_parameters, simulator>(),
    pyext::function<percentage_parameters, percentage>(),
    pyext::function<optimal_parameters, optimal_base_unit>(),
};

const Name datetime_name("datetime");

// import <name>, bound as a module global of the same name.
void import_and_bind(PyObject *module, PyObject *globals, const char *name) {
    Ref imported_name = Ref::steal(PyUnicode_FromString(name));
    // Level 0 makes this an absolute import, and a failure throws before anything is bound under
    // the name. A null fromlist returns the top-level package for a dotted name, so the binding is
    // right only for undotted names such as those execute passes.
    Ref imported = Ref::steal(
        PyImport_ImportModuleLevelObject(imported_name.get(), globals, nullptr, nullptr, 0));
    pyext::check(PyObject_SetAttr(module, imported_name.get(), imported.get()));
}

// from datetime import datetime
void import_datetime_class(PyObject *module, PyObject *globals) {
    // PyTuple_Pack is variadic and would not convert a Name, hence the plain pointer. The one
    // string names both the module and the class in it.
    PyObject *name = datetime_name;
    Ref fromlist = Ref::steal(PyTuple_Pack(1, name));
    Ref datetime_module =
        Ref::steal(PyImport_ImportModuleLevelObject(name, globals, nullptr, fromlist.get(), 0));
    Ref datetime_class = Ref::steal_or_null(PyObject_GetAttr(datetime_module.get(), name));
    // Only a missing attribute becomes an ImportError, here "cannot import name 'datetime' from
    // 'datetime'"; any other error passes through unchanged.
    if (!datetime_class) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw pyext::PythonError{};
        PyErr_Clear();
        pyext::raise_error(PyExc_ImportError, "cannot import name %R from %R", name, name);
    }
    pyext::check(PyObject_SetAttr(module, name, datetime_class.get()));
}

// The order matters: a missing builtin stops the run before any import, and a failed import stops
// it before the public functions are bound. Globals bound up to that point stay on the module.
void execute(PyObject *module) {
    resolve_builtins();
    PyObject *globals = pyext::check(PyModule_GetDict(module));
    import_and_bind(module, globals, "Rondavo");
    import_and_bind(module, globals, "time");
    import_and_bind(module, globals, "random");
    // The lookup gives a borrowed reference that the module's dict keeps alive, so this must come
    // after random has been bound.
    remember_random_module(PyDict_GetItemString(globals, "random"));
    import_and_bind(module, globals, "Live_Graph");
    import_datetime_class(module, globals);
    Ref name = Ref::steal(PyUnicode_FromString(module_name));
    pyext::add_functions(module, name.get(), public_functions);
}

pyext::SingleModule lifecycle(module_name, execute);

}  // namespace

Builtins &builtins() noexcept {
    // Static storage starts zeroed and lasts for the whole process, so every caller shares the one
    // object that resolve_builtins fills.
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
    // Slots are filled in table order, so if max were missing, range, print and round would
    // already be replaced when the NameError is raised.
    for (const Slot &slot : order) {
        Ref name = Ref::steal(PyUnicode_FromString(slot.name));
        Ref value = Ref::steal_or_null(PyObject_GetAttr(builtins_module.get(), name.get()));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw pyext::PythonError{};
            PyErr_Clear();
            pyext::raise_error(PyExc_NameError, "name '%U' is not defined", name.get());
        }
        // The slot takes over the new reference and drops the one it held, so resolving again does
        // not leak.
        Py_XSETREF(*slot.target, value.release());
    }
    // The lambda reads the slot at each call, so a later resolve takes effect without setting this
    // again.
    round_source() = [] { return Ref::borrow(builtins().round); };
}

}  // namespace tovrek

// The interpreter finds this function by its name, PyInit_ plus the module's name, so it has to
// change together with module_name.
PyMODINIT_FUNC PyInit_Tovrek_Columns(void) { return tovrek::lifecycle.init(); }
