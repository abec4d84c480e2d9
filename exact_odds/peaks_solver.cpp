// peaks_solver.cpp - the chain solved stretch by stretch from each best balance.
//
// The stretches from each best balance with a fresh stake (a peak) are walked
// in the order of that balance, which only grows. A stretch has no cycle but
// the return to its peak; its return chance gives the peak's visits by the
// renewal equation v = inflow / (1 - r), and everything the stretch hands on
// (ends, higher peaks) scales with v.
#include "chain.hpp"

#include <algorithm>
#include <cmath>
#include <queue>

namespace tovrek {
namespace exact {
namespace {

class PeakSolver {
public:
    PeakSolver(const Rule &rule, Budget &budget, bool canonical)
        : rule_(rule), budget_(budget), canonical_(canonical) {}

    // The start spins.
    Analysis solve() {
        Analysis analysis;
        analysis.method = Method::Peaks;
        const Progression &start = rule_.start();
        add_peak(start, 1.0);
        while (!queue_.empty()) {
            const std::int32_t peak = queue_.top().peak;
            queue_.pop();
            stretch(peak);
        }
        analysis.expected_spins = spins_.value();
        analysis.expected_staked = staked_.value();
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
        std::uint8_t kinds;    // balance and stake, two bits each
        std::uint8_t seen;     // 1 on the walk's path, 2 finished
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

    void add_peak(const Progression &state, double inflow, std::size_t at, std::uint32_t tag) {
        const std::int32_t peak = static_cast<std::int32_t>(peaks_.size());
        peaks_.push_back({state, inflow});
        peak_index_.insert(at, tag, peak);
        queue_.push({state.balance.to_double(), kind_code(state.balance), peak});
    }

    void add_peak(const Progression &state, double inflow) {
        std::size_t at;
        const std::uint32_t tag = find_peak(state.balance, at);
        add_peak(state, inflow, at, tag);
    }

    // The tag of a peak's balance; `at` is left where find_peak found it or
    // would file it, and `found` the peak or none.
    std::uint32_t find_peak(const Money &balance, std::size_t &at,
                            std::int32_t *found = nullptr) const {
        const std::uint64_t bits = payload(balance);
        const std::uint8_t kind = kind_code(balance);
        const std::uint32_t tag = tag_of(bits, 0, 0, kind);
        const std::int32_t peak = peak_index_.find(
            tag, [&](std::int32_t p) { return identical(peaks_[p].state.balance, balance); }, at);
        if (found) *found = peak;
        return tag;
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
        std::size_t at;
        std::int32_t found;
        const std::uint32_t tag = find_peak(state.balance, at, &found);
        if (found != none) {
            if (!identical(peaks_[found].state.bet_amount, state.bet_amount)) throw NotPeaksForm{};
            return found;
        }
        add_peak(state, 0.0, at, tag);
        return static_cast<std::int32_t>(peaks_.size() - 1);
    }

    // A total order on money values that is their numeric order where they
    // are exact as doubles: the IEEE total order of the value, then kind, then bits.
    static std::uint64_t order_key(std::uint64_t bits, unsigned kind) {
        double value = unpack(kind, bits).to_double();
        std::uint64_t key;
        std::memcpy(&key, &value, sizeof key);
        return (key >> 63) ? ~key : key | (std::uint64_t{1} << 63);
    }
    struct SortKey {
        std::uint64_t stake, balance;  // order keys
        std::uint64_t stake_bits, balance_bits;
        std::uint8_t kinds;
        std::int32_t local;
        bool operator<(const SortKey &o) const {
            if (stake != o.stake) return stake < o.stake;
            if ((kinds & 12u) != (o.kinds & 12u)) return (kinds & 12u) < (o.kinds & 12u);
            if (stake_bits != o.stake_bits) return stake_bits < o.stake_bits;
            if (balance != o.balance) return balance < o.balance;
            if ((kinds & 3u) != (o.kinds & 3u)) return (kinds & 3u) < (o.kinds & 3u);
            return balance_bits < o.balance_bits;
        }
    };

    void sort_canonically() {
        keys_.clear();
        for (std::int32_t local : order_) {
            const Local &state = locals_[local];
            keys_.push_back({order_key(state.stake, (state.kinds >> 2) & 3u),
                             order_key(state.balance, state.kinds & 3u), state.stake, state.balance,
                             state.kinds, local});
        }
        std::sort(keys_.begin(), keys_.end());
        for (std::size_t i = 0; i < keys_.size(); ++i) order_[i] = keys_[i].local;
    }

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
        probe.kinds =
            static_cast<std::uint8_t>(kind_code(p.balance) | (kind_code(p.bet_amount) << 2));
        probe.tag = tag_of(probe.balance, probe.stake, 0, probe.kinds);
        return slots_.find(
            probe.tag,
            [&](std::int32_t local) {
                const Local &known = locals_[local];
                return known.balance == probe.balance && known.stake == probe.stake &&
                       known.kinds == probe.kinds;
            },
            probe.at);
    }

