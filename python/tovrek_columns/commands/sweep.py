"""`tovrek-columns sweep`: the exact figures over a grid of base units, goals and
loss limits, ranked and printed as a table; the grid's analysis, its CSV and its
heat maps are `tovrek_columns.sweep_grid`'s.
"""

import io
import sys

from tovrek_columns import output, risk, settings, sweep_grid
from tovrek_columns.commands.options import (
    add_amounts_option,
    add_analysis_options,
    add_balance,
    add_command,
    add_count_option,
    add_file_option,
    add_rule_options,
    add_shared_options,
    add_workers_option,
    print_notes,
    rule_of,
    write_table,
)
from tovrek_columns.errors import EXIT_OK, RunFailed
from tovrek_columns.exact_odds import budget_text
from tovrek_columns.money_text import readable_amount
from tovrek_columns.charts import plot_sweep
from tovrek_columns.progress import Progress
from tovrek_columns.sweep_grid import RANKINGS, csv_text

DEFAULT_TOP = 25


DESCRIPTION = """
Computes the exact chance of reaching the goal and what a session risks for every point of a grid
of base units x goals x loss limits, ranks the points and prints them as a table. Each grid axis is
a list a,b,c or an inclusive range start:stop:step.
"""


def register(commands):
    sweep = add_command(commands, "sweep", DESCRIPTION, run=run, check=check)
    add_shared_options(sweep, currency=True)
    add_amounts_option(
        sweep,
        "--base-units",
        None,
        "base units to try (default: the table's base units for the currency)",
    )
    add_amounts_option(
        sweep, "--goals", settings.DEFAULT_GOALS, "goals to try (default: %(default)s)"
    )
    add_amounts_option(
        sweep,
        "--max-losses",
        settings.DEFAULT_MAX_LOSSES,
        "loss limits to try (default: %(default)s)",
    )
    add_balance(sweep)
    sweep.add_argument(
        "--rank",
        choices=tuple(RANKINGS),
        default="chance",
        help="order of the table: highest chance of the goal, lowest expected "
        "loss, or lowest chance of ending below the loss floor "
        "(default: %(default)s)",
    )
    add_count_option(
        sweep,
        "--top",
        DEFAULT_TOP,
        "rows of the printed table, 0 for all (default: %(default)s); --json, "
        "--csv and --plot always have every point",
    )
    add_file_option(sweep, "--csv", "write every point as a row of a CSV file")
    add_file_option(
        sweep,
        "--plot",
        "draw heat maps of the chance of the goal, the chance of "
        "ending below the loss floor and the expected loss over goal x loss limit, "
        "one row per base unit",
    )
    add_analysis_options(
        sweep, "the most states one point's analysis may take; a point beyond it is marked"
    )
    add_workers_option(sweep)
    add_rule_options(sweep)


def check(args):
    grid, notes = settings.grid_settings(vars(args))
    if args.csv is not None:
        settings.check_output_file("--csv", args.csv)
    settings.check_plot(args.plot)
    if args.top < 0:
        raise settings.SettingsError(f"--top must not be negative, not {args.top}")
    print_notes(notes)
    return grid


def _count(number, what):
    return f"{number} {what}" + ("" if number == 1 else "s")


def _point_settings(point):
    return (
        f"base unit {readable_amount(point.base_unit)}, goal {readable_amount(point.goal)}, "
        f"max loss {readable_amount(point.max_loss)}"
    )


