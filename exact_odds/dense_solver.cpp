// dense_solver.cpp - the chain of whole-cent settings on dense arrays.
//
// With a base unit of whole cents (and a balance of whole cents) every amount
// of the run is a whole number of cents, and every balance lies on the grid
// balance + m x base unit. Below a peak (a best balance with a fresh stake)
// a state is then its deficit d in base units and its stake level j (stake
// 2 (j + 1) base units): a win takes d down by j + 1 at the same level, a loss
// takes it up by 2 (j + 1) at the next level. A stretch is walked level by
// level, each level from the largest deficit down, over plain arrays, with no
// key, no hash and no money arithmetic per state.
//
// The figures are those of the peaks solver to the last bit: each state's
// visits are formed from the same terms (the loss inflow and a win from an
// int balance, then the win from a float balance), and every sum runs in the
// canonical order that solver uses (stake, then ascending balance). The
// comparisons with the loss floor and the goal are made once per level on the
// run's own values, so float sums such as 50 + 4.23 = 54.230000000000004 give
// the same cut-offs as in the run.
#include "chain.hpp"
#include "dense_kernels.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tovrek {
namespace exact {
namespace {

// Every amount in the chain stays within this many cents, where a float
// difference of two amounts rounds back to whole cents without fail.
constexpr long long cents_limit = 1LL << 44;

// The cents of a value that is exactly whole cents: an int, or the float
// nearest to a whole number of cents (not -0.0).
bool cents_of(const Money &value, long long &cents) {
    if (value.kind() == Money::Kind::Int) {
        const long long whole = value.as_integer();
        if (whole > cents_limit / 100 || whole < -cents_limit / 100) return false;
        cents = whole * 100;
        return true;
    }
    if (value.kind() != Money::Kind::Float) return false;
    const double real = value.as_real();
    if (!(std::fabs(real) * 100.0 < static_cast<double>(cents_limit))) return false;
    const double nearest = std::nearbyint(real * 100.0);
    if (nearest / 100.0 != real || std::signbit(real) != std::signbit(nearest)) return false;
    if (real == 0.0 && std::signbit(real)) return false;
    cents = static_cast<long long>(nearest);
    return true;
}

// What a level costs beside its cells, in cells (walk_of).
constexpr double level_cells = 500.0;
// The wins at stride h leave gaps in the cells of a level: about this share is reached.
constexpr double reached_share = 0.9;

// Cells reached, one bit each (bit d of the set is deficit d).
using Word = std::uint64_t;

inline void set_bit(Word *set, long long d) { set[d >> 6] |= Word{1} << (d & 63); }

inline unsigned ones(Word x) {
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return static_cast<unsigned>((x * 0x0101010101010101ULL) >> 56);
}

// Every cell a win at stride s leads to from a reached one, downwards, over
// cells [1, top]; the words above top's are zero. Returns the cells reached.
std::size_t close_downwards(Word *set, long long top, long long s) {
    const long long last = top >> 6, q = s >> 6, r = s & 63;
    std::size_t reached = 0;
    for (long long i = last; i >= 0; --i) {
        Word x = set[i];
        if (s < 64) {
            x |= set[i + 1] << (64 - s);
            for (long long t = s; t < 64; t <<= 1) x |= x >> t;
        } else {
            x |= set[i + q] >> r;
            if (r) x |= set[i + q + 1] << (64 - r);
        }
        if (i == 0) x &= ~Word{1};  // deficit 0 is the peak, left by the win
        set[i] = x;
        reached += ones(x);
    }
    return reached;
}

// Marks the cells of [1, high] that carry visits in the set, which is empty;
// true.
bool mark_reached(const double *mass, long long high, Word *set) {
    for (long long d = 1; d <= high; ++d) {
        if (mass[d] > 0.0) set_bit(set, d);
    }
    return true;
}

class StretchRows;

// The shared rows would pass their share of memory: the run is solved alone.
struct RowsTooLarge {};

class DenseSolver {
public:
    DenseSolver(const Rule &rule, Budget &budget, std::size_t max_states)
        : rule_(rule), budget_(budget), max_states_(max_states) {}

    // False when the settings are not of this solver's form, or its arrays
    // would be out of proportion to the state budget.
    bool prepare();
    Analysis solve(unsigned threads);
    // Refuses settings whose estimated time or memory exceed `allowance`.
    void check(const Allowance &allowance, unsigned threads) const;
    // What the solve takes as `check` reckons it: the cells the stretches walk,
    // the seconds and bytes on `threads`, the rate timed where it decides.
    Cost reckon(const Allowance &allowance, unsigned threads) const;
    long long top() const noexcept { return top_; }

    // Whether `walker`, a solver of the same base unit, walks every stretch this
    // one does to the same figures, a peak k here being its k + `shift`: a
    // stretch depends only on the peak's height above each level's cut-off, so
    // the cut-offs must lie at the same heights, and this one's levels be a
    // beginning of its.
    bool shifted_from(const DenseSolver &walker, long long &shift) const;
    // These settings' figures from the stretches `rows` keeps, walked by its
    // solver, whose peaks lie `shift` above this one's.
    Analysis solve_from(StretchRows &rows, long long shift, unsigned threads);

private:
    friend class StretchRows;
    struct Scratch {
        std::vector<double> mass[2];
        std::vector<Word> reached[2];
        std::vector<double> ends;
    };
    struct Task {
        long long peak;
        bool int_start;
    };
    // A stretch's figures per visit of its peak, in a row of row_size_:
    // then the flows by rise (rises_slot of them filled) and by final balance (the
    // range [loss_first_slot, loss_last_slot] filled).
    enum Slot {
        spins_slot,
        staked_slot,
        escape_slot,
        states_slot,
        cells_slot,
        int_end_slot,
        int_end_at_slot,
        rises_slot,
        loss_first_slot,
        loss_last_slot,
        loss_base_slot,  // the place of final balance 0 in the row's flows by final balance
        head
    };