    // Files a new local state where `find_local` left its probe.
    std::int32_t add_local(const Probe &probe) {
        budget_.add();
        const std::int32_t local = static_cast<std::int32_t>(locals_.size());
        locals_.push_back({probe.balance, probe.stake, {none, none}, probe.kinds, 0});
        slots_.insert(probe.at, probe.tag, local);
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
            return exit_to(true, ends_.find_or_add(p, rule_, budget_));
        }
        if (!rule_.spins(p)) return exit_to(true, ends_.find_or_add(p, rule_, budget_));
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
        const Progression lost = rule_.spin(won);
        const std::int32_t win_next = follow(won, peak);
        const std::int32_t loss_next = follow(lost, peak);
        locals_[local].next[0] = win_next;
        locals_[local].next[1] = loss_next;
    }

    // Walks the stretch from `peak` and hands on its visits.
    void stretch(std::int32_t peak_number) {
        const Progression peak = peaks_[peak_number].state;
        const double inflow = peaks_[peak_number].inflow;
        locals_.clear();
        exits_.clear();
        order_.clear();
        slots_.clear();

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
            throw EndlessRun(
                "with these settings the run comes back to its best balance "
                "again and again and never stops (the stake does not grow)");
        }

        // One unit at the peak, through the stretch in topological order. A
        // state's visits are its loss inflow and the wins from int balances,
        // plus the wins from float balances: in a chain of whole cents each
        // part has at most two terms, so no order of the walk changes a bit
        // of them, and the dense solver forms them alike.
        mass_.assign(locals_.size(), 0.0);
        float_wins_.assign(locals_.size(), 0.0);
        mass_[0] = 1.0;
        for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
            const Local &state = locals_[*it];
            const double visits = mass_[*it] + float_wins_[*it];
            mass_[*it] = visits;
            if (state.next[0] > 0) {
                ((state.kinds & 3u) == 1 ? float_wins_ : mass_)[state.next[0]] +=
                    win_share.times(visits);
            }
            if (state.next[1] > 0) mass_[state.next[1]] += lose_share.times(visits);
        }

        // The sums stake by stake. Where the dense solver also applies, in its
        // canonical order: by stake, within a stake by ascending balance.
        // Elsewhere in the walk's topological order, which costs no sort.
        if (canonical_) {
            sort_canonically();
        } else {
            std::reverse(order_.begin(), order_.end());
        }

        Total spins, staked, escape;
        double level = 0.0;
        for (std::size_t i = 0; i < order_.size(); ++i) {
            const Local &state = locals_[order_[i]];
            const double visits = mass_[order_[i]];
            level += visits;
            const double flow[2] = {win_share.times(visits), lose_share.times(visits)};
            for (int e = 0; e < 2; ++e) {
                const std::int32_t next = state.next[e];
                if (next < 0) {
                    exits_[-1 - next].flow += flow[e];
                    escape.add(flow[e]);
                }
            }
            const bool last = i + 1 == order_.size() ||
                              locals_[order_[i + 1]].stake != state.stake ||
                              ((locals_[order_[i + 1]].kinds ^ state.kinds) & 12u) != 0;
            if (last) {
                spins.add(level);
                staked.add(unpack((state.kinds >> 2) & 3u, state.stake).to_double() * level);
                level = 0.0;
            }
        }
        // Renewal: each visit of the peak leaves for good with chance
        // `escape` (formed from the exits, so it stays exact when returns are
        // likely), hence inflow / escape visits in all.
        const double visits = inflow / escape.value();
        spins_.add(visits * spins.value());
        staked_.add(visits * staked.value());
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
    bool canonical_;
    Ends ends_;
    Total spins_, staked_;

    std::vector<Peak> peaks_;
    SlotTable peak_index_{8};
    std::priority_queue<Queued> queue_;

    // The stretch being walked.
    std::vector<Local> locals_;
    SlotTable slots_{10};
    std::vector<Exit> exits_;
    std::vector<std::int32_t> end_exit_, peak_exit_;  // exit number by end, by peak
    struct PathFrame {
        std::int32_t local;
        int edge;
    };
    std::vector<PathFrame> path_;
    std::vector<std::int32_t> order_;  // post-order, then canonical
    std::vector<SortKey> keys_;
    std::vector<double> mass_;        // loss inflow and wins from ints, then visits
    std::vector<double> float_wins_;  // inflow by wins from float balances
};

}  // namespace

Analysis solve_by_peaks(const Rule &rule, Budget &budget) {
    return PeakSolver(rule, budget, of_whole_cents(rule)).solve();
}

}  // namespace exact
}  // namespace tovrek
