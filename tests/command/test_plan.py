"""`plan`: the inverse questions answered from the exact odds, held to brute force."""

import json

import pytest

from support.plotting import kept_figures
from tovrek_columns import bankroll_plan, charts, cli, risk
from tovrek_columns.exact_odds import eligible, exact_odds
from tovrek_columns.money_text import readable_amount

PNG = b"\x89PNG\r\n\x1a\n"


def brute_goal(goal, units, budget, chance=None, below_floor=None):
    """The smallest (loss limit, bring, expected loss, unit) met, every point solved afresh."""
    found = []
    for unit in units:
        limit = unit
        while limit <= budget:
            if eligible(unit, limit, goal, limit):
                figures = risk.figures(exact_odds(unit, limit, goal, limit))
                if (chance is None or figures["goal_probability"] >= chance) and (
                    below_floor is None or figures["below_floor_probability"] <= below_floor
                ):
                    bring = max(limit, figures["worst_loss"])
                    found.append((limit, bring, figures["expected_loss"], unit))
                    break
            limit += unit
    return min(found) if found else None


@pytest.mark.parametrize(
    "goal, units, budget, chance, below_floor",
    [
        (10, [1, 2], 60, 0.6, None),
        (20, [1, 2, 5], 150, 0.7, None),
        # The share below the floor falls, rises and falls again with the loss limit
        # (46 %, 16.8 %, 26.1 % ... at 1, 2, 3 for unit 1): a bisection would miss 2.
        (20, [1], 30, None, 0.17),
        (20, [1, 2], 200, 0.65, 0.12),
        (5, [10], 100, 0.5, None),  # a unit above the goal is skipped: no answer
    ],
)
@pytest.mark.parametrize("full_scan", [False, True])
def test_a_plan_for_a_goal_is_the_smallest_loss_limit_that_brute_force_finds(
    goal, units, budget, chance, below_floor, full_scan
):
    plan = bankroll_plan.plan_for_goal(
        goal,
        units,
        chance=chance,
        below_floor=below_floor,
        budget=budget,
        full_scan=full_scan,
        scan=bankroll_plan.Scan(workers=2),
    )
    expected = brute_goal(goal, units, budget, chance, below_floor)
    if expected is None:
        assert plan.answer is None
        assert "No base unit searched" in bankroll_plan.verdict(plan)
        return
    limit, bring, _, unit = expected
    answer = plan.answer
    assert (answer.max_loss, answer.balance, answer.base_unit) == (limit, bring, unit)
    # The answer's figures are those of a session started with the balance to bring.
    again = risk.figures(exact_odds(unit, bring, goal, limit))
    assert answer.risk["goal_probability"] == pytest.approx(again["goal_probability"], rel=1e-12)
    assert again["below_zero_probability"] == 0
    assert bankroll_plan.meets(answer, chance, below_floor)
    assert f"bring {readable_amount(bring)}" in bankroll_plan.verdict(plan)


