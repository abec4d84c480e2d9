"""Interrupts, signal handlers, awkward arguments and reference counts for the
simulated run, the estimate and the search."""

import json
import math
import random
import subprocess
import sys
import textwrap
import time
import types
from decimal import Decimal
from fractions import Fraction

import pytest

from support.leaks import allocated_growth, counts_blocks
from support.interpreters import child_environment, interruptible, press_ctrl_c, run_python
from support.simulation import SIMULATOR, Raising, outcome

interval_timers = pytest.mark.skipif(
    sys.platform == "win32", reason="POSIX interval timers (SIGALRM, setitimer)"
)


def temper_top_bits(word):
    word ^= word >> 11
    word ^= (word << 7) & 0x9D2C5680
    word ^= (word << 15) & 0xEFC60000
    return (word & 0xFFFFFFFF) >> 26


def draws_between_calls(seed, state, max_blocks=500_000):
    """True when `state` is where randint(0, 36) calls from `seed` can leave the
    generator: in one of its blocks, right after a word that gave a draw."""
    words, index = tuple(state[1][:624]), state[1][624]
    generator = random.Random(seed)
    for _ in range(max_blocks):
        if generator.getstate()[1][:624] == words:
            return 0 < index <= 624 and temper_top_bits(words[index - 1]) < 37
        generator.getrandbits(624 * 32)  # one block further
    return False


INTERRUPTED_CHILD = """
    import json, random, sys, time
    import Tovrek_Columns
    from support import simulation_reference
    random.seed(SEED)
    print("ready", flush=True)
    try:
        CALL
    except KeyboardInterrupt:
        caught = time.time()
        state = random.getstate()
        # The generator still works for both after the interrupt.
        random.setstate(state)
        after = Tovrek_Columns.Tovrek_Columns_Simulator(0.05, 10, 1, 2), random.getstate()
        random.setstate(state)
        expected = simulation_reference.Tovrek_Columns_Simulator(0.05, 10, 1, 2), random.getstate()
        print(json.dumps({"caught": caught, "state": state, "same_after": after == expected}))
    else:
        print(json.dumps({"caught": None}))
"""


