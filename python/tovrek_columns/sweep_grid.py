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
import sys
import time
from collections import Counter
from dataclasses import dataclass
from pathlib import Path

from tovrek_columns import risk
from tovrek_columns.exact_odds import RunSettings, StateBudgetExceeded, exact_odds, skip_reason
from tovrek_columns.file_replace import write_beside
from tovrek_columns.money_text import amount_as_option, readable_amount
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


class Progress:
    """A progress bar on stderr for a search that takes a while, when stderr is a terminal."""

    DELAY = 0.5  # seconds before the bar shows
    WIDTH = 30

    def __init__(self, total, stream=None, label="sweep"):
        self.total, self.label = max(1, total), label
        self.stream = sys.stderr if stream is None else stream
        self.started = time.monotonic()
        self.shown = False
        self.done = 0
        self.enabled = bool(getattr(self.stream, "isatty", lambda: False)())

    def step(self, count=1):
        """`count` more points done (a search that skips points steps over them at once)."""
        self.done += count
        if not self.enabled or time.monotonic() - self.started < self.DELAY:
            return
        filled = min(self.WIDTH, self.WIDTH * self.done // self.total)
        self.stream.write(
            f"\r{self.label} [{'#' * filled}{'.' * (self.WIDTH - filled)}] "
            f"{self.done}/{self.total} points"
        )
        self.stream.flush()
        self.shown = True

    def close(self):
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()


def run_points(
    points, max_states, workers=None, progress=None, threads=None, rule=None
) -> list[Point]:
    """Analyses every point on a pool of threads; returns them in grid order. Ctrl-C (or any
    error) stops the analyses under way within a moment, and the rest never start. `rule`:
    the `rule` and `column_max` of `exact_odds` (None: the simulated run's)."""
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
    base_units, balance, goals, max_losses, rank, max_states, workers=None, threads=None, rule=None
):
    """Every point of the grid analysed, with a progress bar: (the points in grid order, the
    points ranked by `rank`, the seconds it took)."""
    points = grid(base_units, balance, goals, max_losses)
    progress = Progress(len(points))
    started = time.perf_counter()
    try:
        run_points(points, max_states, workers, progress, threads, rule)
    finally:
        progress.close()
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


def write_file(path: Path, text: str) -> None:
    """Writes a whole file or leaves the old one: through a temporary file beside it (a
    spreadsheet may hold the old one open for a moment)."""

    def fill(temporary):
        Path(temporary).write_text(text, encoding="utf-8", newline="")

    write_beside(path, fill, name=f".{path.name}.tovrek-columns-partial")


# --- heat maps -------------------------------------------------------------------------


def _cell_note(point, roomy):
    """What a cell without figures says of its point: a word while the cells are `roomy`,
    else a mark; a skipped cell stays plain grey. The picture's note says why."""
    if point.status.startswith("skipped"):
        return ""
    if point.status == "over the state budget":
        return "over\nbudget" if roomy else "×"
    if point.status == "never bets":
        return "no bet" if roomy else "–"
    return "not\nsolved" if roomy else "?"


def _unsolved_note(points) -> str:
    """Why the cells without figures have none: each reason with its count of points."""
    reasons = Counter(p.status for p in points if not p.solved)
    marks = {"over the state budget": " (×)", "never bets": " (–, the run never bets)"}
    return "; ".join(
        f"{count} {'point' if count == 1 else 'points'} {status}{marks.get(status, '')}"
        for status, count in sorted(reasons.items())
    )


# At most this many goal or loss-limit labels along an axis: more run together.
AXIS_LABELS = 7


