// column_of.hpp - the column of a winning number, the one copy of the mapping.
//
// The strategy reads the host's results through it; the simulated table and
// the outputs of `play` ask it through tovrek_columns._exact_odds.column_of, so
// that the table pays the column the strategy sees.
#pragma once

namespace tovrek {

// The column (1 to 3) of a number, or 0 when it lies in none (zero, or a number
// off the wheel).
constexpr int column_of(long long number) {
    if (number < 1 || number > 36) return 0;
    const int remainder = static_cast<int>(number % 3);
    return remainder == 0 ? 3 : remainder;
}

}  // namespace tovrek
