// report.hpp - the end of a live run: outcome label, saved point lists, run
// record and report e-mail.
#pragma once

#include "money.hpp"
#include "names.hpp"
#include "ref.hpp"

namespace tovrek {

// The strategy's name in the run record, the report and the live window.
extern const pyext::Name strategy_name;

enum class Outcome { Won, Lost, TableLimit, Tied };

// "Won", "Lost", "Table Limit" or "Tied".
const char *label(Outcome outcome) noexcept;

// The figures of a run whose loop has ended. Money values are the rounded
// settings and the final betting state.
struct RunEnd {
    PyObject *casino, *table, *currency, *base_unit, *to_addr;
    PyObject *start;             // time.time() at the start of the run
    PyObject *spins, *balances;  // the run's point lists
    Money initial_balance, goal, max_loss, max_dozen;
    Money balance, bet_amount;
};

// The first label that holds, tested in the order Won, Lost, Table Limit.
Outcome outcome_of(const RunEnd &run);

// Labels the outcome, then hands the host the duration, the two point lists,
// the run record and the report e-mail, in that order.
void report(PyObject *module, const RunEnd &run);

// The sender of the report e-mail: $TOVREK_COLUMNS_SENDER when set and not
// empty, read now; otherwise the default below.
pyext::Ref report_sender();
inline constexpr const char *default_report_sender = "reports@tovrek-columns.invalid";

}  // namespace tovrek
