// live_run.cpp - the live loop: start-up, passes, stop tests.
//
// Every amount is a `Money`, so the numbers handed to the host keep the types
// the interpreter's arithmetic would give them (integer settings stay
// integers until a win pays half a stake). The betting rule decides stakes and
// columns; this file orders the host calls around it.
#include "live_run.hpp"

#include "betting_rule.hpp"
#include "builtins.hpp"
#include "clock.hpp"
#include "globals.hpp"
#include "host.hpp"
#include "live_stop.hpp"
#include "money.hpp"
#include "report.hpp"

#include <optional>
#include <utility>

namespace tovrek {

namespace {

using pyext::Ref;

namespace name {
const pyext::Name window_title("Live Stats"), icon_path("assets/Rondavo_logo.ico"),
    get_corresponding_columns("get_corresponding_columns"), items("items");
}  // namespace name

// `first, second = value`, with the interpreter's errors for anything that is
// not an iterable of exactly two items.
std::pair<Ref, Ref> unpack_pair(PyObject *value) {
    Ref iterator = Ref::steal_or_null(PyObject_GetIter(value));
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value)->tp_iter == nullptr &&
            !PySequence_Check(value)) {
            pyext::raise_error(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                               Py_TYPE(value)->tp_name);
        }
        throw pyext::PythonError{};
    }
    Ref items[2];
    for (int i = 0; i < 2; ++i) {
        items[i] = Ref::steal_or_null(PyIter_Next(iterator.get()));
        if (!items[i]) {
            if (!PyErr_Occurred())
                pyext::raise_error(PyExc_ValueError,
                                   "not enough values to unpack (expected 2, got %d)", i);
            throw pyext::PythonError{};
        }
    }
    Ref extra = Ref::steal_or_null(PyIter_Next(iterator.get()));
    if (extra) pyext::raise_text(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (PyErr_Occurred()) throw pyext::PythonError{};
    return {std::move(items[0]), std::move(items[1])};
}

class LiveRun {
public:
    LiveRun(PyObject *module, const StrategyArguments &arguments)
        : module_(module), a_(arguments) {}

    void play() {
        start_up();
        while (may_go_on()) {
            pass();
            pyext::check(PyErr_CheckSignals());
        }
        finish();
    }

private:
    void start_up() {
        start_ = timing::wall_clock(module_);
        initial_balance_ = rounded(Money::from(a_.initial_balance));
        max_loss_ = rounded(Money::from(a_.max_loss));
        goal_ = rounded(Money::from(a_.goal));
        {
            Ref limits = host::max_bets(module_, a_.casino, a_.table);
            Ref index = pyext::new_int(5);
            max_dozen_ = Money::steal(Ref::steal(PyObject_GetItem(limits.get(), index.get())));
        }
        betting_.emplace(Money::from(a_.base_unit), initial_balance_);
        spins_ = Ref::steal(PyList_New(0));
        balances_ = Ref::steal(PyList_New(0));

        wait_for_light_table();

        if (live_stats()) {
            Ref starting_balance = initial_balance_.object();
            live_graph_ = host::new_live_graph(module_, name::window_title, strategy_name,
                                               name::icon_path, starting_balance.get());
            // The window opens on the point (0, initial balance), in lists of
            // its own: the run's lists start empty.
            Ref zero = pyext::new_int(0);
            Ref first_spins = Ref::steal(PyList_New(0));
            pyext::check(PyList_Append(first_spins.get(), zero.get()));
            Ref first_balances = Ref::steal(PyList_New(0));
            pyext::check(PyList_Append(first_balances.get(), starting_balance.get()));
            show(first_spins.get(), first_balances.get(), zero.get());
        }
    }

    // While the table is lit, mute it and speak once, then poll without pause.
    // Each loop that waits on the host checks for signals: host calls to C
    // functions run no Python code that would. For the same reason the wait
    // lets go of the interpreter lock between polls, so that a host thread
    // that updates the table state gets its turn, as under a Python loop.
    void wait_for_light_table() {
        bool mute_called = false;
        bool message_told = false;
        while (pyext::truth(host::is_light(module_, a_.casino, a_.table).get())) {
            pyext::check(PyErr_CheckSignals());
            Py_BEGIN_ALLOW_THREADS Py_END_ALLOW_THREADS if (!mute_called) {
                host::mute(module_, a_.casino, a_.table);
                mute_called = true;
            }
            if (!message_told) {
                host::speak_message(module_);
                Ref seconds = pyext::new_int(7);
                timing::pause(module_, seconds.get());
                host::speak_message(module_);
                message_told = true;
            }
        }
    }

    bool may_go_on() {
        return live_stop(
                   betting_->balance(), initial_balance_, max_loss_, goal_,
                   [this] { return betting_->per_column_stake(); }, max_dozen_) == LiveStop::GoOn;
    }

