// analysis.hpp - the exact odds of the simulated run.
//
// The simulated run is a finite Markov chain on (balance, best balance,
// stake): every spin wins with 24 chances in 37 and loses with 13, and the
// betting rule turns each state into one of two next states. The chain is
// built from that rule (StakeProgression, with the run's own stop tests: the
// same arithmetic and roundings as the run, bit for bit) and solved without
// sampling and without iterating until the numbers settle.
//
// Between two resets of the stake the best balance stays the same, and every
// spin either loses (the stake grows) or wins at a stake that stays (the
// balance grows), so the states between two resets form no cycle. The only
// way back is a win that reaches the best balance again, which puts the run
// back into the state it started that stretch from. Hence three solvers:
//  - dense (whole cents, the common case): the same stretches on plain
//    arrays by deficit and stake level, with the peaks solver's figures to
//    the last bit;
//  - by peaks: the stretches from each best balance with a
//    fresh stake are walked in the order of that balance, which only grows;
//    a stretch's return chance r gives the peak's visits by the renewal
//    equation v = inflow / (1 - r), and everything the stretch hands on
//    (ends, higher peaks) scales with v;
//  - general (when rounding breaks that form, e.g. a stake too small to
//    grow): the strongly connected groups of the whole chain are found, and
//    each group's cycles are cut at a few states whose visits follow from one
//    small linear system.
// Plain C++ on native money values; no interpreter objects are made, so the
// analysis runs without the interpreter lock.
#pragma once

