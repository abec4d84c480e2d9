"""`tovrek-columns plan`: what to bring and how to bet, for a goal or for a balance.

    plan --goal 20 --chance 90          the smallest loss limit (and the balance to
                                        bring) and the base unit that reach +20 in
                                        90 % of sessions
    plan --goal 20 --below-floor 5      ... that end below the loss floor in at most 5 %
    plan --balance 200 --chance 80      the highest goal a balance of 200 reaches in
                                        80 % of sessions, and its base unit

The search itself is `tovrek_columns.bankroll_plan`.
"""

from __future__ import annotations

import io
import sys

from tovrek_columns import bankroll_plan, charts, output, risk, settings
from tovrek_columns.commands.options import (
    add_amount_option,
    add_amounts_option,
    add_analysis_options,
    add_command,
    add_file_option,
    add_rule_options,
    add_shared_options,
    add_workers_option,
    print_notes,
    rule_of,
)
from tovrek_columns.errors import EXIT_OK, RunFailed
from tovrek_columns.money_text import readable_amount
from tovrek_columns.settings import DEFAULT_PLAN_BUDGET
from tovrek_columns.progress import Progress

DESCRIPTION = """
Answers from the exact odds of the simulated run. With --goal: the smallest loss limit (and so the
balance to bring) and the base unit with which a session reaches the goal in at least --chance
percent of sessions and/or ends below the loss floor in at most --below-floor percent. With
--balance: the highest goal reached in at least --chance percent of sessions, and the base unit of
least expected loss that reaches it. The loss limits (or goals) are scanned in steps of the base
unit, or of --step, up to --budget; the first that meets the wish is the smallest.
"""


def register(commands):
    plan = add_command(commands, "plan", DESCRIPTION, run=run, check=check)
    add_shared_options(plan, currency=True)
    question = plan.add_mutually_exclusive_group(required=True)
    add_amount_option(
        question, "--goal", None, "the profit to reach: find the loss limit and the base unit"
    )
    add_amount_option(
        question, "--balance", None, "the balance brought: find the highest goal and the base unit"
    )
    add_amount_option(
        plan,
        "--chance",
        None,
        "the least share of sessions that reach the goal, in percent",
        metavar="PERCENT",
    )
    add_amount_option(
        plan,
        "--below-floor",
        None,
        "with --goal: the most sessions that may end below the loss floor, in percent",
        metavar="PERCENT",
    )
    add_amount_option(
        plan, "--max-loss", None, "with --balance: the loss limit (default: the whole balance)"
    )
    add_amounts_option(
        plan,
        "--base-units",
        None,
        "base units to try (default: the table's base units for the currency)",
    )
    add_amount_option(
        plan,
        "--step",
        None,
        "the step of the scanned loss limits or goals (default: the base unit)",
    )
    add_amount_option(
        plan,
        "--budget",
        None,
        f"the largest loss limit (with --goal, default {DEFAULT_PLAN_BUDGET}) or "
        f"goal (with --balance, default the balance) scanned",
    )
    add_file_option(
        plan,
        "--plot",
        "draw the chance of the goal, the share below the floor and "
        "the expected loss against the loss limit (with --balance: the goal)",
    )
    add_analysis_options(
        plan,
        "the most states one analysis may take; the scan of a base "
        "unit stops where its settings need more",
    )
    add_workers_option(plan)
    add_rule_options(plan)


def check(args):
    wish, notes = settings.plan_settings(vars(args))
    settings.check_plot(args.plot)
    print_notes(notes)
    return wish


def run(args, wish) -> int:
    total = bankroll_plan.grid_size(wish.base_units, wish.step, wish.budget)
    progress = Progress(total, label="plan")
    scan = bankroll_plan.Scan(wish.max_states, wish.workers, progress, wish.threads, rule_of(wish))
    # What both searches take alike.
    search = dict(chance=wish.chance_share, step=wish.step, budget=wish.budget, scan=scan)
    try:
        if wish.goal is not None:
            plan = bankroll_plan.plan_for_goal(
                wish.goal,
                list(wish.base_units),
                below_floor=wish.below_floor_share,
                full_scan=args.plot is not None,
                **search,
            )
        else:
            plan = bankroll_plan.plan_for_balance(
                wish.balance, list(wish.base_units), max_loss=wish.max_loss, **search
            )
    finally:
        progress.close()
    drawn = None
    if args.plot is not None:
        try:
            drawn = charts.plot_plan(plan, args.plot).resolve()
        except (OSError, RuntimeError, ValueError) as error:
            raise RunFailed(f"cannot draw {args.plot}: {error}") from None
    if args.json:
        output.write_json(
            dict(bankroll_plan.as_dict(plan), plot=None if drawn is None else str(drawn))
        )
        return EXIT_OK
    text = io.StringIO()
    print_plan(plan, text)
    if wish.rule == "live":
        print(
            f"note:          these figures follow the live run's rule; "
            f"{risk.live_left_aside_note(wish.column_max)}",
            file=text,
        )
    if drawn is not None:
        print(f"plot:          {drawn}", file=text)
    output.write_text(text.getvalue())
    return EXIT_OK


def print_plan(plan, out=None) -> None:
    """The plan as readable lines."""
    out = sys.stdout if out is None else out
    wish = plan.wish
    if plan.question == bankroll_plan.GOAL:
        print(
            f"plan: goal +{readable_amount(wish['goal'])}; the smallest loss limit at which a "
            f"session {bankroll_plan.wish_text(plan)}",
            file=out,
        )
        head = "smallest loss limit"
    else:
        print(
            f"plan: balance {readable_amount(wish['balance'])}, loss limit "
            f"{readable_amount(wish['max_loss'])}; the highest goal reached in at least "
            f"{risk.percent(wish['chance'])} of sessions",
            file=out,
        )
        head = "highest goal"
    print(f"searched: {bankroll_plan.searched_text(plan)}", file=out)
    print(
        f"  {'base unit':>9}  {head:>19}  {'chance':>7}  {'exp. loss':>9}  "
        f"{'below floor':>11}  {'bring':>9}",
        file=out,
    )
    for unit in plan.units:
        point = unit.found
        if point is None and unit.skipped == len(unit.values):
            print(f"  {readable_amount(unit.base_unit):>9}  {bankroll_plan.SKIPPED}", file=out)
            continue
        if point is None:
            stop = f" ({unit.stopped})" if unit.stopped else ""
            print(
                f"  {readable_amount(unit.base_unit):>9}  none in {bankroll_plan.grid_text(unit.values)}{stop}",
                file=out,
            )
            continue
        figures = point.risk
        value = point.max_loss if plan.question == bankroll_plan.GOAL else point.goal
        print(
            f"  {readable_amount(unit.base_unit):>9}  {readable_amount(value):>19}  "
            f"{risk.percent(figures['goal_probability']):>7}  {readable_amount(figures['expected_loss']):>9}  "
            f"{risk.percent(figures['below_floor_probability']):>11}  "
            f"{readable_amount(point.bring):>9}",
            file=out,
        )
    answer = plan.answer
    if answer is not None:
        print(
            f"answer:        base unit {readable_amount(answer.base_unit)}, balance "
            f"{readable_amount(answer.balance)}, goal {readable_amount(answer.goal)}, max loss "
            f"{readable_amount(answer.max_loss)}",
            file=out,
        )
        print(f"exact chance:  {answer.odds.percentage:.4f}% reach the goal", file=out)
        print("\n".join(risk.block_lines(answer.risk)), file=out)
    print(f"verdict:       {bankroll_plan.verdict(plan)}", file=out)
