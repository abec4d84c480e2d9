// sim_cents.hpp - the simulated run in whole cents, for int and float
// settings of moderate size.
//
// Every amount the run adds to or takes from the balance is the result of
// round(x, 2): an int, or the double nearest to some n / 100. While all
// amounts stay below 2^44 cents, the interpreter's float sum of two such
// values is within far less than half a cent of the exact sum, so rounding
// it gives exactly the double nearest to the sum of the cents: the balance is
// then fully described by an integer count of cents. The stake only ever
// steps from one value to the next along a fixed chain (reset to the first,
// or one loss further), so each step's amounts are worked out once with the
// interpreter's arithmetic (`Money`) and kept as cents. The loop tests become
// integer comparisons against the smallest cent count that passes them.
//
// In the common plan the stake grows by one unit per loss in whole cents:
// step k stakes 2 (k + 1) u cents, pays 3 (k + 1) u and may bet from the floor
// plus (k + 1) u on. Along the steps where the table says just that, the run
// is played arithmetically, without the table; the float rounding of the
// floor may depart from that rule at some step, and from there on the table
// is used.
#pragma once

#include "betting_rule.hpp"
#include "money.hpp"
#include "mt19937.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

namespace tovrek::sim {

// The four settings of a run: base_unit as passed, the others rounded.
struct Settings {
    Money base_unit, initial_balance, goal, max_loss;
};

class CentsPlan {
public:
    // Before each spin the balance lies within +-limit cents; after it within
    // +-3 limit. Outside that box the run goes on with `Money`.
    static constexpr std::int64_t limit = std::int64_t{1} << 42;
    static constexpr std::int64_t beyond = 4 * limit + 1;  // beyond every reachable balance
    static constexpr std::size_t max_steps = std::size_t{1} << 18;

    struct Step {
        // What a spin adds to the balance: [0] lost, -round(bet_amount, 2);
        // [1] won, that + round(3 * bet_amount / 2, 2).
        std::int64_t change[2];
        std::int64_t floor;   // least balance that may bet (clamped to -limit)
        std::int64_t unused;  // a power-of-two size
    };

    // False when the settings do not fit; `first_bet` is round(2 * base_unit, 2).
    bool prepare(const Settings &settings, const Money &first_bet) {
        const Money &unit = settings.base_unit;
        const Money &initial = settings.initial_balance;
        if (!finite_native(unit) || !finite_native(initial) || !finite_native(settings.goal) ||
            !finite_native(settings.max_loss))
            return false;
        if (!exact_cents(initial, start)) return false;
        initial_is_int = initial.kind() == Money::Kind::Int;
        unit_is_int = unit.kind() == Money::Kind::Int;
        floor_value_ = initial - settings.max_loss;
        const Money target_value = initial + settings.goal;
        if (!finite_native(target_value)) return false;
        target = least_cents_at_or_above(target_value);
        target_inside = target < limit ? target : limit;
        two_units_ = Money::integer(2) * unit;
        bets.assign(1, first_bet);
        steps.assign(1, sentinel);
        floors.clear();
        linear_ = 0;
        if (!extend()) return false;
        // Only inside the box, so that the loop tests need no clamping.
        linear_usable_ = linear_ == 1 && unit_ > 0 && target == target_inside && floors[0] > -limit;
        return true;
    }

    // The steps worked out; steps[known()] is a stand-in read ahead of use.
    std::size_t known() const noexcept { return steps.size() - 1; }

    // Works out the next step of the chain from its stake; false when it does
    // not fit (the run then leaves the cents when it gets there).
    bool extend() {
        if (known() >= max_steps) return false;
        const Money &bet = bets.back();
        if (!finite_native(bet)) return false;
        const Money two = Money::integer(2), three = Money::integer(3);
        const Money half = rounded(bet / two);
        const Money threshold = floor_value_ + half;
        const Money stake = rounded(bet);
        const Money pay = rounded(three * bet / two);
        Money next = rounded(bet + two_units_);
        std::int64_t stake_cents, pay_cents;
        if (!finite_native(threshold) || !exact_cents(stake, stake_cents) ||
            !exact_cents(pay, pay_cents))
            return false;
        const std::int64_t floor = least_cents_at_or_above(threshold);
        steps.back() =
            Step{{-stake_cents, pay_cents - stake_cents}, floor > -limit ? floor : -limit, 0};
        steps.push_back(sentinel);
        floors.push_back(floor);
        bets.push_back(std::move(next));
        // The steps that keep to the linear rule, from the first on (whose
        // win and floor set it).
        const std::size_t k = known() - 1;
        if (k == 0) {
            unit_ = pay_cents - stake_cents;
            base_ = floor - unit_;
        }
        const std::int64_t units = static_cast<std::int64_t>(k + 1) * unit_;
        if (linear_ == k && stake_cents == 2 * units && pay_cents == 3 * units &&
            floor == base_ + units)
            ++linear_;
        return true;
    }