def interrupt(call, seed=1, delay=0.05):
    code = textwrap.dedent(INTERRUPTED_CHILD).replace("SEED", str(seed)).replace("CALL", call)
    env = child_environment()
    child = interruptible(
        [sys.executable, "-c", code],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(delay)
        sent = time.time()
        press_ctrl_c(child)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    report = json.loads(out.splitlines()[-1])
    assert report["caught"] is not None, err
    report["latency"] = report["caught"] - sent
    return report


@pytest.mark.parametrize(
    "call",
    [
        # Stakes of zero: the run never ends, whichever way it is played.
        "Tovrek_Columns.Tovrek_Columns_Percentage(0, 100, 50, 100)",
        "Tovrek_Columns.Tovrek_Columns_Simulator(0.001, 100, 50, 100)",
        "Tovrek_Columns.Tovrek_Columns_Percentage(0, 2**100, 50, 100)",
    ],
)
def test_an_endless_run_stops_at_an_interrupt_between_two_draws(call):
    report = interrupt(call)
    assert report["same_after"]
    assert draws_between_calls(1, report["state"])


def test_an_endless_run_of_interpreter_values_stops_at_an_interrupt():
    report = interrupt(
        "Tovrek_Columns.Tovrek_Columns_Simulator(Fraction(0), 100, 50, 100)".replace(
            "Fraction", "__import__('fractions').Fraction"
        )
    )
    assert report["same_after"]


# Stakes of zero: runs that only a signal handler ends.
ENDLESS_CALLS = [
    "Tovrek_Columns.Tovrek_Columns_Percentage(0, 100, 50, 100)",
    "Tovrek_Columns.Tovrek_Columns_Simulator(0, 2**100, 50, 100)",
]

HANDLER_CHILD = """
    import random, signal
    import Tovrek_Columns

    class Stop(Exception):
        pass

    class Raising:
        @staticmethod
        def randint(low, high):
            raise Stop

    def rebind(signum, frame):
        Tovrek_Columns.random = Raising

    signal.signal(signal.SIGALRM, rebind)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    try:
        CALL
    except Stop:
        print("stopped by the rebound generator")
"""


@interval_timers
@pytest.mark.parametrize("call", ENDLESS_CALLS)
def test_a_signal_handler_rebinding_the_generator_is_honoured(call):
    code = textwrap.dedent(HANDLER_CHILD).replace("CALL", call)
    done = run_python(code, timeout=60)
    assert done.stdout.splitlines()[-1] == "stopped by the rebound generator", done.stderr


SIMULATOR_HANDLER_CHILD = """
    import io, contextlib, signal
    import Tovrek_Columns

    class Stop(Exception):
        pass

    def rebound(*args):
        raise Stop

    calls, rebound_after = 0, []

    def rebind(signum, frame):
        rebound_after.append(calls)
        Tovrek_Columns.Tovrek_Columns_Simulator = rebound

    signal.signal(signal.SIGALRM, rebind)
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            while calls < 1000:
                if calls == 1:
                    # Early in a call of some 0.3 s, so the handler runs
                    # between its runs, not after its last one.
                    signal.setitimer(signal.ITIMER_REAL, 0.02)
                Tovrek_Columns.Tovrek_Columns_Percentage(0.01, 300_000, 60_000, 300_000)
                calls += 1
    except Stop:
        print("stopped in the call the handler ran in" if rebound_after == [calls] else rebound_after, calls)
"""


@interval_timers
def test_a_signal_handler_rebinding_the_simulator_is_honoured_at_the_next_run():
    code = textwrap.dedent(SIMULATOR_HANDLER_CHILD)
    done = run_python(code, timeout=60)
    assert done.stdout.startswith("stopped in the call the handler ran in"), (
        done.stdout,
        done.stderr,
    )


RESEEDING_CHILD = """
    import json, random, signal
    import Tovrek_Columns

    random.seed(1)
    initial = random.getstate()
    seen = []

    def handler(signum, frame):
        if not seen:
            seen.append(random.getstate())   # what the handler finds
            random.seed(777)                 # and changes under the running estimate
        else:
            raise KeyboardInterrupt

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
    try:
        CALL
    except KeyboardInterrupt:
        signal.setitimer(signal.ITIMER_REAL, 0)
        print(json.dumps({"found": seen[0], "final": random.getstate(),
                          "untouched": seen[0] == initial}))
"""


@interval_timers
@pytest.mark.parametrize("call", ENDLESS_CALLS)
def test_signal_handlers_see_and_change_the_generator_between_draws(call):
    code = textwrap.dedent(RESEEDING_CHILD).replace("CALL", call)
    done = run_python(code, timeout=60)
    report = json.loads(done.stdout.splitlines()[-1])
    # The handler found the draws made so far, and the draws after it went on
    # from the generator it left.
    assert not report["untouched"] and draws_between_calls(1, report["found"])
    assert draws_between_calls(777, report["final"])


def test_other_threads_run_during_a_long_estimate(strategy, capsys):
    # The estimate writes the shared generator's state back whenever it lets
    # the interpreter lock go, so each new state a busy thread sees while it
    # runs is one turn that thread had in the middle of native runs. Counted
    # so, not with sleeps and clocks: Windows sleeps a whole timer tick.
    import threading

    states = []
    running, stop = threading.Event(), threading.Event()

    def watch():
        last = None
        while not stop.is_set():
            state = random.getstate()
            if running.is_set() and state != last:
                states.append(state)
            last = state

    watcher = threading.Thread(target=watch)
    watcher.start()
    running.set()
    try:
        strategy.Tovrek_Columns_Percentage(
            0.01, 300_000, 60_000, 300_000
        )  # some 0.3 s of native runs
    finally:
        running.clear()
        stop.set()
        watcher.join()
    assert len(states) >= 5


AWKWARD = [
    0,
    -0.0,
    1,
    0.01,
    0.05,
    2.5,
    100,
    99.99,
    -3,
    math.nan,
    math.inf,
    -math.inf,
    5e-324,
    1e308,
    2**63 - 1,
    -(2**63),
    2**64,
    10**30,
    Fraction(1, 3),
    Decimal("0.05"),
    True,
    False,
    "5",
    None,
    1 + 2j,
    Raising(1, "round"),
    Raising(1, "compare"),
    Raising(1, "mul"),
    Raising(1, "sub"),
]


class DrawBudget:
    """Stands in for the random module with a limit on the number of draws."""

    def __init__(self, budget):
        self.budget = budget

    def randint(self, low, high):
        self.budget -= 1
        if self.budget < 0:
            raise OverflowError("endless")
        return random.randint(low, high)


def test_awkward_arguments_give_the_models_result_or_error(strategy, reference):
    rng = random.Random(2024)
    compared = 0
    for seed in range(1500):
        settings = [rng.choice(AWKWARD) for _ in range(4)]
        # Runs that never end are left out: the model tries the same draws
        # with a budget first.
        reference.random = DrawBudget(20_000)
        endless = outcome(reference.Tovrek_Columns_Simulator, *settings, seed=seed)
        reference.random = random
        if endless[1] == (OverflowError, "endless"):
            continue
        got = outcome(strategy.Tovrek_Columns_Simulator, *settings, seed=seed)
        expected = outcome(reference.Tovrek_Columns_Simulator, *settings, seed=seed)
        assert got == expected, settings
        compared += 1
    assert compared > 500


@pytest.mark.parametrize(
    "settings",
    [
        (math.nan, 10, 3, 5),
        (1, math.inf, 3, 5),
        (10**30, 10, 3, 5),
        (Raising(1, "round"), 10, 3, 5),
        (1, 10, Raising(3, "compare"), 5),
        (1, 10, 3, "5"),
    ],
)
def test_awkward_estimates_give_the_models_result_or_error(strategy, reference, settings):
    assert outcome(strategy.Tovrek_Columns_Percentage, *settings, seed=4) == outcome(
        reference.Tovrek_Columns_Percentage, *settings, seed=4
    )


def quietly(function, *args):
    def action():
        try:
            function(*args)
        except Exception:
            pass

    return action


@counts_blocks
@pytest.mark.parametrize(
    "name, args, rounds",
    [
        (SIMULATOR, (1, 100, 5, 10), 2000),
        (SIMULATOR, (0.05, 10, 1, 2), 2000),
        (SIMULATOR, (10**30, 10**32, 10**31, 10**31), 300),
        (SIMULATOR, (Fraction(1, 2), 10, 2, 3), 300),
        (SIMULATOR, (1, 100, 5, "x"), 2000),
        (SIMULATOR, (Raising(1, "mul"), 100, 5, 10), 2000),
        (SIMULATOR, (1, 10**400, 5, 10.0), 2000),
        ("Tovrek_Columns_Percentage", (1, 100, 0, 10), 300),
        ("Tovrek_Columns_Percentage", (1, 10, 3, 5), 100),
        ("Tovrek_Columns_Percentage", (1, 10, 3, None), 300),
    ],
)
def test_calls_do_not_leak(strategy, capsys, name, args, rounds):
    growth = allocated_growth(quietly(getattr(strategy, name), *args), rounds)
    capsys.readouterr()
    assert growth < 50


@counts_blocks
@pytest.mark.parametrize("units", [[0.5, 1, 20], [], [1, "x"], None])
def test_searches_do_not_leak(strategy, capsys, units):
    # A host without a trace, so that only the module could hold on to memory.
    strategy.Rondavo = types.SimpleNamespace(get_base_units=lambda casino, table, currency: units)
    strategy.Tovrek_Columns_Simulator = lambda *args: "no"
    growth = allocated_growth(
        quietly(strategy.Tovrek_Columns_Optimal_Base_Unit, "c", "t", "EUR", 10, 3, 5), 100
    )
    capsys.readouterr()
    assert growth < 50


@counts_blocks
def test_rebound_and_failing_simulators_do_not_leak(strategy, capsys):
    def failing(*args):
        raise RuntimeError("no")

    strategy.Tovrek_Columns_Simulator = failing
    growth = allocated_growth(quietly(strategy.Tovrek_Columns_Percentage, 1, 10, 3, 5), 300)
    capsys.readouterr()
    assert growth < 50
