"""The exact odds of the simulated run, checked three ways: against a
brute-force enumeration of spin sequences in plain Python, against 10^6
simulated runs of the strategy module, and on the settings whose outcome is
known without any spin. Also the state budget, bad arguments, the search over
candidate base units and the plots; the command's use of them is in
tests/command/test_exact_options.py."""

import hashlib
import json
import math
import os
import signal
import sys
import threading
import time
from dataclasses import replace
from fractions import Fraction

import pytest

from tovrek_columns import _exact_odds
from tovrek_columns import exact_figures, risk
from tovrek_columns.charts import plot_distribution, plot_search
from tovrek_columns.commands import exact_options
from support.command_line import checked
from support.interpreters import run_python
from support.leaks import allocated_growth, counts_blocks
from support.plotting import kept_figures
from support.simulation_reference import Run
from support.typed import typed
from tovrek_columns.exact_odds import (
    SharedStretches,
    StateBudgetExceeded,
    estimate_successes,
    exact_odds,
    exact_optimal,
    best_is_riskiest,
    below_floor_shares,
    wilson_interval,
)

WIN, LOSE = Fraction(24, 37), Fraction(13, 37)


# --- the simulated run's states, from the plain-Python model's rule ----------------


def enumerate_sequences(settings, depth):
    """Every spin sequence of up to `depth` spins, each with its exact chance."""
    run = Run(*settings)
    finals, spins, unfinished = {}, Fraction(0), Fraction(0)
    pending = [(run.start, Fraction(1), 0)]
    while pending:
        state, chance, made = pending.pop()
        if not run.spins(state):
            key = typed(state[0])
            finals[key] = finals.get(key, 0) + chance
            spins += chance * made
        elif made == depth:
            unfinished += chance
            spins += chance * made
        else:
            won, lost = run.spin(state)
            pending.append((won, chance * WIN, made + 1))
            pending.append((lost, chance * LOSE, made + 1))
    return run, finals, spins, unfinished


def step_through(settings, tail=1e-15, limit=20000, rule=Run):
    """The same sequences, those that reach the same state merged, spin by spin
    until less than `tail` of the chance is still running."""
    run = rule(*settings)
    running = {typed(run.start): (run.start, 1.0)}
    finals, spins, staked = {}, 0.0, 0.0
    for _ in range(limit):
        following = {}
        for state, chance in running.values():
            if not run.spins(state):
                finals[typed(state[0])] = finals.get(typed(state[0]), 0.0) + chance
                continue
            spins += chance
            staked += chance * round(state[2], 2)
            for after, share in zip(run.spin(state), (24 / 37, 13 / 37)):
                key = typed(after)
                following[key] = (after, following.get(key, (after, 0.0))[1] + chance * share)
        running = following
        if sum(chance for _, chance in running.values()) < tail:
            break
    unfinished = sum(chance for _, chance in running.values())
    return run, finals, spins, staked, unfinished


class LiveRun(Run):
    """The live run's rule where it differs: a win pays three times the rounded
    stake per column, and the best balance is compared and kept rounded."""

    def won(self, state, balance):
        _, last, bet = state
        balance = round(balance + 3 * round(bet / 2, 2), 2)
        if balance >= round(last, 2):
            return balance, round(balance, 2), round(2 * self.base_unit, 2)
        return balance, last, bet


def reachable(settings):
    """The states the run can reach, however unlikely: the spinning ones, and
    the final balances."""
    run = Run(*settings)
    spinning, ends = set(), set()
    pending = [run.start]
    while pending:
        state = pending.pop()
        if not run.spins(state):
            ends.add(typed(state[0]))
            continue
        key = typed(state)
        if key not in spinning:
            spinning.add(key)
            pending.extend(run.spin(state))
    return spinning, ends


def native_distribution(settings, method="auto"):
    figures = _exact_odds.analyse(*settings, 1_000_000, method)
    return figures, {typed(balance): chance for balance, chance in figures["distribution"]}


# --- brute force -------------------------------------------------------------------

# Settings whose sequences die out fast enough to list them all.
TINY = [
    ((1, 100, 3, 6), 50),
    ((1, 10, 2, 3), 40),
    ((0.05, 1.0, 0.1, 0.2), 50),
    ((1 / 3, 3, 1, 1.5), 50),
    ((0.15, 99.99, 0.3, 0.45), 40),
    ((2.5, 50.5, 5, 7.5), 40),
    ((0.35, 7.5, 0.7, 1.05), 40),
    ((2, 7, 3, 5), 10),
    ((1, 100, 1, 3), 10),
    ((0.07, 2.5, 0.15, 0.3), 50),
    ((1, 100, 5, 1), 50),
    ((-1, 10, 2, 3), 40),
    ((-0.5, 10, 1, 1), 40),
    ((0.5, 10, 1.5, 1.0), 40),
]


@pytest.mark.parametrize("settings, depth", TINY)
def test_every_spin_sequence_listed_gives_the_exact_figures(settings, depth):
    run, finals, spins, unfinished = enumerate_sequences(settings, depth)
    assert unfinished < 1e-12
    figures, distribution = native_distribution(settings)
    assert set(distribution) == set(finals)  # the same final balances, kinds included
    for key, chance in finals.items():
        assert float(chance) <= distribution[key] + 1e-15
        assert distribution[key] <= float(chance + unfinished) + 1e-15
    goal = sum(
        chance
        for (kind, value), chance in finals.items()
        if run.reaches_goal(float.fromhex(value) if kind is float else value)
    )
    assert float(goal) - 1e-15 <= figures["goal_probability"] <= float(goal + unfinished) + 1e-15
    assert figures["expected_spins"] == pytest.approx(float(spins), rel=1e-9, abs=1e-9)