class _CellLabels:
    """The values written in the cells, as glyph outlines in one collection per map: a text
    artist per cell costs more to lay out and draw than the whole rest of the picture.
    A map's collection keeps `cell_texts[(x, y)]`, what cell (x, y) says."""

    def __init__(self, figure, fontsize):
        from matplotlib.font_manager import FontProperties

        self.figure, self.size = figure, fontsize
        self.font = FontProperties(size=fontsize)
        self.outlines = {}

    def outline(self, text):
        """`text` centred on (0, 0), in points, its lines one under the other."""
        if text not in self.outlines:
            from matplotlib.path import Path as Outline
            from matplotlib.textpath import TextPath
            from matplotlib.transforms import Affine2D

            lines = text.split("\n")
            parts = []
            for number, line in enumerate(lines):
                glyphs = TextPath((0, 0), line, prop=self.font)
                # Centred by the outline's points: its exact extent costs more than its drawing.
                across = glyphs.vertices[:, 0]
                middle = (across.min() + across.max()) / 2 if len(across) else 0.0
                rise = (len(lines) - 1 - 2 * number) * 0.6 * self.size
                centre = Affine2D().translate(-middle, rise - 0.36 * self.size)
                parts.append(glyphs.transformed(centre))
            self.outlines[text] = Outline.make_compound_path(*parts)
        return self.outlines[text]

    def draw(self, axes, cells):
        """`cells`: (x, y, text, colour) with the cell's centre at (x, y) in data units."""
        from matplotlib.collections import PathCollection
        from matplotlib.transforms import Affine2D

        cells = [cell for cell in cells if cell[2]]
        if not cells:
            return None
        collection = PathCollection(
            [self.outline(text) for _, _, text, _ in cells],
            offsets=[(x, y) for x, y, _, _ in cells],
            offset_transform=axes.transData,
            transform=Affine2D().scale(self.figure.dpi / 72.0),
            facecolors=[colour for *_, colour in cells],
            edgecolors="none",
        )
        collection.cell_texts = {(x, y): text for x, y, text, _ in cells}
        axes.add_collection(collection, autolim=False)
        return collection


