// simulation.cpp - the simulated run, the win-percentage estimate and the
// optimal base-unit search.
//
// One run is played in one of three ways, all with the same results:
//  - in whole cents with native draws (sim_cents.hpp), for int and float
//    settings of moderate size while `random.randint` is the random module's
//    own (sim_generator.hpp);
//  - with `Money` values and native draws, for other int and float settings
//    (huge ints, infinities, NaN) and for the rest of a run that leaves the
//    cents;
//  - with `Money` values and `random.randint` looked up and called at every
//    spin, whenever anything else is bound or a setting is of another type.
// Where the draws come from, and when the generator is handed back, is
// sim_draws.hpp's business.
#include "simulation.hpp"

#include "base_unit_skip.hpp"
#include "betting_rule.hpp"
#include "builtins.hpp"
#include "globals.hpp"
#include "host.hpp"
#include "money.hpp"
#include "round2.hpp"
#include "sim_cents.hpp"
#include "sim_draws.hpp"
#include "sim_generator.hpp"

#include <cstring>
#include <optional>

namespace tovrek {

namespace {

using pyext::Ref;
using Progression = StakeProgression<Money, Flavour::Simulated>;

constexpr int repetition = 1000;

namespace name {
const pyext::Name simulator("Tovrek_Columns_Simulator"), yes("yes"), no("no");
}  // namespace name

struct Arguments {
    PyObject *base_unit, *initial_balance, *goal, *max_loss;
};

bool plain_number(PyObject *value) { return PyLong_CheckExact(value) || PyFloat_CheckExact(value); }

// The first step of a run: the three settings rounded, in this order.
sim::Settings settings_from(const Arguments &arguments) {
    sim::Settings settings;
    settings.base_unit = Money::from(arguments.base_unit);
    settings.initial_balance = rounded(Money::from(arguments.initial_balance));
    settings.max_loss = rounded(Money::from(arguments.max_loss));
    settings.goal = rounded(Money::from(arguments.goal));
    return settings;
}

// The module's own Tovrek_Columns_Simulator, as opposed to anything rebound.
bool is_own_simulator(PyObject *callable, PyObject *module) {
    return PyCFunction_Check(callable) && PyCFunction_GET_SELF(callable) == module &&
           std::strcmp(reinterpret_cast<PyCFunctionObject *>(callable)->m_ml->ml_name,
                       "Tovrek_Columns_Simulator") == 0;
}

// Simulated runs with one set of arguments, as one call plays them: the
// settings and the loops; the draws come from `draws_`.
class Simulation {
public:
    Simulation(PyObject *module, const Arguments &arguments)
        : arguments_(arguments),
          plain_(plain_number(arguments.base_unit) && plain_number(arguments.initial_balance) &&
                 plain_number(arguments.goal) && plain_number(arguments.max_loss)),
          draws_(module, plain_) {}

    // One run of the module's own simulated run: true when it reached the goal.
    bool run() {
        if (!plain_) {
            // Every operation may run code of the values' own: all of it again
            // at each run, in order.
            draws_.note_interpreter_ran();
            const sim::Settings settings = settings_from(arguments_);
            Progression progression(settings.base_unit, settings.initial_balance);
            return play(settings, progression);
        }
        draws_.begin_run();
        // Ints and floats give the same start every time.
        if (!first_) {
            settings_ = settings_from(arguments_);
            first_.emplace(settings_.base_unit, settings_.initial_balance);
            cents_usable_ = cents_.prepare(settings_, first_->bet_amount);
        }
        if (cents_usable_) {
            sim::CentsRun position;
            position.balance = position.last_balance = cents_.start;
            switch (sim::play_cents(cents_, position, [this] { return draws_.more_draws(); })) {
                case sim::CentsEnd::Reached: return true;
                case sim::CentsEnd::Missed: return false;
                case sim::CentsEnd::Left: {
                    Progression progression = *first_;
                    position.to_progression(cents_, progression);
                    return play(settings_, progression);
                }
            }
        }
        Progression progression = *first_;
        return play(settings_, progression);
    }

    unsigned long long interpreter_ran() const noexcept { return draws_.interpreter_ran(); }

    void let_go() { draws_.let_go(); }
    void let_go_while_unwinding() noexcept { draws_.let_go_while_unwinding(); }

private:
    // The spin loop on interpreter values, from the loop test on.
    bool play(const sim::Settings &settings, Progression &progression) {
        const Money &initial = settings.initial_balance;
        for (;;) {
            draws_.count_turn();
            const Money floor = initial - settings.max_loss;
            const Money half = progression.per_column_stake();
            const Money lowest = floor + half;
            if (!(lowest <= progression.balance)) break;
            const Money target = initial + settings.goal;
            if (!(progression.balance < target)) break;
            progression.charge();
            if (draws_.draw_wins()) {
                progression.win();
            } else {
                progression.lose();
            }
        }
        const Money target = initial + settings.goal;
        return progression.balance >= target;
    }

