"""`estimate --exact --rule live` beside the default rule: the figures of the rule
asked for, what the live rule's leave aside, and no 1000-run estimate of the
simulated rule set beside the live one."""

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
    expected = exact_odds(0.005, 1, 0.05, 0.1, rule=rule or "simulated")
    assert exact["rule"] == (rule or "simulated")
    assert exact["percentage"] == expected.percentage
    assert exact["distribution"] == expected.as_dict()["distribution"]
    if rule == "live":
        assert exact["left_aside"] == ["column maximum", "chips"] and exact["estimate"] is None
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
        "note:          these figures follow the live run's rule; they leave aside the "
        "table's limits: its column maximum, where a live run also stops, and the chips a "
        "stake is made of"
    ) in live
    assert "estimate:      the 1000 runs above play the simulated rule" in live
    simulated = succeeded(
        run_command("estimate", "--exact", "--seed", "1", *HALF_CENT, cwd=tmp_path), "estimate"
    ).stdout
    assert "note:          these figures follow the simulated run;" in simulated
    assert "% of 1000 runs, 95% Wilson interval" in simulated
    wrong = run_command("estimate", "--exact", "--rule", "table", cwd=tmp_path)
    assert wrong.returncode == 2 and "invalid choice: 'table'" in wrong.stderr
