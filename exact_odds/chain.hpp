// chain.hpp - what every solver of the chain shares: money values as keys,
// the simulated run's rule, the state budget, the table that files states,
// and the figures that come from the ends.
#pragma once

#include "chances.hpp"
#include "analysis.hpp"

#include "betting_rule.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

namespace tovrek {
namespace exact {

using Progression = StakeProgression<Money, Flavour::Simulated>;

// The chances as one double each, where a solver divides by them.
constexpr double win_chance = win_share.high;
constexpr double lose_chance = lose_share.high;

constexpr std::int32_t none = -1;

// ---------------------------------------------------------------------------
// Money values as keys: a kind and the bits of the payload. Two states are the
// same when their values are identical, kind and bits, not merely equal.

inline std::uint8_t kind_code(const Money &value) {
    switch (value.kind()) {
        case Money::Kind::Int: return 0;
        case Money::Kind::Float: return 1;
        default: throw OutsideNativeRange("a money value left the 64-bit integer range");
    }
}

inline std::uint64_t payload(const Money &value) {
    if (value.kind() == Money::Kind::Int) return static_cast<std::uint64_t>(value.as_integer());
    const double real = value.as_real();
    std::uint64_t bits;
    std::memcpy(&bits, &real, sizeof bits);
    return bits;
}

inline Money unpack(unsigned code, std::uint64_t bits) {
    if (code == 0) return Money::integer(static_cast<long long>(bits));
    double real;
    std::memcpy(&real, &bits, sizeof real);
    return Money::real(real);
}

inline bool identical(const Money &a, const Money &b) {
    return kind_code(a) == kind_code(b) && payload(a) == payload(b);
}

inline bool is_nan(const Money &value) {
    return value.kind() == Money::Kind::Float && std::isnan(value.as_real());
}

inline std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

inline std::uint32_t tag_of(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint8_t kinds) {
    return static_cast<std::uint32_t>(mix(a ^ mix(b ^ mix(c ^ (std::uint64_t{kinds} << 56)))) >>
                                      32);
}

// ---------------------------------------------------------------------------
// The open-addressing table every solver files its keys in. It holds 32-bit
// tags and entry numbers only; the keys stay with the caller, which tells
// whether an entry is the one sought. At most half full. `clear` costs
// nothing: slots filed before it count as free.

class SlotTable {
public:
    explicit SlotTable(unsigned bits) : slots_(std::size_t{1} << bits), shift_(32 - bits) {}

    // The entry with this tag for which `same(entry)` holds, or none; `at` is
    // left at its slot, or at the free slot for it.
    template <class Same>
    std::int32_t find(std::uint32_t tag, Same &&same, std::size_t &at) const {
        const std::size_t mask = slots_.size() - 1;
        for (at = tag >> shift_;; at = (at + 1) & mask) {
            const Slot &slot = slots_[at];
            if (slot.generation != generation_) return none;
            if (slot.tag == tag && same(slot.entry)) return slot.entry;
        }
    }

    // Files an entry where `find` left `at`.
    void insert(std::size_t at, std::uint32_t tag, std::int32_t entry) {
        slots_[at] = Slot{tag, entry, generation_};
        if (2 * ++count_ > slots_.size()) grow();
    }

    void clear() {
        count_ = 0;
        if (++generation_ == 0) {  // wrapped: the oldest slots would look current
            std::fill(slots_.begin(), slots_.end(), Slot{});
            generation_ = 1;
        }
    }

private:
    struct Slot {
        std::uint32_t tag = 0;  // its top bits are the home slot
        std::int32_t entry = none;
        std::uint32_t generation = 0;
    };

    void grow() {
        std::vector<Slot> slots(slots_.size() * 2);
        const unsigned shift = shift_ - 1;
        const std::size_t mask = slots.size() - 1;
        for (const Slot &slot : slots_) {
            if (slot.generation != generation_) continue;
            std::size_t at = slot.tag >> shift;
            while (slots[at].generation == generation_) at = (at + 1) & mask;
            slots[at] = slot;
        }
        slots_.swap(slots);
        shift_ = shift;
    }

