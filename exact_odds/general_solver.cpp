// general_solver.cpp - the chain solved whatever its form.
//
// The strongly connected groups of the whole chain are found while it is
// built, and each group's cycles are cut at a few states whose visits follow
// from one small linear system. Needed where rounding breaks the peaks form
// (e.g. a stake too small to grow).
#include "chain.hpp"

#include <algorithm>
#include <string>

namespace tovrek {
namespace exact {
namespace {

// Per-state flags.
constexpr std::uint8_t stops_flag = 1;        // the run ends in this state
constexpr std::uint8_t reaches_goal = 2;      // ... with the goal reached
constexpr std::uint8_t on_stack_flag = 4;     // on the component stack while exploring
constexpr std::uint8_t table_limit_flag = 8;  // ... stopped by the column maximum

// Marks the key of an end, which is its balance and whether the column
// maximum stopped it (limit_key).
constexpr std::uint8_t end_key = 0x40, limit_key = 0x80;

class GeneralSolver {
public:
    GeneralSolver(const Rule &rule, Budget &budget)
        : rule_(rule), budget_(budget), fresh_(rule.start().bet_amount) {}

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
    std::int32_t intern(const Progression &p);
    void expand(std::int32_t state);
    void explore();
    Analysis settle();
    void solve_single(std::int32_t state);
    void solve_group(std::size_t group);

    const Rule &rule_;
    Budget &budget_;
    Money fresh_;
    std::size_t peaks_ = 0;

    std::vector<Node> nodes_;
    SlotTable slots_{12};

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
        kinds = static_cast<std::uint8_t>(kind_code(p.balance) | end_key |
                                          (rule_.at_table_limit(p) ? limit_key : 0));
    }
    const std::uint32_t tag = tag_of(words[0], words[1], words[2], kinds);
    std::size_t at;
    const std::int32_t found = slots_.find(
        tag,
        [&](std::int32_t state) {
            const Node &known = nodes_[state];
            return known.words[0] == words[0] && known.words[1] == words[1] &&
                   known.words[2] == words[2] && known.kinds == kinds;
        },
        at);
    if (found != none) return found;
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
        if (kinds & limit_key) node.flags |= table_limit_flag;
    } else if (identical(p.balance, p.last_balance) && identical(p.bet_amount, fresh_)) {
        ++peaks_;
    }
    const std::int32_t state = static_cast<std::int32_t>(nodes_.size());
    nodes_.push_back(node);
    slots_.insert(at, tag, state);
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
    const Progression lost = rule_.spin(won);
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
        throw EndlessRun(
            "with these settings the run can reach a state it never leaves "
            "(the stake stops growing and the balance stops moving)");
    }
    // A state that can repeat itself at once is visited 1 / (1 - p) times per arrival.
    double visits = mass_[state];
    if (win_state == state) visits /= lose_chance;
    if (loss_state == state) visits /= win_chance;
    mass_[state] = visits;
    if (win_state != state) mass_[win_state] += win_share.times(visits);
    if (loss_state != state) mass_[loss_state] += lose_share.times(visits);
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
        throw EndlessRun(
            "with these settings the run can enter a cycle of states it never "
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
            const Chance chance[2] = {win_share, lose_share};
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
                const double flow = chance[e].times(visits);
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
                            (node.flags & reaches_goal) != 0,
                            (node.flags & table_limit_flag) != 0});
        } else {
            analysis.expected_spins += mass_[s];
            // Every stake is rounded already, so it is what the spin charges.
            analysis.expected_staked +=
                mass_[s] * unpack((node.kinds >> 4) & 3u, node.words[2]).to_double();
        }
    }
    summarise(ends, analysis);
    return analysis;
}

}  // namespace

Analysis solve_general(const Rule &rule, Budget &budget) {
    return GeneralSolver(rule, budget).solve();
}

}  // namespace exact
}  // namespace tovrek