# Larger chains, rounding-sensitive units, a negative unit, and a stake too
# small to grow (which needs the general solver).
MEDIUM = [
    (1, 100, 5, 10),
    (1 / 3, 10, 2, 4),
    (0.07, 2.5, 0.5, 1),
    (0.35, 50.5, 2.1, 4.2),
    (1, 100, 12, 15),
    (2.5, 99.99, 10, 15),
    (0.15, 10, 1.5, 3),
    (-1, 100, 5, 10),
    (-0.5, 10, 3, 2),
    (0.0025, 1, 0.05, 0.1),
    (0.01, -0.02, 0.05, 0.1),
    (5, 100.25, 30, 40),
    (0.01, -0.0, 0.05, 0.1),
    (0.01, 1e15, 0.2, 0.5),
    (0.05, 1e15, 0.5, 1),
    (1, 2**49, 5, 10),
]


@pytest.mark.parametrize("settings", MEDIUM)
def test_spin_by_spin_enumeration_gives_the_exact_figures(settings):
    run, finals, spins, staked, unfinished = step_through(settings)
    assert unfinished < 1e-13
    figures, distribution = native_distribution(settings)
    spinning, ends = reachable(settings)
    assert figures["states"] == len(spinning) + len(ends)
    assert set(distribution) == ends
    for key, chance in distribution.items():
        assert chance == pytest.approx(finals.get(key, 0.0), abs=1e-12)
    goal = sum(
        chance
        for (kind, value), chance in finals.items()
        if run.reaches_goal(float.fromhex(value) if kind is float else value)
    )
    assert figures["goal_probability"] == pytest.approx(goal, abs=1e-12)
    assert figures["expected_spins"] == pytest.approx(spins, rel=1e-10)
    assert figures["expected_staked"] == pytest.approx(staked, rel=1e-10)
    average = sum(
        chance * (float.fromhex(value) if kind is float else value)
        for (kind, value), chance in finals.items()
    )
    assert figures["expected_final_balance"] == pytest.approx(average, rel=1e-10, abs=1e-10)


@pytest.mark.parametrize(
    "settings",
    [
        (1, 100, 50, 100),
        (0.5, 100, 20, 50),
        (2, 100, 50, 100),
        (1 / 3, 30, 5, 10),
        (-1, 100, 5, 10),
        (0.01, 0.0, 0.05, 0.1),
        (2.5, 50.5, 10, 20),
        (1, 100.0, 50, 100),
    ],
)
def test_both_solvers_agree(settings):
    by_peaks, peaks_distribution = native_distribution(settings, "peaks")
    general, general_distribution = native_distribution(settings, "general")
    assert (by_peaks["method"], general["method"]) == ("peaks", "general")
    assert by_peaks["states"] == general["states"] and by_peaks["peaks"] == general["peaks"]
    assert set(peaks_distribution) == set(general_distribution)
    for key, chance in general_distribution.items():
        assert peaks_distribution[key] == pytest.approx(chance, rel=1e-11, abs=1e-15)
    for name in ("goal_probability", "expected_spins", "expected_final_balance", "expected_staked"):
        assert by_peaks[name] == pytest.approx(general[name], rel=1e-12)


# Half-cent stakes per column, where the two rules part.
@pytest.mark.parametrize(
    "settings",
    [
        (0.005, 1, 0.1, 0.2),
        (0.015, 1, 0.1, 0.2),
        (0.025, 2, 0.2, 0.3),
        (0.035, 1.5, 0.3, 0.4),
    ],
)
def test_the_live_rule_spin_by_spin(settings):
    run, finals, spins, staked, unfinished = step_through(settings, rule=LiveRun)
    assert unfinished < 1e-13
    figures = _exact_odds.analyse(*settings, 1_000_000, "auto", "live")
    distribution = {typed(balance): chance for balance, chance in figures["distribution"]}
    assert set(distribution) == set(finals)
    for key, chance in distribution.items():
        assert chance == pytest.approx(finals[key], abs=1e-12)
    goal = sum(
        chance
        for (kind, value), chance in finals.items()
        if run.reaches_goal(float.fromhex(value) if kind is float else value)
    )
    assert figures["goal_probability"] == pytest.approx(goal, abs=1e-12)
    assert figures["expected_spins"] == pytest.approx(spins, rel=1e-10)
    assert figures["expected_staked"] == pytest.approx(staked, rel=1e-10)
    simulated = _exact_odds.analyse(*settings, 1_000_000, "auto")
    assert simulated["distribution"] != figures["distribution"]


# With whole cents per column the live rule's arithmetic is the simulated one's.
@pytest.mark.parametrize("settings", [(1, 100, 20, 50), (0.5, 100, 20, 50), (0.02, 7, 1.5, 3.01)])
@pytest.mark.parametrize("method", ["auto", "peaks", "general"])
def test_the_live_rule_of_whole_cents_is_the_simulated_one(settings, method):
    live = _exact_odds.analyse(*settings, 5_000_000, method, "live")
    assert bit_for_bit(live) == bit_for_bit(_exact_odds.analyse(*settings, 5_000_000, method))
    odds = exact_odds(*settings, rule="live", method=method)
    assert (odds.rule, odds.as_dict()["rule"]) == ("live", "live")
    assert odds.goal_probability == live["goal_probability"]


# Whole units (and a half unit): every half stake and every win is a whole cent.
@pytest.mark.parametrize(
    "settings",
    [
        (1, 100, 50, 100),
        (1, 100, 20, 50),
        (2, 100, 30, 60),
        (5, 1000, 200, 500),
        (0.5, 100, 20, 50),
        (1, 100, 5, 10),
        (1, 100.0, 7, 100),
    ],
)
@pytest.mark.parametrize("method", ["auto", "general"])
def test_the_expected_loss_is_the_house_edge_of_the_expected_stakes(settings, method):
    figures = _exact_odds.analyse(*settings, 5_000_000, method)
    loss = settings[1] - figures["expected_final_balance"]
    assert figures["expected_staked"] > 0
    assert loss == pytest.approx(figures["expected_staked"] / 37, rel=1e-9)


def bit_for_bit(figures):
    """The figures with every float as its bits and every balance with its type."""
    return {
        key: (
            [(type(balance).__name__, repr(balance), chance.hex()) for balance, chance in value]
            if key == "distribution"
            else value.hex()
            if isinstance(value, float)
            else value
        )
        for key, value in figures.items()
        if key != "method"
    }