def _heat_map(
    axes, values, goals, max_losses, colours, low, high, text, notes, labels, loss_axis=True
):
    """One heat map over goal (across) x loss limit (up); None marks a cell without figures,
    which shows its entry of `notes`. Without `loss_axis` the loss limits are left to the
    map beside it in the row. Returns the image, for its colour bar."""
    import numpy

    grid_values = numpy.ma.masked_invalid(
        numpy.array([[numpy.nan if v is None else v for v in row] for row in values], dtype=float)
    )
    colour_map = colours.with_extremes(bad="0.85")
    image = axes.pcolormesh(
        grid_values, cmap=colour_map, vmin=low, vmax=high, edgecolors="white", linewidth=0.5
    )
    rows, columns = grid_values.shape
    if rows * columns <= 225:  # a value in every cell while they are legible
        shades = colour_map(image.norm(grid_values.filled(low)))
        light = shades[..., :3] @ numpy.array([0.299, 0.587, 0.114]) > 0.5
        cells = []
        for y in range(rows):
            for x in range(columns):
                value = values[y][x]
                if value is None:
                    cells.append((x + 0.5, y + 0.5, notes[y][x], "black"))
                else:
                    shade = "black" if light[y, x] else "white"
                    cells.append((x + 0.5, y + 0.5, text(value), shade))
        labels.draw(axes, cells)
    axes.set_xlim(0, columns)
    axes.set_ylim(0, rows)
    step_x = -(-columns // AXIS_LABELS)
    step_y = -(-rows // (2 * AXIS_LABELS))
    axes.set_xticks(
        [x + 0.5 for x in range(0, columns, step_x)],
        [amount_as_option(goals[x]) for x in range(0, columns, step_x)],
        fontsize=8,
    )
    axes.set_xlabel("goal")
    if loss_axis:
        axes.set_yticks(
            [y + 0.5 for y in range(0, rows, step_y)],
            [amount_as_option(max_losses[y]) for y in range(0, rows, step_y)],
        )
        axes.set_ylabel("max loss")
    else:
        axes.set_yticks([])
    return image


def plot_sweep(points, goals, max_losses, path, best=None, ranking="") -> Path:
    """Draws, for each base unit, heat maps of the chance of reaching the goal, of the chance
    of ending below the loss floor and of the expected loss over goal x loss limit, on one
    colour scale each for all base units (a colour bar per column); the `best` point (by
    `ranking`) framed in its three maps."""
    from matplotlib import colormaps
    from matplotlib.patches import Rectangle

    from tovrek_columns.exact_odds import _figure

    units = list(dict.fromkeys(p.base_unit for p in points))
    at = {(p.base_unit, p.goal, p.max_loss): p for p in points}
    solved = [p.risk for p in points if p.solved]
    losses = [r["expected_loss"] for r in solved] or [0.0]
    # Shares below the floor are small beside the chance of the goal: their own scale.
    below = max([100 * r["below_floor_probability"] for r in solved] or [0.0]) or 1.0
    figure = _figure(rows=len(units))
    # Placed by hand: a layout engine measures every label of every panel, which costs
    # several times the drawing.
    figure.set_layout_engine("none")
    row_inches = max(3.2, 0.28 * len(max_losses) + 1.6)
    height = 1.2 + row_inches * len(units)
    height += 0.3  # the note under the maps
    figure.set_size_inches(16, height)
    # Per column a heat map, its colour bar (spanning the rows) and a gap.
    layout = figure.add_gridspec(
        len(units),
        8,
        width_ratios=[1, 0.04, 0.14, 1, 0.04, 0.14, 1, 0.04],
        left=0.05,
        right=0.96,
        top=1 - 0.95 / height,
        bottom=0.85 / height,
        wspace=0.05,
        hspace=0.95 / (row_inches - 0.95),
    )
    panels = [
        [figure.add_subplot(layout[row, 3 * c]) for c in range(3)] for row in range(len(units))
    ]
    roomy = len(goals) <= 10
    labels = _CellLabels(figure, 7 if roomy else 5.5)
    balance = points[0].balance if points else None

    def percent_of(cells, name):
        return [[100 * c.risk[name] if c.solved else None for c in line] for line in cells]

    images = []
    for row, unit in enumerate(units):
        cells = [[at[unit, g, m] for g in goals] for m in max_losses]
        loss = [[c.risk["expected_loss"] if c.solved else None for c in line] for line in cells]
        notes = [[_cell_note(c, roomy) for c in line] for line in cells]
        left, middle, right = panels[row]
        images = [
            _heat_map(
                left,
                percent_of(cells, "goal_probability"),
                goals,
                max_losses,
                colormaps["viridis"],
                0,
                100,
                lambda v: f"{v:.0f}",
                notes,
                labels,
            ),
            _heat_map(
                middle,
                percent_of(cells, "below_floor_probability"),
                goals,
                max_losses,
                colormaps["Reds"],
                0,
                below,
                lambda v: f"{v:.0f}",
                notes,
                labels,
                loss_axis=False,
            ),
            _heat_map(
                right,
                loss,
                goals,
                max_losses,
                colormaps["magma_r"],
                min(0.0, min(losses)),
                max(losses) or 1.0,
                readable_amount,
                notes,
                labels,
                loss_axis=False,
            ),
        ]
        if best is not None and best.base_unit == unit:
            spot = (goals.index(best.goal), max_losses.index(best.max_loss))
            for axes in panels[row]:
                axes.add_patch(
                    Rectangle(spot, 1, 1, fill=False, edgecolor="cyan", linewidth=2.5, zorder=5)
                )
        left.set_title(f"base unit {readable_amount(unit)}: chance of reaching the goal")
        middle.set_title(f"base unit {readable_amount(unit)}: chance of ending below the floor")
        right.set_title(f"base unit {readable_amount(unit)}: expected loss")
    # The scales are shared by the rows: one bar beside each column.
    names = ("chance of the goal (%)", "ends below the loss floor (%)", "expected loss per session")
    for column, (image, name) in enumerate(zip(images, names)):
        bar = figure.colorbar(image, cax=figure.add_subplot(layout[:, 3 * column + 1]))
        bar.set_label(name)
    figure.suptitle(
        f"exact figures of the simulated run, balance {readable_amount(balance)}",
        y=1 - 0.3 / height,
    )
    notes = []
    if best is not None:
        notes.append(
            f"framed: the best by {ranking}, base unit {readable_amount(best.base_unit)}, goal "
            f"{readable_amount(best.goal)}, max loss {readable_amount(best.max_loss)}"
        )
    unsolved = _unsolved_note(points)
    if unsolved:
        notes.append(f"grey: {unsolved}")
    figure.text(0.05, 0.12 / height, ".  ".join(notes), fontsize="small", va="bottom")
    path = Path(path)
    figure.savefig(path)
    return path
