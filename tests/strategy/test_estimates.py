"""The win-percentage estimate and the optimal base-unit search: results,
printed lines, generator state and errors as the plain-Python model gives
them, and the simulated run looked up as a module global at every run."""

import builtins
import random
from fractions import Fraction

import pytest

from support.simulation import OPTIMAL, PERCENTAGE, outcome, same_outcome, typed
from tovrek_columns.exact_odds import skip_reason

PROBABILITY_LINE = "Please wait while calculating the probability ...\n"
OPTIMAL_LINE = "Please wait while calculating the optimal base unit ...\n"

# Settings whose runs are short, so that the model's 1000 runs stay quick.
SHORT_RUNS = [
    (1, 10, 3, 5),
    (0.05, 2, 0.3, 0.5),
    (0.07, 1.5, 0.21, 0.35),
    (1 / 3, 5, 1, 2),
    (2.5, 30, 5, 10),
    (0.15, 3, 0.6, 1),
    (0.35, 5, 1, 2),
    (0.01, 0.5, 0.05, 0.1),
    (1, 10.5, 2.25, 4.75),
    (2, 20.0, 4, 7),
    (0.125, 2, 0.5, 0.5),
    (0.005, 0.2, 0.03, 0.05),
]


@pytest.mark.parametrize("settings", SHORT_RUNS)
def test_percentage_matches_the_model(strategy, reference, settings):
    for seed in (0, 1):
        result, error, printed, _ = same_outcome(
            strategy, reference, PERCENTAGE, *settings, seed=seed
        )
        assert error is None and printed == PROBABILITY_LINE


@pytest.mark.parametrize(
    "settings",
    [
        (1, 100, 0, 100),
        (1, 100, -2, 100),
        (0.05, 100, 5, 0.04),
        (1, 100, 5, 0.99),
    ],
)
def test_percentage_without_spins(strategy, settings):
    random.seed(0)
    before = random.getstate()
    assert typed(strategy.Tovrek_Columns_Percentage(*settings)) == typed(
        100.0 if settings[2] <= 0 else 0.0
    )
    assert random.getstate() == before


@pytest.mark.parametrize(
    "settings",
    [
        (10**20, 10**21, 3 * 10**20, 5 * 10**20),
        (Fraction(1, 4), 3, Fraction(1, 2), 1),
        (True, 10, 3, 5),
        (1, 43_980_465_000, 300, 200),
        ("1", 10, 3, 5),
        (1, 10, None, 5),
        (1, float("nan"), 3, 5),
    ],
)
def test_percentage_of_other_values_matches_the_model(strategy, reference, settings):
    same_outcome(strategy, reference, PERCENTAGE, *settings, seed=3)


@pytest.mark.parametrize(
    "settings",
    [
        (0.07, 50.5, 20, 30),  # some 500 000 spins in whole cents
        (10**30, 10**32, 5 * 10**31, 10**32),  # some 90 000 spins of ints beyond 64 bits
    ],
)
def test_long_estimates_through_pauses_match_the_model(strategy, reference, settings):
    # Long enough for the generator to be written back and taken up again
    # several times in the middle of the runs.
    same_outcome(strategy, reference, PERCENTAGE, *settings, seed=6)


def test_percentage_is_a_multiple_of_a_tenth_between_0_and_100(strategy):
    for settings in SHORT_RUNS:
        value = strategy.Tovrek_Columns_Percentage(*settings)
        assert type(value) is float and 0.0 <= value <= 100.0
        assert value == round(round(value * 10) / 10, 2)


