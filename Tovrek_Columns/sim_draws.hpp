// sim_draws.hpp - where the draws of simulated runs come from.
//
// A run draws `random.randint(0, 36)`: natively from a held copy of the shared
// generator while the module global `random` is the random module's own
// (sim_generator.hpp), otherwise through whatever is bound, looked up at each
// spin. The held copy is handed back before the interpreter may run anything
// else: at the end of a call, before calling a rebound simulator, on errors,
// and at each pause for signals and other threads.
#pragma once

#include "ref.hpp"
#include "sim_generator.hpp"

#include <chrono>
#include <optional>

namespace tovrek::sim {

class DrawSource {
public:
    // Pauses for signals and other threads: every so many refills of the
    // native draws (some 360 spins each), or turns of the interpreter loop.
    static constexpr unsigned pause_every_refills = 1024;
    static constexpr unsigned pause_every_turns = 16384;

    // `native_allowed`: whether a run may ever draw natively (its settings
    // are ints and floats); otherwise every draw goes through the interpreter.
    DrawSource(PyObject *module, bool native_allowed)
        : module_(module), native_allowed_(native_allowed),
          source_(native_allowed ? Source::Unknown : Source::Interpreter),
          kernels_(&mt::best_kernels()) {}

    // At the start of each run: the bindings may be back to the originals.
    void begin_run() noexcept {
        if (native_allowed_ && source_ == Source::Interpreter) source_ = Source::Unknown;
    }

    // Native draws for the cents loop once those in hand are used up, or
    // nullptr when the draws must go through the interpreter.
    RouletteDraws *more_draws();

    // At the head of each turn of the interpreter-valued loop: a pause every
    // so many turns.
    void count_turn() {
        if (--turns_left_ == 0) {
            turns_left_ = pause_every_turns;
            pause();
        }
    }

    // `random.randint(0, 36) in winning_numbers`, for the interpreter-valued loop.
    bool draw_wins();

    // Changes whenever the interpreter may have run code (of another thread,
    // a signal handler, a bound `random` or the values' own) since the last
    // look: while it stays the same, module globals keep their bindings.
    unsigned long long interpreter_ran() const noexcept { return interpreter_ran_; }
    void note_interpreter_ran() noexcept { ++interpreter_ran_; }

    // Hands the generator back before the interpreter runs something else.
    void let_go();
    void let_go_while_unwinding() noexcept { generator_.release_while_unwinding(); }

private:
    // Not yet known (looked at before the next draw), the generator held
    // natively, or random.randint called.
    enum class Source { Unknown, Native, Interpreter };

    void decide();
    void pause();
    std::chrono::duration<double> switch_interval();
    Ref python_draw();

    PyObject *module_;
    bool native_allowed_;
    Source source_;
    const mt::BlockKernels *kernels_;
    SharedGenerator generator_;
    unsigned refills_left_ = pause_every_refills;
    unsigned turns_left_ = pause_every_turns;
    std::optional<std::chrono::steady_clock::time_point> released_;  // the lock, last time
    double switch_interval_ = 0.0;
    unsigned long long interpreter_ran_ = 0;
};

}  // namespace tovrek::sim