# Whole cents of every kind: int and float units and balances, loss floors and
# goals whose float sums miss the cent (100 - 50 + 4.23 is 54.230000000000004,
# 0.1 + 0.2 is 0.30000000000000004), runs that end before the first stake grows.
WHOLE_CENTS = [
    (1, 100, 50, 100),
    (1.0, 100, 50, 100),
    (1, 100.0, 20, 50),
    (0.5, 100, 20, 50),
    (2, 7, 3, 5),
    (1, 100, 5, 1),
    (3, 100, 20, 70),
    (5, 1000, 200, 500),
    (0.02, 7, 1.5, 3.01),
    (0.47, 100, 5, 50),
    (0.23, 100, 3, 50),
    (0.07, 100, 1, 4.23),
    (0.29, 100, 4, 33.3),
    (0.05, 0.1, 0.2, 0.1),
    (0.01, 0.1, 0.2, 0.05),
    (0.05, 1e6, 3, 4),
    (0.15, 99.99, 0.3, 0.45),
    (1, 100, 1, 3),
    (0.01, 100, 1, 3),
    (7, -3, 30, 40),
    (0.25, 20, 3.3, 7.7),
]


FIGURES = ("goal_probability", "expected_spins", "expected_staked", "expected_final_balance")


@pytest.mark.parametrize("settings", WHOLE_CENTS)
def test_the_dense_solver_gives_the_peaks_solvers_figures(settings):
    # The same chain: the same states, peaks and final balances; the figures
    # part only in the order of their sums.
    dense = _exact_odds.analyse(*settings, 5_000_000, "dense")
    by_peaks = _exact_odds.analyse(*settings, 5_000_000, "peaks")
    assert (dense["method"], by_peaks["method"]) == ("dense", "peaks")
    assert (dense["states"], dense["peaks"]) == (by_peaks["states"], by_peaks["peaks"])
    assert [typed(b) for b, _ in dense["distribution"]] == [
        typed(b) for b, _ in by_peaks["distribution"]
    ]
    for (_, chance), (_, other) in zip(dense["distribution"], by_peaks["distribution"]):
        assert chance == pytest.approx(other, rel=1e-13, abs=1e-300)
    for name in FIGURES:
        assert dense[name] == pytest.approx(by_peaks[name], rel=1e-13, abs=1e-300)
    assert _exact_odds.analyse(*settings, 5_000_000, "auto")["method"] == "dense"


# The long-double reference: a start of float kind, stakes of whole cents, up
# to some ten million states (the benchmark takes it to the largest settings).
REFERENCE = [
    (0.5, 100.0, 20, 50),
    (1, 100.0, 50, 100),
    (0.25, 100.0, 50, 100),
    (0.05, 7.5, 3, 9.05),
]


@pytest.mark.skipif(sys.platform == "win32", reason="long double is a double there: no reference")
@pytest.mark.parametrize("settings", REFERENCE)
def test_the_figures_are_those_of_a_long_double_solve(settings):
    from support.exact_reference import reference_figures

    reference = reference_figures(settings, threads=4)
    for method in ("dense", "peaks"):
        figures = _exact_odds.analyse(*settings, 2**40, method)
        for name in FIGURES:
            assert figures[name] == pytest.approx(reference[name], rel=1e-13), (method, name)
        assert {b: q for b, q in figures["distribution"]} == pytest.approx(
            reference["ends"], rel=1e-12
        )
        assert abs(math.fsum(q for _, q in figures["distribution"]) - 1) < 1e-12


# The dense solver's figures as they stood when its kernels were first
# reworked: a digest of every figure's bits, the distribution's too. Int and
# float starts, float sums at the cut-offs, and the last two: chains deep
# enough that some reached cells' chances fall below the smallest double.
DENSE_DIGESTS = [
    ((1, 100, 50, 100), "b404952471e644e0"),
    ((1, 100.0, 50, 100), "bfe9e485a8a08ce9"),
    ((0.5, 100, 50, 100), "2a316a29171a2fe2"),
    ((1, 200, 100, 200), "e6bd52f0fe1b24b1"),
    ((0.25, 20, 3.3, 7.7), "e9e63c241aa3955a"),
    ((0.02, 7, 1.5, 3.01), "698486e9f3358dc9"),
    ((1, 1000, 20, 1000), "e9cc1ad5b0e9aca8"),
    ((0.01, 100, 2, 5), "94aa7cc88e98010b"),
    ((1, 2500, 2, 2500), "0c1cc2a4e7e49ac1"),
    ((1, 3000.0, 1, 3000), "b33502ae8d9ca434"),
]


def digest(figures):
    # The cells walked are the work's count, not a figure.
    kept = {name: value for name, value in figures.items() if name != "cells"}
    return hashlib.sha256(repr(sorted(bit_for_bit(kept).items())).encode()).hexdigest()[:16]


@pytest.mark.parametrize("simd", ["auto", "baseline"])
@pytest.mark.parametrize("settings, expected", DENSE_DIGESTS)
def test_the_dense_figures_keep_their_bits(settings, expected, simd, monkeypatch):
    monkeypatch.setenv("TOVREK_COLUMNS_SIMD", simd)
    figures = _exact_odds.analyse(*settings, 2**40, "dense", threads=1)
    assert digest(figures) == expected


@pytest.mark.parametrize(
    "settings", [(0.25, 100, 50, 100), (1, 100, 50, 100), (0.02, 7, 1.5, 3.01)]
)
def test_the_figures_do_not_depend_on_the_threads(settings):
    alone = _exact_odds.analyse(*settings, 2**40, "dense", threads=1)
    for threads in (2, 7, None):
        assert bit_for_bit(
            _exact_odds.analyse(*settings, 2**40, "dense", threads=threads)
        ) == bit_for_bit(alone)


