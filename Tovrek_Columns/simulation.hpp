// simulation.hpp - the simulated run, the win-percentage estimate and the
// optimal base-unit search.
#pragma once

#include "ref.hpp"

namespace tovrek {

// Remembers the random module's own objects while the module loads, so that
// the draws can later tell whether `random.randint` is still the original.
void remember_random_module(PyObject *random_module) noexcept;

pyext::Ref simulator(PyObject *module, PyObject *base_unit, PyObject *initial_balance,
                     PyObject *goal, PyObject *max_loss);
pyext::Ref percentage(PyObject *module, PyObject *base_unit, PyObject *initial_balance,
                      PyObject *goal, PyObject *max_loss);
pyext::Ref optimal_base_unit(PyObject *module, PyObject *casino, PyObject *table,
                             PyObject *currency, PyObject *initial_balance, PyObject *goal,
                             PyObject *max_loss);

}  // namespace tovrek
