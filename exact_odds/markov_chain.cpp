// markov_chain.cpp - builds the chain of the simulated run and solves it.
#include "markov_chain.hpp"

#include "betting_rule.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <queue>
#include <unordered_map>
#include <utility>

namespace tovrek {
namespace exact {

StateBudgetExceeded::StateBudgetExceeded(std::size_t budget)
    : std::runtime_error("the settings need more than " + std::to_string(budget) +
                         " states (the state budget)"),
      budget_(budget) {}

namespace {

using Progression = StakeProgression<Money, Flavour::Simulated>;

// 24 of the 37 pockets lie in the two covered columns.
constexpr double win_chance = 24.0 / 37.0;
constexpr double lose_chance = 13.0 / 37.0;

constexpr std::int32_t none = -1;

// ---------------------------------------------------------------------------
// Money values as keys: a kind and the bits of the payload. Two states are the
// same when their values are identical, kind and bits, not merely equal.

std::uint8_t kind_code(const Money &value) {
    switch (value.kind()) {
        case Money::Kind::Int: return 0;
        case Money::Kind::Float: return 1;
        default: throw OutsideNativeRange("a money value left the 64-bit integer range");
    }
}

std::uint64_t payload(const Money &value) {
    if (value.kind() == Money::Kind::Int) return static_cast<std::uint64_t>(value.as_integer());
    const double real = value.as_real();
    std::uint64_t bits;
    std::memcpy(&bits, &real, sizeof bits);
    return bits;
}

Money unpack(unsigned code, std::uint64_t bits) {
    if (code == 0) return Money::integer(static_cast<long long>(bits));
    double real;
    std::memcpy(&real, &bits, sizeof real);
    return Money::real(real);
}

bool identical(const Money &a, const Money &b) {
    return kind_code(a) == kind_code(b) && payload(a) == payload(b);
}

bool is_nan(const Money &value) {
    return value.kind() == Money::Kind::Float && std::isnan(value.as_real());
}

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

std::uint32_t tag_of(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint8_t kinds) {
    return static_cast<std::uint32_t>(mix(a ^ mix(b ^ mix(c ^ (std::uint64_t{kinds} << 56)))) >> 32);
}

// ---------------------------------------------------------------------------
// The simulated run's rule, as every state of the chain follows it.

class Rule {
public:
    explicit Rule(const Settings &settings)
        // The run's initial roundings, in its order.
        : start_(settings.base_unit, rounded(settings.initial_balance)) {
        const Money max_loss = rounded(settings.max_loss);
        const Money goal = rounded(settings.goal);
        floor_ = start_.balance - max_loss;
        target_ = start_.balance + goal;
    }

    const Progression &start() const noexcept { return start_; }

    // The run's tests before a spin, in its order: enough balance above the
    // loss floor for half the stake, and the goal not yet reached.
    bool spins(const Progression &p) const {
        return threshold(p) <= p.balance && p.balance < target_;
    }

    // The run's result test.
    bool reaches_goal(const Money &balance) const { return balance >= target_; }

    // One spin from the state in `won`: the stake goes down, then the number
    // wins (left in `won`) or loses (returned).
    static Progression spin(Progression &won) {
        won.charge();
        Progression lost = won;
        won.win();
        lost.lose();
        return lost;
    }

private:
    // (initial_balance - max_loss) + round(bet_amount / 2, 2): the same value
    // for every state with this stake, so it is worked out once per stake.
    const Money &threshold(const Progression &p) const {
        const std::uint64_t bits = payload(p.bet_amount);
        const std::uint8_t kind = kind_code(p.bet_amount);
        Threshold &known = thresholds_[mix(bits ^ kind) & (thresholds_size - 1)];
        if (!known.filled || known.bits != bits || known.kind != kind) {
            known.value = floor_ + p.per_column_stake();
            known.bits = bits;
            known.kind = kind;
            known.filled = true;
        }
        return known.value;
    }

    struct Threshold {
        std::uint64_t bits = 0;
        std::uint8_t kind = 0;
        bool filled = false;
        Money value;
    };
    static constexpr std::size_t thresholds_size = 256;