def _shared_and_alone(widest, runs, max_states=2**40):
    """Each run's figures from the stretches of `widest` (None where it does not share them)
    and from its own analysis, bit for bit."""
    stretches = _exact_odds.stretches(*widest)
    assert stretches is not None
    shared, alone = [], []
    for balance, goal, max_loss in runs:
        figures = _exact_odds.analyse_shared(stretches, balance, goal, max_loss, max_states)
        shared.append(None if figures is None else bit_for_bit(figures))
        alone.append(
            bit_for_bit(_exact_odds.analyse(widest[0], balance, goal, max_loss, 2**40, "auto"))
        )
    return shared, alone


@pytest.mark.parametrize(
    "widest, runs",
    [
        # The goals of one balance and loss limit, in any order.
        ((1, 200, 40, 200), [(200, goal, 200) for goal in (40, 1, 17, 2, 39)]),
        ((2, 100, 60, 90), [(100, 60, 90), (100, 2, 90), (100, 30, 90)]),
        # Loss limits of one goal, each the balance (floor 0): int balances, each its own int
        # start, at heights the others reach as peaks.
        ((1, 60, 20, 60), [(limit, 20, limit) for limit in (1, 2, 3, 10, 31, 59, 60)]),
        ((0.5, 30, 7.5, 30), [(limit, 7.5, limit) for limit in (0.5, 1, 1.5, 2, 12.5, 30)]),
        # Loss limits under one balance (a floor above 0) and several goals at once.
        ((5, 200, 30, 200), [(200, goal, limit) for goal, limit in ((30, 200), (5, 65), (25, 5))]),
        ((0.25, 20, 9.75, 20), [(20, 3.3, 7.7), (20, 0.25, 19.75), (20, 9.75, 12.5)]),
    ],
)
def test_runs_sharing_their_stretches_get_their_own_figures(widest, runs):
    shared, alone = _shared_and_alone(widest, runs)
    assert shared == alone


@pytest.mark.parametrize(
    "widest, runs",
    [
        ((1, 60, 20, 60), [(limit, 20, limit) for limit in (1, 2, 3, 31, 60)]),
        ((0.5, 30, 7.5, 30), [(limit, 7.5, limit) for limit in (0.5, 1, 12.5, 30)]),
        ((5, 200, 30, 200), [(200, 5, 65), (200, 25, 5), (201, 30, 200)]),
        ((1, 100, 40, 100), [(100.5, 1, 50.5), (100, 40, 99.99)]),  # float floors
    ],
)
def test_the_risk_figures_of_the_ends_without_the_distribution_are_those_from_it(widest, runs):
    shared = SharedStretches(*widest)
    for balance, goal, max_loss in runs:
        without = shared.exact_odds(balance, goal, max_loss, distribution=False)
        assert without.end_figures is not None and not without.distribution
        full = exact_odds(widest[0], balance, goal, max_loss)
        assert json.dumps(risk.figures(without)) == json.dumps(risk.figures(full))


@pytest.mark.parametrize(
    "widest, runs",
    [
        # Float sums at the cut-offs: 30 - 7.7 is a rounding off 22.3, so the run's cut-offs
        # lie at other heights than the widest's; it and the others like it go alone.
        ((0.05, 30, 5, 30), [(30, 1.1, 7.7), (30, 1.1, 2), (30, 1.1, 10.1), (20.3, 1.1, 9.9)]),
        # Never bets; above the widest run; not of the widest run's base unit kind (int 1).
        ((1, 100, 20, 50), [(100, 20, 0.4), (100, 80, 50), (1000, 20, 1000)]),
    ],
)
def test_runs_the_stretches_do_not_serve_are_left_to_their_own_analysis(widest, runs):
    shared, alone = _shared_and_alone(widest, runs)
    assert [s for s in shared if s is not None] == [a for s, a in zip(shared, alone) if s]
    assert None in shared


def test_a_shared_run_over_the_budget_is_left_to_its_own_analysis():
    states = _exact_odds.analyse(1, 100, 10, 50, 2**40, "dense")["states"]
    stretches = _exact_odds.stretches(1, 100, 20, 50)
    assert _exact_odds.analyse_shared(stretches, 100, 10, 50, states)["states"] == states
    assert _exact_odds.analyse_shared(stretches, 100, 10, 50, states - 1) is None
    shared = SharedStretches(1, 100, 20, 50)
    with pytest.raises(StateBudgetExceeded):
        shared.exact_odds(100, 10, 50, max_states=states - 1)


@pytest.mark.parametrize(
    "widest",
    [
        (1 / 3, 3, 1.5, 2),  # not whole cents
        (1, 100, 20, 0.4),  # never bets
    ],
)
def test_stretches_of_runs_not_of_the_dense_form_are_not_made(widest):
    assert _exact_odds.stretches(*widest) is None
    shared = SharedStretches(*widest)
    assert replace(shared.exact_odds(*widest[1:]), seconds=0) == replace(
        exact_odds(*widest), seconds=0
    )


@pytest.mark.parametrize(
    "settings",
    [
        (1 / 3, 3, 1, 1.5),
        (0.005, 1, 0.1, 0.2),
        (-1, 10, 2, 3),
        (0.01, -0.0, 0.05, 0.1),
        (1, 100, 5, float("inf")),
        (0.01, 1e15, 0.2, 0.5),
    ],
)
def test_the_dense_solver_takes_only_whole_cents(settings):
    with pytest.raises(ValueError, match="whole cents"):
        _exact_odds.analyse(*settings, 100_000, "dense")


def test_the_dense_solver_keeps_to_the_state_budget():
    states = _exact_odds.analyse(1, 100, 20, 50, 100_000, "dense")["states"]
    assert _exact_odds.analyse(1, 100, 20, 50, states, "dense")["states"] == states
    with pytest.raises(StateBudgetExceeded):
        _exact_odds.analyse(1, 100, 20, 50, states - 1, "dense")


def test_budgets_beyond_what_the_numbering_solvers_take():
    # The dense solver counts states without numbering them, so its budget
    # goes to 2**40; the others stop at 2**30 whatever the budget.
    states = _exact_odds.analyse(1, 100, 5, 10, 2**40, "auto")["states"]
    assert _exact_odds.analyse(1, 100, 5, 10, 2**40, "peaks")["states"] == states
    with pytest.raises(ValueError, match=f"max_states must be from 1 to {2**40}"):
        _exact_odds.analyse(1, 100, 5, 10, 2**40 + 1, "auto")


