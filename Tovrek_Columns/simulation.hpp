// simulation.hpp - the simulated run, the win-percentage estimate and the
// optimal base-unit search.
#pragma once

#include "ref.hpp"

namespace tovrek {

pyext::Ref simulator(PyObject *module, PyObject *base_unit, PyObject *initial_balance,
                     PyObject *goal, PyObject *max_loss);
pyext::Ref percentage(PyObject *module, PyObject *base_unit, PyObject *initial_balance,
                      PyObject *goal, PyObject *max_loss);
pyext::Ref optimal_base_unit(PyObject *module, PyObject *casino, PyObject *table,
                             PyObject *currency, PyObject *initial_balance, PyObject *goal,
                             PyObject *max_loss);

}  // namespace tovrek
