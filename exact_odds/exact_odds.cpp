// exact_odds.cpp - the `tovrek_columns._exact_odds` module: the exact chance
// of the simulated run reaching its goal, with its expected spins, expected
// final balance and the distribution of its final balance.
#include "arguments.hpp"
#include "base_unit_skip.hpp"
#include "column_of.hpp"
#include "globals.hpp"
#include "live_stop.hpp"
#include "analysis.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#endif

namespace tovrek {

namespace {

using pyext::Parameters;
using pyext::raise_error;
using pyext::Ref;
using pyext::Wording;

// One of these belongs to each module object, in memory CPython allocates zeroed from the size
// given in `definition`. The field is therefore null until `execute` fills it; from then on it
// holds an owned reference, which `traverse` shows to the garbage collector and `clear` drops.
struct ModuleState {
    PyObject *budget_error;  // StateBudgetExceeded
};

// The result is a reference into the module's own memory, used without a null test, so the module
// must already have its state allocated. The functions that raise the budget error take `module`
// for this reason: there is no global to fall back on.
ModuleState &state_of(PyObject *module) {
    return *static_cast<ModuleState *>(PyModule_GetState(module));
}

// Counting the states a small budget would need stops here.
constexpr std::size_t recount_limit = 5000000;
// The dense solver counts states without numbering them; the others number
// them in 32 bits and stop at exact::largest_numbered_states.
constexpr std::size_t largest_max_states = std::size_t{1} << 40;
// Bounds a count the caller asks for. The default taken from `available_cores` is returned as it
// is and is not held to this limit.
constexpr int largest_threads = 1024;
// Ints beyond this size could leave 64 bits in the run's arithmetic.
constexpr long long largest_amount = 1LL << 50;

// The names stand in the same order as the parameters of `analyse_settings` after `module`, and
// the two must change together. The last number is how many are required: here the first 6, so
// `rule`, `threads`, `cancelled` and `column_max` may be left out and then arrive as null, which
// the converters below treat as the default.
Parameters<10> analyse_parameters("analyse",
                                  {"base_unit", "initial_balance", "goal", "max_loss", "max_states",
                                   "method", "rule", "threads", "cancelled", "column_max"},
                                  Wording::Interpreter, 6);

// An amount as the simulated run would take it: an int or a float.
Money amount(PyObject *value, const char *name) {
    // The exact check turns away subclasses of int, so True or False ends in the TypeError below
    // instead of counting as 1 or 0.
    if (PyLong_CheckExact(value)) {
        // `exact_int64` gives no value for an int past 64 bits, so that case has to be tested
        // before the comparisons. The limit itself is accepted: 1125899906842624 (2**50) passes
        // and 1125899906842625 raises OverflowError, as do the same sizes below zero.
        const std::optional<long long> number = pyext::exact_int64(value);
        if (!number || *number > largest_amount || *number < -largest_amount)
            raise_error(PyExc_OverflowError,
                        "%s is too large for the exact analysis (at most 2**50 in size)", name);
        // Ints and floats stay different kinds of Money from here on. This matters later, where an
        // int and a float of equal value have to be recognised as one final balance.
        return Money::integer(*number);
    }
    // A float has no size limit here, unlike an int. Amounts the solvers cannot handle are
    // reported by them, as `OutsideNativeRange` or another error.
    if (PyFloat_CheckExact(value)) return Money::real(PyFloat_AS_DOUBLE(value));
    raise_error(PyExc_TypeError, "%s must be an int or a float, not %.200s", name,
                Py_TYPE(value)->tp_name);
}

// None (or absent): no column maximum; else a positive amount, for the live
// rule only (the simulated run has no maximum).
std::optional<Money> column_maximum(PyObject *value, exact::RunRule rule) {
    // Null means the argument was left out and None that it was passed as such; both leave the
    // maximum unset, whichever rule is in force.
    if (value == nullptr || value == Py_None) return std::nullopt;
    const Money maximum = amount(value, "column_max");
    // Written as "not greater than zero" so that every amount for which that comparison is false
    // is refused, not just those known to be zero or less.
    if (!(maximum > Money::integer(0)))
        raise_error(PyExc_ValueError, "column_max must be positive, not %R", value);
    // The sign is tested before the rule, so a maximum of -5 with the simulated rule is reported
    // as not positive rather than as a maximum the rule lacks.
    if (rule != exact::RunRule::Live)
        raise_error(PyExc_ValueError,
                    "the simulated run's rule has no column maximum (column_max needs "
                    "rule='live')");
    return maximum;
}

// None: the default budget, by time and memory (0 here).
std::size_t state_budget(PyObject *value) {
    // 0 can serve as the mark for the default budget because an explicit 0 is refused below.
    // Callers test for 0 and then pass `largest_max_states` together with the default allowance.
    if (value == Py_None) return 0;
    if (!PyLong_CheckExact(value))
        raise_error(PyExc_TypeError, "max_states must be an int or None, not %.200s",
                    Py_TYPE(value)->tp_name);
    const std::optional<long long> number = pyext::exact_int64(value);
    // The cast to unsigned comes after the test for values below 1, so a negative number cannot
    // turn into a huge one there. The accepted range is 1 to 1099511627776 (2**40), both included.
    if (!number || *number < 1 || static_cast<unsigned long long>(*number) > largest_max_states)
        raise_error(PyExc_ValueError, "max_states must be from 1 to %zu",
                    static_cast<std::size_t>(largest_max_states));
    return static_cast<std::size_t>(*number);
}

// "auto" (dense for whole cents, else by peaks where the chain allows it, else
// general), "dense", "peaks" or "general".
exact::Method method_of(PyObject *value) {
    // Without this check the comparisons would be handed something that is not a str. Other types,
    // and strings that match none of the names, fall through to the same ValueError, which shows
    // the value by its repr.
    if (PyUnicode_Check(value)) {
        if (PyUnicode_CompareWithASCIIString(value, "auto") == 0) return exact::Method::Automatic;
        if (PyUnicode_CompareWithASCIIString(value, "peaks") == 0) return exact::Method::Peaks;
        if (PyUnicode_CompareWithASCIIString(value, "general") == 0) return exact::Method::General;
        if (PyUnicode_CompareWithASCIIString(value, "dense") == 0) return exact::Method::Dense;
    }
    raise_error(PyExc_ValueError, "method must be 'auto', 'dense', 'peaks' or 'general', not %R",
                value);
}

// "simulated" (the default) or "live": whose rule the chain follows.
exact::RunRule rule_of(PyObject *value) {
    // Null stands for an argument left out, and `cost_settings` passes it on purpose to get the
    // simulated rule. None is not a synonym here: it is no str, so it ends in the ValueError.
    if (value == nullptr) return exact::RunRule::Simulated;
    if (PyUnicode_Check(value)) {
        if (PyUnicode_CompareWithASCIIString(value, "simulated") == 0)
            return exact::RunRule::Simulated;
        if (PyUnicode_CompareWithASCIIString(value, "live") == 0) return exact::RunRule::Live;
    }
    raise_error(PyExc_ValueError, "rule must be 'simulated' or 'live', not %R", value);
}

// The cores this process may run on (its affinity), at least 1.
unsigned available_cores() {
#if defined(_WIN32)
    DWORD_PTR process = 0, system = 0;
    // The mask can come back as zero even when the call succeeds, as Windows does for a process
    // with threads in several processor groups. The general count at the end of the function is
    // used then.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        unsigned count = 0;
        // Each step clears the lowest set bit, so the loop runs once per allowed core. A mask of
        // binary 1011 becomes 1010, then 1000, then 0, which counts 3.
        for (; process != 0; process &= process - 1) ++count;
        return count;
    }
#elif defined(__linux__)
    cpu_set_t set;
    // The call fails where the kernel's mask does not fit in a `cpu_set_t`, as on a machine with
    // very many processors. The function then falls through to the general count instead of
    // reporting an error.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    // The standard lets this return 0 when the number is not known, hence the floor of 1 on the
    // next line.
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

// None (or absent): every core the process may use; else a count from 1.
unsigned thread_count(PyObject *value) {
    if (value == nullptr || value == Py_None) return available_cores();
    // As for amounts, the exact check refuses a bool, so `threads=True` is a TypeError and not one
    // thread.
    if (!PyLong_CheckExact(value))
        raise_error(PyExc_TypeError, "threads must be an int or None, not %.200s",
                    Py_TYPE(value)->tp_name);
    const std::optional<long long> number = pyext::exact_int64(value);
    // The missing value is tested first, since an int past 64 bits has none to compare. 1 and 1024
    // are both accepted; 0 is an error, not a way to ask for the default.
    if (!number || *number < 1 || *number > largest_threads)
        raise_error(PyExc_ValueError, "threads must be from 1 to %d", largest_threads);
    return static_cast<unsigned>(*number);
}

// `needed` is the number of states the settings take, when it is known (0
// when counting them would cost more than the budget allows).
// Over the default budget, `text` says what the settings would need and
// max_states is None.
[[noreturn]] void raise_budget_error(PyObject *module, std::size_t max_states, std::size_t needed,
                                     const std::string &text) {
    // This reference is borrowed from the module state, which keeps the exception type alive while
    // the error is built.
    PyObject *type = state_of(module).budget_error;
    Ref message =
        !text.empty() ? Ref::steal(PyUnicode_FromString(text.c_str()))
        : needed == 0
            ? Ref::steal(PyUnicode_FromString(exact::StateBudgetExceeded(max_states).what()))
            : Ref::steal(PyUnicode_FromFormat(
                  "the settings need %zu states, more than the state budget of %zu", needed,
                  max_states));
    // The instance is made by hand, not left to `PyErr_SetObject`, because the two attributes must
    // be on it before it is raised. A caller can then read `max_states` and `states_needed`
    // without parsing the message.
    Ref instance = pyext::call(type, message.get());
    // A non-empty text marks the default budget, for which there is no number of states to report.
    // With a budget of 1000 and an empty text the attribute is 1000.
    Ref budget =
        !text.empty() ? Ref::borrow(Py_None) : pyext::new_int(static_cast<long long>(max_states));
    pyext::check(PyObject_SetAttrString(instance.get(), "max_states", budget.get()));
    // 0 means the count is unknown and becomes None, so Python code does not mistake it for a run
    // without states. The cast to a signed 64-bit number is why `run_analysis` caps its estimate
    // below 2**63.
    Ref states_needed =
        needed == 0 ? Ref::borrow(Py_None) : pyext::new_int(static_cast<long long>(needed));
    pyext::check(PyObject_SetAttrString(instance.get(), "states_needed", states_needed.get()));
    // The interpreter's error indicator is set first and the C++ exception thrown after it:
    // `PythonError` carries no details here and tells the callers that the error is already in
    // place.
    PyErr_SetObject(type, instance.get());
    throw pyext::PythonError{};
}

// The states counted to name what a budget below the default would need: a
// bounded multiple of that budget, so the error costs no more than it.
std::size_t recount_budget(std::size_t max_states) {
    // A budget of 1000 gives 64000, which is raised to the least of 65536. A budget of 10000 gives
    // 640000, and one of 100000 is held at 5000000.
    constexpr std::size_t factor = 64, least = std::size_t{1} << 16;
    // The division comes first so that the product is formed only for budgets up to 78125 (5000000
    // / 64). A larger one goes straight to the limit, and the multiplication cannot overflow.
    const std::size_t bound =
        max_states > recount_limit / factor ? recount_limit : max_states * factor;
    return bound < least ? least : bound;
}

// What an analysis came to, worked out without the interpreter.
struct Outcome {
    // Left as default constructed when `over_budget` is set, so callers must look at that flag
    // before they read any figure.
    exact::Analysis analysis;
    bool over_budget = false;
    std::size_t budget = 0;  // the budget that ran out (0: the default one)
    std::size_t needed = 0;  // states the settings take, when counted (over budget)
    std::string message;     // over the default budget: what the settings would need
};

// The analysis, and over the budget the count of the states it needs where
// that count stays within `recount_budget`. An error the count meets (a run
// that never ends, a chain no solver takes) is the real answer, and is thrown.
// A budget of 0 is the default one.
Outcome run_analysis(const exact::Settings &settings, std::size_t max_states, exact::Method method,
                     const std::function<void()> &poll, unsigned threads) {
    Outcome outcome;
    // A budget given by the caller switches the allowance off, and the number of states is then
    // the limit. Without one the allowance decides, and `largest_max_states` is passed just as an
    // outer bound.
    const exact::Allowance *allowance = max_states == 0 ? &exact::default_allowance : nullptr;
    try {
        outcome.analysis =
            exact::analyse(settings, max_states == 0 ? largest_max_states : max_states, method,
                           poll, threads, allowance);
        return outcome;
    } catch (const exact::OverAllowance &error) {
        // `budget` stays 0 on this path, and the message, not the number, is what tells
        // `raise_budget_error` that the default budget was in force.
        outcome.over_budget = true;
        // Far beyond the budget the estimate may pass 64 bits: said as their top.
        constexpr double most = 9.2e18;
        outcome.needed = static_cast<std::size_t>(error.states() < most ? error.states() : most);
        outcome.message = error.what();
        return outcome;
    } catch (const exact::StateBudgetExceeded &error) {
        // Only noted here. The second attempt runs after this handler has ended, outside the first
        // `try`, so its own errors go straight to the caller.
        outcome.over_budget = true;
        outcome.budget = error.budget();
    }
    // The default budget is left out because its error already has an estimate. So are budgets of
    // 5000000 and more, since the recount goes no further than that and could not find a larger
    // number.
    if (max_states != 0 && max_states < recount_limit) {
        try {
            // The recount is a whole second analysis with a larger budget, of which just the
            // number of states is kept. With a budget of 1000 and settings that take 40000 states,
            // it runs within 65536 and `needed` becomes 40000. It gets the same `poll`, so it can
            // be interrupted as well.
            outcome.needed =
                exact::analyse(settings, recount_budget(max_states), method, poll, threads).states;
        } catch (const exact::StateBudgetExceeded &) {
            outcome.needed = 0;
        } catch (const std::bad_alloc &) {
            // Running out of memory here says nothing about the caller's settings at the budget
            // they chose. It is treated as an unknown count, so the budget error is still the one
            // reported.
            outcome.needed = 0;
        }
    }
    return outcome;
}

// The interpreter lock let go while the analysis works, taken back to run
// the signal handlers and to ask `cancelled` (a callable, or null) whether to
// stop: only the main thread runs handlers, so an analysis on another thread
// hears of Ctrl-C that way.
class LockReleased {
public:
    // Must be built with the interpreter lock held, and no Python object may be touched while it
    // lives except inside `check_signals`. `cancelled` is not given a reference of its own, so the
    // caller must keep it alive for as long.
    explicit LockReleased(PyObject *cancelled)
        : cancelled_(cancelled), state_(PyEval_SaveThread()) {}
    // Runs during unwinding too, before a handler outside the scope is entered. That is what lets
    // the `catch` blocks of the callers raise Python errors.
    ~LockReleased() {
        if (state_) PyEval_RestoreThread(state_);
    }
    // A copy would hold the same thread state and restore it a second time, so copying is ruled
    // out.
    LockReleased(const LockReleased &) = delete;
    LockReleased &operator=(const LockReleased &) = delete;