    Progression start_;
    Money floor_, target_;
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
    std::size_t count() const noexcept { return count_; }

private:
    std::size_t max_states_;
    const std::function<void()> &poll_;
    std::size_t count_ = 0;
};

// One final balance and its chance, before sorting.
struct EndTally {
    Money balance;
    double chance;
    bool goal;
};

// Fills the figures that come from the ends: ascending final balance, NaN
// last, equal values of both kinds int first.
void summarise(std::vector<EndTally> &ends, Analysis &analysis) {
    std::sort(ends.begin(), ends.end(), [](const EndTally &x, const EndTally &y) {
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
    });
    analysis.goal_probability = 0.0;
    analysis.expected_final_balance = 0.0;
    analysis.distribution.clear();
    analysis.distribution.reserve(ends.size());
    for (const EndTally &end : ends) {
        if (end.goal) analysis.goal_probability += end.chance;
        analysis.expected_final_balance += end.chance * end.balance.to_double();
        analysis.distribution.push_back({end.balance, end.chance});
    }
}

// Ends filed by final balance alone: how the run got there no longer matters.
class Ends {
public:
    std::int32_t find_or_add(const Money &balance, const Rule &rule, Budget &budget) {
        auto &index = balance.kind() == Money::Kind::Int ? ints_ : floats_;
        const std::uint64_t bits = payload(balance);
        auto found = index.find(bits);
        if (found != index.end()) return found->second;
        budget.add();
        const std::int32_t end = static_cast<std::int32_t>(tallies_.size());
        tallies_.push_back({balance, 0.0, rule.reaches_goal(balance)});
        index.emplace(bits, end);
        return end;
    }

    void add_chance(std::int32_t end, double chance) { tallies_[end].chance += chance; }
    std::size_t size() const noexcept { return tallies_.size(); }
    std::vector<EndTally> &tallies() noexcept { return tallies_; }

private:
    std::vector<EndTally> tallies_;
    std::unordered_map<std::uint64_t, std::int32_t> ints_, floats_;
};

// Solves M x = b in place for a matrix whose columns are diagonally dominant
// (as I - R^T of a transient chain is), where elimination needs no pivoting.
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
    for (std::size_t p = k; p-- > 0;) {
        double sum = b[p];
        for (std::size_t c = p + 1; c < k; ++c) sum -= m[p * k + c] * b[c];
        b[p] = sum / m[p * k + p];
    }
}

// Thrown inside the peaks solver when the chain is not of its form.
struct NotPeaksForm {};

// ---------------------------------------------------------------------------
// Solver by peaks.

class PeakSolver {
public:
    PeakSolver(const Rule &rule, Budget &budget) : rule_(rule), budget_(budget) {
        slots_.assign(std::size_t{1} << 10, Slot{0, none, 0});
        shift_ = 32 - 10;
    }

    // The start spins. Throws NotPeaksForm when a stretch has another cycle or
    // a peak is not above the one it comes from.
    Analysis solve() {
        Analysis analysis;
        analysis.method = Method::Peaks;
        const Progression &start = rule_.start();
        add_peak(start, 1.0);
        while (!queue_.empty()) {
            const std::int32_t peak = queue_.top().peak;
            queue_.pop();
            stretch(peak, analysis);
        }
        analysis.states = budget_.count();
        analysis.peaks = peaks_.size();
        summarise(ends_.tallies(), analysis);
        return analysis;
    }

private:
    // A state of the stretch being walked: its balance and stake (its best
    // balance is the peak's).
    struct Local {
        std::uint64_t balance, stake;
        std::int32_t next[2];  // a local state, or an exit as -(1 + exit number)
        std::uint32_t tag;
        std::uint8_t kinds;  // balance and stake, two bits each
        std::uint8_t seen;   // 1 on the walk's path, 2 finished
    };
    struct Slot {
        std::uint32_t tag;
        std::int32_t local;
        std::uint32_t stretch;  // the stretch that filed it; older ones count as free
    };
    struct Peak {
        Progression state;  // best balance = balance, fresh stake
        double inflow;
    };
    struct Queued {
        double value;
        std::uint8_t kind;
        std::int32_t peak;
        // Lowest value first; the int before the float of equal value.
        bool operator<(const Queued &other) const {
            if (value != other.value) return value > other.value;
            return kind > other.kind;
        }
    };
    struct Exit {
        bool is_end;
        std::int32_t target;  // end or peak
        double flow;
    };