    // Whether the run may be played arithmetically (`LinearSpin`).
    bool linear_usable() const noexcept { return linear_usable_; }
    // The steps from the first on that keep to the rule.
    std::size_t linear_known() const noexcept { return linear_usable_ ? linear_ : 0; }
    // Half the first stake and the floor less it, in cents.
    std::int64_t unit_cents() const noexcept { return unit_; }
    std::int64_t linear_base() const noexcept { return base_; }
    // Whether the linear steps reach one whose floor is at or above the
    // target: no run gets past it, so none needs the table.
    bool linear_complete() const noexcept {
        return linear_usable_ && static_cast<std::int64_t>(linear_) * unit_ >= target - base_;
    }

    // The balance as the interpreter holds it.
    static Money balance_value(std::int64_t cents, bool is_int) {
        return is_int ? Money::integer(cents / 100)
                      : Money::real(static_cast<double>(cents) / 100.0);
    }

    std::int64_t start = 0;          // the rounded initial balance
    std::int64_t target = 0;         // least balance that reaches the goal
    std::int64_t target_inside = 0;  // the same, clamped to limit
    bool initial_is_int = false, unit_is_int = false;
    std::vector<Step> steps;           // known() of them and the stand-in
    std::vector<std::int64_t> floors;  // Step::floor before clamping
    std::vector<Money> bets;           // bet_amount of each step, one more than steps

private:
    static bool finite_native(const Money &value) {
        return value.kind() == Money::Kind::Int ||
               (value.kind() == Money::Kind::Float && std::isfinite(value.as_real()));
    }

    // The cents of an int or of the double nearest to n / 100, within the limit.
    static bool exact_cents(const Money &value, std::int64_t &cents) {
        if (value.kind() == Money::Kind::Int) {
            const long long units = value.as_integer();
            if (units > limit / 100 || units < -limit / 100) return false;
            cents = units * 100;
            return true;
        }
        const double scaled = value.as_real() * 100.0;
        if (!(std::fabs(scaled) <= static_cast<double>(limit))) return false;
        const auto n = static_cast<std::int64_t>(std::nearbyint(scaled));
        if (static_cast<double>(n) / 100.0 != value.as_real()) return false;
        cents = n;
        return true;
    }

    // Least n with n / 100 (as the balance holds it) >= value; +-beyond outside the box.
    static std::int64_t least_cents_at_or_above(const Money &value) {
        if (value.kind() == Money::Kind::Int) {
            const long long units = value.as_integer();
            if (units > (beyond - 1) / 100) return beyond;
            if (units < -(beyond - 1) / 100) return -beyond;
            return units * 100;
        }
        const double threshold = value.as_real();
        const double scaled = threshold * 100.0;
        if (scaled > static_cast<double>(beyond - 1)) return beyond;
        if (scaled < -static_cast<double>(beyond - 1)) return -beyond;
        auto n = static_cast<std::int64_t>(std::ceil(scaled));
        while (static_cast<double>(n - 1) / 100.0 >= threshold) --n;
        while (static_cast<double>(n) / 100.0 < threshold) ++n;
        return n;
    }

    static constexpr Step sentinel{{0, 0}, beyond, 0};

    Money floor_value_;                 // initial_balance - max_loss
    Money two_units_;                   // 2 * base_unit
    std::int64_t unit_ = 0, base_ = 0;  // the linear rule: half stakes k u, floors base + k u
    std::size_t linear_ = 0;            // steps from the first on that keep to it
    bool linear_usable_ = false;
};

// One run's position in cents, between two spins.
struct CentsRun {
    std::int64_t balance = 0, last_balance = 0;
    std::size_t step = 0;
    bool won = false, reset = false, spun = false;