class TestSimulatorLookedUpAtEachRun:
    def test_a_rebound_simulator_gets_the_arguments_as_received(self, strategy):
        calls = []
        unit, balance, goal, loss = Fraction(1, 2), 10.0, 3, True

        def simulator(*args, **kwargs):
            calls.append((args, kwargs))
            return "yes" if len(calls) % 4 == 0 else "no"

        strategy.Tovrek_Columns_Simulator = simulator
        random.seed(0)
        before = random.getstate()
        assert strategy.Tovrek_Columns_Percentage(unit, balance, goal, loss) == 25.0
        assert len(calls) == 1000
        assert all(args == (unit, balance, goal, loss) and kwargs == {} for args, kwargs in calls)
        assert all(a is b for a, b in zip(calls[0][0], (unit, balance, goal, loss)))
        assert random.getstate() == before

    @pytest.mark.parametrize(
        "answer, counted",
        [
            ("yes", True),
            ("no", False),
            ("Yes", False),
            (True, False),
            (1, False),
            (None, False),
        ],
    )
    def test_only_answers_equal_to_yes_count(self, strategy, answer, counted):
        strategy.Tovrek_Columns_Simulator = lambda *args: answer
        assert strategy.Tovrek_Columns_Percentage(1, 10, 3, 5) == (100.0 if counted else 0.0)

    def test_answers_compared_with_their_own_equality(self, strategy):
        class Agreeable:
            def __eq__(self, other):
                return other == "yes"

        class YesString(str):
            pass

        strategy.Tovrek_Columns_Simulator = lambda *args: Agreeable()
        assert strategy.Tovrek_Columns_Percentage(1, 10, 3, 5) == 100.0
        strategy.Tovrek_Columns_Simulator = lambda *args: YesString("yes")
        assert strategy.Tovrek_Columns_Percentage(1, 10, 3, 5) == 100.0

    def test_the_models_simulator_bound_in_gives_the_models_estimate(self, strategy, reference):
        strategy.Tovrek_Columns_Simulator = reference.Tovrek_Columns_Simulator
        got = outcome(strategy.Tovrek_Columns_Percentage, 0.05, 2, 0.3, 0.5, seed=5)
        expected = outcome(reference.Tovrek_Columns_Percentage, 0.05, 2, 0.3, 0.5, seed=5)
        assert got == expected

    @pytest.mark.parametrize("switch_at", [1, 2, 499, 999, 1000])
    def test_switching_between_own_and_rebound_runs(self, strategy, reference, switch_at):
        # A wrapper plays every other run itself (through the module's own
        # function) and hands the binding back at one run: the draws of all
        # runs stay in order.
        def install(model):
            own = model.Tovrek_Columns_Simulator
            count = 0

            def wrapper(*args):
                nonlocal count
                count += 1
                if count == switch_at:
                    model.Tovrek_Columns_Simulator = own
                if count % 2:
                    return own(*args)
                random.random()
                return "no"

            model.Tovrek_Columns_Simulator = wrapper

        install(strategy)
        got = outcome(strategy.Tovrek_Columns_Percentage, 0.15, 3, 0.6, 1, seed=8)
        install(reference)
        expected = outcome(reference.Tovrek_Columns_Percentage, 0.15, 3, 0.6, 1, seed=8)
        assert got == expected

    def test_a_simulator_error_ends_the_estimate_with_the_draws_so_far(self, strategy, reference):
        def install(model):
            own = model.Tovrek_Columns_Simulator
            count = 0

            def failing(*args):
                nonlocal count
                count += 1
                if count == 300:
                    raise KeyError("run 300")
                return own(*args)

            model.Tovrek_Columns_Simulator = failing

        install(strategy)
        got = outcome(strategy.Tovrek_Columns_Percentage, 1, 10, 3, 5, seed=2)
        install(reference)
        expected = outcome(reference.Tovrek_Columns_Percentage, 1, 10, 3, 5, seed=2)
        assert got == expected and got[1] == (KeyError, "'run 300'")

    def test_a_missing_simulator_is_a_name_error_after_the_line(self, strategy, capsys):
        del strategy.Tovrek_Columns_Simulator
        with pytest.raises(NameError, match="name 'Tovrek_Columns_Simulator' is not defined"):
            strategy.Tovrek_Columns_Percentage(1, 10, 3, 5)
        assert capsys.readouterr().out == PROBABILITY_LINE

    def test_built_ins_are_the_ones_resolved_at_load(self, strategy, reference, monkeypatch):
        def refuse(*args, **kwargs):
            raise AssertionError("looked up again")

        for name in ("round", "print", "max", "range"):
            monkeypatch.setattr(builtins, name, refuse)
        got = outcome(strategy.Tovrek_Columns_Percentage, 0.35, 5, 1, 2, seed=1)
        got_search = outcome(
            strategy.Tovrek_Columns_Optimal_Base_Unit, "c", "t", "EUR", 5, 1, 2, seed=1
        )
        monkeypatch.undo()
        assert got == outcome(reference.Tovrek_Columns_Percentage, 0.35, 5, 1, 2, seed=1)
        assert got_search == outcome(
            reference.Tovrek_Columns_Optimal_Base_Unit, "c", "t", "EUR", 5, 1, 2, seed=1
        )


# A base unit against the search's tests: (base unit, balance, goal, loss limit, why it is skipped).
SKIPS = [
    (1, 10, 3, 5, None),
    (3, 3, 3, 3, None),  # equal to each limit
    (0.1 + 0.2, 10, 0.3, 5, "base unit above the goal"),  # 0.30000000000000004
    (0.3, 10, 0.1 + 0.2, 0.3, None),
    (5, 4.99, 6, 7, "base unit above the balance"),
    (5, 10, 6, 0.1 + 4.8, "base unit above the loss limit"),  # 4.8999999999999995
    (20, 10, 3, 5, "base unit above the goal"),  # every test fails: the first is named
    (2, 1, 3, 1, "base unit above the balance"),
    (Fraction(1, 2), 10, 0.5, 5, None),
    (True, 10, 3, 0, "base unit above the loss limit"),
]