    void add_peak(const Progression &state, double inflow) {
        const std::int32_t peak = static_cast<std::int32_t>(peaks_.size());
        peaks_.push_back({state, inflow});
        auto &index = state.balance.kind() == Money::Kind::Int ? int_peaks_ : float_peaks_;
        index.emplace(payload(state.balance), peak);
        queue_.push({state.balance.to_double(), kind_code(state.balance), peak});
    }

    // The peak a reset from `current` leads to, filed when new.
    std::int32_t find_or_add_peak(const Progression &state, const Progression &current) {
        // A reset puts the best balance at the balance, with a fresh stake;
        // it lies above the current peak (an int before a float of the same
        // value), since the best balance only grows.
        if (!identical(state.balance, state.last_balance)) throw NotPeaksForm{};
        const double value = state.balance.to_double(), from = current.balance.to_double();
        const std::uint8_t kind = kind_code(state.balance), from_kind = kind_code(current.balance);
        if (!(value > from || (value == from && kind > from_kind))) throw NotPeaksForm{};
        auto &index = kind == 0 ? int_peaks_ : float_peaks_;
        auto found = index.find(payload(state.balance));
        if (found != index.end()) {
            if (!identical(peaks_[found->second].state.bet_amount, state.bet_amount)) throw NotPeaksForm{};
            return found->second;
        }
        add_peak(state, 0.0);
        return static_cast<std::int32_t>(peaks_.size() - 1);
    }

    void grow_slots() {
        std::vector<Slot> slots(slots_.size() * 2, Slot{0, none, 0});
        const unsigned shift = shift_ - 1;
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = 0; i < locals_.size(); ++i) {
            std::size_t at = locals_[i].tag >> shift;
            while (slots[at].stretch == stretch_) at = (at + 1) & mask;
            slots[at] = Slot{locals_[i].tag, static_cast<std::int32_t>(i), stretch_};
        }
        slots_.swap(slots);
        shift_ = shift;
    }

    bool occupied(std::size_t at) const { return slots_[at].stretch == stretch_; }

    // Where a key would be filed in the stretch's table.
    struct Probe {
        std::uint64_t balance, stake;
        std::uint32_t tag;
        std::size_t at;  // its slot, or the free slot for it
        std::uint8_t kinds;
    };

    // The local state of `p` (whose best balance is the peak's), or none.
    std::int32_t find_local(const Progression &p, Probe &probe) const {
        probe.balance = payload(p.balance);
        probe.stake = payload(p.bet_amount);
        probe.kinds = static_cast<std::uint8_t>(kind_code(p.balance) | (kind_code(p.bet_amount) << 2));
        probe.tag = tag_of(probe.balance, probe.stake, 0, probe.kinds);
        const std::size_t mask = slots_.size() - 1;
        for (probe.at = probe.tag >> shift_;; probe.at = (probe.at + 1) & mask) {
            if (!occupied(probe.at)) return none;
            const Slot &slot = slots_[probe.at];
            if (slot.tag != probe.tag) continue;
            const Local &known = locals_[slot.local];
            if (known.balance == probe.balance && known.stake == probe.stake && known.kinds == probe.kinds)
                return slot.local;
        }
    }

    // Files a new local state where `find_local` left its probe.
    std::int32_t add_local(const Probe &probe) {
        budget_.add();
        const std::int32_t local = static_cast<std::int32_t>(locals_.size());
        locals_.push_back({probe.balance, probe.stake, {none, none}, probe.tag, probe.kinds, 0});
        slots_[probe.at] = Slot{probe.tag, local, stretch_};
        if (2 * locals_.size() > slots_.size()) grow_slots();
        return local;
    }