    long long cut(const Money &value) const;
    struct Walk {
        double cells = 0.0;   // walked by the levels' kernels
        double states = 0.0;  // reached
        double work = 0.0;    // the cells and each level's own cost, in cells
    };
    Walk walk_of(long long k) const;
    const Walk &walks() const;
    double measured_rate(unsigned threads) const;
    Cost cost(unsigned threads, double rate) const;
    Money balance_at(long long m, bool as_int) const {
        const long long cents = balance_ + m * unit_;
        return as_int ? Money::integer(cents / 100)
                      : Money::real(static_cast<double>(cents) / 100.0);
    }
    void make_scratch(Scratch &scratch) const;
    unsigned workers(unsigned threads) const;
    void stretch(const Task &task, Scratch &scratch, double *row) const;
    void renew(const Task &task, const double *row) { renew(task, row, rises_, end_low_, 0); }
    // A row laid out by a solver with `row_rises` flows by rise and its final
    // balances counted from `row_end_low`, its peaks `shift` above this one's.
    void renew(const Task &task, const double *row, std::size_t row_rises, long long row_end_low,
               long long shift);
    std::vector<Task> start_tasks();
    Analysis finish();
    void run_alone(const std::vector<Task> &tasks);
    void run_parallel(const std::vector<Task> &tasks, unsigned threads);
    std::size_t ring_slots(unsigned threads) const;

    const Rule &rule_;
    Budget &budget_;
    std::size_t max_states_;
    LevelKernel kernel_ = best_level_kernel();
    LevelKernel counting_kernel_ = best_level_kernel(false);

    long long unit_ = 0, balance_ = 0;  // cents
    bool int_balance_ = false, int_stake_ = false;
    long long top_ = 0;  // peaks lie at m < top_; m >= top_ reaches the goal
    // Ends at m >= limit_low_ below the goal stopped at the column maximum.
    long long limit_low_ = std::numeric_limits<long long>::max();
    std::vector<long long> low_;            // by level: the lowest m that spins
    std::vector<double> stake_;             // by level: the stake as the run holds it
    std::size_t levels_ = 0;                // levels that can spin below some peak
    long long end_low_ = 0, end_high_ = 0;  // range of the final balances' m
    long long deepest_ = 0;                 // largest deficit below any peak
    mutable std::optional<Walk> walks_;     // all the stretches', estimated

    std::size_t rises_ = 0, losses_ = 0, row_size_ = 0, width_ = 0, words_ = 0, margin_ = 0;