#include "money.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovrek {
namespace exact {

// Whose rule the chain follows: the simulated run's, or the live run's (its
// win pays 3 x round(stake / 2) and it keeps its best balance rounded; its
// stop tests are the simulated run's and, at a table's column maximum, the
// live loop's third: the stake per column within that maximum).
enum class RunRule { Simulated, Live };

// The four settings as the run receives them, unrounded. Each is a native int
// or float (Money of kind Int or Float).
struct Settings {
    Money base_unit;
    Money initial_balance;
    Money goal;
    Money max_loss;
    RunRule rule = RunRule::Simulated;
    // The table's maximum stake on one column (the live rule only; the
    // simulated run has none): none leaves the table's limits aside.
    std::optional<Money> column_max;
};

enum class Method { Automatic, Peaks, General, Dense };

// One way the run can end: its final balance and the chance of it.
struct FinalBalance {
    Money balance;
    double probability;
    bool table_limit = false;  // the run stopped there at the column maximum
};

struct Analysis {
    double goal_probability = 0.0;         // chance of ending at or above the goal
    double table_limit_probability = 0.0;  // chance of stopping at the column maximum
    double loss_probability = 0.0;         // chance of stopping at the loss floor
    double expected_spins = 0.0;           // mean number of spins of a run
    double expected_final_balance = 0.0;   // mean final balance
    // Mean of the stakes placed over a run (both columns of every spin). A
    // column bet loses 1/37 of its stake on average, so the expected loss is
    // about this over 37 (exactly, where no half stake is rounded).
    double expected_staked = 0.0;
    // Every final balance the run can end with, ascending (NaN last); equal
    // values of different kinds (int 100 and float 100.0) stay apart, int first.
    std::vector<FinalBalance> distribution;
    std::size_t states = 0;         // reachable states, ends counted once per final balance
    std::size_t peaks = 0;          // best balances the run can be at with a fresh stake
    std::size_t cells = 0;          // cells the dense solver's stretches walked (others: 0)
    Method method = Method::Peaks;  // the solver that gave the figures
};

// The settings need more states than the budget allows.
class StateBudgetExceeded : public std::runtime_error {
public:
    explicit StateBudgetExceeded(std::size_t budget);
    std::size_t budget() const noexcept { return budget_; }

private:
    std::size_t budget_;
};

// A reachable part of the chain that the run never leaves: the stake stops
// growing and the balance stops moving, so the simulated run never returns.
class EndlessRun : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A group of states with more independent cycles than the general solver
// takes on, or (Method::Peaks asked for) a chain not of the peaks form.
class Unsolvable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The default budget: no count of states, but the time and memory the
// analysis would take here, estimated before it starts from its states and
// its solver.
struct Allowance {
    double seconds;
    double bytes;
};
constexpr Allowance default_allowance{60.0, 1e9};

// What the default budget reckons an analysis by the dense solver takes.
struct Cost {
    double cells = 0.0;   // the cells its stretches walk
    double states = 0.0;  // the states it counts
    double seconds = 0.0;
    double bytes = 0.0;
    unsigned threads = 1;  // of those it may use, the ones it would
    bool timed = false;    // the rate timed on this machine, else assumed
};

// Nothing where the dense solver does not take the settings (within
// `max_states`' proportions); else as the default budget judges them, with
// up to `threads` threads.
std::optional<Cost> dense_cost(const Settings &settings, std::size_t max_states, unsigned threads);

// The settings need more than the allowance: said before the analysis starts.
class OverAllowance : public std::runtime_error {
public:
    OverAllowance(double states, double seconds, double bytes, unsigned threads,
                  const Allowance &allowance);
    double states() const noexcept { return states_; }

private:
    double states_;
};

// A money value left the native range (an int beyond 64 bits).
class OutsideNativeRange : public std::overflow_error {
public:
    using std::overflow_error::overflow_error;
};

// The most states the solvers other than the dense one take, whatever the
// budget (they number states in 32 bits).
constexpr std::size_t largest_numbered_states = std::size_t{1} << 30;

// Cut states one group may have in the general solver.
constexpr std::size_t max_cut_states = 256;

// `poll` is called every few ten thousand states (to let an interrupt
// through); it may throw to abandon the analysis.
// With `allowance`, settings beyond it are refused before the analysis
// starts (OverAllowance, or StateBudgetExceeded from the solvers that number
// their states, whose memory the allowance bounds). `threads` is the most threads the dense solver
// may use (it takes fewer where they would not pay); the figures are the same bits whatever it is.
Analysis analyse(const Settings &settings, std::size_t max_states,
                 Method method = Method::Automatic, const std::function<void()> &poll = {},
                 unsigned threads = 1, const Allowance *allowance = nullptr);

// The stretches of one base unit's runs (the simulated rule), each walked once
// for every run that meets it. Below a peak the chain depends only on the
// peak's height above the loss floor's cut-offs, not on the balance, the goal
// or the loss limit, so runs of the same base unit share them at the same
// heights. Built from the run whose goal lies highest above its floor; each
// run's figures from them are those of its own analyse() to the last bit.
// Runs on several threads may share it.
class SharedStretches {
public:
    // Nothing when `widest` is not of the dense solver's form, or its rows
    // would take too much memory.
    static std::unique_ptr<SharedStretches> make(const Settings &widest);
    ~SharedStretches();

    // The figures of `settings` (the same base unit) from the shared rows;
    // nothing where they do not share them, or the budget or the allowance
    // refuses them (their own analyse() then says so).
    std::optional<Analysis> solve(const Settings &settings, std::size_t max_states,
                                  const std::function<void()> &poll, unsigned threads,
                                  const Allowance *allowance);

private:
    struct Walked;
    explicit SharedStretches(std::unique_ptr<Walked> walked);
    std::unique_ptr<Walked> walked_;
};

// The same settings played flat: the stake fixed at one base unit per column
// on the same two columns, stopped by the same tests.
struct FlatAnalysis {
    double goal_probability = 0.0;
    double expected_spins = 0.0;
    double expected_final_balance = 0.0;
    double expected_staked = 0.0;  // both columns of every spin
    std::size_t states = 0;        // balances that spin, and the two ways to stop
};

// Throws Unsolvable where the amounts are not whole cents, StateBudgetExceeded
// beyond `max_states` balances and OverAllowance beyond `allowance`'s memory.
FlatAnalysis analyse_flat(const Settings &settings, std::size_t max_states,
                          const Allowance *allowance = nullptr);

}  // namespace exact
}  // namespace tovrek