    // Where a spin's result leads: a local state, or an exit of the stretch.
    // Only spinning states are filed, so a state found needs no tests.
    std::int32_t follow(const Progression &p, const Progression &peak) {
        if (identical(p.last_balance, peak.last_balance)) {
            Probe probe;
            const std::int32_t local = find_local(p, probe);
            if (local != none) return local;
            if (rule_.spins(p)) return add_local(probe);
            return exit_to(true, ends_.find_or_add(p.balance, rule_, budget_));
        }
        if (!rule_.spins(p)) return exit_to(true, ends_.find_or_add(p.balance, rule_, budget_));
        return exit_to(false, find_or_add_peak(p, peak));
    }

    std::int32_t exit_to(bool is_end, std::int32_t target) {
        std::vector<std::int32_t> &mark = is_end ? end_exit_ : peak_exit_;
        if (mark.size() <= static_cast<std::size_t>(target)) mark.resize(target + 1, none);
        std::int32_t &exit = mark[target];
        if (exit == none || exit >= static_cast<std::int32_t>(exits_.size()) ||
            exits_[exit].is_end != is_end || exits_[exit].target != target) {
            exit = static_cast<std::int32_t>(exits_.size());
            exits_.push_back({is_end, target, 0.0});
        }
        return -1 - exit;
    }

    void expand(std::int32_t local, const Progression &peak) {
        Progression won = rule_.start();
        won.balance = unpack(locals_[local].kinds & 3u, locals_[local].balance);
        won.last_balance = peak.last_balance;
        won.bet_amount = unpack((locals_[local].kinds >> 2) & 3u, locals_[local].stake);
        const Progression lost = Rule::spin(won);
        const std::int32_t win_next = follow(won, peak);
        const std::int32_t loss_next = follow(lost, peak);
        locals_[local].next[0] = win_next;
        locals_[local].next[1] = loss_next;
    }

    // Walks the stretch from `peak` and hands on its visits.
    void stretch(std::int32_t peak_number, Analysis &analysis) {
        const Progression peak = peaks_[peak_number].state;
        const double inflow = peaks_[peak_number].inflow;
        locals_.clear();
        exits_.clear();
        order_.clear();
        ++stretch_;

        // Depth-first from the peak (local 0). An edge back to the peak is a
        // return; an edge to any other state on the path is a cycle this
        // solver does not take.
        Probe probe;
        find_local(peak, probe);
        add_local(probe);
        path_.clear();
        path_.push_back({0, 0});
        locals_[0].seen = 1;
        while (!path_.empty()) {
            const std::int32_t local = path_.back().local;
            const int edge = path_.back().edge;
            if (edge < 2) {
                if (edge == 0) expand(local, peak);
                path_.back().edge = edge + 1;
                const std::int32_t next = locals_[local].next[edge];
                if (next <= 0) continue;  // an exit, or back at the peak
                if (locals_[next].seen == 0) {
                    locals_[next].seen = 1;
                    path_.push_back({next, 0});
                } else if (locals_[next].seen == 1) {
                    throw NotPeaksForm{};
                }
                continue;
            }
            locals_[local].seen = 2;
            order_.push_back(local);
            path_.pop_back();
        }
        if (exits_.empty()) {
            throw EndlessRun("with these settings the run comes back to its best balance "
                             "again and again and never stops (the stake does not grow)");
        }

        // One unit at the peak, through the stretch in topological order.
        mass_.assign(locals_.size(), 0.0);
        mass_[0] = 1.0;
        double spins = 0.0, escape = 0.0;
        for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
            const Local &state = locals_[*it];
            const double visits = mass_[*it];
            spins += visits;
            const double flow[2] = {visits * win_chance, visits * lose_chance};
            for (int e = 0; e < 2; ++e) {
                const std::int32_t next = state.next[e];
                if (next > 0) {
                    mass_[next] += flow[e];
                } else if (next < 0) {
                    exits_[-1 - next].flow += flow[e];
                    escape += flow[e];
                }
            }
        }
        // Renewal: each visit of the peak leaves for good with chance
        // `escape` (formed from the exits, so it stays exact when returns are
        // likely), hence inflow / escape visits in all.
        const double visits = inflow / escape;
        analysis.expected_spins += visits * spins;
        for (const Exit &exit : exits_) {
            if (exit.is_end) {
                ends_.add_chance(exit.target, visits * exit.flow);
            } else {
                peaks_[exit.target].inflow += visits * exit.flow;
            }
        }
    }

