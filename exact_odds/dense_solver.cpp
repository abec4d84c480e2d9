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

#include <algorithm>
#include <cmath>
#include <limits>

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

class DenseSolver {
public:
    DenseSolver(const Rule &rule, Budget &budget, std::size_t max_states)
        : rule_(rule), budget_(budget), max_states_(max_states) {}

    // False when the settings are not of this solver's form, or its arrays
    // would be out of proportion to the state budget.
    bool prepare();
    Analysis solve();

private:
    // The first grid index m (balance + m base units) whose balance passes
    // `value <= balance`, the run's own comparison.
    long long cut(const Money &value) const;
    Money balance_at(long long m, bool as_int) const {
        const long long cents = balance_ + m * unit_;
        return as_int ? Money::integer(cents / 100) : Money::real(static_cast<double>(cents) / 100.0);
    }

    void stretch(long long peak, bool int_start, Analysis &analysis);
    void count(std::size_t states);

    const Rule &rule_;
    Budget &budget_;
    std::size_t max_states_;

    long long unit_ = 0, balance_ = 0;  // cents
    bool int_balance_ = false, int_stake_ = false;
    long long top_ = 0;            // peaks lie at m < top_; m >= top_ reaches the goal
    std::vector<long long> low_;   // by level: the lowest m that spins
    std::vector<double> stake_;    // by level: the stake as the run holds it
    std::size_t levels_ = 0;       // levels that can spin below some peak
    long long end_low_ = 0, end_high_ = 0;  // range of the final balances' m
    long long deepest_ = 0;        // largest deficit below any peak

    std::vector<double> inflow_;
    std::vector<std::uint8_t> peak_seen_;
    std::vector<double> end_chance_;
    std::vector<std::uint8_t> end_seen_;
    double int_end_chance_ = 0.0;  // the one final balance of int kind, if any
    long long int_end_ = 0;
    bool int_end_seen_ = false;
    std::size_t peaks_ = 0;

    // The stretch being walked: this level and the next, by deficit.
    std::vector<double> mass_[2];
    std::vector<std::uint8_t> seen_[2];
    std::vector<double> win_flow_;  // by rise above the peak
    std::vector<std::uint8_t> win_seen_;
    std::vector<double> loss_flow_;  // by the final balance's m - end_low_
    std::vector<std::uint8_t> loss_seen_;
};

long long DenseSolver::cut(const Money &value) const {
    const double guess = (value.to_double() * 100.0 - static_cast<double>(balance_)) /
                         static_cast<double>(unit_);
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
    return true;
}

void DenseSolver::count(std::size_t states) { budget_.add_many(states); }

Analysis DenseSolver::solve() {
    Analysis analysis;
    analysis.method = Method::Dense;
    const std::size_t width = static_cast<std::size_t>(deepest_) + 1;
    for (int i = 0; i < 2; ++i) {
        mass_[i].assign(width, 0.0);
        seen_[i].assign(width, 0);
    }
    win_flow_.assign(levels_ + 2, 0.0);
    win_seen_.assign(levels_ + 2, 0);
    const std::size_t ends = static_cast<std::size_t>(end_high_ - end_low_ + 1);
    loss_flow_.assign(ends, 0.0);
    loss_seen_.assign(ends, 0);
    end_chance_.assign(ends, 0.0);
    end_seen_.assign(ends, 0);
    inflow_.assign(static_cast<std::size_t>(top_), 0.0);
    peak_seen_.assign(static_cast<std::size_t>(top_), 0);

    if (int_balance_) {
        ++peaks_;
        stretch(0, true, analysis);
    } else {
        inflow_[0] = 1.0;
        peak_seen_[0] = 1;
    }
    for (long long k = 0; k < top_; ++k) {
        if (!peak_seen_[k]) continue;
        ++peaks_;
        stretch(k, false, analysis);
    }

    std::vector<EndTally> tallies;
    for (std::size_t i = 0; i < ends; ++i) {
        if (!end_seen_[i]) continue;
        const long long m = end_low_ + static_cast<long long>(i);
        tallies.push_back({balance_at(m, false), end_chance_[i], m >= top_});
    }
    if (int_end_seen_) tallies.push_back({balance_at(int_end_, true), int_end_chance_, false});
    count(tallies.size());
    analysis.states = budget_.count();
    analysis.peaks = peaks_;
    summarise(tallies, analysis);
    return analysis;
}

