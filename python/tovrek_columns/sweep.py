"""`tovrek-columns sweep`: the exact figures over a grid of base units, goals and
loss limits, to compare settings before choosing them.

Every point of the grid gets the exact analysis of its simulated run and the
risk figures of `tovrek_columns.risk`; the points are ranked, printed as a
table, and on request written as JSON, as CSV (one row per point) and drawn
as heat maps, one pair per base unit over goal x loss limit. The analyses run
on a thread pool: the native analysis lets go of the interpreter lock while
it works, so every core takes a share. A point over the state budget is
marked in every output, not fatal.
"""

from __future__ import annotations

import contextlib
import csv
import io
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor, as_completed
from dataclasses import dataclass
from pathlib import Path

from tovrek_columns import output, risk, settings, simulated_table
from tovrek_columns.cli_common import (
    RunFailed, add_amounts_option, add_balance, add_command, add_count_option, add_file_option,
    currency_options, json_options,
)
from tovrek_columns.exact_odds import DEFAULT_MAX_STATES, StateBudgetExceeded, exact_odds
from tovrek_columns.file_replace import replace_with_retry

RANKINGS = {
    # name: (what the table calls it, sort key of a solved point's risk figures)
    "chance": ("chance of reaching the goal", lambda r: -r["goal_probability"]),
    "expected-loss": ("expected loss", lambda r: r["expected_loss"]),
    "below-floor": ("chance of ending below the loss floor",
                    lambda r: r["below_floor_probability"]),
}
DEFAULT_GOALS = "10:100:10"
DEFAULT_MAX_LOSSES = "10:100:10"
DEFAULT_TOP = 25
# The CSV's columns: the settings, every risk figure, then how the point went.
CSV_FIELDS = ("base_unit", "balance", "goal", "max_loss", *risk.FIELDS, "loss_floor",
              "worst_loss", "states", "status")


@dataclass
class Point:
    """One point of the grid and, once analysed, its figures."""

    base_unit: int | float
    balance: int | float
    goal: int | float
    max_loss: int | float
    risk: dict | None = None
    states: int | None = None
    status: str = "not analysed"  # "ok", "over the state budget", or why it failed
    states_needed: int | None = None
    rank: int | None = None

    @property
    def solved(self) -> bool:
        return self.risk is not None

    def as_dict(self) -> dict:
        values = {"rank": self.rank, "base_unit": self.base_unit, "balance": self.balance,
                  "goal": self.goal, "max_loss": self.max_loss, "status": self.status,
                  "states": self.states, "states_needed": self.states_needed}
        if self.risk is not None:
            values.update({k: v for k, v in self.risk.items() if k != "live_rule"})
        return values


def register(commands):
    sweep = add_command(
        commands, "sweep", run=run, check=check, parents=[json_options(), currency_options()],
        help="the exact figures over a grid of base units, goals and loss limits",
        description="Computes the exact chance of reaching the goal and what a session "
                    "risks for every point of a grid of base units x goals x loss limits, "
                    "ranks the points and prints them as a table. Each grid axis is a list "
                    "a,b,c or an inclusive range start:stop:step.")
    add_amounts_option(sweep, "--base-units", None,
                       "base units to try (default: the table's base units for the currency)")
    add_amounts_option(sweep, "--goals", DEFAULT_GOALS, "goals to try (default: %(default)s)")
    add_amounts_option(sweep, "--max-losses", DEFAULT_MAX_LOSSES,
                       "loss limits to try (default: %(default)s)")
    add_balance(sweep)
    sweep.add_argument("--rank", choices=tuple(RANKINGS), default="chance",
                       help="order of the table: highest chance of the goal, lowest expected "
                            "loss, or lowest chance of ending below the loss floor "
                            "(default: %(default)s)")
    add_count_option(sweep, "--top", DEFAULT_TOP,
                     "rows of the printed table, 0 for all (default: %(default)s); --json, "
                     "--csv and --plot always have every point")
    add_file_option(sweep, "--csv", "write every point as a row of a CSV file")
    add_file_option(sweep, "--plot", "draw heat maps of the chance of the goal and the expected "
                    "loss over goal x loss limit, one pair per base unit")
    add_count_option(sweep, "--max-states", DEFAULT_MAX_STATES,
                     "the most states one point's analysis may take; a point beyond it is "
                     "marked (default: %(default)s)")
    add_count_option(sweep, "--workers", None, "analyses at once (default: one per core)")


