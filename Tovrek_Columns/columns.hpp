// columns.hpp - the three roulette columns and the column pair of a table's
// recent history.
#pragma once

#include "ref.hpp"

namespace tovrek {

// True when `value` compares equal to one of column's numbers (column 1, 2 or
// 3 holds column, column + 3, ..., column + 33). Exact ints and floats are
// tested natively; any other value is compared with each number in ascending
// order through the interpreter, so its own __eq__ decides (and may raise).
bool in_column(PyObject *value, int column);

// get_corresponding_columns(casino, table): the pair (first, second) as a
// tuple, or None.
pyext::Ref get_corresponding_columns(PyObject *module, PyObject *casino, PyObject *table);

}  // namespace tovrek