    // The renewal over peaks, in the order of the peaks.
    std::vector<Total> inflow_;
    std::vector<std::uint8_t> peak_seen_;
    std::vector<Total> end_chance_;
    std::vector<std::uint8_t> end_seen_;
    Total int_end_chance_, spins_, staked_;
    double cells_walked_ = 0.0;
    long long int_end_ = 0;
    bool int_end_seen_ = false;
    std::size_t peaks_ = 0;
};

long long DenseSolver::cut(const Money &value) const {
    const double guess =
        (value.to_double() * 100.0 - static_cast<double>(balance_)) / static_cast<double>(unit_);
    long long m = static_cast<long long>(std::ceil(guess));
    while (value <= balance_at(m - 1, false)) --m;
    while (!(value <= balance_at(m, false))) ++m;
    return m;
}

bool DenseSolver::prepare() {
    const Progression &start = rule_.start();
    if (!cents_of(start.base_unit, unit_) || unit_ <= 0) return false;
    if (!cents_of(start.balance, balance_)) return false;
    int_balance_ = start.balance.kind() == Money::Kind::Int;
    int_stake_ = start.base_unit.kind() == Money::Kind::Int;
    const Money &target = rule_.target(), &floor = rule_.floor();
    if (!std::isfinite(target.to_double()) || !std::isfinite(floor.to_double())) return false;
    if (std::fabs(target.to_double()) * 100.0 > static_cast<double>(cents_limit) / 4 ||
        std::fabs(floor.to_double()) * 100.0 > static_cast<double>(cents_limit) / 4)
        return false;
    top_ = cut(target);
    if (top_ <= 0) return false;  // the start does not spin (the dispatch handles it)

    // The stakes as the run forms them, level by level, each checked to be
    // exactly the cents this solver assumes; and each level's cut-off.
    const double budget = static_cast<double>(max_states_);
    Progression p = start;
    for (std::size_t j = 0;; ++j) {
        long long stake;
        if (!cents_of(p.bet_amount, stake) || stake != 2 * unit_ * static_cast<long long>(j + 1))
            return false;
        if (p.bet_amount.kind() != start.bet_amount.kind()) return false;
        stake_.push_back(p.bet_amount.to_double());
        low_.push_back(cut(rule_.threshold(p)));
        if (j > 0 && low_[j] < low_[j - 1]) return false;
        if (j > 0 && !rule_.spins_at_stake(p)) {
            // Above the column maximum no deficit spins: a loss into this level
            // ends the run, at the table limit where the loss test still holds.
            limit_low_ = low_[j];
            low_[j] = std::max(low_[j], top_);
            break;
        }
        // Level j has a state below some peak when a deficit of 1 or more spins.
        if (j > 0 && low_[j] > top_ - 2) break;
        if (static_cast<double>(j) > budget || 4.0 * static_cast<double>(stake) > cents_limit) {
            return false;
        }
        p.lose();
    }
    levels_ = low_.size() - 1;  // the last entry only bounds the level before it
    deepest_ = top_ - 1 - low_[0];
    end_low_ = 0;
    for (std::size_t j = 0; j < levels_; ++j) {
        end_low_ = std::min(end_low_, low_[j] - 2 * static_cast<long long>(j + 1));
    }
    end_high_ = top_ - 1 + static_cast<long long>(levels_) + 1;

    // The arrays, in proportion to the budget (the chain has at least a state
    // per peak and far more below them).
    const double cells = static_cast<double>(top_) + static_cast<double>(end_high_ - end_low_) +
                         2.0 * static_cast<double>(deepest_) + static_cast<double>(levels_);
    if (cells > 4.0 * budget + 4096.0) return false;

    // A loss ends a stretch below the next level's cut-off, whatever the peak.
    rises_ = levels_ + 2;
    losses_ = static_cast<std::size_t>(std::max(low_[levels_] - end_low_, 1LL));
    row_size_ = head + rises_ + losses_;
    width_ = static_cast<std::size_t>(deepest_) + 2 * levels_ + 32;
    margin_ = levels_ + 8;
    words_ = width_ / 64 + 4;

    return true;
}

// The cells the stretches walk: every stretch where there are few, else a
// sample of them (an estimate for the threads and the default budget; the
// states are counted as they come). Worked out when first asked for.
const DenseSolver::Walk &DenseSolver::walks() const {
    if (walks_) return *walks_;
    constexpr long long sampled = 128;
    const long long step = (top_ + sampled - 1) / sampled;
    Walk sample;
    long long taken = 0;
    for (long long k = 0; k < top_; k += step, ++taken) {
        const Walk walk = walk_of(k);
        sample.cells += walk.cells;
        sample.states += walk.states;
        sample.work += walk.work;
    }
    const double scale = static_cast<double>(top_) / static_cast<double>(taken);
    walks_ = Walk{sample.cells * scale, reached_share * sample.states * scale, sample.work * scale};
    return *walks_;
}

// What the stretch below peak k walks, level by level as it does. A level
// walks its cells [1, high] up to the first that finds no visit: the level
// after the one whose reached cells all end the run, or the one where the
// chance of getting there falls below the smallest double. The levels after
// that, as far as a deficit spins, only count and shift bit words, which
// costs about what walking `level_cells` cells does (all of them, with the
// level's other bookkeeping). The reached cells are
// taken as all of [lo, high]: the wins at stride h close a span of h or more
// down to deficit 1, and a loss moves them up 2h, where the next level's
// cut-off drops those past it. Below a peak c units above the cut-offs even
// the lowest is past it from about level c/3, and the chance vanishes at
// about level 4.27 c^(2/3) (the peaks' own walks from c = 2,000 to 40,000),
// the sooner from c = 2,500.

DenseSolver::Walk DenseSolver::walk_of(long long k) const {
    Walk walk;
    if (!(2 <= k - low_[1])) return walk;
    const double c = static_cast<double>(k - low_[0] + 1);
    const double vanish = 4.27 * std::cbrt(c * c);
    long long lo = 2, high = 2;
    bool alive = true, walking = true;  // this level's inflow; its kernel's run
    std::size_t j = 1;
    for (; j < levels_ && high >= 1; ++j) {
        const long long h = static_cast<long long>(j) + 1;
        if (walking) walk.cells += static_cast<double>(high);
        walking = walking && alive && static_cast<double>(j + 1) <= vanish;
        if (alive) {
            walk.states += static_cast<double>(high);
            if (high - lo + 1 >= h || (lo - 1) / h != (high - 1) / h) {
                lo = 1;
            } else {
                lo = (lo - 1) % h + 1;
            }
            lo += 2 * h;
        }
        high = std::min(k - low_[j + 1], high + 2 * h);
        alive = alive && lo <= high;
    }
    walk.work = walk.cells + level_cells * static_cast<double>(j - 1);
    return walk;
}

void DenseSolver::make_scratch(Scratch &scratch) const {
    for (int i = 0; i < 2; ++i) {
        scratch.mass[i].assign(margin_ + width_, 0.0);
        scratch.reached[i].assign(words_, 0);
    }
    scratch.ends.assign(width_, 0.0);
}

// One visit of the peak of `task`, through its stretch: the figures go to
// `row`. From the int start when `int_start` (whose returns go to the float
// peak of the same value), else from the float peak.
void DenseSolver::stretch(const Task &task, Scratch &scratch, double *row) const {
    std::fill(row, row + head, 0.0);
    const long long k = task.peak;
    // Cells by deficit from index 0; below it, the flow of the wins by rise.
    double *mass = scratch.mass[0].data() + margin_, *next_mass = scratch.mass[1].data() + margin_;
    Word *reached = scratch.reached[0].data(), *next_reached = scratch.reached[1].data();
    double *ends = scratch.ends.data();  // by the deficit x a loss ends at
    long long ends_low = std::numeric_limits<long long>::max(), ends_high = -1;
    double *win = row + head, *loss = win + rises_;
    Total spins, staked;
    std::size_t states = 0;
    double walked = 0.0;
    long long high = 0;  // float cells of the level lie in [1, high]
    // The start's int balance while every spin has lost: one state a level.
    bool int_alive = task.int_start;
    long long int_d = 0;
    double int_visits = 1.0;
    bool vanished = false;
    // The reached cells are those that carry visits until a chance comes near
    // the smallest double, where a loss's share of it may round to zero; from
    // that level on they are kept as bit sets.
    bool by_bits = false;
    // At least 2^least_visits visits on every reached cell of the level: a
    // cell carries 13/37 of one of the level before (a loss) or 24/37 of the
    // one h above (a win), which leaves at most high / h + 1 wins a level.
    // Far above the smallest double the level's kernel need not check.
    double least_visits = 0.0;
    long long highest_stake = 1;  // wins rise at most this many units
    auto end_at = [&](long long x, double flow) {
        ends[x] += flow;
        ends_low = std::min(ends_low, x);
        ends_high = std::max(ends_high, x);
    };

    std::size_t j = 0;
    if (!task.int_start) {
        // The peak itself, the one state of level 0.
        states = 1;
        spins.add(1.0);
        staked.add(stake_[0]);
        mass[-1] += win_share.times(1.0);
        const double lost = lose_share.times(1.0);
        if (2 <= k - low_[1]) {
            next_mass[2] = lost;
            high = 2;
        } else {
            end_at(2, lost);
        }
        std::swap(mass, next_mass);
        std::swap(reached, next_reached);
        j = 1;
    }
    for (; j < levels_ && (int_alive || high >= 1); ++j) {
        const long long h = static_cast<long long>(j) + 1;
        const long long limit_next = k - low_[j + 1];  // deficits that spin at level j + 1
        double level = 0.0;
        highest_stake = h;

        // The int state has the level's largest deficit; its win joins the
        // float cells below it.
        if (int_alive) {
            ++states;
            const double flow = win_share.times(int_visits);
            const long long won = int_d - h;
            if (won > 0) {
                mass[won] += flow;
                if (by_bits) set_bit(reached, won);
                high = std::max(high, won);
            } else {
                mass[won] += flow;  // the flow by rise, below index 0
            }
        }

        // The inflow still marks the reached cells; the int state's share is checked here.
        if (!by_bits && int_alive && !(int_visits >= std::numeric_limits<double>::min()))
            by_bits = mark_reached(mass, high, reached);
        long long next_high = 0;
        if (high >= 1 && by_bits) {
            states += close_downwards(reached, high, h);
        }
        if (high >= 1 && !vanished) {
            double lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            // Losses beyond the next level's cut-off end the run.
            const long long first_end = std::max(limit_next + 1, 1 + 2 * h);
            if (first_end <= high + 2 * h) {
                ends_low = std::min(ends_low, first_end);
                ends_high = std::max(ends_high, high + 2 * h);
            }
            least_visits -=
                1.51 + 0.625 * (static_cast<double>(high) / static_cast<double>(h) + 1.0);
            LevelCells cells;
            const LevelKernel kernel = h < 8                     ? level_plain
                                       : least_visits >= -1000.0 ? counting_kernel_
                                                                 : kernel_;
            kernel(mass, next_mass, high, h, lanes, first_end, ends, cells);
            walked += static_cast<double>(high);
            if (!by_bits) {
                states += static_cast<std::size_t>(cells.reached);
                // The level's visits still mark its reached cells.
                if (cells.normal != cells.reached) by_bits = mark_reached(mass, high, reached);
            }
            level = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
                    ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
            // From the int start, a win back at its value leads to the float peak.
            if (task.int_start && h <= high) mass[0] += win_share.times(mass[h]);
            // This array takes the next level's losses, cells 2h + 3 to its
            // top + 2h + 2, by assignment: only the rest of this level is cleared.
            const long long top = (high + 7) & ~7LL, next_top = std::min(limit_next, high + 2 * h);
            if (next_top < 1) {
                std::fill(mass + 1, mass + top + 1, 0.0);
            } else {
                std::fill(mass + 1, mass + std::min(top, 2 * h + 2) + 1, 0.0);
                const long long written = next_top + 2 * h + 2;
                if (top > written) std::fill(mass + written + 1, mass + top + 1, 0.0);
            }
            // Every visit of the level below the smallest double: so are all
            // that follow, and only their states are left to count.
            vanished = level == 0.0 && !int_alive;
        }
        if (high >= 1 && !by_bits) next_high = std::min(limit_next, high + 2 * h);
        if (high >= 1 && by_bits) {
            // The next level's reached cells.
            const long long q = (2 * h) >> 6, r = (2 * h) & 63;
            for (long long i = 0; i <= (high >> 6); ++i) {
                next_reached[i + q] |= reached[i] << r;
                if (r) next_reached[i + q + 1] |= reached[i] >> (64 - r);
                reached[i] = 0;
            }
            const long long last = (high + 2 * h) >> 6;
            if (limit_next < 1) {
                std::fill(next_reached, next_reached + last + 2, Word{0});
            } else {
                const long long at = limit_next >> 6;
                if (at <= last + 1) {
                    next_reached[at] &= ((limit_next & 63) == 63)
                                            ? ~Word{0}
                                            : (Word{1} << ((limit_next & 63) + 1)) - 1;
                    std::fill(next_reached + at + 1, next_reached + last + 2, Word{0});
                }
            }
            next_high = std::min(limit_next, high + 2 * h);
        }

        if (int_alive) {
            level += int_visits;
            const double flow = lose_share.times(int_visits);
            const long long lost = int_d + 2 * h;
            if (lost > limit_next) {
                if (int_stake_) {
                    row[int_end_slot] += flow;
                    row[int_end_at_slot] = static_cast<double>(k - lost);
                } else {
                    end_at(lost, flow);
                }
                int_alive = false;
            } else if (int_stake_) {
                int_d = lost;
                int_visits = flow;
            } else {  // a float stake makes the balance a float at once
                next_mass[lost] += flow;
                if (by_bits) set_bit(next_reached, lost);
                next_high = std::max(next_high, lost);
                int_alive = false;
            }
        }
        spins.add(level);
        staked.add(stake_[j] * level);
        std::swap(mass, next_mass);
        std::swap(reached, next_reached);
        high = next_high;
    }

    // The wins by rise, as the two arrays kept them (odd and even levels).
    Total escape;
    double *kept[2] = {scratch.mass[0].data() + margin_, scratch.mass[1].data() + margin_};
    const std::size_t rises =
        std::min<std::size_t>(static_cast<std::size_t>(highest_stake) + 1, rises_);
    for (std::size_t rise = 0; rise < rises; ++rise) {
        const std::ptrdiff_t at = -static_cast<std::ptrdiff_t>(rise);
        win[rise] = kept[0][at] + kept[1][at];
        kept[0][at] = kept[1][at] = 0.0;
        // Most rises see no win; adding a zero leaves the sum's bits as they are.
        if (win[rise] != 0.0) escape.add(win[rise]);
    }
    row[rises_slot] = static_cast<double>(rises);
    // The losses that end the run, by final balance.
    row[loss_first_slot] = static_cast<double>(k - ends_high - end_low_);
    row[loss_last_slot] = static_cast<double>(k - ends_low - end_low_);
    row[loss_base_slot] = 0.0;
    for (long long x = ends_high; x >= ends_low; --x) {
        loss[k - x - end_low_] = ends[x];
        escape.add(ends[x]);
        ends[x] = 0.0;
    }
    escape.add(row[int_end_slot]);
    row[spins_slot] = spins.value();
    row[staked_slot] = staked.value();
    row[escape_slot] = escape.value();
    row[states_slot] = static_cast<double>(states);
    row[cells_slot] = walked;
}

// Renewal, in the order of the peaks: inflow / escape visits of the peak, and
// all the stretch hands on scaled by them.
void DenseSolver::renew(const Task &task, const double *row, std::size_t row_rises,
                        long long row_end_low, long long shift) {
    budget_.add_many(static_cast<std::size_t>(row[states_slot]));
    cells_walked_ += row[cells_slot];
    ++peaks_;
    const long long k = task.peak;
    const double visits = (task.int_start ? 1.0 : inflow_[k].value()) / row[escape_slot];
    spins_.add(visits * row[spins_slot]);
    staked_.add(visits * row[staked_slot]);
    const double *win = row + head, *loss = win + row_rises;
    const std::size_t rises = static_cast<std::size_t>(row[rises_slot]);
    for (std::size_t rise = 0; rise < rises; ++rise) {
        if (win[rise] == 0.0) continue;
        const long long m = k + static_cast<long long>(rise);
        if (m < top_) {
            inflow_[m].add(visits * win[rise]);
            peak_seen_[m] = 1;
        } else {
            end_chance_[m - end_low_].add(visits * win[rise]);
            end_seen_[m - end_low_] = 1;
        }
    }
    const long long first = static_cast<long long>(row[loss_first_slot]);
    const long long moved = row_end_low - end_low_ - shift;
    loss -= static_cast<std::ptrdiff_t>(row[loss_base_slot]);
    for (long long at = first; at <= static_cast<long long>(row[loss_last_slot]); ++at) {
        if (loss[at] == 0.0) continue;
        end_chance_[at + moved].add(visits * loss[at]);
        end_seen_[at + moved] = 1;
    }
    if (row[int_end_slot] != 0.0) {
        int_end_chance_.add(visits * row[int_end_slot]);
        int_end_ = static_cast<long long>(row[int_end_at_slot]) - shift;
        int_end_seen_ = true;
    }
}

void DenseSolver::run_alone(const std::vector<Task> &tasks) {
    Scratch scratch;
    make_scratch(scratch);
    std::vector<double> row(row_size_);
    for (const Task &task : tasks) {
        if (!task.int_start && !peak_seen_[task.peak]) continue;
        stretch(task, scratch, row.data());
        renew(task, row.data());
    }
}

// Rows for the workers to run well ahead of a stretch that is slow to come
// (its thread descheduled on a busy machine), up to 32 MB of them.
std::size_t DenseSolver::ring_slots(unsigned threads) const {
    const std::size_t tasks = static_cast<std::size_t>(top_) + 1;
    const std::size_t fit = (std::size_t{32} << 20) / (row_size_ * sizeof(double));
    return std::min(tasks, std::max<std::size_t>(8 * std::size_t{threads}, fit));
}

// The stretches on `threads` workers, a few ahead of the renewal, which this
// thread does in order while it lets interrupts through.
void DenseSolver::run_parallel(const std::vector<Task> &tasks, unsigned threads) {
    const std::size_t ring = ring_slots(threads);
    // Left uninitialised: a stretch writes every part of its row that the
    // renewal reads, and the pages are touched by the workers that fill them.
    const std::unique_ptr<double[]> rows(new double[ring * row_size_]);
    std::vector<std::size_t> done(ring, 0);  // task number + 1 of the row in the slot
    std::mutex lock;
    std::condition_variable ready, space;
    std::size_t next = 0, renewed = 0;
    bool cancel = false;
    std::exception_ptr failure;

    auto work = [&] {
        try {
            Scratch scratch;
            make_scratch(scratch);
            for (;;) {
                std::size_t i;
                {
                    std::unique_lock<std::mutex> held(lock);
                    space.wait(held, [&] {
                        return cancel || next >= tasks.size() || next < renewed + ring;
                    });
                    if (cancel || next >= tasks.size()) return;
                    i = next++;
                }
                stretch(tasks[i], scratch, &rows[(i % ring) * row_size_]);
                std::lock_guard<std::mutex> held(lock);
                done[i % ring] = i + 1;
                ready.notify_one();
            }
        } catch (...) {
            std::lock_guard<std::mutex> held(lock);
            if (!failure) failure = std::current_exception();
            cancel = true;
            ready.notify_one();
            space.notify_all();
        }
    };

    std::vector<std::thread> workers;
    // Stops and joins the workers however this function is left.
    struct Joined {
        std::vector<std::thread> &workers;
        std::mutex &lock;
        std::condition_variable &space;
        bool &cancel;
        ~Joined() {
            {
                std::lock_guard<std::mutex> held(lock);
                cancel = true;
            }
            space.notify_all();
            for (std::thread &worker : workers) worker.join();
        }
    } joined{workers, lock, space, cancel};
    for (unsigned t = 0; t < threads; ++t) workers.emplace_back(work);

    for (std::size_t i = 0; i < tasks.size(); ++i) {
        {
            std::unique_lock<std::mutex> held(lock);
            while (done[i % ring] != i + 1) {
                if (failure) std::rethrow_exception(failure);
                if (ready.wait_for(held, std::chrono::milliseconds(50)) ==
                    std::cv_status::timeout) {
                    held.unlock();
                    budget_.poll();  // Ctrl-C
                    held.lock();
                }
            }
        }
        const Task &task = tasks[i];
        if (task.int_start || peak_seen_[task.peak]) renew(task, &rows[(i % ring) * row_size_]);
        {
            std::lock_guard<std::mutex> held(lock);
            renewed = i + 1;
        }
        space.notify_all();
    }
}

// Threads pay from a few milliseconds of work each; the figures are the
// same bits however many there are.
unsigned DenseSolver::workers(unsigned threads) const {
    constexpr double cells_per_thread = 1e6;
    // No level walks more cells than the deepest deficit: plainly too few for
    // a second thread, the estimate is not needed.
    const double most_cells = static_cast<double>(top_) * static_cast<double>(levels_) *
                              static_cast<double>(std::max(deepest_, 2LL));
    if (threads < 2 || most_cells < 1.5 * cells_per_thread) return 1;
    const double useful = std::floor(walks().cells / cells_per_thread);
    const double most =
        std::min<double>({static_cast<double>(threads), useful, static_cast<double>(top_ + 1)});
    return most < 1.0 ? 1u : static_cast<unsigned>(most);
}

// Cells a second a thread (with each level's own cost as cells): no processor
// walks them faster than the first, and one slower than the second is far
// slower than any other.
constexpr double fastest_rate = 1e10, slowest_rate = 1e8;
// The rate said of settings refused before it is timed (their memory).
constexpr double common_rate = 1e9;
// The work a thread does to time the rate: some milliseconds.
constexpr double timed_work = 1e7;

// Cells a second a thread while `threads` threads each walk the same stretch,
// as the solve would on this machine at this moment: below the highest peak
// whose stretch is no more work than `timed_work` (or the lowest), walked as
// often as makes about that much, the best of two rounds (the first also
// brings the arrays in; a thread put aside for a moment in one is not in both).
double DenseSolver::measured_rate(unsigned threads) const {
    long long low = 0, high = top_ - 1;
    while (low < high) {
        const long long mid = low + (high - low + 1) / 2;
        if (walk_of(mid).work <= timed_work) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    const Task task{low, false};
    const double work = walk_of(low).work;
    if (!(work > 0.0)) return common_rate;
    const int walks = static_cast<int>(std::min(1000.0, std::ceil(timed_work / work)));
    auto walk = [&] {
        Scratch scratch;
        make_scratch(scratch);
        std::vector<double> row(row_size_);
        double best = std::numeric_limits<double>::infinity();
        for (int round = 0; round < 2; ++round) {
            const auto started = std::chrono::steady_clock::now();
            for (int i = 0; i < walks; ++i) stretch(task, scratch, row.data());
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
            best = std::min(best, took.count());
        }
        return best;
    };
    std::vector<double> took(threads, 0.0);
    {
        std::vector<std::thread> others;
        for (unsigned t = 1; t < threads; ++t) others.emplace_back([&, t] { took[t] = walk(); });
        took[0] = walk();
        for (std::thread &other : others) other.join();
    }
    // The solve hands each stretch to the next thread free: the threads' rates add up.
    double rate = 0.0;
    for (const double seconds : took) rate += seconds > 0.0 ? work * walks / seconds : fastest_rate;
    return rate / threads;
}

Cost DenseSolver::cost(unsigned threads, double rate) const {
    Cost cost;
    cost.cells = walks().cells;
    cost.states = walks().states;
    cost.threads = workers(threads);
    const double ring = static_cast<double>(ring_slots(cost.threads));
    cost.bytes =
        8.0 *
        (static_cast<double>(cost.threads) *
             (3.0 * static_cast<double>(width_ + margin_) + 2.0 * static_cast<double>(words_)) +
         ring * static_cast<double>(row_size_) +
         2.0 * static_cast<double>(end_high_ - end_low_ + 1) + 3.0 * static_cast<double>(top_));
    cost.seconds = walks().work / (rate * cost.threads);
    return cost;
}

// Timed only where the rate decides, from seconds of work to minutes, and the
// memory is within the allowance: it takes some milliseconds.
Cost DenseSolver::reckon(const Allowance &allowance, unsigned threads) const {
    Cost cost = this->cost(threads, common_rate);
    const double used = static_cast<double>(cost.threads);
    if (cost.bytes <= allowance.bytes && walks().work / (slowest_rate * used) > allowance.seconds &&
        walks().work / (fastest_rate * used) <= allowance.seconds) {
        cost = this->cost(threads, measured_rate(cost.threads));
        cost.timed = true;
    }
    return cost;
}

void DenseSolver::check(const Allowance &allowance, unsigned threads) const {
    const Cost cost = reckon(allowance, threads);
    if (cost.seconds > allowance.seconds || cost.bytes > allowance.bytes) {
        throw OverAllowance(cost.states, cost.seconds, cost.bytes, cost.threads, allowance);
    }
    // Clearly more states than the solve may count: it would stop there, after most of its
    // work. (The estimate is within about 1 % of the count on large settings.)
    if (cost.states > 1.02 * static_cast<double>(max_states_)) {
        throw StateBudgetExceeded(max_states_);
    }
}

std::vector<DenseSolver::Task> DenseSolver::start_tasks() {
    const std::size_t ends = static_cast<std::size_t>(end_high_ - end_low_ + 1);
    cells_walked_ = 0.0;
    end_chance_.assign(ends, Total{});
    end_seen_.assign(ends, 0);
    inflow_.assign(static_cast<std::size_t>(top_), Total{});
    peak_seen_.assign(static_cast<std::size_t>(top_), 0);

    std::vector<Task> tasks;
    tasks.reserve(static_cast<std::size_t>(top_) + 1);
    if (int_balance_) {
        tasks.push_back({0, true});
    } else {
        inflow_[0].add(1.0);
        peak_seen_[0] = 1;
    }
    for (long long k = 0; k < top_; ++k) tasks.push_back({k, false});
    return tasks;
}

Analysis DenseSolver::solve(unsigned threads) {
    const std::vector<Task> tasks = start_tasks();
    const unsigned used = workers(threads);
    if (used >= 2) {
        run_parallel(tasks, used);
    } else {
        run_alone(tasks);
    }
    return finish();
}

Analysis DenseSolver::finish() {
    Analysis analysis;
    analysis.method = Method::Dense;
    const std::size_t ends = static_cast<std::size_t>(end_high_ - end_low_ + 1);
    analysis.expected_spins = spins_.value();
    analysis.expected_staked = staked_.value();
    std::vector<EndTally> tallies;
    tallies.reserve(ends + 1);
    for (std::size_t i = 0; i < ends; ++i) {
        if (!end_seen_[i]) continue;
        const long long m = end_low_ + static_cast<long long>(i);
        tallies.push_back(
            {balance_at(m, false), end_chance_[i].value(), m >= top_, m >= limit_low_ && m < top_});
    }
    // In order already, by m: the int end goes to its place among them (no
    // two ends are the same balance of the same kind).
    if (int_end_seen_) {
        const EndTally end{balance_at(int_end_, true), int_end_chance_.value(), false,
                           int_end_ >= limit_low_};
        tallies.insert(std::upper_bound(tallies.begin(), tallies.end(), end, comes_before), end);
    }
    budget_.add_many(tallies.size());
    analysis.states = budget_.count();
    analysis.peaks = peaks_;
    analysis.cells = static_cast<std::size_t>(cells_walked_);
    summarise_ordered(tallies, analysis);
    return analysis;
}

bool DenseSolver::shifted_from(const DenseSolver &walker, long long &shift) const {
    constexpr long long no_limit = std::numeric_limits<long long>::max();
    if (unit_ != walker.unit_ || int_stake_ != walker.int_stake_ || limit_low_ != no_limit ||
        walker.limit_low_ != no_limit || levels_ > walker.levels_)
        return false;
    shift = walker.low_[0] - low_[0];
    if (top_ + shift > walker.top_) return false;
    for (std::size_t j = 0; j <= levels_; ++j) {
        if (low_[j] + shift != walker.low_[j] || stake_[j] != walker.stake_[j]) return false;
    }
    return true;
}

// The stretches of one solver, the walker, each walked once, when a run first
// needs it; by the peak's height above the first level's cut-off, from 0 (a
// start just able to spin) to the walker's highest peak.
class StretchRows {
public:
    explicit StretchRows(const DenseSolver &walker)
        : walker_(walker), slots_(static_cast<std::size_t>(walker.top_ - walker.low_[0])),
          rows_(slots_), int_rows_(slots_), workers_(1) {
        make_worker(workers_[0]);
    }

    // The row of `task`, a peak of the walker's, once walk() has walked it; an
    // int start has a row of its own at each height (each balance's).
    const double *row(const DenseSolver::Task &task) const {
        const std::size_t slot = static_cast<std::size_t>(task.peak - walker_.low_[0]);
        return (task.int_start ? int_rows_ : rows_)[slot].data();
    }
    std::size_t rises() const noexcept { return walker_.rises_; }
    long long end_low() const noexcept { return walker_.end_low_; }

    // Walks the rows of the walker's peaks [first, last] not yet walked, and
    // a few above them (a scan goes on upwards), on up to `threads` threads;
    // with `int_start`, the int start's at `first` too. Runs on several
    // threads wait here for each other; the rows once walked stay as they are.
    // False when the rows pass their share of memory. `poll` is called on this
    // thread between rows (it may throw, which ends the walk).
    bool walk(long long first, long long last, bool int_start, unsigned threads,
              const std::function<void()> &poll) {
        const std::lock_guard<std::mutex> held(lock_);
        const std::size_t from = static_cast<std::size_t>(first - walker_.low_[0]);
        std::size_t to = static_cast<std::size_t>(last - walker_.low_[0]) + 1;
        if (int_start && int_rows_[from].empty()) {
            walk_slot(from, true, workers_[0]);
            bytes_ += 8.0 * static_cast<double>(int_rows_[from].size());
        }
        std::size_t slot = from;
        while (slot < to && !rows_[slot].empty()) ++slot;
        if (slot == to) return bytes_ <= most_bytes;
        to = std::min(slots_, to + 4 * static_cast<std::size_t>(threads));
        std::vector<std::size_t> missing;
        for (; slot < to; ++slot) {
            if (rows_[slot].empty()) missing.push_back(slot);
        }
        // Threads pay from a few rows each.
        const std::size_t used =
            std::max<std::size_t>(1, std::min<std::size_t>(threads, missing.size() / 4));
        while (workers_.size() < used) {
            workers_.emplace_back();
            make_worker(workers_.back());
        }
        std::atomic<std::size_t> next{0};
        std::exception_ptr failure;  // a row's memory refused on another thread
        std::mutex failed;
        auto work = [&](Worker &worker, bool polls) {
            try {
                for (std::size_t i = next++; i < missing.size(); i = next++) {
                    walk_slot(missing[i], false, worker);
                    if (polls) poll();
                }
            } catch (...) {
                next = missing.size();
                const std::lock_guard<std::mutex> held(failed);
                if (!failure) failure = std::current_exception();
            }
        };
        {
            std::vector<std::thread> others;
            // Joins the others however the block is left.
            struct Joined {
                std::vector<std::thread> &threads;
                ~Joined() {
                    for (std::thread &thread : threads) thread.join();
                }
            } joined{others};
            for (std::size_t t = 1; t < used; ++t)
                others.emplace_back(work, std::ref(workers_[t]), false);
            work(workers_[0], true);
        }
        if (failure) std::rethrow_exception(failure);
        for (std::size_t each : missing) bytes_ += 8.0 * static_cast<double>(rows_[each].size());
        return bytes_ <= most_bytes;
    }

private:
    // The rows' share of memory beside the analyses.
    static constexpr double most_bytes = static_cast<double>(std::size_t{256} << 20);

    struct Worker {
        DenseSolver::Scratch scratch;
        std::vector<double> row;  // a row in full, before it is kept
    };
    void make_worker(Worker &worker) const {
        walker_.make_scratch(worker.scratch);
        worker.row.assign(walker_.row_size_, 0.0);
    }

    // A row is kept without the final balances its stretch does not reach.
    void walk_slot(std::size_t slot, bool int_start, Worker &worker) const {
        double *full = worker.row.data();
        walker_.stretch({static_cast<long long>(slot) + walker_.low_[0], int_start}, worker.scratch,
                        full);
        const double first = full[DenseSolver::loss_first_slot];
        const double last = full[DenseSolver::loss_last_slot];
        const std::size_t kept = DenseSolver::head + walker_.rises_;
        std::vector<double> row(full, full + kept);
        if (first <= last) {  // else no loss ends the stretch
            const double *losses = full + kept;
            row.insert(row.end(), losses + static_cast<std::size_t>(first),
                       losses + static_cast<std::size_t>(last) + 1);
            row[DenseSolver::loss_base_slot] = first;
        }
        (int_start ? int_rows_ : rows_)[slot] = std::move(row);
    }

    const DenseSolver &walker_;
    std::size_t slots_;
    // Empty until walked; written under the lock, each by one worker.
    mutable std::vector<std::vector<double>> rows_, int_rows_;
    std::deque<Worker> workers_;  // workers_[0] is the calling thread's
    double bytes_ = 0.0;
    std::mutex lock_;
};

Analysis DenseSolver::solve_from(StretchRows &rows, long long shift, unsigned threads) {
    const std::vector<Task> tasks = start_tasks();
    const std::function<void()> poll = [this] { budget_.poll(); };
    if (!rows.walk(shift, shift + top_ - 1, int_balance_, threads, poll)) throw RowsTooLarge{};
    for (const Task &task : tasks) {
        if (!task.int_start && !peak_seen_[task.peak]) continue;
        renew(task, rows.row({task.peak + shift, task.int_start}), rows.rises(), rows.end_low(),
              shift);
    }
    return finish();
}

}  // namespace

bool of_whole_cents(const Rule &rule) {
    long long unit, balance;
    return cents_of(rule.start().base_unit, unit) && unit > 0 &&
           cents_of(rule.start().balance, balance);
}

std::optional<Analysis> solve_dense(const Rule &rule, Budget &budget, std::size_t max_states,
                                    unsigned threads, const Allowance *allowance) {
    DenseSolver solver(rule, budget, max_states);
    if (!solver.prepare()) return std::nullopt;
    if (allowance) solver.check(*allowance, threads);
    return solver.solve(threads);
}

std::optional<Cost> dense_cost(const Settings &settings, std::size_t max_states, unsigned threads) {
    const Rule rule(settings);
    if (!rule.spins(rule.start())) return std::nullopt;
    const std::function<void()> no_poll;
    Budget budget(max_states, no_poll);
    DenseSolver solver(rule, budget, max_states);
    if (!solver.prepare()) return std::nullopt;
    return solver.reckon(default_allowance, threads);
}

// The walker and the rows it walks, with what they refer to.
struct SharedStretches::Walked {
    explicit Walked(const Settings &settings)
        : rule(settings), budget(walker_states, no_poll), walker(rule, budget, walker_states) {}

