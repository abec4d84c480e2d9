"""Flat betting beside the progression: the same two columns, the same goal and loss tests,
the stake fixed at the base unit, against the gambler's-ruin recurrence
u(z) = 24/37 u(z + 1) + 13/37 u(z - 2) solved here on its own, in exact fractions."""

from fractions import Fraction

import pytest

from support.command_line import json_of, run_command, succeeded
from tovrek_columns.exact_odds import exact_odds, flat_odds

WIN, LOSE = Fraction(24, 37), Fraction(13, 37)


def cents(amount) -> int:
    return round(Fraction(str(amount)) * 100)


def gamblers_ruin(base_unit, balance, goal, max_loss):
    """(chance of the goal, expected spins, expected final balance) of flat betting, from the
    recurrence in cents: a win moves the balance up one base unit (3 units paid on a stake of
    2), a loss down two; the run bets while it has the loss floor plus a unit and is below the
    goal. Solved by elimination over fractions."""
    unit, start = cents(base_unit), cents(balance)
    target, threshold = start + cents(goal), start - cents(max_loss) + unit
    states = sorted(z for z in range(threshold, target) if (z - start) % unit == 0)
    index = {z: i for i, z in enumerate(states)}
    n = len(states)
    rows = []
    for z in states:
        row = [Fraction(0)] * n
        row[index[z]] += 1
        goal_rhs, spins_rhs, final_rhs = Fraction(0), Fraction(1), Fraction(0)
        for chance, moved in ((WIN, z + unit), (LOSE, z - 2 * unit)):
            if moved in index:
                row[index[moved]] -= chance
            else:
                goal_rhs += chance if moved >= target else 0
                final_rhs += chance * Fraction(moved, 100)
        rows.append(row + [goal_rhs, spins_rhs, final_rhs])
    for k in range(n):
        for r in range(k + 1, n):
            factor = rows[r][k] / rows[k][k]
            if factor:
                rows[r] = [a - factor * b for a, b in zip(rows[r], rows[k])]
    solution = [None] * n
    for k in reversed(range(n)):
        rhs = rows[k][n:]
        for c in range(k + 1, n):
            rhs = [value - rows[k][c] * other for value, other in zip(rhs, solution[c])]
        solution[k] = [value / rows[k][k] for value in rhs]
    return tuple(solution[index[start]])


@pytest.mark.parametrize(
    "settings",
    [(1, 100, 20, 50), (2, 100, 30, 60), (1, 100, 7, 3), (0.5, 100.5, 7.5, 30), (5, 380, 20, 280)],
)
def test_flat_betting_is_the_gamblers_ruin(settings):
    flat = flat_odds(*settings)
    goal, spins, final_balance = gamblers_ruin(*settings)
    assert flat.goal_probability == pytest.approx(float(goal), rel=1e-12, abs=1e-15)
    assert flat.expected_spins == pytest.approx(float(spins), rel=1e-12)
    assert flat.expected_final_balance == pytest.approx(float(final_balance), rel=1e-13)
    # Every spin stakes one base unit on each column.
    assert flat.expected_staked == pytest.approx(2 * settings[0] * float(spins), rel=1e-12)


@pytest.mark.parametrize(
    "settings, chance, spins",
    [
        ((1, 100, 1, 1), WIN, 1),  # one spin: a win reaches the goal, a loss the floor
        ((1, 100, 1, 2), WIN, 1),  # a loss to 98 is below the floor plus a unit
        ((1, 100, 2, 1), WIN**2, 1 + WIN),
        ((0.25, 10, 0.25, 0.25), WIN, 1),
    ],
)
def test_small_cases_have_their_closed_forms(settings, chance, spins):
    flat = flat_odds(*settings)
    assert flat.goal_probability == pytest.approx(float(chance), rel=1e-15)
    assert flat.expected_spins == pytest.approx(float(spins), rel=1e-15)


def test_the_defaults_bet_flat_about_a_third_of_the_time():
    flat = flat_odds(1, 100, 20, 50)
    assert round(100 * flat.goal_probability, 1) == 32.7
    # The house keeps 1/37 of what is staked, flat as with the progression.
    assert flat.expected_loss == pytest.approx(flat.expected_staked / 37, rel=1e-12)


@pytest.mark.parametrize(
    "settings, kwargs, chance",
    [
        ((1, 100, 20, 50), {"rule": "live", "column_max": 0.5}, 0.0),  # never bets at this table
        ((1, 100, 0, 50), {}, 1.0),  # at the goal already
        ((1, 100, 20, 0.5), {}, 0.0),  # the first stake is past the floor's test
    ],
)
def test_a_flat_run_that_never_bets_ends_where_it_starts(settings, kwargs, chance):
    flat = flat_odds(*settings, **kwargs)
    assert (flat.goal_probability, flat.expected_spins) == (chance, 0.0)
    assert flat.expected_final_balance == 100


def test_estimate_sets_flat_betting_beside_the_progression(tmp_path):
    text = succeeded(run_command("estimate", "--exact", "--seed", "1", cwd=tmp_path), "estimate")
    assert (
        "compared:      flat betting on the same two columns: 32.7 % \u2014 the progression: 61.3 %"
        in text.stdout
    )
    figures = json_of(
        succeeded(
            run_command("estimate", "--exact", "--json", "--column-max", "5", cwd=tmp_path),
            "estimate",
        )
    )["exact"]
    flat = flat_odds(1, 100, 20, 50, rule="live", column_max=5)
    assert figures["flat"]["goal_probability"] == flat.goal_probability
    assert figures["flat"]["expected_staked"] == flat.expected_staked
    progression = exact_odds(1, 100, 20, 50, rule="live", column_max=5)
    assert figures["risk"]["flat"]["line"] == (
        f"flat betting on the same two columns: {100 * flat.goal_probability:.1f} % \u2014 the "
        f"progression: {100 * progression.goal_probability:.1f} %"
    )
