// live_stop.hpp - the live loop's three stop tests, the one copy of them.
//
// The live run asks them before every pass; the command's account of why a
// dry run stopped asks them through tovrek_columns._exact_odds.live_stop, so
// that the two can never part over the arithmetic of the floor (the raw
// difference initial - max_loss, as the interpreter computes it).
#pragma once

namespace tovrek {

enum class LiveStop { GoOn = 0, LossFloor = 1, Goal = 2, TableLimit = 3 };

// In their order, each made only when the one before it held: the balance must
// cover the loss floor plus the next stake per column, stay below the goal, and
// the next stake per column must not pass the table's column maximum. The
// settings are the run's rounded ones; `stake()` gives the next stake per
// column, worked out afresh for each test that takes it, as the loop does.
template <class V, class Stake>
LiveStop live_stop(const V &balance, const V &initial_balance, const V &max_loss, const V &goal,
                   const Stake &stake, const V &column_max) {
    {
        const V floor = initial_balance - max_loss;
        const V needed = floor + stake();
        if (!(balance >= needed)) return LiveStop::LossFloor;
    }
    {
        const V target = initial_balance + goal;
        if (!(balance < target)) return LiveStop::Goal;
    }
    const V next = stake();
    if (!(next <= column_max)) return LiveStop::TableLimit;
    return LiveStop::GoOn;
}

}  // namespace tovrek