    std::vector<Slot> slots_;
    unsigned shift_;
    std::uint32_t generation_ = 1;
    std::size_t count_ = 0;
};

// A sum with its rounding errors carried along (Neumaier), so that a total
// of many terms stays within a rounding of the exact sum.
struct Total {
    double sum = 0.0, error = 0.0;
    void add(double x) {
        const double t = sum + x, z = t - sum;
        error += (sum - (t - z)) + (x - z);
        sum = t;
    }
    double value() const { return sum + error; }
};

// ---------------------------------------------------------------------------
// The simulated run's rule, as every state of the chain follows it.

class Rule {
public:
    explicit Rule(const Settings &settings);

    const Progression &start() const noexcept { return start_; }
    const Money &floor() const noexcept { return floor_; }
    const Money &target() const noexcept { return target_; }

    // The run's tests before a spin, in its order: enough balance above the
    // loss floor for half the stake, the goal not yet reached, and (the live
    // rule at a table's column maximum) the stake per column within it.
    bool spins(const Progression &p) const {
        const Threshold &known = level(p);
        return known.value <= p.balance && p.balance < target_ && !known.over_max;
    }

    // A run that stops in `p` stops there at the table's column maximum: the
    // loss and goal tests held, the stake test did not.
    bool at_table_limit(const Progression &p) const {
        const Threshold &known = level(p);
        return known.over_max && known.value <= p.balance && p.balance < target_;
    }

    // Whether a state with this stake may spin at all: its stake per column
    // within the table's column maximum (always, without one).
    bool spins_at_stake(const Progression &p) const { return !level(p).over_max; }

    // The run's result test.
    bool reaches_goal(const Money &balance) const { return balance >= target_; }

    // One spin from the state in `won`: the stake goes down, then the number
    // wins (left in `won`) or loses (returned).
    Progression spin(Progression &won) const {
        within_native_range(won);
        won.charge();
        Progression lost = won;
        if (live_) {
            // The same state, through the live run's arithmetic.
            StakeProgression<Money, Flavour::Live> live(won.base_unit, won.balance);
            live.last_balance = won.last_balance;
            live.bet_amount = won.bet_amount;
            live.win();
            won.balance = live.balance;
            won.last_balance = live.last_balance;
            won.bet_amount = live.bet_amount;
        } else {
            won.win();
        }
        lost.lose();
        return lost;
    }

    // Ints this large could leave the native range in a spin's arithmetic,
    // which would then need the interpreter (and the analysis runs without
    // its lock): 3 x stake / 2 must stay exact as a double.
    static void within_native_range(const Progression &p) {
        constexpr long long largest_stake = 1LL << 51, largest_balance = 1LL << 52;
        const bool too_large =
            (p.bet_amount.kind() == Money::Kind::Int &&
             (p.bet_amount.as_integer() > largest_stake ||
              p.bet_amount.as_integer() < -largest_stake)) ||
            (p.balance.kind() == Money::Kind::Int && (p.balance.as_integer() > largest_balance ||
                                                      p.balance.as_integer() < -largest_balance));
        if (too_large)
            throw OutsideNativeRange(
                "an amount of the run grew beyond 2**51, the range of the exact analysis");
    }

    // (initial_balance - max_loss) + round(bet_amount / 2, 2): the same value
    // for every state with this stake, so it is worked out once per stake.
    const Money &threshold(const Progression &p) const { return level(p).value; }

private:
    struct Threshold {
        std::uint64_t bits = 0;
        std::uint8_t kind = 0;
        bool filled = false;
        bool over_max = false;  // round(bet_amount / 2, 2) above the column maximum
        Money value;
    };
    const Threshold &level(const Progression &p) const;
    static constexpr std::size_t thresholds_size = 256;

