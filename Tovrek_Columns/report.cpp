// report.cpp - outcome label, saved lists, run record, report e-mail.
#include "report.hpp"

#include "clock.hpp"
#include "host.hpp"

namespace tovrek {

namespace {

using pyext::Ref;

using pyext::Name;

const Name date_format("%d/%m/%Y"), sender_variable("TOVREK_COLUMNS_SENDER");
// The C++ name differs from the attribute's: the Windows C runtime defines that one as a macro.
const Name environment_name("environ"), get_name("get");

Ref new_string(const char *text) { return Ref::steal(PyUnicode_FromString(text)); }

// The whole seconds since `start`, cut toward zero: int(end - start).
Ref whole_seconds(PyObject *end, PyObject *start) {
    Ref elapsed = Ref::steal(PyNumber_Subtract(end, start));
    return Ref::steal(PyNumber_Long(elapsed.get()));
}

}  // namespace

const pyext::Name strategy_name("Tovrek Columns");

const char *label(Outcome outcome) noexcept {
    switch (outcome) {
        case Outcome::Won: return "Won";
        case Outcome::Lost: return "Lost";
        case Outcome::TableLimit: return "Table Limit";
        default: return "Tied";
    }
}

Outcome outcome_of(const RunEnd &run) {
    Money target = run.initial_balance + run.goal;
    if (run.balance >= target) return Outcome::Won;
    // The whole stake above the loss floor, where the loop asks for one column's.
    Money floor = run.initial_balance - run.max_loss;
    Money stake = rounded(run.bet_amount);
    Money needed = floor + stake;
    if (run.balance < needed && compare(run.balance, run.initial_balance, Py_NE)) {
        return Outcome::Lost;
    }
    Money per_column = rounded(run.bet_amount / Money::integer(2));
    if (per_column > run.max_dozen) return Outcome::TableLimit;
    return Outcome::Tied;
}

Ref report_sender() {
    Ref os = Ref::steal(PyImport_ImportModule("os"));
    Ref environment = pyext::getattr(os.get(), environment_name);
    Ref value = pyext::call_method(environment.get(), get_name, sender_variable);
    if (PyUnicode_Check(value.get()) && PyUnicode_GetLength(value.get()) > 0) return value;
    return new_string(default_report_sender);
}

void report(PyObject *module, const RunEnd &run) {
    Ref outcome = new_string(label(outcome_of(run)));

    Ref end = timing::wall_clock(module);
    Ref seconds = whole_seconds(end.get(), run.start);
    Ref total_time = host::format_time(module, seconds.get());

    Ref formatted_date = timing::today(module, date_format);

    host::save_balance(module, run.spins);
    host::save_balance(module, run.balances);

    Ref initial_balance = run.initial_balance.object();
    Ref goal = run.goal.object();
    Ref balance = run.balance.object();
    {
        PyObject *entries[9] = {
            formatted_date.get(),  run.casino, strategy_name.get(), run.base_unit,
            initial_balance.get(), goal.get(), balance.get(),       outcome.get(),
            total_time.get()};
        Ref record = Ref::steal(PyList_New(9));
        for (Py_ssize_t i = 0; i < 9; ++i) {
            Py_INCREF(entries[i]);
            PyList_SET_ITEM(record.get(), i, entries[i]);
        }
        host::save_data(module, record.get());
    }

    // The e-mail puts the balance before the goal; the record, after it.
    PyObject *const email[11] = {
        run.casino,   run.table,        run.to_addr,           outcome.get(),
        run.currency, run.base_unit,    initial_balance.get(), balance.get(),
        goal.get(),   total_time.get(), strategy_name.get()};
    Ref sender = report_sender();
    host::send_email(module, email, sender.get());
}

}  // namespace tovrek
