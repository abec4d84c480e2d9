"""What a session risks, from the exact analysis of its simulated run.

The figures beside the exact chance of reaching the goal: the expected loss
per session, the expected amount staked and the house edge the two imply, the
chance of ending below the loss floor and below zero, and the worst final
balance. A column bet pays 2 to 1 on 12 of 37 pockets, so it loses 1/37 of
its stake on average, and over a whole session the expected loss is the
expected amount staked divided by 37 (up to the roundings of half cents in
the payouts): the implied house edge checks that the figures hold together.
"""

from __future__ import annotations

from tovrek_columns.money_text import readable_amount

HOUSE_EDGE = 1 / 37  # a column bet's expected loss per unit staked

# The risk figures in the order the sweep's table and CSV give them.
FIELDS = (
    "goal_probability",
    "expected_loss",
    "expected_final_balance",
    "expected_staked",
    "house_edge",
    "below_floor_probability",
    "worst_final_balance",
    "below_zero_probability",
    "expected_spins",
)


def figures(odds, flat=None) -> dict:
    """The risk figures of one `ExactOdds`, as plain JSON values; with `flat` (its
    `FlatOdds`), flat betting's beside them."""
    start = round(odds.initial_balance, 2)
    floor = odds.loss_floor
    below_floor = below_zero = 0.0
    worst = None
    if odds.end_figures is not None:  # worked out natively, as below, without the distribution
        below_floor, below_zero, worst = odds.end_figures
    for balance, chance in odds.distribution.items():
        if chance <= 0:
            continue
        if worst is None or balance < worst:
            worst = balance
        if balance < floor:
            below_floor += chance
        if balance < 0:
            below_zero += chance
    expected_loss = start - odds.expected_final_balance
    staked = odds.expected_staked
    never_bets = odds.expected_spins == 0
    result = {
        "goal_probability": odds.goal_probability,
        "expected_loss": expected_loss,
        "expected_final_balance": odds.expected_final_balance,
        "expected_staked": staked,
        "house_edge": expected_loss / staked if staked else None,
        "loss_floor": floor,
        "below_floor_probability": below_floor,
        "worst_final_balance": worst,
        "worst_loss": None if worst is None else start - worst,
        "below_zero_probability": below_zero,
        "expected_spins": odds.expected_spins,
        "never_bets": never_bets,
        "column_max": odds.column_max,
        "table_limit_probability": odds.table_limit_probability,
        "summary": never_bets_summary(odds)
        if never_bets
        else summary(
            odds.goal,
            expected_loss,
            odds.goal_probability,
            below_floor,
            None if odds.column_max is None else odds.table_limit_probability,
        ),
        "follows": "the live run's rule" if odds.rule == "live" else "the simulated run",
        "live_rule": live_left_aside_note(odds.column_max)
        if odds.rule == "live"
        else live_rule_note(odds.base_unit),
        "cost": cost_text(expected_loss, staked),
    }
    if flat is not None:
        result["flat"] = dict(
            flat.as_dict(),
            line=flat_line(flat.goal_probability, odds.goal_probability),
            cost=cost_text(flat.expected_loss, flat.expected_staked),
        )
    return result


def flat_line(flat_chance, progression_chance) -> str:
    """Flat betting's chance of the goal beside the progression's, in one line."""
    return (
        f"flat betting on the same two columns: {percent(flat_chance)} \u2014 the progression: "
        f"{percent(progression_chance)}"
    )


def cost_text(expected_loss, expected_staked) -> str:
    """What a session costs: its expected loss as the house's share of what it stakes."""
    if not expected_staked:
        return "no bet, no cost"
    return (
        f"expected loss {readable_amount(expected_loss)} = "
        f"{100 * expected_loss / expected_staked:.2f} % of the {readable_amount(expected_staked)} "
        f"staked on average (a column bet loses 1/37 = {100 * HOUSE_EDGE:.2f} % of its stake)"
    )


def percent(chance) -> str:
    """A chance as a percentage for the reader: one decimal, more for a small one."""
    value = 100.0 * chance
    if 0 < value < 0.001:
        return "< 0.001 %"
    if 0 < value < 0.05:
        return f"{value:.2g} %"
    if 99.95 < value < 100:
        return "99.9 %+"
    return f"{value:.1f} %"


