// base_unit_skip.hpp - the search's three tests of a base unit, the one copy of them.
//
// The strategy's optimal_base_unit asks them of every base unit the host
// offers (one it skips counts 0.0); the exact search, the sweep and the plan ask
// them through tovrek_columns._exact_odds.skip_reason, so that they all skip the
// same base units and name the same test.
#pragma once

namespace tovrek {

enum class BaseUnitSkip { Taken = 0, AboveGoal = 1, AboveBalance = 2, AboveLossLimit = 3 };

// In their order, each made only when the one before it held: the base unit
// must be at most the goal, the balance and the loss limit. `at_most(value,
// limit)` compares as the interpreter's `value <= limit` does (it may raise).
template <class V, class AtMost>
BaseUnitSkip base_unit_skip(const V &base_unit, const V &initial_balance, const V &goal,
                            const V &max_loss, const AtMost &at_most) {
    if (!at_most(base_unit, goal)) return BaseUnitSkip::AboveGoal;
    if (!at_most(base_unit, initial_balance)) return BaseUnitSkip::AboveBalance;
    if (!at_most(base_unit, max_loss)) return BaseUnitSkip::AboveLossLimit;
    return BaseUnitSkip::Taken;
}

}  // namespace tovrek
