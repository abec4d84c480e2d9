// flat_betting.cpp - the same run with its stake fixed at the base unit.
//
// Flat betting covers the same two columns with one base unit each on every
// spin and stops by the same tests (the loss floor plus a stake per column,
// the goal, the live rule's column maximum). Its state is the balance alone:
// a win moves it up by the payout less the stake, a loss down by the stake,
// so in whole cents it walks a lattice, and the chance of the goal, the
// expected spins and the expected final balance solve one banded system
// (the gambler's-ruin recurrence) by elimination without pivoting, which an
// M-matrix such as I - Q of a transient chain keeps stable.
#include "chain.hpp"

#include <cmath>
#include <numeric>

namespace tovrek {
namespace exact {
namespace {

// The cents of an amount of the run, which are whole (no value here goes
// near 2**53 cents: amounts are at most 2**50 / 100).
bool whole_cents(const Money &value, long long &cents) {
    const double real = value.to_double();
    if (!std::isfinite(real) || std::fabs(real) * 100.0 > 9e15) return false;
    const double nearest = std::nearbyint(real * 100.0);
    if (std::fabs(nearest - real * 100.0) > 1e-6 * std::fmax(1.0, std::fabs(nearest))) return false;
    cents = static_cast<long long>(nearest);
    return true;
}

// The widest band the solve takes: the stake in lattice steps.
constexpr long long widest_band = 256;

}  // namespace

FlatAnalysis analyse_flat(const Settings &settings, std::size_t max_states,
                          const Allowance *allowance) {
    const Rule rule(settings);
    const Progression &start = rule.start();
    FlatAnalysis flat;
    if (!rule.spins(start)) {
        flat.goal_probability = rule.reaches_goal(start.balance) ? 1.0 : 0.0;
        flat.expected_final_balance = start.balance.to_double();
        flat.states = 1;
        return flat;
    }
    // One spin from the start gives the moves of every spin: the stake and
    // the payout do not depend on the balance.
    Progression won = start;
    const Progression lost = rule.spin(won);
    long long balance = 0, up = 0, down = 0, stake = 0;
    if (!whole_cents(start.balance, balance) || !whole_cents(won.balance, up) ||
        !whole_cents(lost.balance, down) || !whole_cents(start.bet_amount, stake))
        throw Unsolvable("flat betting takes amounts of whole cents");
    up -= balance;
    down = balance - down;
    if (up < 0 || down <= 0) throw Unsolvable("flat betting needs a stake that a loss takes");
    const long long step = up == 0 ? down : std::gcd(up, down);
    const long long rise = up / step, fall = down / step;
    if (rise + fall > widest_band)
        throw Unsolvable("flat betting: the stake and the payout have too fine a common step");

    // The balances that spin are a run of lattice points (the tests are
    // monotone in the balance): from `low` to `high` steps off the start.
    auto spins_at = [&](long long k) {
        Progression p = start;
        p.balance = Money::real(static_cast<double>(balance + k * step) / 100.0);
        return rule.spins(p);
    };
    const double span = std::fabs(rule.target().to_double() - rule.floor().to_double());
    const long long reach = static_cast<long long>(span * 100.0 / static_cast<double>(step)) + 2;
    long long low = 0, high = 0;
    {
        long long out = -reach - 1;  // below the floor: does not spin
        while (out + 1 < low) {
            const long long mid = out + (low - out) / 2;
            (spins_at(mid) ? low : out) = mid;
        }
        long long beyond = reach + 1;  // at the goal: does not spin
        while (high + 1 < beyond) {
            const long long mid = high + (beyond - high) / 2;
            (spins_at(mid) ? high : beyond) = mid;
        }
    }
    const long long n = high - low + 1;
    // A row of the band and its three right-hand sides.
    const double bytes_per_state = 8.0 * static_cast<double>(rise + fall + 4);
    if (allowance && static_cast<double>(n) * bytes_per_state > allowance->bytes)
        throw OverAllowance(static_cast<double>(n), 0.0, static_cast<double>(n) * bytes_per_state,
                            1, *allowance);
    if (static_cast<unsigned long long>(n) > max_states) throw StateBudgetExceeded(max_states);
    flat.states = static_cast<std::size_t>(n) + 2;

    // Row i (balance low + i): x_i - p x_{i + rise} - q x_{i - fall} = r_i,
    // kept as a band from column i - fall to i + rise.
    const std::size_t width = static_cast<std::size_t>(rise + fall + 1);
    const std::size_t rows = static_cast<std::size_t>(n);
    std::vector<double> band(rows * width, 0.0);
    std::vector<double> goal(rows, 0.0), spins(rows, 1.0), final_balance(rows, 0.0);
    auto at = [&](std::size_t row, long long column) -> double & {
        return band[row * width +
                    static_cast<std::size_t>(column - static_cast<long long>(row) + fall)];
    };
    for (long long i = 0; i < n; ++i) {
        const std::size_t row = static_cast<std::size_t>(i);
        const double cents = static_cast<double>(balance + (low + i) * step);
        at(row, i) += 1.0;
        if (i + rise < n) {
            at(row, i + rise) -= win_chance;
        } else {  // a win past the last balance that spins reaches the goal
            goal[row] += win_chance;
            final_balance[row] += win_chance * (cents + static_cast<double>(up)) / 100.0;
        }
        if (i - fall >= 0) {
            at(row, i - fall) -= lose_chance;
        } else {  // a loss below the first one stops at the loss floor
            final_balance[row] += lose_chance * (cents - static_cast<double>(down)) / 100.0;
        }
    }
    // Elimination down the band, then substitution back up.
    for (long long k = 0; k < n; ++k) {
        const std::size_t pivot_row = static_cast<std::size_t>(k);
        const double pivot = at(pivot_row, k);
        for (long long r = k + 1; r <= std::min(n - 1, k + fall); ++r) {
            const std::size_t row = static_cast<std::size_t>(r);
            const double factor = at(row, k) / pivot;
            if (factor == 0.0) continue;
            at(row, k) = 0.0;
            for (long long c = k + 1; c <= std::min(n - 1, k + rise); ++c)
                at(row, c) -= factor * at(pivot_row, c);
            goal[row] -= factor * goal[pivot_row];
            spins[row] -= factor * spins[pivot_row];
            final_balance[row] -= factor * final_balance[pivot_row];
        }
    }
    for (long long k = n - 1; k >= 0; --k) {
        const std::size_t row = static_cast<std::size_t>(k);
        for (long long c = k + 1; c <= std::min(n - 1, k + rise); ++c) {
            const std::size_t other = static_cast<std::size_t>(c);
            const double a = at(row, c);
            goal[row] -= a * goal[other];
            spins[row] -= a * spins[other];
            final_balance[row] -= a * final_balance[other];
        }
        const double pivot = at(row, k);
        goal[row] /= pivot;
        spins[row] /= pivot;
        final_balance[row] /= pivot;
    }
    const std::size_t first = static_cast<std::size_t>(-low);
    flat.goal_probability = goal[first];
    flat.expected_spins = spins[first];
    flat.expected_final_balance = final_balance[first];
    flat.expected_staked = spins[first] * static_cast<double>(stake) / 100.0;
    return flat;
}

}  // namespace exact
}  // namespace tovrek