    const Rule &rule_;
    Budget &budget_;
    Ends ends_;

    std::vector<Peak> peaks_;
    std::unordered_map<std::uint64_t, std::int32_t> int_peaks_, float_peaks_;
    std::priority_queue<Queued> queue_;

    // The stretch being walked.
    std::vector<Local> locals_;
    std::vector<Slot> slots_;
    unsigned shift_;
    std::uint32_t stretch_ = 0;  // the stretch being walked, counted from 1
    std::vector<Exit> exits_;
    std::vector<std::int32_t> end_exit_, peak_exit_;  // exit number by end, by peak
    struct PathFrame {
        std::int32_t local;
        int edge;
    };
    std::vector<PathFrame> path_;
    std::vector<std::int32_t> order_;  // post-order
    std::vector<double> mass_;
};

// ---------------------------------------------------------------------------
// General solver.

// Per-state flags.
constexpr std::uint8_t stops_flag = 1;     // the run ends in this state
constexpr std::uint8_t reaches_goal = 2;   // ... with the goal reached
constexpr std::uint8_t on_stack_flag = 4;  // on the component stack while exploring

// Marks the key of an end, which is its balance alone.
constexpr std::uint8_t end_key = 0x40;

class GeneralSolver {
public:
    GeneralSolver(const Rule &rule, Budget &budget) : rule_(rule), budget_(budget) {
        slots_.assign(std::size_t{1} << first_slot_bits, Slot{0, none});
        fresh_ = rule.start().bet_amount;
    }

    Analysis solve() {
        explore();
        return settle();
    }

private:
    struct Node {
        std::uint64_t words[3];  // balance, best balance, stake
        std::int32_t next[2];    // after a win, after a loss; none until expanded, and for ends
        std::int32_t order;      // discovery order while exploring, then number within the group
        // The lowest order reachable while exploring; the strongly connected
        // group once the group is complete (the lowest order is then no longer read).
        std::int32_t low;
        std::uint8_t kinds;  // two bits each, or end_key with the balance's kind
        std::uint8_t flags;

        std::int32_t group() const noexcept { return low; }
    };
    struct Slot {
        std::uint32_t tag;   // hash; its top bits are the home slot
        std::int32_t state;  // none when free
    };
    static constexpr unsigned first_slot_bits = 12;

    std::int32_t intern(const Progression &p);
    void expand(std::int32_t state);
    void grow_slots();
    void explore();
    Analysis settle();
    void solve_single(std::int32_t state);
    void solve_group(std::size_t group);

    const Rule &rule_;
    Budget &budget_;
    Money fresh_;
    std::size_t peaks_ = 0;

    std::vector<Node> nodes_;
    std::vector<Slot> slots_;  // open addressing, at most half full
    unsigned shift_ = 32 - first_slot_bits;

    // Groups as found: sinks first. Members of group g lie in
    // members_[group_start_[g], group_start_[g + 1]), its first-found state last.
    std::vector<std::int32_t> members_;
    std::vector<std::size_t> group_start_;

    std::vector<double> mass_;  // inflow, then expected visits

    // Scratch of the group being solved, by number within the group.
    std::vector<std::int32_t> topological_;
    std::vector<std::int32_t> cut_of_;
    std::vector<std::int32_t> cuts_;
    std::vector<double> inflow_;
    std::vector<std::uint8_t> seen_;
};

void GeneralSolver::grow_slots() {
    std::vector<Slot> slots(slots_.size() * 2, Slot{0, none});
    const unsigned shift = shift_ - 1;
    const std::size_t mask = slots.size() - 1;
    for (const Slot &slot : slots_) {
        if (slot.state == none) continue;
        std::size_t at = slot.tag >> shift;
        while (slots[at].state != none) at = (at + 1) & mask;
        slots[at] = slot;
    }
    slots_.swap(slots);
    shift_ = shift;
}

