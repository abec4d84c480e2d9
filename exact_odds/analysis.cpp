// analysis.cpp - picks the solver for the settings' chain.
#include "chain.hpp"

#include <algorithm>

namespace tovrek {
namespace exact {

// Chooses how to solve a chain and hands back the first solver's result that applies. A start that
// cannot spin is answered directly. Otherwise the dense solver is tried, then the peaks solver,
// then the general one, with a named method narrowing that path. Each attempt gets its own Budget,
// so states counted by an abandoned one are not carried over.
Analysis analyse(const Settings &settings, std::size_t max_states, Method method,
                 const std::function<void()> &poll, unsigned threads, const Allowance *allowance) {
    const Rule rule(settings);
    if (!rule.spins(rule.start())) {
        // No spin at all: the run ends where it starts.
        Analysis analysis;
        // The expected spins and stakes keep their zero defaults.
        analysis.states = 1;
        std::vector<EndTally> ends{{rule.start().balance, 1.0,
                                    rule.reaches_goal(rule.start().balance),
                                    rule.at_table_limit(rule.start())}};
        summarise(ends, analysis);
        return analysis;
    }
    if (allowance) refuse_far_beyond(rule, *allowance, threads);
    if (method == Method::Automatic || method == Method::Dense) {
        Budget budget(max_states, poll);
        std::optional<Analysis> dense = solve_dense(rule, budget, max_states, threads, allowance);
        if (dense) return *std::move(dense);
        if (method == Method::Dense) {
            throw Unsolvable(
                "the dense solver takes a positive base unit and a balance of whole "
                "cents, with a finite goal and loss limit");
        }
    }
    // The other solvers number their states in 32 bits.
    max_states = std::min(max_states, largest_numbered_states);
    // Turns the memory allowance into a state count; the dense attempt above kept the caller's own
    // limit.
    if (allowance) {
        max_states = std::min(
            max_states, static_cast<std::size_t>(allowance->bytes / bytes_per_numbered_state));
    }
    if (method != Method::General) {
        try {
            Budget budget(max_states, poll);
            return solve_by_peaks(rule, budget);
        } catch (const NotPeaksForm &) {
            // Only a mismatch of form leads on to the general solver; an exceeded budget or an
            // exception from poll goes straight to the caller.
            if (method == Method::Peaks) {
                throw Unsolvable(
                    "with these settings the chain has cycles other than returns to "
                    "the best balance with a fresh stake");
            }
        }
    }
    Budget budget(max_states, poll);
    return solve_general(rule, budget);
}

}  // namespace exact
}  // namespace tovrek