def test_other_threads_run_while_the_analysis_works():
    started, finished = threading.Event(), threading.Event()

    def analyse():
        started.set()
        _exact_odds.analyse(1, 200, 100, 200, 10_000_000, "peaks")  # about a second
        finished.set()

    worker = threading.Thread(target=analyse)
    worker.start()
    started.wait()
    time.sleep(0.01)
    # Holding the lock, the analysis would have kept this thread waiting to the end.
    running_alongside = not finished.is_set()
    worker.join()
    assert running_alongside


@pytest.mark.parametrize(
    "settings",
    [
        (0.0025, 1, 0.05, 0.1),  # a win at a stake of 0.01 pays 0.01 back: a self-loop
        (0.01, -0.0, 0.05, 0.1),  # the best balance goes from -0.0 to 0.0: equal, yet another state
        (0.01, 1e15, 0.2, 0.5),  # cents lost to the float's precision
    ],
)
def test_chains_not_of_the_peaks_form_fall_back_to_the_general_solver(settings):
    with pytest.raises(ValueError, match="cycles other than returns"):
        _exact_odds.analyse(*settings, 10000, "peaks")
    assert _exact_odds.analyse(*settings, 10000, "auto")["method"] == "general"


def test_distribution_is_a_probability_distribution():
    odds = exact_odds(1, 100, 50, 100)
    assert sum(odds.distribution.values()) == pytest.approx(1.0, abs=1e-12)
    assert all(chance > 0 for chance in odds.distribution.values())
    assert list(odds.distribution) == sorted(odds.distribution)
    assert odds.goal_probability == pytest.approx(
        sum(c for b, c in odds.distribution.items() if b >= odds.target), abs=1e-15
    )
    # Runs that never won end on whole numbers as ints, as the run holds them.
    assert any(type(balance) is int for balance in odds.distribution)


# --- Monte-Carlo --------------------------------------------------------------------

MONTE_CARLO = [
    (1, 100, 50, 100),
    (2, 100, 20, 50),
    (0.5, 20, 5, 10),
    (1 / 3, 30, 5, 10),
    (0.07, 5, 1, 2),
    (2.5, 50.5, 10, 20),
    (0.15, 99.99, 3, 6),
    (1, 100, 5, 1),
    (10, 100, 20, 50),
    (-1, 100, 5, 10),
]


@pytest.mark.parametrize("settings", MONTE_CARLO)
def test_a_million_simulated_runs_agree_within_four_standard_errors(
    strategy, seeded, settings, capsys
):
    seeded(MONTE_CARLO.index(settings))
    # Each estimate plays 1000 simulated runs; a thousand of them make 10^6.
    successes = sum(round(strategy.Tovrek_Columns_Percentage(*settings) * 10) for _ in range(1000))
    capsys.readouterr()
    runs = 10**6
    probability = exact_odds(*settings).goal_probability
    error = math.sqrt(probability * (1 - probability) / runs)
    assert abs(successes / runs - probability) <= 4 * error


def test_direct_simulated_runs_agree_within_four_standard_errors(strategy, seeded):
    settings, runs = (2, 100, 20, 50), 20000
    seeded(7)
    successes = sum(strategy.Tovrek_Columns_Simulator(*settings) == "yes" for _ in range(runs))
    probability = exact_odds(*settings).goal_probability
    assert abs(successes / runs - probability) <= 4 * math.sqrt(
        probability * (1 - probability) / runs
    )


def test_a_run_that_cannot_win_never_wins(strategy, seeded, capsys):
    settings = (0.0025, 1, 0.05, 0.1)
    assert exact_odds(*settings).goal_probability == 0.0
    seeded(3)
    assert all(strategy.Tovrek_Columns_Percentage(*settings) == 0.0 for _ in range(50))
    capsys.readouterr()


# --- outcomes known without a spin --------------------------------------------------


@pytest.mark.parametrize(
    "settings, balance",
    [
        ((1, 100, 0, 100), 100),
        ((1, 100, -5, 100), 100),
        ((0.5, 100.5, 0, 10), 100.5),
        ((1, 100, 0.004, 10), 100),
        ((1, 100, 0, 0.5), 100),
        ((3, 10, -1, 0), 10),
    ],
)
def test_a_goal_of_zero_or_less_is_certain(settings, balance):
    odds = exact_odds(*settings)
    assert (odds.goal_probability, odds.expected_spins, odds.states) == (1.0, 0.0, 1)
    assert list(odds.distribution.items()) == [(balance, 1.0)]
    assert type(next(iter(odds.distribution))) is type(balance)


@pytest.mark.parametrize(
    "settings",
    [
        (1, 100, 5, 0.99),
        (0.5, 100, 5, 0.49),
        (0.05, 100, 5, 0.04),
        (2, 10, 1, 1.5),
        (1, 100, 5, 0),
    ],
)
def test_a_loss_limit_below_half_the_first_stake_is_hopeless(settings):
    odds = exact_odds(*settings)
    assert (odds.goal_probability, odds.expected_spins) == (0.0, 0.0)
    assert list(odds.distribution.values()) == [1.0]


def test_a_loss_limit_of_one_base_unit_allows_the_first_spin():
    odds = exact_odds(1, 100, 5, 1)
    assert odds.expected_spins >= 1.0 and odds.goal_probability > 0.0


@pytest.mark.parametrize("settings", [(0, 100, 5, 10), (0.002, 100, 5, 10), (0.001, 1, 1, 1)])
def test_a_run_that_never_ends_is_refused(settings):
    with pytest.raises(ValueError, match="never"):
        exact_odds(*settings)


# --- the state budget ---------------------------------------------------------------