def test_a_plan_for_a_balance_is_the_highest_goal_that_meets_the_chance_and_fits():
    balance, units, chance, max_loss = 60, [1, 2], 0.75, 45
    plan = bankroll_plan.plan_for_balance(
        balance, units, chance=chance, max_loss=max_loss, scan=bankroll_plan.Scan(workers=1)
    )
    best, unfit = None, 0
    for unit in units:
        for goal in range(unit, balance + 1, unit):
            figures = risk.figures(exact_odds(unit, balance, goal, max_loss))
            # The worst session, the last losing spin's overshoot included, must fit.
            fits = max(max_loss, figures["worst_loss"]) <= balance
            unfit += figures["goal_probability"] >= chance and not fits
            if figures["goal_probability"] >= chance and fits:
                key = (goal, -figures["expected_loss"], unit)
                best = key if best is None or key > best else best
    assert (plan.answer.goal, plan.answer.base_unit) == (best[0], best[2])
    assert plan.answer.risk["goal_probability"] >= chance
    assert plan.answer.bring <= balance and unfit > 0  # some goal met the chance but not the fit
    assert f"aim for at most +{best[0]}" in bankroll_plan.verdict(plan)
    # Every goal of every unit was analysed.
    assert plan.analysed == sum(balance // unit for unit in units)


@pytest.mark.parametrize("balance, chance", [(200, 0.8), (60, 0.75), (100, 0.6)])
def test_every_plan_for_a_balance_fits_in_it(balance, chance):
    """Without --max-loss the loss limit comes down until the worst session fits."""
    plan = bankroll_plan.plan_for_balance(
        balance, [0.5, 1, 2, 5, 10], chance=chance, scan=bankroll_plan.Scan(workers=2)
    )
    found = [unit.found for unit in plan.units if unit.found is not None]
    assert found and plan.answer in found
    for point in found:
        assert point.bring <= balance and point.risk["goal_probability"] >= chance
        assert point.max_loss <= balance and point.risk["below_zero_probability"] == 0


def _without_time(plan) -> dict:
    values = bankroll_plan.as_dict(plan)
    values["searched"] = {
        k: v for k, v in values["searched"].items() if k not in ("seconds", "text")
    }
    return values


@pytest.mark.parametrize(
    "plan_for, question",
    [
        (bankroll_plan.plan_for_goal, dict(goal=20, chance=0.9, budget=300)),
        (bankroll_plan.plan_for_goal, dict(goal=10.5, chance=0.85, step=2.5, budget=200)),
        (bankroll_plan.plan_for_goal, dict(goal=7, below_floor=0.05, budget=150, full_scan=True)),
        # The fitting lowers the loss limits of many goals here.
        (bankroll_plan.plan_for_balance, dict(balance=200, chance=0.5)),
        (bankroll_plan.plan_for_balance, dict(balance=150.5, chance=0.6)),
        (bankroll_plan.plan_for_balance, dict(balance=100, chance=0.9, max_loss=70)),
    ],
)
def test_a_plans_shared_analyses_answer_as_one_analysis_a_point(monkeypatch, plan_for, question):
    units = [0.5, 1, 2.5, 5]
    shared_calls = []
    analyse_shared = bankroll_plan.SharedStretches.exact_odds

    def counted(self, *args, **kwargs):
        shared_calls.append(args)
        return analyse_shared(self, *args, **kwargs)

    monkeypatch.setattr(bankroll_plan.SharedStretches, "exact_odds", counted)
    shared = _without_time(plan_for(base_units=units, **question, scan=bankroll_plan.Scan()))
    assert shared_calls
    monkeypatch.setattr(bankroll_plan, "_shared_for", lambda *args: None)
    alone = _without_time(plan_for(base_units=units, **question, scan=bankroll_plan.Scan()))
    assert json.dumps(shared) == json.dumps(alone)


def test_an_answer_whose_full_analysis_is_refused_keeps_its_figures(monkeypatch):
    """The answer is analysed again for its distribution; the default budget's timed estimate
    may refuse that where it let the shared analysis through."""
    question = dict(balance=60, base_units=[1, 2], chance=0.75, scan=bankroll_plan.Scan())
    expected = _without_time(bankroll_plan.plan_for_balance(**question))

    def refused(*args, **kwargs):
        raise bankroll_plan.StateBudgetExceeded("over the budget")

    monkeypatch.setattr(bankroll_plan, "exact_odds", refused)
    plan = bankroll_plan.plan_for_balance(**question)
    assert json.dumps(_without_time(plan)) == json.dumps(expected)
    assert plan.answer.odds.end_figures is not None


def test_a_balance_no_plan_fits_in_says_so():
    plan = bankroll_plan.plan_for_balance(
        60, [1, 2], chance=0.75, max_loss=60, scan=bankroll_plan.Scan(workers=1)
    )
    assert plan.answer is None
    assert bankroll_plan.verdict(plan).startswith(
        "With 60.00 and a loss limit of 60.00 no goal up to 60.00 is reached in 75.0 % of "
        "sessions by a plan that fits in 60.00 (the last losing spin's overshoot past the loss "
        "floor included)"
    )


def test_the_scan_of_a_unit_stops_at_the_state_budget():
    plan = bankroll_plan.plan_for_goal(
        20, [1], chance=0.99, budget=500, scan=bankroll_plan.Scan(max_states=20_000)
    )
    unit = plan.units[0]
    assert plan.answer is None
    assert unit.stopped.startswith("over the state budget of 20000 states from ")
    assert unit.points[-1].status == bankroll_plan.OVER_BUDGET


@pytest.mark.parametrize(
    "values, text",
    [
        (bankroll_plan.grid(0.5, 2), "0.50 to 2.00 in steps of 0.50"),
        (bankroll_plan.grid(0.3, 1), "0.30 to 0.90 in steps of 0.30"),
    ],
)
def test_the_grid_steps_in_exact_decimals(values, text):
    assert bankroll_plan.grid_text(values) == text
    assert values[-1] in (2, 0.9)


# --- the command ------------------------------------------------------------------------


@pytest.fixture
def command(capsys):
    def run(*argv):
        status = cli.main(["plan", *argv])
        captured = capsys.readouterr()
        return status, captured.out, captured.err

    return run


def test_plan_answers_with_its_risk_block_verdict_json_and_picture(command, tmp_path):
    status, out, err = command(
        "--goal", "10", "--chance", "60", "--base-units", "1,2", "--budget", "60"
    )
    assert status == 0, err
    for line in (
        "searched: loss limits in steps of the base unit up to 60.00",
        "answer:",
        "expected loss:",
        "loss floor:",
        "below zero:",
        "verdict:       To aim for +10.00",
    ):
        assert line in out
    picture = tmp_path / "plan.png"
    status, out, err = command(
        "--balance", "60", "--chance", "75", "--base-units", "1,2", "--json", "--plot", str(picture)
    )
    assert status == 0, err
    figures = json.loads(out)
    assert figures["question"] == "balance" and figures["answer"]["goal_probability"] >= 0.75
    # The loss limit comes down from the whole balance until the worst session fits in it.
    answer = figures["answer"]
    assert answer["bring"] <= 60 and answer["max_loss"] < 60
    assert figures["verdict"].startswith(
        f"With 60.00 and a loss limit of {readable_amount(answer['max_loss'])}, aim for at most +"
    )
    assert picture.read_bytes().startswith(PNG) and figures["plot"] == str(picture.resolve())


def test_the_plans_picture_keeps_its_curves_clear_and_its_range_useful(monkeypatch, tmp_path):
    kept = kept_figures(monkeypatch)
    units = [0.5, 1, 2, 5, 10]
    plan = bankroll_plan.plan_for_goal(20, units, chance=0.9, budget=1000, full_scan=True)
    charts.plot_plan(plan, tmp_path / "plan.png")
    figure = kept[-1]
    renderer = figure.canvas.get_renderer()
    # One legend entry a base unit, beside the curves, not over them.
    [legend] = figure.legends
    assert len(legend.get_texts()) <= len(units) + 4
    chance_axes, loss_axes = figure.axes
    assert chance_axes.get_legend() is None and loss_axes.get_legend() is None
    legend_box = legend.get_window_extent(renderer)
    for axes in (chance_axes, loss_axes):
        assert not legend_box.overlaps(axes.get_window_extent(renderer))
    # The loss limits shown end a little past the last unit's smallest one, not at the budget.
    last = max(unit.found.max_loss for unit in plan.units)
    assert last < chance_axes.get_xlim()[1] <= 1.25 * last < 1000


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--goal", "20"], "plan --goal needs --chance PERCENT or --below-floor PERCENT"),
        (["--goal", "20", "--chance", "100"], "--chance is a percentage more than 0 and below 100"),
        (["--goal", "20", "--below-floor", "-1"], "--below-floor is a percentage 0 or more"),
        (["--goal", "20", "--chance", "90", "--max-loss", "50"], "--max-loss goes with --balance"),
        (
            ["--balance", "100", "--below-floor", "5", "--chance", "50"],
            "--below-floor goes with plan --goal",
        ),
        (["--balance", "100"], "plan --balance needs --chance PERCENT"),
        (["--balance", "100", "--chance", "50", "--max-loss", "200"], "is more than the balance"),
        (["--goal", "20", "--balance", "100", "--chance", "50"], "not allowed with argument"),
        (["--chance", "50"], "one of the arguments --goal --balance is required"),
        (["--goal", "20", "--chance", "50", "--base-units", "0.001"], "is too small"),
        (["--goal", "20", "--chance", "50", "--step", "0.001"], "--step"),
        (
            ["--goal", "20", "--chance", "50", "--base-units", "5", "--budget", "1"],
            "below the first step",
        ),
        (
            ["--goal", "20", "--chance", "50", "--step", "0.01", "--budget", "10000"],
            "give a larger --step or a smaller --budget",
        ),
        # Counted, not listed: the refusal is as quick for any size.
        (
            [
                "--goal",
                "20",
                "--chance",
                "50",
                "--step",
                "0.01",
                "--budget",
                "1e9",
            ],  # the table's 6 base units
            "the search has 600000000000 points, more than 100000",
        ),
        (
            ["--balance", "1e9", "--chance", "50", "--step", "0.01", "--base-units", "1,2"],
            "the search has 200000000000 points",
        ),
        pytest.param(
            ["--goal", "20", "--chance", "50", "--plot", "x.txt"],
            "--plot x.txt: the file name",
        ),  # checked after matplotlib is found
    ],
)
def test_wrong_plan_settings_get_one_line_and_status_2(command, argv, message):
    status, out, err = command(*argv)
    assert status == 2 and out == ""
    assert err.count("\n") == 1 and message in err, err
