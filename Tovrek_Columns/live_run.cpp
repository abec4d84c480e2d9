// live_run.cpp - the live loop: start-up, passes, stop tests.
#include "live_run.hpp"

namespace tovrek {

pyext::Ref strategy(PyObject *, const StrategyArguments &) {
    PyErr_SetString(PyExc_NotImplementedError, "Tovrek_Columns_Strategy is not built yet");
    throw pyext::PythonError{};
}

}  // namespace tovrek