// The stretch below peak `k` (grid index): from the int start when
// `int_start` (whose returns go to the float peak of the same value), else
// from the float peak k.
void DenseSolver::stretch(long long k, bool int_start, Analysis &analysis) {
    double *mass = mass_[0].data(), *next_mass = mass_[1].data();
    std::uint8_t *seen = seen_[0].data(), *next_seen = seen_[1].data();
    // Reached float cells of this level lie in [low, high].
    long long low = 1, high = 0;
    // The start's int balance while every spin has lost: one state a level.
    bool int_alive = int_start;
    long long int_d = 0;
    double int_visits = 1.0, int_end_flow = 0.0;
    bool int_end = false;
    if (!int_start) {
        mass[0] = 1.0;
        seen[0] = 1;
        low = high = 0;
    }
    double spins = 0.0, staked = 0.0, escape = 0.0;
    long long win_top = -1;  // highest rise above the peak reached
    long long loss_low = static_cast<long long>(loss_flow_.size()), loss_high = -1;

    auto win_exit = [&](long long rise, double flow) {
        win_flow_[rise] += flow;
        win_seen_[rise] = 1;
        if (rise > win_top) win_top = rise;
        escape += flow;
    };
    auto loss_end = [&](long long lost, double flow) {
        const long long at = k - lost - end_low_;
        loss_flow_[at] += flow;
        loss_seen_[at] = 1;
        if (at < loss_low) loss_low = at;
        if (at > loss_high) loss_high = at;
        escape += flow;
    };

    for (std::size_t j = 0; j < levels_ && (int_alive || low <= high); ++j) {
        const long long h = static_cast<long long>(j) + 1, s = 2 * h;
        const long long limit_next = k - low_[j + 1];  // deficits that spin at level j + 1
        long long next_low = std::numeric_limits<long long>::max(), next_high = -1;
        double level = 0.0;
        std::size_t reached = 0;

        // A cell's visits: counted, and its win handed on.
        auto visit = [&](long long d, double v) {
            ++reached;
            level += v;
            const long long won = d - h;
            if (won > 0) {
                mass[won] += v * win_chance;
                seen[won] = 1;
                if (won < low) low = won;
            } else if (won < 0 || int_start) {
                win_exit(-won, v * win_chance);
            }
        };
        auto spin_on = [&](long long lost, double v) {
            next_mass[lost] += v * lose_chance;
            next_seen[lost] = 1;
            if (lost < next_low) next_low = lost;
            if (lost > next_high) next_high = lost;
        };

        // The int state has the level's lowest balance, so it comes first.
        if (int_alive) {
            const double v = int_visits;
            visit(int_d, v);
            if (int_d - h > high) high = int_d - h;  // above any float cell of the level
            const long long lost = int_d + s;
            if (lost > limit_next) {
                if (int_stake_) {
                    int_end = true;
                    int_end_ = k - lost;
                    int_end_flow = v * lose_chance;
                    escape += int_end_flow;
                } else {
                    loss_end(lost, v * lose_chance);
                }
                int_alive = false;
            } else if (int_stake_) {
                int_d = lost;
                int_visits = v * lose_chance;
            } else {  // a float stake makes the balance a float at once
                spin_on(lost, v);
                int_alive = false;
            }
        }

        for (long long d = high; d >= low; --d) {
            if (!seen[d]) continue;
            const double v = mass[d];
            visit(d, v);
            const long long lost = d + s;
            if (lost <= limit_next) {
                spin_on(lost, v);
            } else {
                loss_end(lost, v * lose_chance);
            }
        }
        spins += level;
        staked += stake_[j] * level;
        count(reached);

        // This level is done: its cells are cleared for the level after next.
        if (low <= high) {
            std::fill(mass + low, mass + high + 1, 0.0);
            std::fill(seen + low, seen + high + 1, std::uint8_t{0});
        }
        std::swap(mass, next_mass);
        std::swap(seen, next_seen);
        if (next_high < 0) {
            low = 1;
            high = 0;
        } else {
            low = next_low;
            high = next_high;
        }
    }

    // Renewal, as in the peaks solver: inflow / escape visits of the peak.
    const double visits = (int_start ? 1.0 : inflow_[k]) / escape;
    analysis.expected_spins += visits * spins;
    analysis.expected_staked += visits * staked;
    for (long long rise = 0; rise <= win_top; ++rise) {
        if (!win_seen_[rise]) continue;
        const long long m = k + rise;
        if (m < top_) {
            inflow_[m] += visits * win_flow_[rise];
            peak_seen_[m] = 1;
        } else {
            end_chance_[m - end_low_] += visits * win_flow_[rise];
            end_seen_[m - end_low_] = 1;
        }
        win_flow_[rise] = 0.0;
        win_seen_[rise] = 0;
    }
    for (long long at = loss_low; at <= loss_high; ++at) {
        if (!loss_seen_[at]) continue;
        end_chance_[at] += visits * loss_flow_[at];
        end_seen_[at] = 1;
        loss_flow_[at] = 0.0;
        loss_seen_[at] = 0;
    }
    if (int_end) {
        int_end_chance_ += visits * int_end_flow;
        int_end_seen_ = true;
    }
}

}  // namespace

bool of_whole_cents(const Rule &rule) {
    long long unit, balance;
    return cents_of(rule.start().base_unit, unit) && unit > 0 &&
           cents_of(rule.start().balance, balance);
}

std::optional<Analysis> solve_dense(const Rule &rule, Budget &budget, std::size_t max_states) {
    DenseSolver solver(rule, budget, max_states);
    if (!solver.prepare()) return std::nullopt;
    return solver.solve();
}

}  // namespace exact
}  // namespace tovrek
