// sim_spins.cpp - the spin loop of the simulated run in whole cents, once
// plain and once for processors with BMI1 and BMI2 (picked with the AVX2
// block kernels; MSVC builds the plain one twice).
#include "sim_cents.hpp"

#include "cpu_features.hpp"

#include <cstring>

#if defined(_MSC_VER) && !defined(__clang__)
#define TOVREK_ALWAYS_INLINE __forceinline
#define TOVREK_BMI_TARGET
#else
#define TOVREK_ALWAYS_INLINE inline __attribute__((always_inline))
#define TOVREK_BMI_TARGET __attribute__((target("bmi,bmi2")))
#endif

namespace tovrek::sim::cents_detail {

namespace {

using Step = CentsPlan::Step;

// `yes` where `mask` is all ones, `no` where it is 0: arithmetic rather than
// a conditional, which a compiler may turn into a branch on the outcome.
template <class T>
TOVREK_ALWAYS_INLINE T select(std::int64_t mask, T yes, T no) noexcept {
    return no ^ ((yes ^ no) & static_cast<T>(mask));
}

// Whether the draw at the lowest bit of `remaining` wins (0 when none is left).
TOVREK_ALWAYS_INLINE std::int64_t lowest_wins(std::uint64_t remaining,
                                              std::uint64_t wins) noexcept {
    return ((remaining & (0 - remaining)) & wins) != 0 ? 1 : 0;
}

// No calls inside, so that the whole position stays in registers. The outcome
// cannot be predicted, so nothing branches on it, and the chain from one
// balance to the next is kept short: the run keeps its drawdown (best balance
// minus balance; a win that brings it to 0 or below resets), and the next draw is looked at one
// spin ahead, so that the next spin's change is read from the table, for a reset and for the kept
// step, before this spin's balance is known; the reset only picks one. The loop test reads the
// floor of the step, off that chain.
TOVREK_ALWAYS_INLINE Stop spins(const Step *steps, std::size_t known, std::int64_t target_inside,
                                const std::uint64_t *accepted, const std::uint64_t *winning,
                                Registers &r) noexcept {
    constexpr int groups = RouletteDraws::groups;
    const Step *const first = steps;
    const Step *const end = steps + known;
    // The drawdown less one, so that its sign bit says whether it is 0 or below.
    std::int64_t balance = r.balance, lowered = r.last_balance - r.balance - 1;
    const Step *step = steps + r.step;
    std::int64_t won = 0, reset_seen = 0;
    std::ptrdiff_t group = r.group;
    std::uint64_t remaining = r.remaining;
    std::uint64_t wins = group < groups ? winning[group] : 0;
    std::int64_t win = lowest_wins(remaining, wins);
    std::int64_t change = step->change[win];
    Stop stop;
    for (;;) {
        if (balance < step->floor || balance >= target_inside) {
            stop = Stop::Test;
            break;
        }
        if (remaining == 0) {
            stop = Stop::Draws;
            break;
        }
        remaining &= remaining - 1;
        if (remaining == 0) {
            group = RouletteDraws::next_group(accepted, group);
            if (group < groups) {
                remaining = accepted[group];
                wins = winning[group];
            }
        }
        const std::int64_t next_win = lowest_wins(remaining, wins);
        // A win that does not reset keeps the step; a loss goes one further.
        const Step *const kept = step + (1 - win);
        const std::int64_t kept_change = kept->change[next_win];
        const std::int64_t first_change = first->change[next_win];
        balance += change;
        lowered -= change;
        const std::int64_t reset = -win & (lowered >> 63);  // all ones on a reset
        lowered |= reset;                                   // a drawdown of 0
        change = select(reset, first_change, kept_change);
        step = reinterpret_cast<const Step *>(select(reset, reinterpret_cast<std::uintptr_t>(first),
                                                     reinterpret_cast<std::uintptr_t>(kept)));
        won |= win;
        reset_seen |= reset;
        win = next_win;
        if (step == end) {
            stop = Stop::Steps;
            break;
        }
    }
    // Every spin takes a draw: the cursor moved if any was played.
    const bool spun = group != r.group || remaining != r.remaining;
    r.balance = balance;
    r.last_balance = balance + lowered + 1;
    r.step = static_cast<std::size_t>(step - steps);
    r.flags |=
        (won != 0 ? won_bit : 0u) | (reset_seen != 0 ? reset_bit : 0u) | (spun ? spun_bit : 0u);
    r.group = static_cast<int>(group);
    r.remaining = remaining;
    return stop;
}

// The same spins by the linear rule, balances relative to the floor's base:
// a loss costs twice the half stake and raises it by a unit; a win pays the
// half stake, and one that reaches the best balance (which a loss never
// does) makes it the new best and the half stake one unit again. The step
// limit is looked at once per group of draws, against the number of them.
// Every amount is doubled, and the best balance is one less than that until a
// reset: the reset test is the same, and the best balance's parity says
// whether one was seen, with no work in the loop.
TOVREK_ALWAYS_INLINE Stop linear_spins(const LinearSpin &plan, const RouletteDraws &draws,
                                       Registers &r) noexcept {
    constexpr int groups = RouletteDraws::groups;
    const std::uint64_t *const accepted = draws.accepted(), *const winning = draws.winning();
    const std::int64_t unit = 2 * plan.unit, room = 2 * plan.room, bound = 2 * plan.bound,
                       unit_lost = -2 * unit;
    std::int64_t balance = 2 * (r.balance - plan.base), best = 2 * (r.last_balance - plan.base) - 1;
    std::int64_t half = static_cast<std::int64_t>(r.step + 1) * unit;
    std::int64_t lost = -2 * half;  // what a loss costs
    std::ptrdiff_t group = r.group;
    std::uint64_t remaining = r.remaining;
    std::uint64_t wins = 0, won = 0;
    std::uint64_t counted = remaining;  // the draws of the group not yet looked at for a win
    Stop stop;
    if (group >= groups) {
        stop = balance < half || balance >= room ? Stop::Test : Stop::Draws;
    } else if (half >= bound - bit_count(remaining) * unit) {
        stop = Stop::Steps;
    } else {
        wins = winning[group];
        for (;;) {
            if (balance < half || balance >= room) {
                stop = Stop::Test;
                break;
            }
            // The outcome only picks between values at hand, and the reset
            // between values worked out before the balance is known, so that
            // each is a conditional move (a loss's growth of the stake is a
            // mask): from one balance to the next there is an add, a compare
            // and two moves.
            const auto win = static_cast<std::int64_t>((wins >> lowest_bit(remaining)) & 1);
            const std::int64_t change = win != 0 ? half : lost;
            const std::int64_t grow = unit & (win - 1);  // a loss raises the half stake
            const std::int64_t kept = half + grow, kept_lost = lost - 2 * grow;
            remaining &= remaining - 1;
            balance += change;
            const bool reset = balance >= best;
            best = reset ? balance : best;
            half = reset ? unit : kept;
            lost = reset ? unit_lost : kept_lost;
            if (remaining == 0) {
                won |= counted & wins;
                group = RouletteDraws::next_group(accepted, group);
                if (group >= groups) {
                    stop = balance < half || balance >= room ? Stop::Test : Stop::Draws;
                    break;
                }
                remaining = counted = accepted[group];
                wins = winning[group];
                if (half >= bound - bit_count(remaining) * unit) {
                    stop = Stop::Steps;
                    break;
                }
            }
        }
        won |= counted & ~remaining & wins;
    }
    const bool spun = group != r.group || remaining != r.remaining;
    r.balance = balance / 2 + plan.base;
    r.group = static_cast<int>(group);
    r.remaining = remaining;
    if (stop == Stop::Test) return stop;
    const bool reset_seen = (best & 1) == 0;
    r.last_balance = (reset_seen ? best : best + 1) / 2 + plan.base;
    r.step = static_cast<std::size_t>(half / unit - 1);
    r.flags |= (won != 0 ? won_bit : 0u) | (reset_seen ? reset_bit : 0u) | (spun ? spun_bit : 0u);
    return stop;
}

Stop spins_plain(const Step *steps, std::size_t known, std::int64_t target_inside,
                 const std::uint64_t *accepted, const std::uint64_t *winning,
                 Registers &r) noexcept {
    return spins(steps, known, target_inside, accepted, winning, r);
}

TOVREK_BMI_TARGET Stop spins_bmi(const Step *steps, std::size_t known, std::int64_t target_inside,
                                 const std::uint64_t *accepted, const std::uint64_t *winning,
                                 Registers &r) noexcept {
    return spins(steps, known, target_inside, accepted, winning, r);
}

Stop linear_plain(const LinearSpin &plan, RouletteDraws &draws, Registers &r) noexcept {
    return linear_spins(plan, draws, r);
}

TOVREK_BMI_TARGET Stop linear_bmi(const LinearSpin &plan, RouletteDraws &draws,
                                  Registers &r) noexcept {
    return linear_spins(plan, draws, r);
}

#if TOVREK_X86

// The block's draws in order: each group's winning bits gathered from the
// accepted ones, then spread to a byte each. A group's 64 bytes are stored
// whole, past its draws, and the next group's overwrite the rest.
TOVREK_BMI_TARGET void make_sequence(const RouletteDraws &draws, DrawSequence &sequence) noexcept {
    constexpr int groups = RouletteDraws::groups;
    constexpr std::uint64_t bytes = 0x0101010101010101u;
    int count = 0;
    for (int g = 0; g < groups; ++g) {
        sequence.before[g] = static_cast<std::int16_t>(count);
        const std::uint64_t accepted = draws.accepted()[g];
        const std::uint64_t wins = _pext_u64(draws.winning()[g], accepted);
        const std::uint64_t group = bytes * static_cast<std::uint64_t>(g);
        for (int i = 0; i < 64; i += 8) {
            const std::uint64_t spread = _pdep_u64(wins >> i, bytes);
            std::memcpy(sequence.wins + count + i, &spread, sizeof spread);
            std::memcpy(sequence.group + count + i, &group, sizeof group);
        }
        count += bit_count(accepted);
    }
    sequence.before[groups] = static_cast<std::int16_t>(count);
    sequence.made = true;
}

// The linear spins of `linear_spins` on the block's draws in sequence, for
// processors with fast PDEP and PEXT: one byte a spin, no groups, and no
// exit test but the loop tests and the last spin allowed. Each spin reads the
// next draw one ahead, so that the next change is ready both for a reset and
// for the kept stake, and the run keeps its drawdown beside the balance: the
// reset is the sign of the drawdown after the change, which only picks
// between values at hand (conditional moves). The drawdown is doubled
// and one less than that before a reset, two less after one: the test is the
// same, and its parity says whether a reset was seen. The step limit is
// looked at once, as the number of spins that stay below it however many of
// them lose.
TOVREK_BMI_TARGET Stop linear_sequence(const LinearSpin &plan, RouletteDraws &draws,
                                       Registers &r) noexcept {
    constexpr int groups = RouletteDraws::groups;
    const std::int64_t unit = 2 * plan.unit, room = 2 * plan.room;
    std::int64_t balance = 2 * (r.balance - plan.base);
    const std::int64_t first_half = static_cast<std::int64_t>(r.step + 1) * unit;
    if (r.group >= groups)
        return balance < first_half || balance >= room ? Stop::Test : Stop::Draws;
    DrawSequence &sequence = draws.sequence();
    if (!sequence.made) make_sequence(draws, sequence);
    const std::uint8_t *const start =
        sequence.wins + sequence.before[r.group + 1] - bit_count(r.remaining);
    const std::uint8_t *const end = sequence.wins + sequence.before[groups];
    const std::int64_t below_bound = 2 * plan.bound - first_half;
    const std::uint8_t *const last =
        (end - start) * unit < below_bound ? end : start + (below_bound - 1) / unit;
    // By the outcome (lost, won): the change at one unit, and the growth of
    // the half stake and of the cost of a loss.
    const std::int64_t fresh[2] = {-2 * unit, unit}, growth[2] = {unit, 0},
                       lost_growth[2] = {-2 * unit, 0};
    std::int64_t drop = 2 * (r.last_balance - r.balance) - 1;
    std::int64_t half = first_half, lost = -2 * first_half;  // lost: what a loss costs
    const std::uint8_t *at = start;
    std::int64_t change = *at != 0 ? half : lost;
    Stop stop;
    for (;;) {
        if (balance < half || balance >= room) {
            stop = Stop::Test;
            break;
        }
        if (at == last) {
            stop = at == end ? Stop::Draws : Stop::Steps;
            break;
        }
        const unsigned win = at[0], next = at[1];
        const std::int64_t kept = half + growth[win], kept_lost = lost + lost_growth[win];
        const std::int64_t kept_change = next != 0 ? kept : kept_lost;
        const std::int64_t fresh_change = fresh[next];
        balance += change;
        drop -= change;
        const bool reset = drop < 0;
        drop = reset ? -2 : drop;
        half = reset ? unit : kept;
        lost = reset ? -2 * unit : kept_lost;
        change = reset ? fresh_change : kept_change;
        ++at;
    }
    // Back to the group and the draws left in it.
    const std::ptrdiff_t position = at - sequence.wins;
    int group = r.group;
    std::uint64_t remaining = 0;
    if (at == end) {
        group = groups;
    } else {
        group = sequence.group[position];
        remaining = _pdep_u64(~std::uint64_t{0} << (position - sequence.before[group]),
                              draws.accepted()[group]);
    }
    r.balance = balance / 2 + plan.base;
    r.group = group;
    r.remaining = remaining;
    if (stop == Stop::Test) return stop;
    const bool reset_seen = (drop & 1) == 0;
    if (reset_seen) r.last_balance = (balance + drop + 2) / 2 + plan.base;
    r.step = static_cast<std::size_t>(half / unit - 1);
    // Without a reset each loss raised the half stake by a unit.
    const bool won = reset_seen || at - start > (half - first_half) / unit;
    r.flags |= (won ? won_bit : 0u) | (reset_seen ? reset_bit : 0u) | (at != start ? spun_bit : 0u);
    return stop;
}

#endif

}  // namespace

LinearBlock linear_block_for(const RouletteDraws *draws) noexcept {
    if (draws == nullptr || !draws->kernels().bit_manipulation) return linear_plain;
#if TOVREK_X86
    if (draws->kernels().fast_bit_deposit) return linear_sequence;
#endif
    return linear_bmi;
}

SpinBlock spin_block_for(const RouletteDraws *draws) noexcept {
    return draws != nullptr && draws->kernels().bit_manipulation ? spins_bmi : spins_plain;
}

}  // namespace tovrek::sim::cents_detail