def summary(
    goal, expected_loss, goal_probability, below_floor_probability, table_limit_probability=None
) -> str:
    """One plain sentence: what a session costs on average, how often it reaches the
    goal, how often it ends below the loss floor and (at a column maximum) how often it
    stops at the table limit."""
    if round(expected_loss, 2) > 0:
        cost = f"on average a session loses {readable_amount(expected_loss)}"
    elif round(expected_loss, 2) < 0:
        cost = f"on average a session gains {readable_amount(-expected_loss)}"
    else:
        cost = "on average a session neither loses nor gains"
    reaches = f"it reaches +{readable_amount(goal)} in {percent(goal_probability)} of sessions"
    below = f"ends below the loss floor in {percent(below_floor_probability)}"
    if table_limit_probability is None:
        return f"{cost}; {reaches} and {below}"
    return (
        f"{cost}; {reaches}, {below} and stops at the table limit in "
        f"{percent(table_limit_probability)}"
    )


def never_bets_summary(odds) -> str:
    """Why a run makes no spin: its first stake is already past the loss floor's test, or
    it starts at the goal."""
    start, floor = round(odds.initial_balance, 2), odds.loss_floor
    if start >= odds.target:
        return (
            f"the run never bets: the balance {readable_amount(start)} is at the goal of "
            f"{readable_amount(odds.target)} already"
        )
    half = round(round(2 * odds.base_unit, 2) / 2, 2)
    return (
        f"the run never bets: its first stake {readable_amount(half)}+{readable_amount(half)} needs a balance "
        f"of {readable_amount(round(floor + half, 2))} (loss floor {readable_amount(floor)} + {readable_amount(half)}); "
        f"the balance is {readable_amount(start)}"
    )


# The live rule's figures follow its arithmetic; what they leave out.
LIVE_LEFT_ASIDE_NOTE = (
    "they leave aside the table's limits: its column maximum, where a live run "
    "also stops, and the chips a stake is made of"
)


def live_left_aside_note(column_max) -> str:
    """What the live rule's figures take of the table's limits, and what they leave out."""
    if column_max is None:
        return LIVE_LEFT_ASIDE_NOTE
    return (
        f"a session stops where its stake per column would pass the column maximum of "
        f"{readable_amount(column_max)}, as a live run does; they leave aside the chips a "
        f"stake is made of"
    )


def live_rule_note(*base_units) -> str:
    """Where a live run's rule departs from the simulated run's these figures follow, which
    has no column maximum."""
    note = (
        "the simulated run has no column maximum; a live run also stops when a column's "
        "stake would pass the table's (--rule live --column-max AMOUNT gives its figures)"
    )
    # With whole cents per column stake both rules pay a win alike; a half cent
    # is rounded once in the simulated run and per column in the live one.
    if any(abs(unit * 100 - round(unit * 100)) > 1e-6 for unit in base_units):
        note += ", and it pays a win as 3 x the rounded column stake"
    return note


def block_lines(risk) -> list[str]:
    """The risk figures as readable lines, for a command to print."""
    staked = risk["expected_staked"]
    lines = [
        f"expected loss: {readable_amount(risk['expected_loss'])} per session (expected final balance "
        f"{readable_amount(risk['expected_final_balance'])})",
    ]
    if staked is not None:
        edge = (
            ""
            if risk["house_edge"] is None
            else (
                f", an implied house edge of {100 * risk['house_edge']:.2f} % "
                f"(a column bet: 1/37 = {100 * HOUSE_EDGE:.2f} %)"
            )
        )
        lines.append(f"staked:        {readable_amount(staked)} on average{edge}")
    worst = risk["worst_final_balance"]
    lines.append(
        f"loss floor:    {readable_amount(risk['loss_floor'])}; "
        f"{percent(risk['below_floor_probability'])} of sessions end below it, the "
        f"worst at {readable_amount(worst)} (a loss of {readable_amount(risk['worst_loss'])})"
    )
    lines.append(f"below zero:    {percent(risk['below_zero_probability'])} of sessions")
    if risk.get("column_max") is not None:
        lines.append(
            f"table limit:   {percent(risk['table_limit_probability'])} of sessions stop at the "
            f"column maximum of {readable_amount(risk['column_max'])}"
        )
    lines.append(f"costs:         {risk['cost']}")
    flat = risk.get("flat")
    if flat is not None:
        lines.append(f"compared:      {flat['line']}")
        lines.append(
            f"               flat: {flat['expected_spins']:.1f} spins, final balance "
            f"{readable_amount(flat['expected_final_balance'])}; {flat['cost']}"
        )
    lines.append(f"in short:      {risk['summary']}")
    lines.append(f"note:          these figures follow {risk['follows']}; {risk['live_rule']}")
    return lines
