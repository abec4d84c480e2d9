// betting_rule.hpp - the stake progression and the covered column pair.
//
// Two columns are covered with equal stakes. A loss adds one base unit per
// column; a win that brings the balance back to its best level so far resets
// the stake to one base unit per column. The live run and the simulated run
// share this rule and differ only where their arithmetic differs:
//  - Live: a win pays 3 x round(bet / 2), and the best level is compared and
//    stored rounded;
//  - Simulated: a win pays round(3 x bet / 2), compared and stored as is.
// The value type `V` supplies the interpreter's arithmetic (`Money`, or a
// native stand-in with identical results), `rounded(V)` and `constant<V>(n)`.
#pragma once

#include "money.hpp"

#include <array>
#include <optional>
#include <utility>

namespace tovrek {

template <class V>
V constant(long long value);
template <>
inline Money constant<Money>(long long value) {
    return Money::integer(value);
}

enum class Flavour { Live, Simulated };

template <class V, Flavour F>
struct StakeProgression {
    V base_unit;     // never rounded
    V balance;       // the tracked balance
    V last_balance;  // best balance reached at a win
    V bet_amount;    // stake of one spin, both columns together

    // `initial_balance` is already rounded by the caller.
    StakeProgression(const V &unit, const V &initial_balance)
        : base_unit(unit), balance(initial_balance), last_balance(initial_balance),
          bet_amount(fresh_stake(unit)) {}

    static V fresh_stake(const V &unit) { return rounded(constant<V>(2) * unit); }

    // The stake on each of the two columns, computed afresh at each use.
    V per_column_stake() const { return rounded(bet_amount / constant<V>(2)); }

    // The whole stake goes down before the number is known.
    void charge() { balance = rounded(balance - rounded(bet_amount)); }

    void win() {
        if (F == Flavour::Live) {
            balance = rounded(balance + constant<V>(3) * per_column_stake());
            if (balance >= rounded(last_balance)) {
                last_balance = rounded(balance);
                bet_amount = fresh_stake(base_unit);
            }
        } else {
            balance = rounded(balance + rounded(constant<V>(3) * bet_amount / constant<V>(2)));
            if (balance >= last_balance) {
                last_balance = balance;
                bet_amount = fresh_stake(base_unit);
            }
        }
    }

    // Zero included: one more base unit on each column.
    void lose() { bet_amount = rounded(bet_amount + constant<V>(2) * base_unit); }
};

// The covered pair of the live run: `first` entered most recently.
class ColumnPair {
public:
    ColumnPair(Money first, Money second) : first_(std::move(first)), second_(std::move(second)) {
        rebuild();
    }

    const Money &first() const noexcept { return first_; }
    const Money &second() const noexcept { return second_; }

    // `number in winning_numbers`: the twelve numbers of the first column, then
    // those of the second, tested in that order.
    bool covers(const Money &number) const {
        for (const Money &covered : winning_numbers_) {
            if (equal_in_membership(covered, number)) return true;
        }
        return false;
    }

    // After a scored non-zero number: its column enters the pair unless it is
    // covered already; the older covered column leaves. The covered numbers are
    // rebuilt either way.
    void follow(const Money &number) {
        Money remainder = number % Money::integer(3);
        Money column = compare(remainder, Money::integer(0), Py_EQ) ? Money::integer(3) : remainder;
        if (compare(column, first_, Py_NE) && compare(column, second_, Py_NE)) {
            second_ = first_;
            first_ = std::move(column);
        }
        rebuild();
    }

private:
    // All of the first column's numbers, then all of the second's, so that
    // the additions run in the order of the list.
    void rebuild() {
        for (int k = 0; k < 12; ++k) winning_numbers_[k] = first_ + Money::integer(3 * k);
        for (int k = 0; k < 12; ++k) winning_numbers_[12 + k] = second_ + Money::integer(3 * k);
    }

    Money first_, second_;
    std::array<Money, 24> winning_numbers_;
};

// The live run's betting state: the progression, and the covered pair from
// the first placed bet on.
class LiveBetting {
public:
    LiveBetting(const Money &base_unit, const Money &initial_balance)
        : progression_(base_unit, initial_balance) {}

    const StakeProgression<Money, Flavour::Live> &progression() const noexcept {
        return progression_;
    }
    const Money &balance() const noexcept { return progression_.balance; }
    Money per_column_stake() const { return progression_.per_column_stake(); }

    // True until the first pair has been chosen.
    bool check() const noexcept { return !pair_; }
    const ColumnPair &pair() const { return *pair_; }
    void choose_first_pair(Money first, Money second) {
        pair_.emplace(std::move(first), std::move(second));
    }

    void charge() { progression_.charge(); }

    // Scores a winning number against the covered pair. A number read before
    // any bet was placed has no pair to be judged against and is passed over;
    // returns whether it was scored.
    bool score(const Money &number) {
        if (!pair_) return false;
        if (pair_->covers(number)) {
            progression_.win();
        } else {
            progression_.lose();
        }
        // Zero moves nothing.
        if (compare(number, Money::integer(0), Py_EQ)) return true;
        pair_->follow(number);
        return true;
    }

private:
    StakeProgression<Money, Flavour::Live> progression_;
    std::optional<ColumnPair> pair_;
};

}  // namespace tovrek