std::int32_t GeneralSolver::intern(const Progression &p) {
    const bool spins = rule_.spins(p);
    std::uint64_t words[3] = {payload(p.balance), 0, 0};
    std::uint8_t kinds;
    if (spins) {
        words[1] = payload(p.last_balance);
        words[2] = payload(p.bet_amount);
        kinds = static_cast<std::uint8_t>(kind_code(p.balance) | (kind_code(p.last_balance) << 2) |
                                          (kind_code(p.bet_amount) << 4));
    } else {
        kinds = static_cast<std::uint8_t>(kind_code(p.balance) | end_key);
    }
    const std::uint32_t tag = tag_of(words[0], words[1], words[2], kinds);
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = tag >> shift_;
    for (;; at = (at + 1) & mask) {
        const Slot &slot = slots_[at];
        if (slot.state == none) break;
        if (slot.tag != tag) continue;
        const Node &known = nodes_[slot.state];
        if (known.words[0] == words[0] && known.words[1] == words[1] &&
            known.words[2] == words[2] && known.kinds == kinds)
            return slot.state;
    }
    budget_.add();
    Node node;
    std::copy(words, words + 3, node.words);
    node.kinds = kinds;
    node.next[0] = node.next[1] = none;
    node.order = node.low = none;
    node.flags = 0;
    if (!spins) {
        node.flags |= stops_flag;
        if (rule_.reaches_goal(p.balance)) node.flags |= reaches_goal;
    } else if (identical(p.balance, p.last_balance) && identical(p.bet_amount, fresh_)) {
        ++peaks_;
    }
    const std::int32_t state = static_cast<std::int32_t>(nodes_.size());
    nodes_.push_back(node);
    slots_[at] = Slot{tag, state};
    if (2 * nodes_.size() > slots_.size()) grow_slots();
    return state;
}

void GeneralSolver::expand(std::int32_t state) {
    Progression won = rule_.start();
    {
        const Node &node = nodes_[state];
        won.balance = unpack(node.kinds & 3u, node.words[0]);
        won.last_balance = unpack((node.kinds >> 2) & 3u, node.words[1]);
        won.bet_amount = unpack((node.kinds >> 4) & 3u, node.words[2]);
    }
    const Progression lost = Rule::spin(won);
    const std::int32_t win_state = intern(won);
    const std::int32_t loss_state = intern(lost);
    nodes_[state].next[0] = win_state;
    nodes_[state].next[1] = loss_state;
}

// Tarjan's algorithm, iteratively, building the chain as it goes.
void GeneralSolver::explore() {
    struct Frame {
        std::int32_t state;
        int edge;
    };
    std::vector<Frame> path;
    std::vector<std::int32_t> stack;
    std::int32_t counter = 0;
    auto open = [&](std::int32_t state) {
        Node &node = nodes_[state];
        node.order = node.low = counter++;
        node.flags |= on_stack_flag;
        stack.push_back(state);
        path.push_back({state, 0});
    };
    open(intern(rule_.start()));
    while (!path.empty()) {
        const std::int32_t state = path.back().state;
        const int edge = path.back().edge;
        if (!(nodes_[state].flags & stops_flag) && edge < 2) {
            if (edge == 0) expand(state);
            path.back().edge = edge + 1;
            const std::int32_t next = nodes_[state].next[edge];
            const Node &target = nodes_[next];
            if (target.order == none) {
                open(next);
            } else if (target.flags & on_stack_flag) {
                nodes_[state].low = std::min(nodes_[state].low, target.order);
            }
            continue;
        }
        path.pop_back();
        if (!path.empty()) {
            Node &parent = nodes_[path.back().state];
            parent.low = std::min(parent.low, nodes_[state].low);
        }
        if (nodes_[state].low == nodes_[state].order) {
            const std::int32_t group = static_cast<std::int32_t>(group_start_.size());
            group_start_.push_back(members_.size());
            std::int32_t member;
            do {
                member = stack.back();
                stack.pop_back();
                nodes_[member].flags &= static_cast<std::uint8_t>(~on_stack_flag);
                nodes_[member].low = group;
                members_.push_back(member);
            } while (member != state);
        }
    }
    group_start_.push_back(members_.size());
}