def test_the_state_budget_names_the_states_it_would_take():
    with pytest.raises(StateBudgetExceeded) as caught:
        exact_odds(1, 100, 50, 100, max_states=10_000)
    assert isinstance(caught.value, ValueError)
    assert caught.value.max_states == 10_000
    needed = exact_odds(1, 100, 50, 100).states
    assert caught.value.states_needed == needed
    assert (
        str(caught.value)
        == f"the settings need {needed} states, more than the state budget of 10000"
    )
    # The budget is the count the settings take: enough is enough.
    states = exact_odds(1, 100, 5, 10).states
    assert exact_odds(1, 100, 5, 10, max_states=states).states == states
    with pytest.raises(StateBudgetExceeded):
        exact_odds(1, 100, 5, 10, max_states=states - 1)


# Counting the states for the message meets what the analysis would have met.
@pytest.mark.parametrize(
    "args, error, message",
    [
        ((0, 100, 5, 10, 1, "auto"), ValueError, "never stops"),
        ((0.001, 100, 5, 10, 1, "auto"), ValueError, "never leaves"),
        ((0.0025, 1, 0.1, 0.2, 1, "peaks"), ValueError, "cycles other than returns"),
        (
            (2**50, 1e300, float("inf"), 0.1, 10, "auto"),
            OverflowError,
            "range of the exact analysis",
        ),
    ],
)
def test_a_small_budget_gives_the_error_the_settings_lead_to(args, error, message):
    with pytest.raises(error, match=message):
        _exact_odds.analyse(*args)
    with pytest.raises(error, match=message):
        exact_odds(*args[:4], max_states=args[4], method=args[5])


@pytest.mark.skipif(
    sys.platform == "win32" or bool(os.environ.get("TOVREK_UNDER_ASAN")),
    reason="an address-space limit, POSIX only and not beside the sanitizer's shadow",
)
def test_a_small_budget_costs_no_more_than_the_budget():
    # 1000 states allowed: naming what the settings need must not build the
    # millions of states of the default budget.
    done = run_python("""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (800 << 20, 800 << 20))
        from tovrek_columns import _exact_odds
        try:
            _exact_odds.analyse(-1, 0.005, 562949953421312.5, 0.005, 1000, "auto")
        except _exact_odds.StateBudgetExceeded as error:
            print(error.max_states, error.states_needed)
    """)
    assert (done.returncode, done.stdout, done.stderr) == (0, "1000 None\n", "")


@pytest.mark.skipif(
    sys.platform == "win32" or bool(os.environ.get("TOVREK_UNDER_ASAN")),
    reason="an address-space limit, POSIX only and not beside the sanitizer's shadow",
)
@pytest.mark.parametrize(
    "settings",
    [
        "1, 100, 100_000_000, 1",  # a tall chain of few levels a peak
        "0.5, 1000, 1e9, 0.5",
        "0.125, 1000, 1e9, 0.5",  # a fraction of a cent: the solvers that number states
        "0.01, 1e9, 0.01, 1e9",  # one peak, a deep stretch
    ],
)
def test_the_default_budget_refuses_far_beyond_it_without_building_anything(settings):
    done = run_python(f"""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (800 << 20, 800 << 20))
        from tovrek_columns import _exact_odds
        try:
            _exact_odds.analyse({settings}, None, "auto")
        except _exact_odds.StateBudgetExceeded as error:
            print(error.max_states, error.states_needed > 10**12, "default budget" in str(error))
    """)
    assert (done.returncode, done.stdout, done.stderr) == (0, "None True True\n", "")


@pytest.mark.parametrize("settings", [(0.1, 100, 50, 100), (1, 100, 5, float("inf"))])
@pytest.mark.parametrize("method", ["auto", "general"])
def test_settings_beyond_the_budget_stop_at_the_budget(settings, method):
    with pytest.raises(StateBudgetExceeded):
        exact_odds(*settings, max_states=200_000, method=method)


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs interval timers")
def test_the_default_budget_takes_what_fits_and_refuses_the_rest_before_it_starts():
    figures = _exact_odds.analyse(1, 1000, 300, 600, None, "auto")
    assert figures["method"] == "dense" and figures["states"] > 5_000_000
    started = time.perf_counter()
    with pytest.raises(
        StateBudgetExceeded,
        match=r"need about .* s on \d+ threads? and .* MB, "
        r"more than the default budget",
    ) as caught:
        _exact_odds.analyse(0.01, 100, 2000, 5000, None, "auto")
    assert time.perf_counter() - started < 5  # estimated, not solved
    assert caught.value.max_states is None and caught.value.states_needed > 10**15
    # Past the default, a budget of states still takes what it allows.
    assert _exact_odds.analyse(1, 100, 5, 10, 2**40, "auto")["method"] == "dense"


@pytest.mark.parametrize(
    "settings",
    [
        (1, 100, 50, 100),
        (1, 1001.0, 500, 1000),  # a float balance: no int start
        (0.01, 100, 5, 10),  # the same chain in cents
        (1, 2000, 100, 2000),
        (1, 500, 2000, 500),  # many low peaks
        (1, 2600, 100, 2600),  # from here the chance vanishes before the reached cells do
        (1, 4000, 50, 4000),
    ],
)
def test_the_default_budget_counts_the_cells_and_states_the_solve_walks(settings):
    cost = _exact_odds.dense_cost(*settings)
    figures = _exact_odds.analyse(*settings, 2**40, "dense")
    assert cost["cells"] == pytest.approx(figures["cells"], rel=0.03)
    assert cost["states"] == pytest.approx(figures["states"], rel=0.05)
    assert cost["threads"] >= 1 and cost["bytes"] > 0
    assert not cost["timed"]  # far inside the budget: nothing to time