    void pass() {
        Ref unit_counts_dict;
        {
            Ref stake = betting_->per_column_stake().object();
            unit_counts_dict = host::find_best_combination(module_, a_.casino, a_.table,
                                                           a_.currency, stake.get(), a_.version);
        }
        if (pyext::truth(host::can_I_bet(module_, a_.casino, a_.table).get())) {
            place(unit_counts_dict.get());
        }
        betting_->charge();
        {
            Ref second = pyext::new_int(1);
            timing::pause(module_, second.get());
        }
        just_start_ = false;
        if (pyext::truth(host::bet_time_closed(module_, a_.casino, a_.table).get()) &&
            pyext::truth(host::can_I_bet(module_, a_.casino, a_.table).get())) {
            ++spin_;
            Ref newest = pyext::new_int(1);
            Money result =
                Money::steal(host::result_check(module_, a_.casino, a_.table, newest.get()));
            betting_->score(result);
        }
    }

    void place(PyObject *unit_counts_dict) {
        Ref balance = betting_->balance().object();
        append_points(balance.get());
        if (!just_start_ && live_stats()) {
            Ref stake = rounded(betting_->progression().bet_amount).object();
            show(spins_.get(), balances_.get(), stake.get());
        }
        if (betting_->check()) choose_first_pair();
        Ref first = betting_->pair().first().object();
        click_combination(unit_counts_dict, first.get(), balance.get());
        Ref second = betting_->pair().second().object();
        click_combination(unit_counts_dict, second.get(), balance.get());
    }

    // The column mapping is the module global of that name at this moment.
    void choose_first_pair() {
        Ref mapping = pyext::load_global(module_, name::get_corresponding_columns);
        Ref pair = pyext::call(mapping.get(), a_.casino, a_.table);
        if (pair.get() == Py_None) {
            // A table with no two columns in its recent history: start on the
            // pair the simulated run plays.
            betting_->choose_first_pair(Money::integer(1), Money::integer(2));
            return;
        }
        auto [n, m] = unpack_pair(pair.get());
        betting_->choose_first_pair(Money::from(n.get()), Money::from(m.get()));
    }

    // for v, c in unit_counts_dict.items(): select v, then c clicks on `column`.
    void click_combination(PyObject *unit_counts_dict, PyObject *column, PyObject *balance) {
        Ref pairs = pyext::call_method(unit_counts_dict, name::items);
        Ref iterator = Ref::steal(PyObject_GetIter(pairs.get()));
        while (Ref item = Ref::steal_or_null(PyIter_Next(iterator.get()))) {
            auto [value, count] = unpack_pair(item.get());
            Ref initial_balance = initial_balance_.object();
            host::click_at_base_unit(module_, a_.casino, a_.table, a_.currency, value.get(),
                                     balance, initial_balance.get(), a_.version);
            Ref clicks = pyext::call(builtins().range, count.get());
            Ref click_iterator = Ref::steal(PyObject_GetIter(clicks.get()));
            while (Ref click = Ref::steal_or_null(PyIter_Next(click_iterator.get()))) {
                host::click_on_column(module_, a_.casino, a_.table, column);
                Ref seconds = pyext::new_float(0.01);
                timing::pause(module_, seconds.get());
                pyext::check(PyErr_CheckSignals());
            }
            if (PyErr_Occurred()) throw pyext::PythonError{};
        }
        if (PyErr_Occurred()) throw pyext::PythonError{};
    }

    void finish() {
        Ref balance = betting_->balance().object();
        append_points(balance.get());
        if (live_stats()) {
            Ref zero = pyext::new_int(0);
            show(spins_.get(), balances_.get(), zero.get());
        }
        report(module_,
               RunEnd{a_.casino, a_.table, a_.currency, a_.base_unit, a_.to_addr, start_.get(),
                      spins_.get(), balances_.get(), initial_balance_, goal_, max_loss_, max_dozen_,
                      betting_->balance(), betting_->progression().bet_amount});
        if (live_stats()) host::run(window());
    }

    void append_points(PyObject *balance) {
        Ref spin = pyext::new_int(spin_ - 1);
        pyext::check(PyList_Append(spins_.get(), spin.get()));
        pyext::check(PyList_Append(balances_.get(), balance));
    }

    // update_graph, then keep_alive right after it.
    void show(PyObject *spins, PyObject *balances, PyObject *stake) {
        PyObject *graph = window();
        host::update_graph(graph, strategy_name, spins, balances, stake);
        host::keep_alive(graph);
    }

    // `liveStats` is asked for its truth afresh at every test.
    bool live_stats() const { return pyext::truth(a_.liveStats); }

    // A `liveStats` that was false when the window would have opened leaves
    // no window to feed.
    PyObject *window() const {
        if (!live_graph_) {
            pyext::raise_text(PyExc_UnboundLocalError,
                              "cannot access local variable 'live_graph' where it is not "
                              "associated with a value");
        }
        return live_graph_.get();
    }

    PyObject *module_;
    const StrategyArguments &a_;
    Ref start_;
    Money initial_balance_, goal_, max_loss_, max_dozen_;
    std::optional<LiveBetting> betting_;  // from start-up on
    long long spin_ = 1;                  // winning numbers read so far, plus 1
    bool just_start_ = true;              // until the first pass's pause has ended
    Ref spins_, balances_;
    Ref live_graph_;
};

}  // namespace

pyext::Ref strategy(PyObject *module, const StrategyArguments &arguments) {
    LiveRun(module, arguments).play();
    return Ref::borrow(Py_None);
}

}  // namespace tovrek