    Progression start_;
    Money floor_, target_;
    std::optional<Money> column_max_;
    bool live_;
    mutable std::vector<Threshold> thresholds_ = std::vector<Threshold>(thresholds_size);
};

// The state budget, counted over every state the analysis files.
class Budget {
public:
    Budget(std::size_t max_states, const std::function<void()> &poll)
        : max_states_(max_states), poll_(poll) {}

    void add() {
        if (count_ >= max_states_) throw StateBudgetExceeded(max_states_);
        ++count_;
        if (poll_ && (count_ & 0xFFFF) == 0) poll_();
    }
    // Many states at once (the dense solver counts them by the level).
    void add_many(std::size_t states) {
        if (states > max_states_ - count_) throw StateBudgetExceeded(max_states_);
        const std::size_t before = count_;
        count_ += states;
        if (poll_ && (before >> 16) != (count_ >> 16)) poll_();
    }
    std::size_t count() const noexcept { return count_; }
    // Lets an interrupt through (it may throw).
    void poll() const {
        if (poll_) poll_();
    }

private:
    std::size_t max_states_;
    const std::function<void()> &poll_;
    std::size_t count_ = 0;
};

// ---------------------------------------------------------------------------
// The ends of the chain.

// One final balance and its chance, before sorting.
struct EndTally {
    Money balance;
    double chance;
    bool goal;
    bool table_limit = false;  // stopped by the column maximum
};

// The order of the ends in the figures: ascending final balance, NaN last,
// equal values of both kinds int first.
bool comes_before(const EndTally &x, const EndTally &y);
// Fills the figures that come from the ends, put in that order.
void summarise(std::vector<EndTally> &ends, Analysis &analysis);
// The same of ends already in that order.
void summarise_ordered(const std::vector<EndTally> &ends, Analysis &analysis);

// Ends filed by final balance and whether the column maximum stopped the run
// there: how the run got there no longer matters.
class Ends {
public:
    std::int32_t find_or_add(const Progression &stop, const Rule &rule, Budget &budget);
    void add_chance(std::int32_t end, double chance) { tallies_[end].chance += chance; }
    std::size_t size() const noexcept { return tallies_.size(); }
    std::vector<EndTally> &tallies() noexcept { return tallies_; }

private:
    std::vector<EndTally> tallies_;
    SlotTable index_{10};
};

// Solves M x = b in place for a matrix whose columns are diagonally dominant
// (as I - R^T of a transient chain is), where elimination needs no pivoting.
void solve_dominant(std::vector<double> &m, std::vector<double> &b, std::size_t k);

// ---------------------------------------------------------------------------
// The solvers (the dispatch in analysis.cpp picks one).

// Thrown by the peaks solver when the chain is not of its form.
struct NotPeaksForm {};

// By peaks; throws NotPeaksForm when a stretch has another cycle or a peak is
// not above the one it comes from.
Analysis solve_by_peaks(const Rule &rule, Budget &budget);

// Whole-cent settings on dense arrays, with the peaks solver's figures to the
// last bit; nothing when the settings are not of that form or its arrays
// would be out of proportion to `max_states`.
std::optional<Analysis> solve_dense(const Rule &rule, Budget &budget, std::size_t max_states,
                                    unsigned threads, const Allowance *allowance);

// Bytes a state costs the solvers that number them (the general solver keeps
// every state), for the default budget.
constexpr double bytes_per_numbered_state = 100.0;

// A positive base unit and a balance of whole cents: where the dense solver
// may apply, and the peaks solver sums in its order.
bool of_whole_cents(const Rule &rule);

// Any chain: strongly connected groups, their cycles cut at a few states.
Analysis solve_general(const Rule &rule, Budget &budget);

// Throws OverAllowance for settings whose chain is beyond `allowance` by a
// floor on its size from the amounts alone (at once, allocating nothing);
// the solvers' own estimates judge the rest.
void refuse_far_beyond(const Rule &rule, const Allowance &allowance, unsigned threads);

}  // namespace exact
}  // namespace tovrek