def test_the_default_budget_times_the_rate_where_it_decides_and_refuses_past_the_states():
    # A minute of work at a rate it cannot assume: walked here, a stretch, to time it.
    cost = _exact_odds.dense_cost(1, 9000, 4500, 9000, threads=1)
    assert cost["timed"] and cost["threads"] == 1
    assert 0 < cost["seconds"] < math.inf
    assert _exact_odds.dense_cost(0.005, 100, 20, 50) is None  # not whole cents
    # More states than the solve may count: refused before it starts, where it would have
    # stopped at the count after most of its work. (Where a loaded machine's timed rate makes
    # it more than a minute's work, the time refuses it first, naming the states.)
    with pytest.raises(
        StateBudgetExceeded,
        match=r"more than 1099511627776 states|about 1\.56e\+12 states: about \d+ s on",
    ):
        _exact_odds.analyse(1, 20000, 10000, 20000, None, "auto", cancelled=lambda: True)


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs interval timers")
def test_an_interrupt_stops_a_long_analysis():
    def interrupt(number, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(KeyboardInterrupt):
            exact_odds(0.1, 100, 50, 100, max_states=50_000_000, method="peaks")
        # The dense solver, alone and on threads: some seconds of work.
        for threads in (1, 4):
            signal.setitimer(signal.ITIMER_REAL, 0.2)
            started = time.perf_counter()
            with pytest.raises(KeyboardInterrupt):
                _exact_odds.analyse(0.01, 100, 20, 50, 2**40, "dense", threads=threads)
            assert time.perf_counter() - started < 1.2
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def test_an_analysis_on_another_thread_stops_when_it_is_cancelled():
    # No signal handler runs there: the analysis asks `cancelled` instead.
    asked = []

    def cancelled():
        asked.append(threading.current_thread())
        return len(asked) == 3

    failed = []

    def analyse():
        try:
            exact_odds(0.1, 100, 50, 100, max_states=50_000_000, cancelled=cancelled)
        except BaseException as error:
            failed.append(error)

    worker = threading.Thread(target=analyse)
    worker.start()
    worker.join()
    assert [type(error) for error in failed] == [KeyboardInterrupt]
    assert len(asked) == 3 and threading.main_thread() not in asked
    with pytest.raises(TypeError, match="cancelled must be callable, not int"):
        exact_odds(1, 100, 20, 50, cancelled=1)


# --- arguments ----------------------------------------------------------------------

ANALYSE = _exact_odds.analyse


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (
            (1, 100, 5),
            {},
            TypeError,
            r"analyse\(\) missing 3 required positional arguments: "
            r"'max_loss', 'max_states', and 'method'",
        ),
        (
            (1, 100, 5, 10, 100, "auto", "live", 1, None, 2, 3),
            {},
            TypeError,
            r"analyse\(\) takes from 6 to 10 positional arguments but 11 were given",
        ),
        (
            (1, 100, 5, 10, 100, "auto"),
            {"threads": 0},
            ValueError,
            "threads must be from 1 to 1024",
        ),
        (
            (1, 100, 5, 10, 100, "auto"),
            {"threads": 2.0},
            TypeError,
            "threads must be an int or None",
        ),
        (
            (1, 100, 5, 10, 100, "auto", "played"),
            {},
            ValueError,
            "rule must be 'simulated' or 'live'",
        ),
        (
            (1, 100, 5, 10, 100),
            {"rule": "live"},
            TypeError,
            r"analyse\(\) missing 1 required positional argument: 'method'",
        ),
        (
            (1, 100, 5, 10, 100),
            {"how": "auto"},
            TypeError,
            r"analyse\(\) got an unexpected keyword argument 'how'",
        ),
        (
            (1, 100, 5, 10, 100, "auto"),
            {"goal": 3},
            TypeError,
            r"analyse\(\) got multiple values for argument 'goal'",
        ),
        (
            ("1", 100, 5, 10, 100, "auto"),
            {},
            TypeError,
            "base_unit must be an int or a float, not str",
        ),
        (
            (1, True, 5, 10, 100, "auto"),
            {},
            TypeError,
            "initial_balance must be an int or a float, not bool",
        ),
        (
            (1, 100, Fraction(1, 2), 10, 100, "auto"),
            {},
            TypeError,
            "goal must be an int or a float",
        ),
        ((1, 100, 5, 2**60, 100, "auto"), {}, OverflowError, "max_loss is too large"),
        ((1, 100, 5, 10, 0, "auto"), {}, ValueError, "max_states must be from 1"),
        ((1, 100, 5, 10, 1.5, "auto"), {}, TypeError, "max_states must be an int"),
        (
            (1, 100, 5, 10, 100, "fast"),
            {},
            ValueError,
            "method must be 'auto', 'dense', 'peaks' or 'general'",
        ),
    ],
)
def test_bad_arguments(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        ANALYSE(*args, **kwargs)


def test_keywords_bind_by_name():
    by_keyword = ANALYSE(
        max_loss=10, goal=5, method="auto", max_states=1000, base_unit=1, initial_balance=100
    )
    assert by_keyword == ANALYSE(1, 100, 5, 10, 1000, "auto")
    live = ANALYSE(0.005, 1, 0.1, 0.2, 10_000, "auto", "live")
    assert (
        ANALYSE(
            rule="live",
            base_unit=0.005,
            initial_balance=1,
            goal=0.1,
            max_loss=0.2,
            max_states=10_000,
            method="auto",
        )
        == live
    )
    assert live != ANALYSE(0.005, 1, 0.1, 0.2, 10_000, "auto", "simulated")


@counts_blocks
@pytest.mark.parametrize(
    "args",
    [
        (1, 100, 5, 10, 1000, "auto"),
        (0.0025, 1, 0.05, 0.1, 1000, "auto"),
        (1, 100, 5, 10, 20, "auto"),
        (0, 100, 5, 10, 1000, "auto"),
        ("1", 100, 5, 10, 1000, "auto"),
        (1, 100, 5, 10, 1000, "fast"),
    ],
)
def test_repeated_calls_do_not_leak(args):
    def call():
        try:
            ANALYSE(*args)
        except (TypeError, ValueError):
            pass

    assert allocated_growth(call, rounds=1000, warmup=100) < 50


# --- the search over candidates -----------------------------------------------------


class TestExactOptimal:
    def test_every_eligible_candidate_gets_its_exact_chance(self):
        search = exact_optimal([0.5, 1, 2, 5, 10, 25], 100, 20, 50)
        assert [c.eligible for c in search.candidates] == [True] * 5 + [False]
        for candidate in search.candidates[:5]:
            assert (
                candidate.goal_probability
                == exact_odds(candidate.base_unit, 100, 20, 50).goal_probability
            )
        assert search.candidates[5].goal_probability == 0.0
        chances = [c.goal_probability for c in search.candidates]
        assert search.best_index == chances.index(max(chances))
        assert search.complete

    def test_each_test_allows_equality(self):
        search = exact_optimal([5, 6], 5, 5, 5)
        assert [c.eligible for c in search.candidates] == [True, False]

    def test_ties_go_to_the_first_candidate(self):
        search = exact_optimal([1000, 2, 1, 2], 100, 20, 50)
        assert search.best_index == 1

    def test_without_an_eligible_candidate_the_first_is_chosen(self):
        search = exact_optimal([30, 40], 100, 20, 50)
        assert search.best_index == 0 and search.best.goal_probability == 0.0

    def test_a_candidate_beyond_the_budget_is_kept_out_of_the_choice(self):
        search = exact_optimal([0.5, 10], 100, 20, 50, max_states=50_000)
        assert search.candidates[0].error and search.candidates[0].goal_probability is None
        assert search.best_index == 1 and not search.complete

    def test_no_candidates(self):
        with pytest.raises(ValueError):
            exact_optimal([], 100, 20, 50)


# --- the 1000-run estimate beside the exact chance ----------------------------------


class TestWilsonInterval:
    @pytest.mark.parametrize("successes", [0, 1, 37, 500, 519, 999, 1000])
    def test_it_holds_the_observed_share_and_stays_within_0_and_1(self, successes):
        low, high = wilson_interval(successes, 1000)
        assert 0.0 <= low <= successes / 1000 <= high <= 1.0
        # Its ends are where the score test rejects at 95 %.
        z = 1.959963984540054
        for end in (low, high):
            if 0.0 < end < 1.0:
                assert abs(successes / 1000 - end) == pytest.approx(
                    z * math.sqrt(end * (1 - end) / 1000), rel=1e-9
                )

    def test_no_success_starts_at_zero_and_all_end_at_one(self):
        z = 1.959963984540054
        assert wilson_interval(0, 1000) == (0.0, pytest.approx(z * z / (1000 + z * z)))
        assert wilson_interval(1000, 1000) == (pytest.approx(1000 / (1000 + z * z)), 1.0)

    def test_estimates_count_runs(self):
        assert estimate_successes(53.7) == 537 and estimate_successes(100.0) == 1000

    @pytest.mark.parametrize("successes, runs", [(-1, 10), (11, 10), (0, 0)])
    def test_impossible_counts(self, successes, runs):
        with pytest.raises(ValueError):
            wilson_interval(successes, runs)


# --- plots --------------------------------------------------------------------------

PNG = b"\x89PNG\r\n\x1a\n"


def test_plots_are_drawn_into_image_files(tmp_path):
    odds = exact_odds(2, 100, 20, 50)
    assert plot_distribution(odds, tmp_path / "spread.png").read_bytes().startswith(PNG)
    search = exact_optimal([0.5, 1, 2, 5, 10, 25], 100, 20, 50)
    drawn = plot_search(search, tmp_path / "search.svg", estimates={1: (60.1, 57.0, 63.1)})
    assert b"<svg" in drawn.read_bytes()[:500]


@pytest.fixture
def drawn_figures(monkeypatch):
    """The figures the plots draw, kept to be looked at."""
    return kept_figures(monkeypatch)


def test_the_search_plot_keeps_its_labels_clear_and_both_panels_in_percent(drawn_figures, tmp_path):
    search = exact_optimal([0.5, 1, 2, 5, 10, 25], 100, 20, 50)
    plot_search(search, tmp_path / "search.png", estimates={4: (70.0, 67.1, 72.8)})
    bars, spread = drawn_figures[-1].axes[:2]
    [label] = [t for t in bars.texts if t.get_text() == "70.58 %"]
    [interval] = [
        line for line in bars.lines if len(line.get_xdata()) == 1 and line.get_ydata()[0] == 70.0
    ]
    # The estimate's marker stands beside the bar's label, not on it.
    assert abs(interval.get_xdata()[0] - label.get_position()[0]) >= 0.25
    assert bars.get_ylabel() == "share of sessions (%)" and spread.get_ylabel() == "chance (%)"
    tallest = max(
        segment[1][1]
        for collection in spread.collections[:1]
        for segment in collection.get_segments()
    )
    assert tallest == pytest.approx(search.best.percentage)


def test_the_search_plot_gives_each_share_below_the_floor_and_why_a_candidate_is_skipped(
    drawn_figures, tmp_path
):
    search = exact_optimal([0.5, 1, 2, 5, 10, 25], 100, 20, 50)
    plot_search(search, tmp_path / "search.png")
    texts = [t.get_text() for t in drawn_figures[-1].axes[0].texts]
    shares = below_floor_shares(search)
    assert len(shares) == 5
    for share in shares.values():
        assert f"{100 * share:.1f} %" in texts
    assert "skipped:\nbase unit above\nthe goal" in texts


@pytest.mark.parametrize("goal, riskiest", [(20, True), (50, False)])
def test_the_best_chance_that_also_ends_below_the_floor_most_often_is_said(
    drawn_figures, tmp_path, goal, riskiest, capsys
):
    search = exact_optimal([0.5, 1, 2, 5, 10, 25], 100, goal, 50)
    assert best_is_riskiest(search) is riskiest
    plot_search(search, tmp_path / "search.png")
    warnings = [t for t in drawn_figures[-1].axes[0].texts if t.get_text().startswith("warning")]
    assert len(warnings) == riskiest
    figures = exact_figures.optimal_figures(
        checked("--goal", str(goal), "--exact", command="optimal"),
        [0.5, 1, 2, 5, 10, 25],
        10,
        70.0,
    )
    assert figures["best_riskiest"] is riskiest
    exact_options.print_optimal_figures(figures)
    assert (
        "warning:       base unit 10.00 has the best chance and also ends below the loss floor "
        "most often" in capsys.readouterr().out
    ) is riskiest
