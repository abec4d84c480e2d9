// sim_draws.cpp - the draws of simulated runs: native or through the
// interpreter, and the pauses for signals and other threads.
#include "sim_draws.hpp"

#include "columns.hpp"
#include "globals.hpp"

namespace tovrek::sim {

namespace {

// `result in winning_numbers`, the first column's numbers tested before the
// second's.
bool covers(PyObject *result) { return in_column(result, 1) || in_column(result, 2); }

}  // namespace

void DrawSource::decide() {
    note_interpreter_ran();  // the bindings are looked at, which may run code
    Ref instance = native_instance(module_);
    source_ = instance && generator_.hold(std::move(instance), *kernels_) ? Source::Native
                                                                          : Source::Interpreter;
}

void DrawSource::let_go() {
    if (source_ == Source::Native) source_ = Source::Unknown;
    generator_.release();
}

void DrawSource::pause() {
    note_interpreter_ran();
    let_go();
    if (PyErr_CheckSignals() < 0) throw pyext::PythonError{};
    // A thread waiting for the interpreter lock asks for it after one switch
    // interval without a hand-over; releasing it more often than that would
    // only reset its wait. So release it after somewhat more.
    const auto now = std::chrono::steady_clock::now();
    if (!released_) {
        released_ = now;
    } else if (now - *released_ >= 1.5 * switch_interval()) {
        released_ = now;
        Py_BEGIN_ALLOW_THREADS Py_END_ALLOW_THREADS
    }
}

// sys.getswitchinterval(), once per call.
std::chrono::duration<double> DrawSource::switch_interval() {
    if (switch_interval_ <= 0.0) {
        switch_interval_ = 0.005;
        PyObject *getter = PySys_GetObject("getswitchinterval");  // borrowed
        if (getter != nullptr) {
            Ref value = Ref::steal_or_null(PyObject_CallNoArgs(getter));
            const double seconds = value ? PyFloat_AsDouble(value.get()) : -1.0;
            if (seconds > 0.0) switch_interval_ = seconds;
        }
        PyErr_Clear();
    }
    return std::chrono::duration<double>(switch_interval_);
}

RouletteDraws *DrawSource::more_draws() {
    if (source_ == Source::Native) {
        if (!generator_.draws().empty()) return &generator_.draws();  // left from the last run
        if (--refills_left_ == 0) {
            refills_left_ = pause_every_refills;
            pause();
        }
    }
    if (source_ == Source::Unknown) decide();
    if (source_ != Source::Native) return nullptr;
    RouletteDraws &draws = generator_.draws();
    if (draws.empty()) draws.refill();
    return &draws;
}

// random.randint(0, 36) through whatever is bound now.
Ref DrawSource::python_draw() {
    note_interpreter_ran();
    Ref low = pyext::new_int(0), high = pyext::new_int(36);
    return pyext::call_global_attribute(module_, name::random, name::randint, low.get(),
                                        high.get());
}

bool DrawSource::draw_wins() {
    if (source_ == Source::Unknown) decide();
    if (source_ == Source::Native) return generator_.draws().draw_wins();
    return covers(python_draw().get());
}

}  // namespace tovrek::sim