def check(args):
    settings.check_sweep(args)
    if args.top < 0:
        raise settings.SettingsError(f"--top must not be negative, not {args.top}")
    if args.workers is not None and args.workers < 1:
        raise settings.SettingsError(f"--workers must be positive, not {args.workers}")


# --- the analysis ----------------------------------------------------------------------

def grid(base_units, balance, goals, max_losses) -> list[Point]:
    """The points in grid order: base unit, then goal, then loss limit."""
    return [Point(unit, balance, goal, max_loss)
            for unit in base_units for goal in goals for max_loss in max_losses]


def analyse(point: Point, max_states: int) -> Point:
    try:
        odds = exact_odds(point.base_unit, point.balance, point.goal, point.max_loss,
                          max_states=max_states)
    except StateBudgetExceeded as error:
        point.status = "over the state budget"
        point.states_needed = getattr(error, "states_needed", None)
    except (ValueError, OverflowError) as error:
        point.status = str(error)
    else:
        point.risk = risk.figures(odds)
        point.states = odds.states
        point.status = "ok"
    return point


class Progress:
    """A progress bar on stderr for a sweep that takes a while, when stderr is a terminal."""

    DELAY = 0.5  # seconds before the bar shows
    WIDTH = 30

    def __init__(self, total, stream=None):
        self.total = total
        self.stream = sys.stderr if stream is None else stream
        self.started = time.monotonic()
        self.shown = False
        self.done = 0
        self.enabled = bool(getattr(self.stream, "isatty", lambda: False)())

    def step(self):
        self.done += 1
        if not self.enabled or time.monotonic() - self.started < self.DELAY:
            return
        filled = self.WIDTH * self.done // self.total
        self.stream.write(f"\rsweep [{'#' * filled}{'.' * (self.WIDTH - filled)}] "
                          f"{self.done}/{self.total} points")
        self.stream.flush()
        self.shown = True

    def close(self):
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()


def run_points(points, max_states, workers=None, progress=None) -> list[Point]:
    """Analyses every point on a pool of threads; returns them in grid order."""
    workers = workers or os.cpu_count() or 1
    if workers == 1 or len(points) == 1:
        for point in points:
            analyse(point, max_states)
            if progress:
                progress.step()
        return points
    pool = ThreadPoolExecutor(max_workers=min(workers, len(points)))
    try:
        for done in as_completed([pool.submit(analyse, p, max_states) for p in points]):
            done.result()
            if progress:
                progress.step()
    finally:
        # Ctrl-C: the analyses under way finish, the rest never start.
        pool.shutdown(wait=True, cancel_futures=True)
    return points


def ranked(points, rank) -> list[Point]:
    """The points best first by `rank`, grid order among equals, unsolved ones last."""
    key = RANKINGS[rank][1]
    order = sorted(range(len(points)), key=lambda i: (
        (0, key(points[i].risk), i) if points[i].solved else (1, 0, i)))
    result = [points[i] for i in order]
    for position, point in enumerate(result, 1):
        point.rank = position if point.solved else None
    return result


# --- output ----------------------------------------------------------------------------

def _cell(value):
    return "" if value is None else value


def csv_text(points) -> str:
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\n")
    writer.writerow(CSV_FIELDS)
    for point in points:
        values = point.as_dict()
        writer.writerow([_cell(values.get(name)) for name in CSV_FIELDS])
    return buffer.getvalue()


def write_file(path: Path, text: str) -> None:
    """Writes a whole file or leaves the old one: through a temporary file beside it."""
    temporary = path.with_name(f".{path.name}.tovrek-columns-partial")
    try:
        temporary.write_text(text, encoding="utf-8", newline="")
        replace_with_retry(temporary, path)  # a spreadsheet may hold the old one open
    except BaseException:
        with contextlib.suppress(OSError):
            if temporary.is_file():
                temporary.unlink()
        raise