    Arguments arguments_;
    bool plain_;
    sim::DrawSource draws_;
    // Int and float settings: the start of every run, worked out once.
    sim::Settings settings_;
    std::optional<Progression> first_;
    sim::CentsPlan cents_;
    bool cents_usable_ = false;
};

// Tovrek_Columns_Simulator called through the module global at each run.
Ref estimate(PyObject *module, const Arguments &arguments) {
    Simulation simulation(module, arguments);
    long reached = 0;
    Ref own;  // the last object found to be the module's own (held, so never another's address)
    // The global is looked up again once the interpreter may have run code
    // since the last look that found the module's own.
    bool own_bound = false;
    unsigned long long looked_at = 0;
    try {
        for (int i = 0; i < repetition; ++i) {
            if (own_bound && simulation.interpreter_ran() == looked_at) {
                if (simulation.run()) ++reached;
                continue;
            }
            Ref simulator = pyext::load_global(module, name::simulator);
            bool yes;
            own_bound = simulator.get() == own.get() || is_own_simulator(simulator.get(), module);
            if (own_bound) {
                if (simulator.get() != own.get()) own = std::move(simulator);
                looked_at = simulation.interpreter_ran();
                yes = simulation.run();
            } else {
                simulation.let_go();
                Ref answer =
                    pyext::call(simulator.get(), arguments.base_unit, arguments.initial_balance,
                                arguments.goal, arguments.max_loss);
                Ref equal = Ref::steal(PyObject_RichCompare(answer.get(), name::yes, Py_EQ));
                yes = pyext::truth(equal.get());
            }
            if (yes) ++reached;
        }
        simulation.let_go();
    } catch (...) {
        simulation.let_go_while_unwinding();
        throw;
    }
    return pyext::new_float(round2(static_cast<double>(reached * 100) / repetition));
}

void print_line(const char *text) {
    Ref line = Ref::steal(PyUnicode_FromString(text));
    pyext::call(builtins().print, line.get());
}

bool at_most(PyObject *value, PyObject *limit) {
    Ref result = Ref::steal(PyObject_RichCompare(value, limit, Py_LE));
    return pyext::truth(result.get());
}

}  // namespace

void remember_random_module(PyObject *random_module) noexcept {
    sim::remember_random_module(random_module);
}

Ref simulator(PyObject *module, PyObject *base_unit, PyObject *initial_balance, PyObject *goal,
              PyObject *max_loss) {
    Simulation simulation(module, Arguments{base_unit, initial_balance, goal, max_loss});
    bool yes;
    try {
        yes = simulation.run();
        simulation.let_go();
    } catch (...) {
        simulation.let_go_while_unwinding();
        throw;
    }
    return Ref::borrow(yes ? name::yes.get() : name::no.get());
}

Ref percentage(PyObject *module, PyObject *base_unit, PyObject *initial_balance, PyObject *goal,
               PyObject *max_loss) {
    print_line("Please wait while calculating the probability ...");
    return estimate(module, Arguments{base_unit, initial_balance, goal, max_loss});
}

Ref optimal_base_unit(PyObject *module, PyObject *casino, PyObject *table, PyObject *currency,
                      PyObject *initial_balance, PyObject *goal, PyObject *max_loss) {
    print_line("Please wait while calculating the optimal base unit ...");
    Ref percentages = Ref::steal(PyList_New(0));
    Ref base_units = host::get_base_units(module, casino, table, currency);
    Ref iterator = Ref::steal(PyObject_GetIter(base_units.get()));
    for (;;) {
        Ref base_unit = Ref::steal_or_null(PyIter_Next(iterator.get()));
        if (!base_unit) {
            if (PyErr_Occurred()) throw pyext::PythonError{};
            break;
        }
        Ref value;
        const BaseUnitSkip skip = base_unit_skip<PyObject *>(
            base_unit.get(), initial_balance, goal, max_loss,
            [](PyObject *value, PyObject *limit) { return at_most(value, limit); });
        if (skip == BaseUnitSkip::Taken) {
            value = estimate(module, Arguments{base_unit.get(), initial_balance, goal, max_loss});
        } else {
            value = pyext::new_float(0.0);
        }
        pyext::check(PyList_Append(percentages.get(), value.get()));
    }
    Ref max_percentage = pyext::call(builtins().max, percentages.get());
    const Py_ssize_t index = PySequence_Index(percentages.get(), max_percentage.get());
    if (index < 0) throw pyext::PythonError{};
    Ref position = Ref::steal(PyLong_FromSsize_t(index));
    Ref chosen = Ref::steal(PyObject_GetItem(base_units.get(), position.get()));
    return Ref::steal(PyTuple_Pack(2, chosen.get(), max_percentage.get()));
}

}  // namespace tovrek
