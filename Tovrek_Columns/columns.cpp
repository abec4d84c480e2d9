// columns.cpp - the column mapping: the two most recent distinct columns among
// the last 13 results, read anew from the host at every position.
#include "columns.hpp"

#include "column_of.hpp"
#include "host.hpp"

#include <cmath>
#include <optional>

namespace tovrek {

namespace {

constexpr int history_window = 13;

}  // namespace

bool in_column(PyObject *value, int column) {
    if (PyLong_CheckExact(value)) {
        const std::optional<long long> number = pyext::exact_int64(value);
        return number && column_of(*number) == column;
    }
    if (PyFloat_CheckExact(value)) {
        double number = PyFloat_AS_DOUBLE(value);
        if (!(number >= 1.0 && number <= 36.0) || std::floor(number) != number) return false;
        return column_of(static_cast<long long>(number)) == column;
    }
    for (int number = column; number <= 36; number += 3) {
        pyext::Ref item = pyext::new_int(number);
        int equal = PyObject_RichCompareBool(item.get(), value, Py_EQ);
        pyext::check(equal);
        if (equal) return true;
    }
    return false;
}

pyext::Ref get_corresponding_columns(PyObject *module, PyObject *casino, PyObject *table) {
    auto read = [&](int position) {
        pyext::Ref where = pyext::new_int(position);
        return host::result_check(module, casino, table, where.get());
    };
    auto pair = [](int first, int second) {
        return pyext::Ref::steal(Py_BuildValue("(ii)", first, second));
    };
    // The three tests look at whatever value was read last, so a scan that
    // ends without a pair leaves the value of position 13 for the next test.
    const int others[4][2] = {{0, 0}, {2, 3}, {1, 3}, {1, 2}};
    pyext::Ref result;
    for (int i = 1; i <= history_window; ++i) {
        result = read(i);
        for (int first = 1; first <= 3; ++first) {
            if (!in_column(result.get(), first)) continue;
            for (int j = i + 1; j <= history_window; ++j) {
                result = read(j);
                for (int second : others[first]) {
                    if (in_column(result.get(), second)) return pair(first, second);
                }
            }
        }
    }
    return pyext::Ref::borrow(Py_None);
}

}  // namespace tovrek