def print_table(points, args, seconds, stream=None):
    out = sys.stdout if stream is None else stream
    solved = [p for p in points if p.solved]
    units = sorted({p.base_unit for p in points})
    print(f"sweep: {len(points)} points ({len(units)} base units x {len(args.goals)} goals x "
          f"{len(args.max_losses)} loss limits), balance {risk.amount(args.balance)}, "
          f"ranked by {RANKINGS[args.rank][0]}; {seconds:.2f} s", file=out)
    header = (f"{'rank':>4}  {'base unit':>9}  {'goal':>7}  {'max loss':>8}  {'chance':>7}  "
              f"{'exp. loss':>9}  {'staked':>8}  {'below floor':>11}  {'worst':>8}  "
              f"{'below zero':>10}  {'spins':>7}")
    print(header, file=out)
    shown = solved if args.top == 0 else solved[:args.top]
    for point in shown:
        r = point.risk
        staked = "" if r["expected_staked"] is None else f"{r['expected_staked']:.2f}"
        print(f"{point.rank:>4}  {risk.amount(point.base_unit):>9}  {risk.amount(point.goal):>7}  "
              f"{risk.amount(point.max_loss):>8}  {risk.percent(r['goal_probability']):>7}  "
              f"{r['expected_loss']:>9.2f}  {staked:>8}  "
              f"{risk.percent(r['below_floor_probability']):>11}  "
              f"{risk.amount(r['worst_final_balance']):>8}  "
              f"{risk.percent(r['below_zero_probability']):>10}  {r['expected_spins']:>7.1f}",
              file=out)
    if len(shown) < len(solved):
        print(f"  ... {len(solved) - len(shown)} more (--top 0 prints them all)", file=out)
    unsolved = [p for p in points if not p.solved]
    if unsolved:
        over = [p for p in unsolved if p.status == "over the state budget"]
        if over:
            print(f"over the state budget of {args.max_states} states ({len(over)} points, "
                  f"not ranked; a larger --max-states may help):", file=out)
            for point in over[:10]:
                needed = "" if point.states_needed is None else f", needs {point.states_needed}"
                print(f"  base unit {risk.amount(point.base_unit)}, goal {risk.amount(point.goal)}, "
                      f"max loss {risk.amount(point.max_loss)}{needed}", file=out)
            if len(over) > 10:
                print(f"  ... and {len(over) - 10} more", file=out)
        for point in (p for p in unsolved if p.status != "over the state budget"):
            print(f"not solved: base unit {risk.amount(point.base_unit)}, goal "
                  f"{risk.amount(point.goal)}, max loss {risk.amount(point.max_loss)}: "
                  f"{point.status}", file=out)
    if solved:
        best = solved[0]
        print(f"best by {RANKINGS[args.rank][0]}: base unit {risk.amount(best.base_unit)}, goal "
              f"{risk.amount(best.goal)}, max loss {risk.amount(best.max_loss)}: "
              f"{best.risk['summary']}", file=out)
        print(f"note: these figures follow the simulated run; "
              f"{risk.live_rule_note(*units)}", file=out)


def run(args) -> int:
    base_units = args.base_units
    if base_units is None:
        base_units = list(simulated_table.DEFAULT_CURRENCIES[args.currency].base_units)
    points = grid(base_units, args.balance, args.goals, args.max_losses)
    progress = Progress(len(points))
    started = time.perf_counter()
    try:
        run_points(points, args.max_states, args.workers, progress)
    finally:
        progress.close()
    seconds = time.perf_counter() - started
    order = ranked(points, args.rank)
    written = {}
    if args.csv is not None:
        try:
            write_file(args.csv, csv_text(order))
        except OSError as error:
            raise RunFailed(f"cannot write {args.csv}: {error.strerror or error}") from None
        written["csv"] = str(args.csv.resolve())
    if args.plot is not None:
        try:
            drawn = plot_sweep(points, args.goals, args.max_losses, args.plot)
        except (OSError, RuntimeError, ValueError) as error:
            raise RunFailed(f"cannot draw {args.plot}: {error}") from None
        written["plot"] = str(drawn.resolve())
    if args.json:
        output.write_json({
            "command": "sweep", "currency": args.currency, "balance": args.balance,
            "base_units": base_units, "goals": args.goals, "max_losses": args.max_losses,
            "rank": args.rank, "max_states": args.max_states, "seconds": seconds,
            "points": [point.as_dict() for point in order],
            "csv": written.get("csv"), "plot": written.get("plot"),
            "live_rule": risk.live_rule_note(*base_units),
        })
        return 0
    text = io.StringIO()
    print_table(order, args, seconds, text)
    for what, path in written.items():
        print(f"{what + ':':<6}{path}", file=text)
    output.write_text(text.getvalue())
    return 0