void GeneralSolver::solve_single(std::int32_t state) {
    const Node &node = nodes_[state];
    if (node.flags & stops_flag) return;  // an end: its inflow is its chance
    const std::int32_t win_state = node.next[0], loss_state = node.next[1];
    if (win_state == state && loss_state == state) {
        throw EndlessRun("with these settings the run can reach a state it never leaves "
                         "(the stake stops growing and the balance stops moving)");
    }
    // A state that can repeat itself at once is visited 1 / (1 - p) times per arrival.
    double visits = mass_[state];
    if (win_state == state) visits /= lose_chance;
    if (loss_state == state) visits /= win_chance;
    mass_[state] = visits;
    if (win_state != state) mass_[win_state] += visits * win_chance;
    if (loss_state != state) mass_[loss_state] += visits * lose_chance;
}

void GeneralSolver::solve_group(std::size_t group) {
    const std::size_t begin = group_start_[group], end = group_start_[group + 1];
    const std::size_t size = end - begin;
    const std::int32_t *members = &members_[begin];
    const std::int32_t id = static_cast<std::int32_t>(group);
    for (std::size_t i = 0; i < size; ++i) nodes_[members[i]].order = static_cast<std::int32_t>(i);

    // Depth-first walk inside the group from its first-found state. The states
    // that a back edge leads to cut every cycle; without the edges into them
    // (and without self-loops, which are resolved in place) the group is
    // acyclic, and the reverse post-order is a topological order of it.
    cut_of_.assign(size, none);
    seen_.assign(size, 0);  // 1 on the path, 2 finished
    topological_.clear();
    struct Frame {
        std::int32_t local;
        int edge;
    };
    std::vector<Frame> path;
    bool leaves = false;
    const std::int32_t root = static_cast<std::int32_t>(size - 1);
    seen_[root] = 1;
    path.push_back({root, 0});
    while (!path.empty()) {
        Frame &frame = path.back();
        const std::int32_t state = members[frame.local];
        if (frame.edge < 2) {
            const std::int32_t next = nodes_[state].next[frame.edge];
            ++frame.edge;
            if (nodes_[next].group() != id) {
                leaves = true;
                continue;
            }
            if (next == state) continue;
            const std::int32_t local = nodes_[next].order;
            if (seen_[local] == 0) {
                seen_[local] = 1;
                path.push_back({local, 0});
            } else if (seen_[local] == 1) {
                cut_of_[local] = 0;
            }
            continue;
        }
        seen_[frame.local] = 2;
        topological_.push_back(frame.local);
        path.pop_back();
    }
    std::reverse(topological_.begin(), topological_.end());
    if (!leaves) {
        throw EndlessRun("with these settings the run can enter a cycle of states it never "
                         "leaves (the stake and the balance repeat forever)");
    }
    cuts_.clear();
    for (std::size_t i = 0; i < size; ++i) {
        if (cut_of_[i] != none) {
            cut_of_[i] = static_cast<std::int32_t>(cuts_.size());
            cuts_.push_back(static_cast<std::int32_t>(i));
        }
    }
    const std::size_t k = cuts_.size();
    if (k > max_cut_states) {
        throw Unsolvable("a group of " + std::to_string(size) + " states has " + std::to_string(k) +
                         " independent cycles, more than the " + std::to_string(max_cut_states) +
                         " the analysis solves");
    }

    // One pass over the group in topological order. Cut states send out
    // `emit[j]`; the others send out what flows into them (and, when asked,
    // what came from outside the group). Adds the flow into each cut state to
    // `arrivals` and returns what leaves the group; the final pass also stores
    // the visits and hands the outflow to the states after the group.
    inflow_.resize(size);
    auto pass = [&](const double *emit, bool from_outside, bool final, double *arrivals) {
        for (std::size_t i = 0; i < size; ++i) {
            inflow_[i] = (from_outside && cut_of_[i] == none) ? mass_[members[i]] : 0.0;
        }
        double escape = 0.0;
        for (std::int32_t local : topological_) {
            const std::int32_t state = members[local];
            const std::int32_t cut = cut_of_[local];
            const std::int32_t next[2] = {nodes_[state].next[0], nodes_[state].next[1]};
            const double chance[2] = {win_chance, lose_chance};
            double visits;
            if (cut != none) {
                visits = emit[cut];
            } else {
                visits = inflow_[local];
                if (next[0] == state) visits /= lose_chance;
                if (next[1] == state) visits /= win_chance;
            }
            if (final) mass_[state] = visits;
            if (visits == 0.0) continue;
            for (int e = 0; e < 2; ++e) {
                const std::int32_t target = next[e];
                if (target == state && cut == none) continue;
                const double flow = visits * chance[e];
                const Node &node = nodes_[target];
                if (node.group() != id) {
                    escape += flow;
                    if (final) mass_[target] += flow;
                } else if (cut_of_[node.order] != none) {
                    arrivals[cut_of_[node.order]] += flow;
                } else {
                    inflow_[node.order] += flow;
                }
            }
        }
        return escape;
    };

    // Expected visits x of the cut states: x_i = a_i + sum_j x_j R[j][i], with
    // a the first arrivals (from outside the group and through its acyclic
    // part) and R[j][i] the chance to go from cut j to cut i without passing
    // another cut. The diagonal 1 - R[i][i] is formed as the chance of leaving
    // cut i for elsewhere, which keeps it exact when R[i][i] is close to 1.
    std::vector<double> zero(k, 0.0), unit(k, 0.0), a(k, 0.0), r(k * k, 0.0), escape(k, 0.0);
    std::vector<double> discarded(k, 0.0);
    pass(zero.data(), true, false, a.data());
    for (std::size_t j = 0; j < k; ++j) a[j] += mass_[members[cuts_[j]]];
    for (std::size_t j = 0; j < k; ++j) {
        unit[j] = 1.0;
        escape[j] = pass(unit.data(), false, false, &r[j * k]);
        unit[j] = 0.0;
    }
    std::vector<double> m(k * k, 0.0);
    for (std::size_t i = 0; i < k; ++i) {
        double away = escape[i];
        for (std::size_t j = 0; j < k; ++j) {
            if (j != i) {
                away += r[i * k + j];
                m[i * k + j] = -r[j * k + i];
            }
        }
        m[i * k + i] = away;
    }
    solve_dominant(m, a, k);
    pass(a.data(), true, true, discarded.data());
}

