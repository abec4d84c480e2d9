"""`--rule live` and `--column-max` beside the default rule: the figures of the rule
asked for, at the column maximum asked for, on every command that gives exact figures;
what the live rule's leave aside, and no 1000-run estimate of the simulated rule set
beside the live one."""

import pytest

from support.command_line import json_of, run_command, succeeded
from tovrek_columns.exact_odds import exact_odds

# A base unit with half a cent, where the two rules part.
HALF_CENT = ("--base-unit", "0.005", "--balance", "1", "--goal", "0.05", "--max-loss", "0.1")


@pytest.mark.parametrize("rule", [None, "simulated", "live"])
def test_estimate_gives_the_exact_figures_of_the_rule_asked_for(tmp_path, rule):
    chosen = () if rule is None else ("--rule", rule)
    result = json_of(
        succeeded(
            run_command(
                "estimate", "--exact", "--json", "--seed", "1", *HALF_CENT, *chosen, cwd=tmp_path
            ),
            "estimate",
        )
    )
    exact = result["exact"]
    # The live rule stops at the simulated table's column maximum unless told otherwise.
    column_max = 1000 if rule == "live" else None
    expected = exact_odds(0.005, 1, 0.05, 0.1, rule=rule or "simulated", column_max=column_max)
    assert exact["rule"] == (rule or "simulated") and exact["column_max"] == column_max
    assert exact["percentage"] == expected.percentage
    assert exact["distribution"] == expected.as_dict()["distribution"]
    if rule == "live":
        assert exact["left_aside"] == ["chips"] and exact["estimate"] is None
        assert exact["risk"]["follows"] == "the live run's rule"
    else:
        assert "left_aside" not in exact and exact["estimate"]["runs"] == 1000
        assert exact["risk"]["follows"] == "the simulated run"


def test_estimate_says_what_the_live_rule_leaves_aside(tmp_path):
    live = succeeded(
        run_command(
            "estimate", "--exact", "--rule", "live", "--seed", "1", *HALF_CENT, cwd=tmp_path
        ),
        "estimate",
    ).stdout
    assert (
        "note:          these figures follow the live run's rule; a session stops where its "
        "stake per column would pass the column maximum of 1,000.00, as a live run does; they "
        "leave aside the chips a stake is made of"
    ) in live
    assert "estimate:      the 1000 runs above play the simulated rule" in live
    simulated = succeeded(
        run_command("estimate", "--exact", "--seed", "1", *HALF_CENT, cwd=tmp_path), "estimate"
    ).stdout
    assert (
        "note:          these figures follow the simulated run; the simulated run has no "
        "column maximum;"
    ) in simulated
    assert "reach the goal (the simulated run's rule: no column maximum)" in simulated
    assert "% of 1000 runs, 95% Wilson interval" in simulated
    wrong = run_command("estimate", "--exact", "--rule", "table", cwd=tmp_path)
    assert wrong.returncode == 2 and "invalid choice: 'table'" in wrong.stderr


PLAN = ("--base-unit", "5", "--balance", "380", "--goal", "20", "--max-loss", "280")


def _points(command, result):
    """The exact figures of a command's JSON: (base unit, balance, goal, max loss) -> risk."""
    if command == "estimate":
        exact = result["exact"]
        return {(5, 380, 20, 280): exact["risk"]}
    if command == "optimal":
        return {
            (c["base_unit"], 380, 20, 280): c["risk"]
            for c in result["exact"]["candidates"]
            if c["risk"] is not None
        }
    if command == "sweep":
        return {
            (p["base_unit"], p["balance"], p["goal"], p["max_loss"]): p
            for p in result["points"]
            if p["status"] == "ok"
        }
    answer = result["answer"]
    return {(answer["base_unit"], answer["balance"], answer["goal"], answer["max_loss"]): answer}


@pytest.mark.parametrize(
    "command, options",
    [
        ("estimate", ("--exact", *PLAN)),
        ("optimal", ("--exact", "--candidates", "2,5", *PLAN[2:])),
        (
            "sweep",
            ("--base-units", "5", "--balance", "380", "--goals", "20", "--max-losses", "280"),
        ),
        ("plan", ("--goal", "20", "--chance", "75", "--base-units", "5")),
    ],
)
def test_every_command_stops_the_live_rule_at_the_column_maximum_asked_for(
    tmp_path, command, options
):
    result = json_of(
        succeeded(
            run_command(command, "--json", "--column-max", "25", *options, cwd=tmp_path), command
        )
    )
    points = _points(command, result)
    assert points
    for settings, figures in points.items():
        expected = exact_odds(*settings, rule="live", column_max=25)
        assert figures["goal_probability"] == expected.goal_probability
        assert figures["table_limit_probability"] == expected.table_limit_probability > 0
        assert figures["column_max"] == 25


@pytest.mark.parametrize(
    "command, options, error",
    [
        (
            "estimate",
            ("--exact", "--rule", "simulated", "--column-max", "5"),
            "--column-max is the live rule's: the simulated run's rule has no column maximum",
        ),
        ("estimate", ("--column-max", "5"), "--column-max chooses the rule of the exact figures"),
        ("sweep", ("--column-max", "0"), "--column-max must be positive"),
        ("plan", ("--goal", "20", "--chance", "90", "--column-max", "-5"), "--column-max"),
    ],
)
def test_a_column_maximum_the_rule_cannot_take_is_refused(tmp_path, command, options, error):
    result = run_command(command, *options, cwd=tmp_path)
    assert result.returncode == 2 and error in result.stderr, result.stderr


def test_estimate_gives_the_table_limits_share_beside_won_and_lost(tmp_path):
    text = succeeded(
        run_command("estimate", "--exact", "--column-max", "5", "--seed", "1", cwd=tmp_path),
        "estimate",
    ).stdout
    odds = exact_odds(1, 100, 20, 50, rule="live", column_max=5)
    assert (
        f"exact chance:  {odds.percentage:.4f}% reach the goal (the live run's rule at a column "
        "maximum of 5.00, the chips aside)"
    ) in text
    assert "outcomes:      Won 32.2 %, Table Limit 67.8 %, Lost 0.0 %" in text
    assert "table limit:   67.8 % of sessions stop at the column maximum of 5.00" in text