# --- heat maps -------------------------------------------------------------------------

def _heat_map(axes, values, goals, max_losses, colours, low, high, label, text):
    """One heat map over goal (across) x loss limit (up); None marks an unsolved cell."""
    import numpy

    grid_values = numpy.ma.masked_invalid(numpy.array(
        [[numpy.nan if v is None else v for v in row] for row in values], dtype=float))
    colour_map = colours.with_extremes(bad="0.85")
    image = axes.pcolormesh(grid_values, cmap=colour_map, vmin=low, vmax=high,
                            edgecolors="white", linewidth=0.5)
    bar = axes.figure.colorbar(image, ax=axes, shrink=0.9)
    bar.set_label(label)
    rows, columns = grid_values.shape
    if rows * columns <= 225:  # a value in every cell while they are legible
        for y in range(rows):
            for x in range(columns):
                value = values[y][x]
                if value is None:
                    shade, label_text = "black", "over\nbudget"
                else:
                    red, green, blue, _ = colour_map(image.norm(value))
                    light = 0.299 * red + 0.587 * green + 0.114 * blue > 0.5
                    shade, label_text = ("black" if light else "white"), text(value)
                axes.text(x + 0.5, y + 0.5, label_text, ha="center", va="center",
                          fontsize=7 if columns <= 10 else 5.5, color=shade)
    step_x = max(1, columns // 10)
    step_y = max(1, rows // 10)
    axes.set_xticks([x + 0.5 for x in range(0, columns, step_x)],
                    [risk.amount(goals[x]) for x in range(0, columns, step_x)])
    axes.set_yticks([y + 0.5 for y in range(0, rows, step_y)],
                    [risk.amount(max_losses[y]) for y in range(0, rows, step_y)])
    axes.set_xlabel("goal")
    axes.set_ylabel("max loss")


def plot_sweep(points, goals, max_losses, path) -> Path:
    """Draws, for each base unit, heat maps of the chance of reaching the goal and of the
    expected loss over goal x loss limit, on one colour scale each for all base units."""
    from matplotlib import colormaps

    from tovrek_columns.exact_odds import _figure

    units = list(dict.fromkeys(p.base_unit for p in points))
    at = {(p.base_unit, p.goal, p.max_loss): p for p in points}
    solved = [p.risk for p in points if p.solved]
    losses = [r["expected_loss"] for r in solved] or [0.0]
    figure = _figure(rows=len(units))
    figure.set_size_inches(11, 0.9 + max(3.2, 0.28 * len(max_losses) + 1.6) * len(units))
    panels = figure.subplots(len(units), 2, squeeze=False)
    balance = points[0].balance if points else ""
    for row, unit in enumerate(units):
        cells = [[at[unit, g, m] for g in goals] for m in max_losses]
        chance = [[None if c.risk is None else 100 * c.risk["goal_probability"] for c in line]
                  for line in cells]
        loss = [[None if c.risk is None else c.risk["expected_loss"] for c in line]
                for line in cells]
        left, right = panels[row]
        _heat_map(left, chance, goals, max_losses, colormaps["viridis"], 0, 100,
                  "chance of the goal (%)", lambda v: f"{v:.0f}")
        _heat_map(right, loss, goals, max_losses, colormaps["magma_r"], min(0.0, min(losses)),
                  max(losses) or 1.0, "expected loss per session", lambda v: f"{v:.1f}")
        left.set_title(f"base unit {risk.amount(unit)}: chance of reaching the goal")
        right.set_title(f"base unit {risk.amount(unit)}: expected loss")
    figure.suptitle(f"exact figures of the simulated run, balance {risk.amount(balance)}")
    path = Path(path)
    figure.savefig(path)
    return path