    // The walker's own budget bounds only the arrays it may take; each run
    // counts its states against its own.
    static constexpr std::size_t walker_states = std::size_t{1} << 40;
    const Rule rule;
    const std::function<void()> no_poll;
    Budget budget;
    DenseSolver walker;
    std::optional<StretchRows> rows;
};

SharedStretches::SharedStretches(std::unique_ptr<Walked> walked) : walked_(std::move(walked)) {}
SharedStretches::~SharedStretches() = default;

std::unique_ptr<SharedStretches> SharedStretches::make(const Settings &widest) {
    if (widest.rule != RunRule::Simulated || widest.column_max) return nullptr;
    try {
        auto walked = std::make_unique<Walked>(widest);
        if (!walked->rule.spins(walked->rule.start()) || !walked->walker.prepare()) return nullptr;
        walked->rows.emplace(walked->walker);
        return std::unique_ptr<SharedStretches>(new SharedStretches(std::move(walked)));
    } catch (const std::exception &) {
        return nullptr;  // the settings' own analysis says what is wrong with them
    }
}

std::optional<Analysis> SharedStretches::solve(const Settings &settings, std::size_t max_states,
                                               const std::function<void()> &poll, unsigned threads,
                                               const Allowance *allowance) {
    if (settings.rule != RunRule::Simulated || settings.column_max) return std::nullopt;
    // Whatever keeps these settings from the rows, or refuses them, their own
    // analysis meets as well and says.
    try {
        const Rule rule(settings);
        if (!rule.spins(rule.start())) return std::nullopt;
        if (allowance) refuse_far_beyond(rule, *allowance, threads);
        // The budget counts a row's states without walking them, so its polls
        // (each takes the interpreter lock) come far more often than in the
        // run's own solve: let them through every few milliseconds.
        auto last = std::chrono::steady_clock::now();
        const std::function<void()> paced = [&poll, &last] {
            const auto now = std::chrono::steady_clock::now();
            if (now - last < std::chrono::milliseconds(5)) return;
            last = now;
            if (poll) poll();
        };
        Budget budget(max_states, paced);
        DenseSolver solver(rule, budget, max_states);
        long long shift = 0;
        if (!solver.prepare() || !solver.shifted_from(walked_->walker, shift)) return std::nullopt;
        if (allowance) solver.check(*allowance, threads);
        return solver.solve_from(*walked_->rows, shift, threads);
    } catch (const std::exception &) {
        return std::nullopt;
    } catch (const RowsTooLarge &) {
        return std::nullopt;
    }
}

}  // namespace exact
}  // namespace tovrek
