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
from tovrek_columns.errors import RunFailed
from tovrek_columns.settings import DEFAULT_PLAN_BUDGET
from tovrek_columns.sweep_grid import Progress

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
        return 0
    text = io.StringIO()
    bankroll_plan.print_plan(plan, text)
    if wish.rule == "live":
        print(
            f"note:          these figures follow the live run's rule; "
            f"{risk.live_left_aside_note(wish.column_max)}",
            file=text,
        )
    if drawn is not None:
        print(f"plot:          {drawn}", file=text)
    output.write_text(text.getvalue())
    return 0
