"""The sweep grid: the exact figures over a grid of base units, goals and loss limits, to
compare settings before choosing them (`tovrek-columns sweep` prints them).

Every point of the grid gets the exact analysis of its simulated run and the
risk figures of `tovrek_columns.risk`; the points are ranked, printed as a
table, and on request written as JSON, as CSV (one row per point) and drawn
as heat maps, one pair per base unit over goal x loss limit. The analyses run
on a thread pool: the native analysis lets go of the interpreter lock while
it works, so every core takes a share. A point over the state budget is
marked in every output, not fatal.
"""

from __future__ import annotations

import csv
import io
import os
import time
from dataclasses import dataclass

from tovrek_columns import risk
from tovrek_columns.exact_odds import RunSettings, StateBudgetExceeded, exact_odds, skip_reason
from tovrek_columns.progress import Progress
from tovrek_columns.worker_threads import run_on_threads

RANKINGS = {
    # name: (what the table calls it, sort key of a solved point's risk figures)
    "chance": ("chance of reaching the goal", lambda r: -r["goal_probability"]),
    "expected-loss": ("expected loss", lambda r: r["expected_loss"]),
    "below-floor": (
        "chance of ending below the loss floor",
        lambda r: r["below_floor_probability"],
    ),
}
# What a point whose analysis ran out of memory is marked with.
OUT_OF_MEMORY = "out of memory: the analysis needs more memory than the machine gives it"
# The CSV's columns: the settings, every risk figure, then how the point went.
CSV_FIELDS = (
    "base_unit",
    "balance",
    "goal",
    "max_loss",
    *risk.FIELDS,
    "loss_floor",
    "worst_loss",
    "states",
    "status",
)


@dataclass
class Point(RunSettings):
    """One point of the grid and, once analysed, its figures."""

    risk: dict | None = None
    states: int | None = None
    # "ok", "over the state budget", "skipped (...)" as `optimal` skips it, "never bets",
    # or why it failed
    status: str = "not analysed"
    states_needed: int | None = None
    rank: int | None = None

    @property
    def solved(self) -> bool:
        """Analysed, and a run that bets: the points that are ranked."""
        return self.risk is not None and not self.risk["never_bets"]

    def as_dict(self) -> dict:
        values = {
            "rank": self.rank,
            **self.settings_dict(),
            "status": self.status,
            "states": self.states,
            "states_needed": self.states_needed,
        }
        if self.risk is not None:
            values.update({k: v for k, v in self.risk.items() if k != "live_rule"})
        return values


# --- the analysis ----------------------------------------------------------------------


def grid(base_units, balance, goals, max_losses) -> list[Point]:
    """The points in grid order: base unit, then goal, then loss limit."""
    return [
        Point(unit, balance, goal, max_loss)
        for unit in base_units
        for goal in goals
        for max_loss in max_losses
    ]


def analyse(point: Point, max_states, threads=None, cancelled=None, rule=None) -> Point:
    # A large point spreads over `threads` (default: every core); small ones stay on one.
    skipped = skip_reason(*point.settings)
    if skipped is not None:
        point.status = f"skipped ({skipped})"
        return point
    try:
        odds = exact_odds(
            *point.settings,
            max_states=max_states,
            threads=threads,
            cancelled=cancelled,
            **(rule or {}),
        )
    except StateBudgetExceeded as error:
        point.status = "over the state budget"
        point.states_needed = getattr(error, "states_needed", None)
    except (ValueError, OverflowError) as error:
        point.status = str(error)
    except MemoryError:
        # The analysis let go of what it took; the other points go on.
        point.status = OUT_OF_MEMORY
    else:
        point.risk = risk.figures(odds)
        point.states = odds.states
        point.status = "never bets" if point.risk["never_bets"] else "ok"
    return point


def run_points(
    points, max_states, workers=None, progress: Progress | None = None, threads=None, rule=None
) -> list[Point]:
    """Analyses every point on a pool of threads; returns them in grid order, `progress`
    stepped once a point. Ctrl-C (or any error) stops the analyses under way within a
    moment, and the rest never start. `rule`: the `rule` and `column_max` of `exact_odds`
    (None: the simulated run's)."""
    run_on_threads(
        lambda point, cancelled: analyse(point, max_states, threads, cancelled, rule),
        points,
        workers or os.cpu_count() or 1,
        progress.step if progress else None,
    )
    return points


def ranked(points, rank) -> list[Point]:
    """The points best first by `rank`, grid order among equals, unsolved ones last."""
    key = RANKINGS[rank][1]
    order = sorted(
        range(len(points)),
        key=lambda i: (0, key(points[i].risk), i) if points[i].solved else (1, 0, i),
    )
    result = [points[i] for i in order]
    for position, point in enumerate(result, 1):
        point.rank = position if point.solved else None
    return result


def sweep(
    points,
    rank,
    max_states,
    workers=None,
    threads=None,
    rule=None,
    progress: Progress | None = None,
):
    """The grid's `points` analysed: (the points in grid order, the points ranked by `rank`,
    the seconds it took)."""
    started = time.perf_counter()
    run_points(points, max_states, workers, progress, threads, rule)
    seconds = time.perf_counter() - started
    return points, ranked(points, rank), seconds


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
