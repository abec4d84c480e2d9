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
    V base_unit;       // never rounded
    V balance;         // the tracked balance
    V last_balance;    // best balance reached at a win
    V bet_amount;      // stake of one spin, both columns together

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
    void rebuild() {
        for (int k = 0; k < 12; ++k) {
            winning_numbers_[k] = first_ + Money::integer(3 * k);
            winning_numbers_[12 + k] = second_ + Money::integer(3 * k);
        }
    }

    Money first_, second_;
    std::array<Money, 24> winning_numbers_;
};

}  // namespace tovrek