    // A handler's exception (KeyboardInterrupt) ends the analysis, the lock
    // held; so does a true answer of `cancelled`, as KeyboardInterrupt.
    void check_signals() {
        // The saved state belongs to the thread that built this object, so this must be called on
        // that thread, not on a worker of the analysis.
        PyEval_RestoreThread(state_);
        // Null means "the lock is held". If one of the next two checks throws, the destructor sees
        // this and does not try to take a lock the thread already has.
        state_ = nullptr;
        // The handler has left its exception set in the interpreter, so throwing `PythonError` is
        // enough to carry it out through the solver.
        if (PyErr_CheckSignals() < 0) throw pyext::PythonError{};
        if (cancelled_ && pyext::truth(Ref::steal(PyObject_CallNoArgs(cancelled_)).get()))
            pyext::raise_text(PyExc_KeyboardInterrupt, "the analysis was cancelled");
        // Reached only when nothing asked to stop. The state is saved afresh, so the destructor or
        // the next call has something to restore.
        state_ = PyEval_SaveThread();
    }

private:
    PyObject *cancelled_;  // borrowed from the call's arguments
    // Non-null while the lock is released and null while it is held, so it serves as the flag for
    // the destructor as well as the state to restore.
    PyThreadState *state_;
};

// The dict takes its own reference, and the one in `value` goes when the parameter is destroyed,
// so callers can pass a fresh object without keeping it.
void set_item(PyObject *dict, const char *key, Ref value) {
    pyext::check(PyDict_SetItemString(dict, key, value.get()));
}

// (final balance, chance) pairs of the ends for which `keep` holds, in their order.
template <class Keep>
Ref ends_of(const exact::Analysis &analysis, Keep keep) {
    // The tuple's size is fixed when it is made, so the ends are counted first. `keep` must answer
    // the same in both passes: a difference would leave empty slots or write past the end.
    Py_ssize_t count = 0;
    for (const exact::FinalBalance &end : analysis.distribution) count += keep(end) ? 1 : 0;
    Ref ends = Ref::steal(PyTuple_New(count));
    Py_ssize_t at = 0;
    for (const exact::FinalBalance &end : analysis.distribution) {
        if (!keep(end)) continue;
        Ref pair = Ref::steal(PyTuple_New(2));
        // `PyTuple_SET_ITEM` steals the reference, hence `release` here and below. Without it the
        // object would be given up twice, once by the tuple and once by the Ref.
        PyTuple_SET_ITEM(pair.get(), 0, end.balance.object().release());
        PyTuple_SET_ITEM(pair.get(), 1, pyext::new_float(end.probability).release());
        PyTuple_SET_ITEM(ends.get(), at++, pair.release());
    }
    return ends;
}

// What the command's risk figures take from the distribution, worked out as
// they are from its dict (equal values of both kinds one final balance, its
// chances summed in order): the chance of ending below the loss floor and
// below zero, and the lowest final balance with a chance above 0 (or None).
Ref end_figures_of(const exact::Analysis &analysis, const Money &floor) {
    // Take a floor of 10 and the ends (-2, 0.1), (5, 0.2), (5.0, 0.1), (12, 0.6). The two fives
    // merge into one chance of 0.3, so the share below the floor is 0.4, the share below zero is
    // 0.1 and the lowest balance is -2.
    const std::vector<exact::FinalBalance> &ends = analysis.distribution;
    double below_floor = 0.0, below_zero = 0.0;
    std::optional<Money> worst;
    for (std::size_t i = 0; i < ends.size();) {
        // The first balance of a group stands for all of it, just as a dict keeps the first of two
        // equal keys. The kind of number returned, int or float, follows from that.
        const Money &balance = ends[i].balance;
        double chance = 0.0 + ends[i].probability;
        // Only neighbours are compared, so equal balances must lie side by side, as they do in an
        // ascending distribution. The loop also moves `i` on to the next group, which is why the
        // outer `for` has no step of its own.
        for (++i; i < ends.size() && compare(balance, ends[i].balance, Py_EQ); ++i)
            chance = chance + ends[i].probability;
        // A balance that cannot be reached must not become the lowest one, so the group is dropped
        // before `worst` is looked at.
        if (chance <= 0.0) continue;
        if (!worst || compare(balance, *worst, Py_LT)) worst = balance;
        // Strictly below: a run that ends exactly on the floor is not counted, and neither is one
        // that ends on exactly zero in the next test.
        if (compare(balance, floor, Py_LT)) below_floor += chance;
        if (compare(balance, Money::integer(0), Py_LT)) below_zero += chance;
    }
    Ref lowest = worst ? worst->object() : Ref::borrow(Py_None);
    Ref floor_share = pyext::new_float(below_floor), zero_share = pyext::new_float(below_zero);
    Ref figures = Ref::steal(PyTuple_Pack(3, floor_share.get(), zero_share.get(), lowest.get()));
    pyext::check(figures.get());
    return figures;
}

// The figures of `analysis` as a dict; with `floor` (the run's loss floor), the
// figures of its ends in place of its distribution.
Ref result_of(const exact::Analysis &analysis, const Money *floor = nullptr) {
    // With a floor the result has `end_figures` and lacks both distribution keys, which spares
    // building a pair of Python objects for every end. The remaining keys are the same in the two
    // forms.
    Ref result = Ref::steal(PyDict_New());
    set_item(result.get(), "goal_probability", pyext::new_float(analysis.goal_probability));
    set_item(result.get(), "table_limit_probability",
             pyext::new_float(analysis.table_limit_probability));
    if (!floor) {
        set_item(result.get(), "table_limit_distribution",
                 ends_of(analysis, [](const exact::FinalBalance &end) { return end.table_limit; }));
    }
    set_item(result.get(), "loss_probability", pyext::new_float(analysis.loss_probability));
    set_item(result.get(), "expected_spins", pyext::new_float(analysis.expected_spins));
    set_item(result.get(), "expected_final_balance",
             pyext::new_float(analysis.expected_final_balance));
    set_item(result.get(), "expected_staked", pyext::new_float(analysis.expected_staked));
    if (floor) {
        set_item(result.get(), "end_figures", end_figures_of(analysis, *floor));
    } else {
        set_item(result.get(), "distribution",
                 ends_of(analysis, [](const exact::FinalBalance &) { return true; }));
    }
    set_item(result.get(), "states", pyext::new_int(static_cast<long long>(analysis.states)));
    set_item(result.get(), "peaks", pyext::new_int(static_cast<long long>(analysis.peaks)));
    set_item(result.get(), "cells", pyext::new_int(static_cast<long long>(analysis.cells)));
    // This names the method recorded in the analysis, so a call with "auto" learns which solver
    // was used. Any value other than General and Dense is given as "peaks".
    const char *method = analysis.method == exact::Method::General ? "general"
                         : analysis.method == exact::Method::Dense ? "dense"
                                                                   : "peaks";
    set_item(result.get(), "method", Ref::steal(PyUnicode_FromString(method)));
    return result;
}

// The run's settings from the arguments of `analyse` and `flat`.
exact::Settings settings_of(PyObject *base_unit, PyObject *initial_balance, PyObject *goal,
                            PyObject *max_loss, PyObject *rule_name, PyObject *column_max) {
    // The rule is read first because `column_maximum` needs it. The braces then evaluate their
    // items from left to right, so with several bad amounts the error names the first in that
    // order.
    const exact::RunRule rule = rule_of(rule_name);
    return {amount(base_unit, "base_unit"),
            amount(initial_balance, "initial_balance"),
            amount(goal, "goal"),
            amount(max_loss, "max_loss"),
            rule,
            column_maximum(column_max, rule)};
}

// analyse(base_unit, initial_balance, goal, max_loss, max_states, method[, rule, threads,
//         cancelled, column_max]) -> dict
Ref analyse_settings(PyObject *module, PyObject *base_unit, PyObject *initial_balance,
                     PyObject *goal, PyObject *max_loss, PyObject *max_states_value,
                     PyObject *method_name, PyObject *rule_name, PyObject *threads_value,
                     PyObject *cancelled, PyObject *column_max) {
    // Every argument is turned into a C++ value before the lock is let go, since the converters
    // call the interpreter and raise Python errors.
    const exact::Settings settings =
        settings_of(base_unit, initial_balance, goal, max_loss, rule_name, column_max);
    const std::size_t max_states = state_budget(max_states_value);
    const exact::Method method = method_of(method_name);
    const unsigned threads = thread_count(threads_value);
    // `LockReleased` tests for a null pointer, so None has to become null here or it would be
    // called as if it were a function.
    if (cancelled == Py_None) cancelled = nullptr;
    if (cancelled && !PyCallable_Check(cancelled))
        raise_error(PyExc_TypeError, "cancelled must be callable, not %.200s",
                    Py_TYPE(cancelled)->tp_name);
    // Declared outside the `try` because it is read after the lock has been taken back. Both the
    // budget error and the result dict are made of Python objects and need the lock.
    Outcome outcome;
    try {
        // Being inside the `try`, this object is destroyed before a handler below starts, so the
        // lock is held again when `raise_text` runs.
        LockReleased unlocked(cancelled);
        // Ctrl-C stays effective on a large chain.
        const std::function<void()> poll = [&unlocked] { unlocked.check_signals(); };
        outcome = run_analysis(settings, max_states, method, poll, threads);
    } catch (const exact::OutsideNativeRange &error) {
        pyext::raise_text(PyExc_OverflowError, error.what());
    } catch (const std::runtime_error &error) {  // EndlessRun, Unsolvable
        pyext::raise_text(PyExc_ValueError, error.what());
    }
    if (outcome.over_budget)
        raise_budget_error(module, outcome.budget, outcome.needed, outcome.message);
    return result_of(outcome.analysis);
}

// Four are required, so `rule`, `column_max` and `max_states` may be absent. Their order differs
// from that of `analyse`, where `max_states` comes fifth and must be given.
Parameters<7> flat_parameters("flat",
                              {"base_unit", "initial_balance", "goal", "max_loss", "rule",
                               "column_max", "max_states"},
                              Wording::Interpreter, 4);

// flat(base_unit, initial_balance, goal, max_loss, rule, column_max, max_states) -> dict
Ref flat_settings(PyObject *module, PyObject *base_unit, PyObject *initial_balance, PyObject *goal,
                  PyObject *max_loss, PyObject *rule_name, PyObject *column_max,
                  PyObject *max_states_value) {
    const exact::Settings settings =
        settings_of(base_unit, initial_balance, goal, max_loss, rule_name, column_max);
    // `state_budget` does not expect null, so an absent argument is handled here. It ends up as
    // the same 0 that None gives.
    const std::size_t max_states = max_states_value == nullptr ? 0 : state_budget(max_states_value);
    exact::FlatAnalysis flat;
    std::string over;
    bool over_budget = false;
    try {
        // No `cancelled` is passed and the analysis gets no poll, so the lock stays released until
        // it returns or throws.
        LockReleased unlocked(nullptr);
        flat = exact::analyse_flat(settings, max_states == 0 ? largest_max_states : max_states,
                                   max_states == 0 ? &exact::default_allowance : nullptr);
    } catch (const exact::OverAllowance &error) {
        over_budget = true;
        over = error.what();
    } catch (const exact::StateBudgetExceeded &) {
        over_budget = true;
    } catch (const exact::OutsideNativeRange &error) {
        pyext::raise_text(PyExc_OverflowError, error.what());
    } catch (const std::runtime_error &error) {  // Unsolvable
        pyext::raise_text(PyExc_ValueError, error.what());
    }
    // No recount is made for the flat run. `needed` is 0, so `states_needed` is None on the
    // exception whichever budget ran out.
    if (over_budget) raise_budget_error(module, max_states, 0, over);
    Ref result = Ref::steal(PyDict_New());
    set_item(result.get(), "goal_probability", pyext::new_float(flat.goal_probability));
    set_item(result.get(), "expected_spins", pyext::new_float(flat.expected_spins));
    set_item(result.get(), "expected_final_balance", pyext::new_float(flat.expected_final_balance));
    set_item(result.get(), "expected_staked", pyext::new_float(flat.expected_staked));
    set_item(result.get(), "states", pyext::new_int(static_cast<long long>(flat.states)));
    return result;
}

// A base unit's shared stretches, held by a capsule.
struct Stretches {
    // Kept beside the stretches because they hold for this base unit alone. `shared_settings`
    // takes it from here and not from its caller, so the two cannot disagree.
    Money base_unit;
    std::unique_ptr<exact::SharedStretches> shared;
};

// CPython stores this pointer in the capsule without copying the text, so it must outlive every
// capsule; a string literal does. The same name is checked when a capsule comes back, which keeps
// out those made for other purposes.
constexpr const char *stretches_name = "tovrek_columns._exact_odds.stretches";

// Called by the interpreter when the last reference to the capsule goes. It frees the `Stretches`
// and, through its unique_ptr, the shared rows.
void free_stretches(PyObject *capsule) {
    delete static_cast<Stretches *>(PyCapsule_GetPointer(capsule, stretches_name));
}

Parameters<4> stretches_parameters("stretches",
                                   {"base_unit", "initial_balance", "goal", "max_loss"},
                                   Wording::Interpreter, 4);

// stretches(base_unit, initial_balance, goal, max_loss) -> capsule or None
Ref stretches_settings(PyObject *, PyObject *base_unit, PyObject *initial_balance, PyObject *goal,
                       PyObject *max_loss) {
    // Rule and column maximum are not given and keep the defaults of `Settings`; this function has
    // no arguments for them.
    const exact::Settings widest{amount(base_unit, "base_unit"),
                                 amount(initial_balance, "initial_balance"), amount(goal, "goal"),
                                 amount(max_loss, "max_loss")};
    // Held by a unique_ptr until the capsule exists, so an error or an exception on the way frees
    // it.
    auto held = std::make_unique<Stretches>();
    held->base_unit = widest.base_unit;
    {
        LockReleased unlocked(nullptr);
        // A null result is no error: it says that these settings cannot be shared, and Python gets
        // None for it.
        held->shared = exact::SharedStretches::make(widest);
    }
    if (!held->shared) return Ref::borrow(Py_None);
    Ref capsule = Ref::steal(PyCapsule_New(held.get(), stretches_name, free_stretches));
    pyext::check(capsule.get());
    // Ownership passes to the capsule here and no sooner. Released before the check, the object
    // would leak if the capsule could not be made; not released at all, it would be freed twice.
    held.release();
    return capsule;
}

// Five are required. `threads`, `cancelled` and `distribution` may be absent, and an absent
// `distribution` counts as true.
Parameters<8> shared_parameters("analyse_shared",
                                {"stretches", "initial_balance", "goal", "max_loss", "max_states",
                                 "threads", "cancelled", "distribution"},
                                Wording::Interpreter, 5);

// analyse_shared(stretches, initial_balance, goal, max_loss, max_states[, threads, cancelled,
//                distribution]) -> dict or None
Ref shared_settings(PyObject *, PyObject *capsule, PyObject *initial_balance, PyObject *goal,
                    PyObject *max_loss, PyObject *max_states_value, PyObject *threads_value,
                    PyObject *cancelled, PyObject *distribution) {
    // A valid capsule has this name and a pointer that is not null, so the result of
    // `PyCapsule_GetPointer` below can be dereferenced without another test.
    if (!PyCapsule_IsValid(capsule, stretches_name))
        raise_error(PyExc_TypeError, "stretches must come from stretches(), not %.200s",
                    Py_TYPE(capsule)->tp_name);
    // A reference into the capsule, not a copy. It holds because the caller's argument keeps the
    // capsule alive during the call, even while the lock is released.
    Stretches &held = *static_cast<Stretches *>(PyCapsule_GetPointer(capsule, stretches_name));
    const exact::Settings settings{held.base_unit, amount(initial_balance, "initial_balance"),
                                   amount(goal, "goal"), amount(max_loss, "max_loss")};
    const std::size_t max_states = state_budget(max_states_value);
    const unsigned threads = thread_count(threads_value);
    if (cancelled == Py_None) cancelled = nullptr;
    if (cancelled && !PyCallable_Check(cancelled))
        raise_error(PyExc_TypeError, "cancelled must be callable, not %.200s",
                    Py_TYPE(cancelled)->tp_name);
    std::optional<exact::Analysis> analysis;
    {
        // The block ends before the result is looked at, so the lock is back when the dict or None
        // is returned.
        LockReleased unlocked(cancelled);
        const std::function<void()> poll = [&unlocked] { unlocked.check_signals(); };
        analysis =
            held.shared->solve(settings, max_states == 0 ? largest_max_states : max_states, poll,
                               threads, max_states == 0 ? &exact::default_allowance : nullptr);
    }
    // An empty answer is passed on as None and not raised, so the caller can turn to `analyse` for
    // these settings.
    if (!analysis) return Ref::borrow(Py_None);
    if (distribution == nullptr || pyext::truth(distribution)) return result_of(*analysis);
    // The floor as the command works it out: round(balance, 2) - round(max_loss, 2).
    const Money floor = rounded(settings.initial_balance) - rounded(settings.max_loss);
    // The address of a local is enough, since `result_of` reads the floor during the call and
    // keeps no pointer to it.
    return result_of(*analysis, &floor);
}

// There is no `rule` or `column_max` here: the estimate is for the simulated run.
Parameters<5> cost_parameters("dense_cost",
                              {"base_unit", "initial_balance", "goal", "max_loss", "threads"},
                              Wording::Interpreter, 4);

// dense_cost(base_unit, initial_balance, goal, max_loss, threads=None) -> dict or None
Ref cost_settings(PyObject *, PyObject *base_unit, PyObject *initial_balance, PyObject *goal,
                  PyObject *max_loss, PyObject *threads_value) {
    // The two nulls select the defaults in `rule_of` and `column_maximum`, the simulated rule and
    // no maximum.
    const exact::Settings settings =
        settings_of(base_unit, initial_balance, goal, max_loss, nullptr, nullptr);
    const unsigned threads = thread_count(threads_value);
    std::optional<exact::Cost> cost;
    try {
        LockReleased unlocked(nullptr);
        cost = exact::dense_cost(settings, largest_max_states, threads);
    } catch (const exact::OutsideNativeRange &error) {
        pyext::raise_text(PyExc_OverflowError, error.what());
    } catch (const std::runtime_error &error) {  // EndlessRun
        pyext::raise_text(PyExc_ValueError, error.what());
    }
    // No value means that the dense solver does not take these settings, which is an answer and
    // not an error.
    if (!cost) return Ref::borrow(Py_None);
    Ref result = Ref::steal(PyDict_New());
    // Cells and states are floats here, whereas `analyse` gives them as ints: these are reckoned
    // amounts, not counts from a finished analysis.
    set_item(result.get(), "cells", pyext::new_float(cost->cells));
    set_item(result.get(), "states", pyext::new_float(cost->states));
    set_item(result.get(), "seconds", pyext::new_float(cost->seconds));
    set_item(result.get(), "bytes", pyext::new_float(cost->bytes));
    set_item(result.get(), "threads", pyext::new_int(static_cast<long long>(cost->threads)));
    set_item(result.get(), "timed", Ref::borrow(cost->timed ? Py_True : Py_False));
    return result;
}

// `max_loss` comes before `goal` in this list, the other way round from the other functions here,
// so a call by position must follow this order.
Parameters<6> live_stop_parameters("live_stop",
                                   {"balance", "initial_balance", "max_loss", "goal", "stake",
                                    "column_max"},
                                   Wording::Interpreter, 6);

// live_stop(balance, initial_balance, max_loss, goal, stake, column_max) -> int
Ref live_stop_settings(PyObject *, PyObject *balance, PyObject *initial_balance, PyObject *max_loss,
                       PyObject *goal, PyObject *stake, PyObject *column_max) {
    // `live_stop` takes the stake as a callable, so it is converted once here and the lambda just
    // hands it back. A bad stake is therefore reported even when an earlier test would have
    // stopped the run.
    const Money next = amount(stake, "stake");
    const LiveStop stop = live_stop(
        amount(balance, "balance"), amount(initial_balance, "initial_balance"),
        amount(max_loss, "max_loss"), amount(goal, "goal"), [&next] { return next; },
        amount(column_max, "column_max"));
    return pyext::new_int(static_cast<long long>(stop));
}

Parameters<4> skip_parameters("skip_reason", {"base_unit", "initial_balance", "goal", "max_loss"},
                              Wording::Interpreter, 4);

// skip_reason(base_unit, initial_balance, goal, max_loss) -> int
Ref skip_settings(PyObject *, PyObject *base_unit, PyObject *initial_balance, PyObject *goal,
                  PyObject *max_loss) {
    // The Python objects are compared as they are, with no conversion to Money. The limits set by
    // `amount` do not apply, and an error raised by a comparison reaches the caller.
    const BaseUnitSkip skip = base_unit_skip<PyObject *>(
        base_unit, initial_balance, goal, max_loss, [](PyObject *value, PyObject *limit) {
            Ref result = Ref::steal(PyObject_RichCompare(value, limit, Py_LE));
            return pyext::truth(result.get());
        });
    return pyext::new_int(static_cast<long long>(skip));
}

Parameters<1> column_parameters("column_of", {"number"}, Wording::Interpreter, 1);

// column_of(number) -> int; an int past 64 bits lies in no column, as any off the wheel.
Ref column_settings(PyObject *, PyObject *number) {
    // Subclasses of int are accepted here, unlike in `amount`, so a bool counts as 0 or 1.
    if (!PyLong_Check(number))
        raise_error(PyExc_TypeError, "number must be an int, not %.200s", Py_TYPE(number)->tp_name);
    const std::optional<long long> value = pyext::exact_int64(number);
    return pyext::new_int(value ? column_of(*value) : 0);
}

// Each entry pairs a parameter list with the function that receives the values. In the texts, the
// signature line and the "--" after it follow CPython's convention, by which `inspect.signature`
// and `help` show the signature apart from the description; changed parameters have to be changed
// there too. The null entry marks the end of the table.
PyMethodDef functions[] = {
    pyext::function<analyse_parameters, analyse_settings>(
        "analyse(base_unit, initial_balance, goal, max_loss, max_states, method, rule='simulated',"
        " threads=None, cancelled=None, column_max=None)"
        "\n--\n\n"
        "The exact odds of one run with these settings, as a dict, by the rule of\n"
        "the simulated run or (rule='live') of the live run, which with column_max\n"
        "also stops where the stake per column would pass the table's column maximum\n"
        "(the simulated run has none; chips aside):\n"
        "goal_probability, table_limit_probability (stopped at the column maximum),\n"
        "loss_probability (stopped at the loss floor),\n"
        "expected_spins, expected_final_balance, expected_staked,\n"
        "distribution (ascending (final balance, probability) pairs),\n"
        "table_limit_distribution (the part of it stopped at the maximum), states,\n"
        "peaks, cells (those the dense solver walked; 0 for the others) and the\n"
        "method that solved it. threads: the most threads the\n"
        "analysis may use (None: every core the process may use); the figures\n"
        "are the same whatever it is. Raises StateBudgetExceeded when\n"
        "the run has more than max_states states (None: the default budget, about\n"
        "a minute and 1 GB, estimated before the analysis starts), ValueError when it can go on\n"
        "forever. `cancelled`, a callable, is asked now and then while the\n"
        "analysis works; a true answer ends it with KeyboardInterrupt."),
    pyext::function<flat_parameters, flat_settings>(
        "flat(base_unit, initial_balance, goal, max_loss, rule='simulated', column_max=None,"
        " max_states=None)"
        "\n--\n\n"
        "The exact odds of the same run played flat: one base unit on each of the\n"
        "same two columns every spin, stopped by the same tests (the loss floor plus\n"
        "a stake per column, the goal, the live rule's column maximum), as a dict:\n"
        "goal_probability, expected_spins, expected_final_balance, expected_staked\n"
        "and states. Raises StateBudgetExceeded beyond max_states balances (None:\n"
        "about 1 GB), ValueError where the amounts are not whole cents."),
    pyext::function<live_stop_parameters, live_stop_settings>(
        "live_stop(balance, initial_balance, max_loss, goal, stake, column_max)"
        "\n--\n\n"
        "Which of the live loop's three stop tests a balance fails, in their order,\n"
        "with the run's rounded settings and the next stake per column: 0 none (the\n"
        "run goes on), 1 the loss floor, 2 the goal, 3 the column maximum. The same\n"
        "tests as the live run's own."),
    pyext::function<skip_parameters, skip_settings>(
        "skip_reason(base_unit, initial_balance, goal, max_loss)"
        "\n--\n\n"
        "Which of the search's three tests of a base unit fails, in their order: 0\n"
        "none (the search takes it), 1 above the goal, 2 above the balance, 3 above\n"
        "the loss limit. The same tests as the strategy's optimal_base_unit."),
    pyext::function<column_parameters, column_settings>(
        "column_of(number)"
        "\n--\n\n"
        "The column (1 to 3) of a winning number, 0 for zero or a number off the\n"
        "wheel. The same mapping as the strategy's."),
    pyext::function<stretches_parameters, stretches_settings>(
        "stretches(base_unit, initial_balance, goal, max_loss)"
        "\n--\n\n"
        "The stretches of this base unit's runs (the simulated rule), to be walked\n"
        "once for every run of analyse_shared() that meets them: below a best\n"
        "balance the chain depends only on its height above the loss floor. The\n"
        "settings are those whose goal lies highest above their floor; None where\n"
        "they are not of the dense solver's form (analyse each run alone)."),
    pyext::function<shared_parameters, shared_settings>(
        "analyse_shared(stretches, initial_balance, goal, max_loss, max_states, threads=None,"
        " cancelled=None, distribution=True)"
        "\n--\n\n"
        "The dict of analyse() for these settings with the base unit of `stretches`,\n"
        "from its shared rows: the same figures to the last bit. With a false\n"
        "`distribution`, end_figures (the chance of ending below the loss floor and\n"
        "below zero, the lowest final balance with a chance) in place of the\n"
        "distributions, as they come from its dict. None where the\n"
        "settings do not share them, or are over the budget: analyse() then gives\n"
        "their figures or says why not. Calls on several threads may share `stretches`."),
    pyext::function<cost_parameters, cost_settings>(
        "dense_cost(base_unit, initial_balance, goal, max_loss, threads=None)"
        "\n--\n\n"
        "What the default budget reckons analyse() of the simulated run takes by\n"
        "the dense solver, as a dict: cells (those its stretches walk), states (those\n"
        "it counts), seconds and\n"
        "bytes on threads (of those it may use, the ones it would), and timed\n"
        "(whether the rate was timed on this machine, as it is where it decides).\n"
        "None where the dense solver does not take the settings."),
    {nullptr, nullptr, 0, nullptr},
};

// Runs once for each module object, after it has been created. `guarded` wraps the body because
// CPython expects a status from this function, and a C++ exception must not cross into it.
int execute(PyObject *module) {
    return pyext::guarded([&] {
        pyext::Name::intern_all();
        ModuleState &state = state_of(module);
        // As a subclass of ValueError, the budget error is also caught by code that handles
        // ValueError. `PyModule_AddObjectRef` takes a reference of its own, so the one made here
        // stays with the module state.
        state.budget_error = PyErr_NewExceptionWithDoc(
            "tovrek_columns._exact_odds.StateBudgetExceeded",
            "The settings need more states than the state budget (max_states) allows.",
            PyExc_ValueError, nullptr);
        pyext::check(state.budget_error);
        pyext::check(PyModule_AddObjectRef(module, "StateBudgetExceeded", state.budget_error));
        pyext::check(PyModule_AddIntConstant(module, "MAX_CUT_STATES",
                                             static_cast<long>(exact::max_cut_states)));
    });
}

// The exception type can be part of a reference cycle with the module. Visiting it lets the
// collector find that cycle; a null field is skipped by the macro.
int traverse(PyObject *module, visitproc visit, void *arg) {
    Py_VISIT(state_of(module).budget_error);
    return 0;
}

// May run twice, from the garbage collector and again from `free_state`. `Py_CLEAR` sets the field
// to null before it drops the reference, so the second run does nothing.
int clear(PyObject *module) {
    Py_CLEAR(state_of(module).budget_error);
    return 0;
}

// Drops just what the state refers to. The memory of the state itself belongs to CPython, which
// releases it with the module.
void free_state(void *module) { clear(static_cast<PyObject *>(module)); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(execute)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "tovrek_columns._exact_odds",
    "Exact odds of the simulated Tovrek Columns run, computed from its Markov chain.",
    sizeof(ModuleState),
    functions,
    slots,
    traverse,
    clear,
    free_state,
};

}  // namespace
}  // namespace tovrek

// Returns the definition and not a finished module: the import system creates the module and then
// runs `execute` from the slots. Set-up work belongs there, and the name of this function must
// match the last part of the module's name.
PyMODINIT_FUNC PyInit__exact_odds(void) { return PyModuleDef_Init(&tovrek::definition); }