class TestOptimalBaseUnit:
    @pytest.mark.parametrize("unit, balance, goal, max_loss, reason", SKIPS)
    def test_the_search_skips_what_the_exact_search_skips(
        self, strategy, host, unit, balance, goal, max_loss, reason
    ):
        seen = []
        strategy.Tovrek_Columns_Simulator = lambda *args: seen.append(args[0]) or "no"
        host.answer("get_base_units", [unit])
        strategy.Tovrek_Columns_Optimal_Base_Unit("c", "t", "EUR", balance, goal, max_loss)
        assert skip_reason(unit, balance, goal, max_loss) == reason
        assert bool(seen) is (reason is None)

    @pytest.mark.parametrize(
        "units, settings",
        [
            ([0.05, 0.1, 0.25, 0.5, 1], (10, 3, 5)),
            ([1, 2, 0.5], (10, 3, 5)),
            ((0.35, 0.07, 0.15), (5, 1, 2)),
            ([5, 0.5, 3, 1], (10, 3, 5)),  # 5 fails the goal test, 3 is equal to it
            ([10, 3, 5, 10.5], (10, 3, 5)),  # equal to the balance, goal and loss limit
            ([20, 30], (10, 3, 5)),  # none eligible: the first, with 0.0
            ([1, 2], (10, 0, 5)),  # goal 0: none eligible
            ([1, 2, 3], (10, 3, 0.5)),  # every estimate 0.0: the first wins
        ],
    )
    def test_search_matches_the_model(self, strategy, reference, host, units, settings):
        host.answer("get_base_units", units)
        for seed in (0, 1):
            result, error, printed, _ = same_outcome(
                strategy, reference, OPTIMAL, "casino", "table", "EUR", *settings, seed=seed
            )
            assert error is None and printed == OPTIMAL_LINE

    def test_host_is_asked_once_with_the_three_handles(self, strategy, host):
        casino, table, currency = object(), object(), object()
        host.answer("get_base_units", [1])
        strategy.Tovrek_Columns_Optimal_Base_Unit(casino, table, currency, 10, 3, 5)
        (call,) = host.calls("get_base_units")
        assert call.args[0] is casino and call.args[1] is table and call.args[2] is currency
        assert len(call.args) == 3 and call.kwargs == {}

    def test_the_chosen_unit_is_the_hosts_own_element(self, strategy, host):
        units = [Fraction(1, 2), 1.0, 30.0]
        host.answer("get_base_units", units)
        unit, percentage = strategy.Tovrek_Columns_Optimal_Base_Unit("c", "t", "EUR", 10, 3, 5)
        assert any(unit is u for u in units) and type(percentage) is float

    def test_equal_percentages_choose_the_first_in_the_hosts_order(self, strategy, host):
        strategy.Tovrek_Columns_Simulator = lambda *args: "yes"
        host.answer("get_base_units", [3, 1, 2])
        assert typed(strategy.Tovrek_Columns_Optimal_Base_Unit("c", "t", "EUR", 10, 3, 5)) == typed(
            (3, 100.0)
        )

    def test_the_estimate_runs_only_for_eligible_units_without_its_line(
        self, strategy, host, capsys
    ):
        seen = []
        strategy.Tovrek_Columns_Simulator = lambda *args: seen.append(args[0]) or "no"
        strategy.Tovrek_Columns_Percentage = None  # not used by the search
        host.answer("get_base_units", [1, 50, 2, 6])
        strategy.Tovrek_Columns_Optimal_Base_Unit("c", "t", "EUR", 10, 5, 5)
        assert seen == [1] * 1000 + [2] * 1000
        assert capsys.readouterr().out == OPTIMAL_LINE

    @pytest.mark.parametrize(
        "units",
        [
            [],
            lambda: iter([1, 2]),
            [1, "2"],
            [object()],
            [None],
            None,
            5,
            [1, complex(1, 1)],
        ],
    )
    def test_host_answers_that_fail_match_the_model(self, strategy, reference, host, units):
        host.answer("get_base_units", (lambda *args: units()) if callable(units) else units)
        result, error, printed, _ = same_outcome(
            strategy, reference, OPTIMAL, "c", "t", "EUR", 10, 3, 5
        )
        assert error is not None and printed == OPTIMAL_LINE

    def test_a_host_error_passes_through_after_the_line(self, strategy, host, capsys):
        host.fail_at("get_base_units", 1, ConnectionError("host gone"))
        with pytest.raises(ConnectionError, match="host gone"):
            strategy.Tovrek_Columns_Optimal_Base_Unit("c", "t", "EUR", 10, 3, 5)
        assert capsys.readouterr().out == OPTIMAL_LINE

    def test_a_missing_host_module_is_a_name_error(self, strategy, capsys):
        del strategy.Rondavo
        with pytest.raises(NameError, match="name 'Rondavo' is not defined"):
            strategy.Tovrek_Columns_Optimal_Base_Unit("c", "t", "EUR", 10, 3, 5)
        assert capsys.readouterr().out == OPTIMAL_LINE

    def test_comparisons_use_the_settings_as_received(self, strategy, host):
        class Limit:
            def __init__(self):
                self.compared = []

            def __ge__(self, other):  # reflected from `base_unit <= limit`
                self.compared.append(other)
                return False

        goal = Limit()
        host.answer("get_base_units", [1, 2])
        assert typed(
            strategy.Tovrek_Columns_Optimal_Base_Unit("c", "t", "EUR", 10, goal, 5)
        ) == typed((1, 0.0))
        assert goal.compared == [1, 2]
