"""The live rule's exact figures at a table's column maximum: the run stops where the live
run stops at it, and that stop has its own chance."""

import math

import pytest

from support.command_line import play_json
from tovrek_columns.exact_odds import exact_odds

DEFAULTS = (1, 100, 20, 50)
PLAN = (5, 380, 20, 280)  # the README's answer to `plan --goal 20 --chance 90`


@pytest.mark.parametrize(
    "settings, column_max",
    [(DEFAULTS, 5), (PLAN, 25), (PLAN, 50)],
    ids=["defaults-5", "plan-25", "plan-50"],
)
def test_the_stop_shares_of_play_sessions_lie_within_four_standard_errors(
    tmp_path, settings, column_max
):
    sessions = 1000
    base_unit, balance, goal, max_loss = settings
    played = play_json(
        tmp_path,
        *("--sessions", sessions, "--seed", 1, "--column-max", column_max),
        *("--base-unit", base_unit, "--balance", balance, "--goal", goal),
        *("--max-loss", max_loss, "--out", tmp_path / "out"),
    )
    odds = exact_odds(*settings, rule="live", column_max=column_max)
    shares = played["stop_reasons"]
    for exact, stop in [
        (odds.goal_probability, "goal reached"),
        (odds.table_limit_probability, "table limit"),
        (odds.loss_probability, "loss floor"),
    ]:
        error = math.sqrt(exact * (1 - exact) / sessions)
        assert abs(shares.get(stop, 0.0) - exact) <= 4 * error + 1e-12, stop
    assert odds.table_limit_probability > 0.01


@pytest.mark.parametrize("method", ["auto", "peaks", "general"])
@pytest.mark.parametrize(
    "settings",
    [DEFAULTS, PLAN, (0.015, 1, 0.1, 0.2), (0.5, 100.5, 7.25, 30)],
    ids=["defaults", "plan", "fraction-of-a-cent", "float"],
)
def test_a_maximum_never_reached_leaves_the_figures_as_they_were(settings, method):
    without = exact_odds(*settings, rule="live", method=method)
    with_max = exact_odds(*settings, rule="live", method=method, column_max=1000)
    for name in ("goal_probability", "expected_spins", "expected_final_balance", "expected_staked"):
        assert getattr(with_max, name) == getattr(without, name), name
    assert with_max.distribution == without.distribution
    assert with_max.table_limit_probability == 0.0 and with_max.table_limit_distribution == {}


def test_a_maximum_equal_to_the_highest_stake_lets_the_run_place_it():
    without = exact_odds(*DEFAULTS, rule="live")
    # The smallest maximum that stops no run is the highest stake per column a run places.
    highest = next(
        m
        for m in range(1, 51)
        if exact_odds(*DEFAULTS, rule="live", column_max=m).table_limit_probability == 0
    )
    at = exact_odds(*DEFAULTS, rule="live", column_max=highest)
    below = exact_odds(*DEFAULTS, rule="live", column_max=highest - 0.01)
    assert (
        at.goal_probability == without.goal_probability and at.distribution == without.distribution
    )
    assert below.table_limit_probability > 0
    assert below.goal_probability < without.goal_probability


@pytest.mark.parametrize(
    "settings, column_max",
    [
        (DEFAULTS, 5),
        (DEFAULTS, 1),
        (PLAN, 25),
        ((0.015, 1, 0.1, 0.2), 0.05),
        ((0.5, 100.5, 20, 50), 2.5),
    ],
)
def test_every_solver_stops_at_the_maximum_alike(settings, column_max):
    figures = [
        exact_odds(*settings, rule="live", method=method, column_max=column_max)
        for method in ("peaks", "general")
    ]
    try:
        figures.append(exact_odds(*settings, rule="live", method="dense", column_max=column_max))
    except ValueError:  # not whole cents
        pass
    first = figures[0]
    assert first.table_limit_probability > 0
    for other in figures[1:]:
        assert other.goal_probability == pytest.approx(first.goal_probability, rel=1e-12)
        assert other.table_limit_probability == pytest.approx(
            first.table_limit_probability, rel=1e-12
        )
        assert other.expected_spins == pytest.approx(first.expected_spins, rel=1e-12)
        assert other.table_limit_distribution.keys() == first.table_limit_distribution.keys()
    total = first.goal_probability + first.table_limit_probability + first.loss_probability
    assert total == pytest.approx(1.0, abs=1e-12)
    # The run stops at the maximum only where the loss and goal tests still hold.
    floor = round(settings[1], 2) - round(settings[3], 2)
    for balance in first.table_limit_distribution:
        assert floor < balance < first.target


def test_a_maximum_below_the_first_stake_stops_before_any_spin():
    odds = exact_odds(*DEFAULTS, rule="live", column_max=0.5)
    assert odds.table_limit_probability == 1.0
    assert odds.distribution == {100: 1.0} and odds.expected_spins == 0.0


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"column_max": 5}, "simulated run's rule has no column maximum"),
        ({"rule": "live", "column_max": 0}, "column_max must be positive"),
        ({"rule": "live", "column_max": -1.5}, "column_max must be positive"),
        ({"rule": "live", "column_max": float("nan")}, "column_max must be positive"),
    ],
)
def test_a_maximum_the_rule_cannot_take_is_refused(kwargs, message):
    with pytest.raises(ValueError, match=message):
        exact_odds(*DEFAULTS, **kwargs)