Analysis GeneralSolver::settle() {
    const std::size_t count = nodes_.size();
    mass_.assign(count, 0.0);
    mass_[0] = 1.0;  // the start is the first state
    const std::size_t groups = group_start_.size() - 1;
    for (std::size_t g = groups; g-- > 0;) {
        const std::size_t begin = group_start_[g], end = group_start_[g + 1];
        if (end - begin == 1) {
            solve_single(members_[begin]);
        } else {
            solve_group(g);
        }
    }

    Analysis analysis;
    analysis.method = Method::General;
    analysis.states = count;
    analysis.peaks = peaks_;
    std::vector<EndTally> ends;
    for (std::size_t s = 0; s < count; ++s) {
        const Node &node = nodes_[s];
        if (node.flags & stops_flag) {
            ends.push_back({unpack(node.kinds & 3u, node.words[0]), mass_[s],
                            (node.flags & reaches_goal) != 0});
        } else {
            analysis.expected_spins += mass_[s];
        }
    }
    summarise(ends, analysis);
    return analysis;
}

}  // namespace

Analysis analyse(const Settings &settings, std::size_t max_states, Method method,
                 const std::function<void()> &poll) {
    const Rule rule(settings);
    if (!rule.spins(rule.start())) {
        // No spin at all: the run ends where it starts.
        Analysis analysis;
        analysis.states = 1;
        std::vector<EndTally> ends{{rule.start().balance, 1.0, rule.reaches_goal(rule.start().balance)}};
        summarise(ends, analysis);
        return analysis;
    }
    if (method != Method::General) {
        try {
            Budget budget(max_states, poll);
            return PeakSolver(rule, budget).solve();
        } catch (const NotPeaksForm &) {
            if (method == Method::Peaks) {
                throw Unsolvable("with these settings the chain has cycles other than returns to "
                                 "the best balance with a fresh stake");
            }
        }
    }
    Budget budget(max_states, poll);
    return GeneralSolver(rule, budget).solve();
}

}  // namespace exact
}  // namespace tovrek
