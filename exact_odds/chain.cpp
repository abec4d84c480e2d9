// chain.cpp - the rule, the ends and the small linear solve shared by the solvers.
#include "chain.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace tovrek {
namespace exact {

// Groundwork the solvers share: the refusal messages, the stop thresholds, the tally of ends and a
// small linear solve. A Rule fixes the floor and target once, then looks up stake-dependent
// thresholds through a cache. Ends gives each distinct stop an index under which chances can
// gather, and the summarise functions turn the tallies into the final figures.
StateBudgetExceeded::StateBudgetExceeded(std::size_t budget)
    : std::runtime_error("the settings need more than " + std::to_string(budget) +
                         " states (the state budget)"),
      budget_(budget) {}

OverAllowance::OverAllowance(double states, double seconds, double bytes, unsigned threads,
                             const Allowance &allowance)
    : std::runtime_error([&] {
          char text[320];
          // With bytes at 1e9 this prints 1000 MB; snprintf cuts the text off at the buffer's
          // size.
          std::snprintf(text, sizeof text,
                        "the settings need about %.3g states: about %.0f s on %u thread%s and "
                        "%.0f MB, more than the default budget of %.0f s and %.0f MB",
                        states, seconds, threads, threads == 1 ? "" : "s", bytes / 1e6,
                        allowance.seconds, allowance.bytes / 1e6);
          return std::string(text);
      }()),
      states_(states) {}

Rule::Rule(const Settings &settings)
    // The run's initial roundings, in its order.
    : start_(settings.base_unit, rounded(settings.initial_balance)),
      column_max_(settings.column_max), live_(settings.rule == RunRule::Live) {
    // Both limits are measured from the rounded balance: 100 with a loss limit of 50 and a goal of
    // 20 gives a floor of 50 and a target of 120.
    const Money max_loss = rounded(settings.max_loss);
    const Money goal = rounded(settings.goal);
    floor_ = start_.balance - max_loss;
    target_ = start_.balance + goal;
}

// Each stake maps to one slot, and a different stake landing there overwrites it. The returned
// reference therefore describes this stake only until such a call.
const Rule::Threshold &Rule::level(const Progression &p) const {
    const std::uint64_t bits = payload(p.bet_amount);
    const std::uint8_t kind = kind_code(p.bet_amount);
    Threshold &known = thresholds_[mix(bits ^ kind) & (thresholds_size - 1)];
    // The kind is compared too, as equal bits of different kinds are different stakes; filled
    // keeps an unused slot from matching.
    if (!known.filled || known.bits != bits || known.kind != kind) {
        const Money stake = p.per_column_stake();
        known.value = floor_ + stake;
        // A stake equal to the maximum is still allowed, and without a maximum this is false.
        known.over_max = column_max_ && stake > *column_max_;
        known.bits = bits;
        known.kind = kind;
        known.filled = true;
    }
    return known;
}

// NaN compares false with everything, so it needs its own branch to give std::sort a consistent
// order. Equal balances fall through to kind and then bits.
bool comes_before(const EndTally &x, const EndTally &y) {
    const bool x_nan = is_nan(x.balance), y_nan = is_nan(y.balance);
    if (x_nan || y_nan) {
        if (x_nan != y_nan) return y_nan;
    } else if (x.balance < y.balance) {
        return true;
    } else if (y.balance < x.balance) {
        return false;
    }
    const std::uint8_t kx = kind_code(x.balance), ky = kind_code(y.balance);
    if (kx != ky) return kx < ky;
    return payload(x.balance) < payload(y.balance);
}

void summarise(std::vector<EndTally> &ends, Analysis &analysis) {
    std::sort(ends.begin(), ends.end(), comes_before);
    summarise_ordered(ends, analysis);
}

// Expects ends already in comes_before order, since the distribution is copied as given. States,
// spins and stakes are left to the caller.
void summarise_ordered(const std::vector<EndTally> &ends, Analysis &analysis) {
    Total goal, limit, loss, balance;
    analysis.distribution.clear();
    analysis.distribution.reserve(ends.size());
    for (const EndTally &end : ends) {
        if (end.goal) goal.add(end.chance);
        if (end.table_limit) limit.add(end.chance);
        if (!end.goal && !end.table_limit) loss.add(end.chance);
        // Chances of 0.75 at 120 and 0.25 at 50 add 90 and 12.5, a mean of 102.5.
        balance.add(end.chance * end.balance.to_double());
        analysis.distribution.push_back({end.balance, end.chance, end.table_limit});
    }
    analysis.goal_probability = goal.value();
    analysis.table_limit_probability = limit.value();
    analysis.loss_probability = loss.value();
    analysis.expected_final_balance = balance.value();
}

std::int32_t Ends::find_or_add(const Progression &stop, const Rule &rule, Budget &budget) {
    const Money &balance = stop.balance;
    const bool limit = rule.at_table_limit(stop);
    const std::uint64_t bits = payload(balance);
    const std::uint8_t kind = kind_code(balance);
    const std::uint32_t tag = tag_of(bits, limit, 0, kind);
    std::size_t at;
    // Different ends may share a tag, so the full key decides. The limit flag belongs to it: one
    // balance can be stopped at with or without the column maximum.
    const std::int32_t found = index_.find(
        tag,
        [&](std::int32_t end) {
            const EndTally &known = tallies_[end];
            return kind_code(known.balance) == kind && payload(known.balance) == bits &&
                   known.table_limit == limit;
        },
        at);
    if (found != none) return found;
    // Charged only for a new end and before anything is stored, so a throw here leaves tallies and
    // index unchanged.
    budget.add();
    const std::int32_t end = static_cast<std::int32_t>(tallies_.size());
    tallies_.push_back({balance, 0.0, rule.reaches_goal(balance), limit});
    index_.insert(at, tag, end);
    return end;
}

// Gaussian elimination on a row-major k by k matrix, overwriting m and leaving the solution in b.
// Rows are never swapped, so every pivot must stay nonzero, as diagonal dominance ensures. For
// rows (2, -1) and (-1, 2) with b = (1, 0), the factor -0.5 leaves 1.5 and 0.5 in the second row,
// giving 1/3 and then 2/3.
void solve_dominant(std::vector<double> &m, std::vector<double> &b, std::size_t k) {
    for (std::size_t p = 0; p < k; ++p) {
        const double pivot = m[p * k + p];
        for (std::size_t r = p + 1; r < k; ++r) {
            const double factor = m[r * k + p] / pivot;
            if (factor == 0.0) continue;
            for (std::size_t c = p; c < k; ++c) m[r * k + c] -= factor * m[p * k + c];
            b[r] -= factor * b[p];
        }
    }
    // Runs from the last row up, because each row needs the unknowns after it already solved in b.
    for (std::size_t p = k; p-- > 0;) {
        double sum = b[p];
        for (std::size_t c = p + 1; c < k; ++c) sum -= m[p * k + c] * b[c];
        b[p] = sum / m[p * k + p];
    }
}

}  // namespace exact
}  // namespace tovrek