    // Writes the position into the interpreter-valued progression.
    void to_progression(const CentsPlan &plan,
                        StakeProgression<Money, Flavour::Simulated> &p) const {
        const bool balance_is_int = plan.initial_is_int && !won && (plan.unit_is_int || !spun);
        p.balance = CentsPlan::balance_value(balance, balance_is_int);
        p.last_balance = CentsPlan::balance_value(last_balance, plan.initial_is_int && !reset);
        p.bet_amount = plan.bets[step];
    }
};

enum class CentsEnd { Reached, Missed, Left };

namespace cents_detail {

enum class Stop { Draws, Steps, Test };

struct Registers {
    std::int64_t balance, last_balance;
    std::size_t step;
    unsigned flags;
    int group;
    std::uint64_t remaining;
};

enum : unsigned { won_bit = 1, reset_bit = 2, spun_bit = 4 };

// The spins of one block of draws (sim_spins.cpp). Stops at a failed loop
// test, before a spin that needs another block (the test, which has no
// effects, is made again), or after a spin that needs a step not worked out
// yet. `steps` has `known` steps and a stand-in after them.
using SpinBlock = Stop (*)(const CentsPlan::Step *steps, std::size_t known,
                           std::int64_t target_inside, const std::uint64_t *accepted,
                           const std::uint64_t *winning, Registers &r) noexcept;

// The plain one, or one for processors with the bit-manipulation
// instructions that come with AVX2, when `draws` are made with AVX2.
SpinBlock spin_block_for(const RouletteDraws *draws) noexcept;

// The linear rule of a plan, relative to its floor: the run bets while
// `unit` (step + 1) <= balance - base < room.
struct LinearSpin {
    std::int64_t unit, base, room;
    std::int64_t bound;  // unit (step + 1) of the first step not known to keep the rule
};

inline LinearSpin linear_spin(const CentsPlan &plan) noexcept {
    const std::int64_t unit = plan.unit_cents(), base = plan.linear_base();
    const std::int64_t bound =
        plan.linear_complete()
            ? std::int64_t{1} << 61  // beyond any step a group of draws reaches (and doubled)
            : static_cast<std::int64_t>(plan.linear_known() + 1) * unit;
    return LinearSpin{unit, base, plan.target - base, bound};
}

// The spins of one block of draws by the linear rule, the same way as
// `SpinBlock` but for the step limit: stops (Steps) before a group of draws
// that might reach a step not known to keep the rule. After a failed loop
// test (Test) only the balance and the cursor are written back.
using LinearBlock = Stop (*)(const LinearSpin &plan, RouletteDraws &draws, Registers &r) noexcept;

LinearBlock linear_block_for(const RouletteDraws *draws) noexcept;

// Works out steps until those the draws of the group in hand may reach keep
// to the rule, with a few to spare; false when a step departs from it (or
// does not fit) before that.
inline bool lengthen_linear(CentsPlan &plan, const Registers &r) {
    constexpr std::size_t spare = 8;
    const std::size_t needed = r.step + static_cast<std::size_t>(bit_count(r.remaining)) + 1;
    while (!plan.linear_complete() && plan.linear_known() < needed + spare) {
        if (plan.linear_known() < plan.known()) return plan.linear_known() >= needed;
        if (!plan.extend()) return plan.linear_known() >= needed;
    }
    return true;
}

}  // namespace cents_detail

// Plays spins until the run ends (Reached / Missed) or leaves the cents or the
// native draws (Left: `run` holds the position before the next loop test).
// `more_draws()` is asked when the draws in hand are used up; it returns the
// draws to go on with (not empty), or nullptr when the draws must go through
// the interpreter from there on.
template <class MoreDraws>
CentsEnd play_cents(CentsPlan &plan, CentsRun &run, MoreDraws &&more_draws) {
    using namespace cents_detail;
    Registers r{
        run.balance,
        run.last_balance,
        run.step,
        (run.won ? won_bit : 0u) | (run.reset ? reset_bit : 0u) | (run.spun ? spun_bit : 0u),
        RouletteDraws::groups,
        0};
    RouletteDraws *draws = nullptr;
    const std::uint64_t *accepted = nullptr, *winning = nullptr;
    SpinBlock spin_block = nullptr;
    LinearBlock linear_block = nullptr;
    // By the linear rule while the steps keep to it; by the table from the
    // first that may not, to the end of the run.
    bool linear = r.step < plan.linear_known();
    LinearSpin rule = linear_spin(plan);
    auto save = [&] {
        if (draws != nullptr) draws->set_cursor(r.group, r.remaining);
        run.balance = r.balance;
        run.last_balance = r.last_balance;
        run.step = r.step;
        run.won = (r.flags & won_bit) != 0;
        run.reset = (r.flags & reset_bit) != 0;
        run.spun = (r.flags & spun_bit) != 0;
    };
    // The first loop test here: the draws are asked for only once a spin is due.
    const std::int64_t floor = plan.steps[r.step].floor;
    Stop stop = r.balance >= floor && r.balance < plan.target_inside ? Stop::Draws : Stop::Test;
    for (;;) {
        if (stop == Stop::Test) break;
        if (stop == Stop::Steps) {
            if (linear) {
                linear = lengthen_linear(plan, r);
                rule = linear_spin(plan);
            } else if (!plan.extend()) {
                save();
                return CentsEnd::Left;
            }
        } else {
            save();
            draws = more_draws();
            if (draws == nullptr) return CentsEnd::Left;
            accepted = draws->accepted();
            winning = draws->winning();
            spin_block = spin_block_for(draws);
            linear_block = linear_block_for(draws);
            r.group = draws->group();
            r.remaining = draws->remaining();
        }
        stop = linear ? linear_block(rule, *draws, r)
                      : spin_block(plan.steps.data(), plan.known(), plan.target_inside, accepted,
                                   winning, r);
    }
    save();
    // The linear rule's tests are exact (everything inside the box).
    if (linear) return r.balance >= plan.target ? CentsEnd::Reached : CentsEnd::Missed;
    // The tests again with the unclamped bounds: still betting means the
    // balance left the box.
    if (r.balance >= plan.floors[r.step] && r.balance < plan.target) return CentsEnd::Left;
    return r.balance >= plan.target ? CentsEnd::Reached : CentsEnd::Missed;
}

}  // namespace tovrek::sim