def print_table(points, grid, top, seconds, stream=None):
    out = sys.stdout if stream is None else stream
    solved = [p for p in points if p.solved]
    units = sorted({p.base_unit for p in points})
    print(
        f"sweep: {_count(len(points), 'point')} ({_count(len(units), 'base unit')} x "
        f"{_count(len(grid.goals), 'goal')} x {_count(len(grid.max_losses), 'loss limit')}), "
        f"balance {readable_amount(grid.balance)}, "
        f"ranked by {RANKINGS[grid.rank][0]}; {seconds:.2f} s",
        file=out,
    )
    header = (
        f"{'rank':>4}  {'base unit':>9}  {'goal':>8}  {'max loss':>8}  {'chance':>7}  "
        f"{'exp. loss':>9}  {'staked':>8}  {'below floor':>11}  {'worst':>9}  "
        f"{'below zero':>10}  {'spins':>7}"
    )
    print(header, file=out)
    shown = solved if top == 0 else solved[:top]
    for point in shown:
        r = point.risk
        staked = "" if r["expected_staked"] is None else readable_amount(r["expected_staked"])
        print(
            f"{point.rank:>4}  {readable_amount(point.base_unit):>9}  "
            f"{readable_amount(point.goal):>8}  {readable_amount(point.max_loss):>8}  "
            f"{risk.percent(r['goal_probability']):>7}  "
            f"{readable_amount(r['expected_loss']):>9}  {staked:>8}  "
            f"{risk.percent(r['below_floor_probability']):>11}  "
            f"{readable_amount(r['worst_final_balance']):>9}  "
            f"{risk.percent(r['below_zero_probability']):>10}  {r['expected_spins']:>7.1f}",
            file=out,
        )
    if len(shown) < len(solved):
        print(f"  ... {len(solved) - len(shown)} more (--top 0 prints them all)", file=out)
    unsolved = [p for p in points if not p.solved]
    if unsolved:
        over = [p for p in unsolved if p.status == "over the state budget"]
        if over:
            print(
                f"over {budget_text(grid.max_states)} ({len(over)} points, "
                f"not ranked; a larger --max-states may help):",
                file=out,
            )
            for point in over[:10]:
                needed = "" if point.states_needed is None else f", needs {point.states_needed}"
                print(f"  {_point_settings(point)}{needed}", file=out)
            if len(over) > 10:
                print(f"  ... and {len(over) - 10} more", file=out)
        # Not ranked either: what optimal skips, and runs that never bet (their 0 % and
        # 0.00 loss would rank them first or last for no play at all).
        passed = [p for p in unsolved if p.status.startswith("skipped") or p.risk is not None]
        if passed:
            print(
                f"not ranked ({_count(len(passed), 'point')}: base units that optimal skips "
                f"too, and runs that never bet):",
                file=out,
            )
            for point in passed[:10]:
                print(f"  {_point_settings(point)}: {point.status}", file=out)
            if len(passed) > 10:
                print(f"  ... and {len(passed) - 10} more", file=out)
        for point in unsolved:
            if point not in passed and point.status != "over the state budget":
                print(f"not solved: {_point_settings(point)}: {point.status}", file=out)
    if solved:
        best = solved[0]
        print(
            f"best by {RANKINGS[grid.rank][0]}: {_point_settings(best)}: {best.risk['summary']}",
            file=out,
        )
        print(f"note: these figures follow {_follows(grid, units)}", file=out)


def _follows(grid, base_units) -> str:
    if grid.rule == "live":
        return f"the live run's rule; {risk.live_left_aside_note(grid.column_max)}"
    return f"the simulated run; {risk.live_rule_note(*base_units)}"


def run(args, grid) -> int:
    base_units = grid.units
    points = sweep_grid.grid(base_units, grid.balance, grid.goals, grid.max_losses)
    progress = Progress(len(points))
    try:
        points, order, seconds = sweep_grid.sweep(
            points,
            grid.rank,
            grid.max_states,
            grid.workers,
            grid.threads,
            rule_of(grid),
            progress,
        )
    finally:
        progress.close()
    written = {}
    if args.csv is not None:
        written["csv"] = write_table(args.csv, csv_text(order))
    if args.plot is not None:
        try:
            best = next((point for point in order if point.solved), None)
            drawn = plot_sweep(
                points, grid.goals, grid.max_losses, args.plot, best, RANKINGS[grid.rank][0]
            )
        except (OSError, RuntimeError, ValueError) as error:
            raise RunFailed(f"cannot draw {args.plot}: {error}") from None
        written["plot"] = str(drawn.resolve())
    if args.json:
        output.write_json(
            {
                "command": "sweep",
                "currency": grid.currency,
                "balance": grid.balance,
                "base_units": base_units,
                "goals": grid.goals,
                "max_losses": grid.max_losses,
                "rank": grid.rank,
                "max_states": grid.max_states,
                "seconds": seconds,
                "points": [point.as_dict() for point in order],
                "csv": written.get("csv"),
                "plot": written.get("plot"),
                "rule": grid.rule,
                "column_max": grid.column_max,
                "live_rule": _follows(args, base_units),
            }
        )
        return EXIT_OK
    text = io.StringIO()
    print_table(order, grid, args.top, seconds, text)
    for what, path in written.items():
        print(f"{what + ':':<6}{path}", file=text)
    output.write_text(text.getvalue())
    return EXIT_OK
