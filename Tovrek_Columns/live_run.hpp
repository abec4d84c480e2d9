// live_run.hpp - Tovrek_Columns_Strategy: the strategy played on a host table.
#pragma once

#include "ref.hpp"

#include <array>

namespace tovrek {

// The bound arguments, in parameter order.
struct StrategyArguments {
    PyObject *casino, *table, *currency, *base_unit, *initial_balance, *goal, *max_loss, *number,
        *to_addr, *version, *liveStats;
};

// Plays the run to its end and returns None.
pyext::Ref strategy(PyObject *module, const StrategyArguments &arguments);

}  // namespace tovrek
