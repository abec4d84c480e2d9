// budget.cpp - the default budget's first test: a floor under the chain's
// size worked out from the amounts alone, so that settings far beyond the
// budget are refused before any solver builds anything for them.
#include "chain.hpp"

#include <algorithm>
#include <cmath>

namespace tovrek {
namespace exact {

namespace {

// Faster than any processor counts states: the dense solver counts those
// that no longer carry any chance 64 to a word.
constexpr double fastest_states_per_second = 1e12;

// Below a peak of c base units above the level where even the first stake
// stops, stake level j (a stake of 2 (j + 1) units) spins at deficits up to
// c - j, and a loss reaches it at a deficit of 2j + 1 at least. From level 5 on
// the levels' deficits fill [1, min(c - j, j (j + 1) - 3)] (wins step down by
// j + 1 from every loss's landing), and for j above sqrt(c) that is c - j, at
// least 2c / 3 while 3j + 1 <= c. So at least this many states lie below it.
double states_below_peak(double c) {
    const double levels = c / 3.0 - std::sqrt(c) - 7.0;
    return levels > 0.0 ? 2.0 * c / 3.0 * levels : 0.0;
}

}  // namespace

void refuse_far_beyond(const Rule &rule, const Allowance &allowance, unsigned threads) {
    // A base unit of a fraction of a cent moves the balance by rounded
    // amounts, up to a cent more a spin than the unit; below half a cent the
    // stakes may round to nothing, which the solvers report.
    const bool cents = of_whole_cents(rule);
    const double base_unit = rule.start().base_unit.to_double();
    if (!(base_unit >= (cents ? 0.01 : 0.005))) return;
    const double unit = base_unit + (cents ? 0.0 : 0.01);
    const double balance = rule.start().balance.to_double();
    const double peaks = (rule.target().to_double() - balance) / unit;
    const double depth = (balance - rule.floor().to_double()) / unit;
    if (!std::isfinite(peaks) || !std::isfinite(depth)) return;
    // Peaks lie below the goal, at most a rounding error short of a whole count.
    const double nearest = std::nearbyint(peaks);
    const double whole = std::fabs(peaks - nearest) < 1e-6 ? nearest : std::ceil(peaks);
    if (whole < 1.0) return;
    // Every peak from the start up is reached (wins of a fresh stake climb one
    // unit each), and the states below a peak grow with its height: summed in
    // at most 1024 blocks, each at its lowest peak.
    const double block = std::max(1.0, std::ceil(whole / 1024.0));
    double states = whole;
    for (double k = 0.0; k < whole; k += block) {
        states += std::min(block, whole - k) * states_below_peak(depth + k - 1.0);
    }
    // Only the dense solver spreads over threads.
    const unsigned used = cents ? std::max(threads, 1u) : 1u;
    const double seconds = states / (fastest_states_per_second * used);
    // The dense arrays hold three doubles a peak and a deficit; the other
    // solvers keep every state.
    const double numbered_bytes = states * bytes_per_numbered_state;
    const double bytes = cents
                             ? std::min(8.0 * 3.0 * (whole + std::max(depth, 0.0)), numbered_bytes)
                             : numbered_bytes;
    if (seconds > allowance.seconds || bytes > allowance.bytes) {
        throw OverAllowance(states, seconds, bytes, used, allowance);
    }
}

}  // namespace exact
}  // namespace tovrek
