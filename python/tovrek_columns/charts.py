"""Every picture the commands draw, and the one module that imports matplotlib (the package's
`plot` extra), only when a picture is drawn; each draws off-screen into an image file (PNG, SVG,
PDF ...) and returns its path.

- `plot_distribution`: an exact analysis's final-balance distribution (estimate --plot);
- `plot_search`: every candidate's exact chance and the best one's distribution (optimal --plot);
- `plot_sweep`: a sweep's heat maps over goal x loss limit, a row per base unit (sweep --plot);
- `plot_plan`: a plan's chances and expected loss against its scanned settings (plan --plot);
- `plot_sessions`: the histograms of a batch's final balances and spins (play --sessions --plot).

The live chart of a dry run is the stand-in host's own (`standin_host/Live_Graph.py`), as a real
host draws its own window.
"""

from __future__ import annotations

import importlib.util
import textwrap
from collections import Counter
from pathlib import Path
from typing import TYPE_CHECKING

from tovrek_columns import risk
from tovrek_columns.errors import MATPLOTLIB_HINT
from tovrek_columns.file_replace import write_figure
from tovrek_columns.money_text import amount_as_option, readable_amount

if TYPE_CHECKING:
    from tovrek_columns.bankroll_plan import Plan
    from tovrek_columns.exact_odds import ExactOdds, ExactSearch

# --- the exact odds ---------------------------------------------------------------------


def available() -> bool:
    """Whether matplotlib is installed, without importing it."""
    return importlib.util.find_spec("matplotlib") is not None


def image_formats() -> dict:
    """The image file formats a picture can be saved as: name -> description."""
    from matplotlib.backend_bases import FigureCanvasBase

    return FigureCanvasBase.get_supported_filetypes()


# What every matplotlib since 3.8 saves: a file name ending in one of these is known good
# without importing it (`image_formats` says for the others).
SAVED_FORMATS = frozenset(
    ("eps", "jpeg", "jpg", "pdf", "pgf", "png", "ps", "raw", "rgba", "svg", "svgz", "tif", "tiff")
    + ("webp",)
)

_loading = []  # the thread importing what the pictures draw with, once started


def load_in_background():
    """Starts importing what the pictures draw with on a thread of its own, so that it runs
    while the command works out what they show (its analyses let the interpreter lock go)
    instead of after it. The drawing's own imports wait for it; an import that fails fails
    again there, where it is reported."""
    if _loading or not available():
        return
    import threading

    def load():
        try:
            import matplotlib.backends.backend_agg  # noqa: F401
            import matplotlib.figure  # noqa: F401
            import matplotlib.textpath  # noqa: F401
        except Exception:  # said by the drawing's own import
            pass

    # Not a daemon: the interpreter's exit waits for it rather than stop it inside an import.
    _loading.append(threading.Thread(target=load, name="picture imports"))
    _loading[0].start()


def _figure(rows=1, *, size=None, dpi=None):
    """A figure drawn off-screen, whatever pyplot's backend is: 9 wide, 4.2 high a row, or
    `size`."""
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError:
        raise RuntimeError(f"plotting needs matplotlib: {MATPLOTLIB_HINT}") from None
    figure = Figure(figsize=size or (9, 4.2 * rows), dpi=dpi, layout="constrained")
    FigureCanvasAgg(figure)
    return figure


def _draw_distribution(axes, odds: ExactOdds):
    balances = list(odds.distribution)
    chances = [100 * chance for chance in odds.distribution.values()]  # in percent, as the bars
    target = odds.target
    # Won green, stopped at the column maximum orange, lost red.
    limit = odds.table_limit_distribution
    colours = [
        "tab:green"
        if balance >= target
        else (
            "tab:orange" if limit.get(balance, 0.0) > odds.distribution[balance] / 2 else "tab:red"
        )
        for balance in balances
    ]
    axes.vlines(balances, 0, chances, colors=colours, linewidth=2)
    axes.scatter(balances, chances, c=colours, s=12, zorder=3)
    axes.axvline(
        odds.loss_floor,
        color="0.4",
        linestyle=":",
        label=f"loss floor {readable_amount(odds.loss_floor)}",
    )
    axes.axvline(target, color="tab:green", linestyle="--", label=f"goal {readable_amount(target)}")
    axes.set_xlabel("final balance")
    axes.set_ylabel("chance (%)")
    axes.set_title(
        f"final balance, base unit {readable_amount(odds.base_unit)}, "
        f"balance {readable_amount(odds.initial_balance)}, goal {readable_amount(odds.goal)}, "
        f"max loss {readable_amount(odds.max_loss)}"
    )
    axes.text(
        0.02,
        0.95,
        f"goal reached: {odds.percentage:.2f} %\n"
        + (
            ""
            if odds.column_max is None
            else f"table limit ({readable_amount(odds.column_max)}): "
            f"{100 * odds.table_limit_probability:.2f} %\n"
        )
        + f"expected spins: {odds.expected_spins:.1f}\n"
        f"expected final balance: {readable_amount(odds.expected_final_balance)}",
        transform=axes.transAxes,
        va="top",
        fontsize=9,
        bbox={"boxstyle": "round", "facecolor": "white", "alpha": 0.8},
    )
    axes.legend(loc="upper center", fontsize=8)
    axes.grid(alpha=0.3)


def plot_distribution(odds: ExactOdds, path) -> Path:
    """Draws the final-balance distribution into an image file (PNG, SVG, PDF ...)."""
    figure = _figure()
    _draw_distribution(figure.add_subplot(), odds)
    path = Path(path)
    write_figure(figure, path)
    return path


# The 1000-run estimate's marker stands this far right of its bar, clear of the bar's label.
ESTIMATE_OFFSET = 0.3


def plot_search(search: ExactSearch, path, estimates=None) -> Path:
    """Draws every candidate's exact chance and share below the loss floor, and the best
    candidate's final-balance distribution, all in percent.

    `estimates` maps a candidate's position to a 1000-run percentage and its interval,
    (percentage, low, high), drawn beside the exact chance.
    """
    from tovrek_columns.exact_odds import below_floor_shares, best_is_riskiest

    figure = _figure(rows=2)
    bars, spread = figure.subplots(2, 1)
    labels = [readable_amount(c.base_unit) for c in search.candidates]
    heights = [c.percentage or 0.0 for c in search.candidates]
    colours = [
        "tab:blue"
        if i == search.best_index
        else ("0.6" if c.eligible and c.error is None else "0.85")
        for i, c in enumerate(search.candidates)
    ]
    positions = range(len(labels))
    bars.bar(positions, heights, color=colours, width=0.5)
    for i, candidate in enumerate(search.candidates):
        if not candidate.eligible:
            # Why, in the words the text output uses ("base unit above the goal").
            note = "skipped:\n" + textwrap.fill(candidate.skipped or "", 16)
        else:
            note = "unsolved" if candidate.error else f"{candidate.percentage:.2f} %"
        bars.text(i, heights[i] + 1, note, ha="center", va="bottom", fontsize=8)
    shares = below_floor_shares(search)
    if shares:
        bars.scatter(
            [i for i in shares],
            [100 * share for share in shares.values()],
            marker="v",
            color="tab:red",
            zorder=3,
            label="ends below the loss floor",
        )
        for i, share in shares.items():
            bars.annotate(
                f"{100 * share:.1f} %",
                (i, 100 * share),
                textcoords="offset points",
                xytext=(7, 0),
                va="center",
                fontsize=7,
                color="tab:red",
                bbox={"boxstyle": "round,pad=0.15", "facecolor": "white", "edgecolor": "none"},
            )
    top = max(max(heights), 1.0)
    if estimates:
        for i, (value, low, high) in estimates.items():
            bars.errorbar(
                [i + ESTIMATE_OFFSET],
                [value],
                yerr=[[value - low], [high - value]],
                fmt="o",
                color="tab:orange",
                capsize=4,
                label="1000-run estimate, 95 % Wilson interval" if i == min(estimates) else None,
            )
            top = max(top, high)
    if shares or estimates:
        bars.legend(loc="upper left", fontsize=8)
    title = "exact chance of reaching the goal per candidate base unit"
    if best_is_riskiest(search):
        best = search.best_index
        bars.text(
            0.99,
            0.97,
            f"warning: base unit {labels[best]}, the best chance, also ends "
            f"below the loss floor most often ({100 * shares[best]:.2f} %)",
            transform=bars.transAxes,
            ha="right",
            va="top",
            fontsize=8,
            color="tab:red",
            bbox={"boxstyle": "round", "facecolor": "white", "edgecolor": "tab:red"},
        )
    bars.set_ylim(0, min(100.0, top) * 1.3)
    bars.set_xlim(-0.6, len(labels) - 0.4)
    bars.set_xticks(list(positions), labels)
    bars.set_xlabel("base unit")
    bars.set_ylabel("share of sessions (%)")
    bars.set_title(title)
    bars.grid(axis="y", alpha=0.3)
    best = search.best
    if best.odds is not None:
        _draw_distribution(spread, best.odds)
    else:
        spread.set_axis_off()
        spread.text(0.5, 0.5, "no candidate could be solved", ha="center", va="center")
    path = Path(path)
    write_figure(figure, path)
    return path


# --- a sweep's grid ------------------------------------------------------------------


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
    write_figure(figure, path)
    return path


# --- a plan ----------------------------------------------------------------------------


def plot_plan(plan: Plan, path) -> Path:
    """Chance of the goal, share below the floor (both in percent) and expected loss against
    the searched loss limit (goal question) or goal (balance question), a line per base
    unit, the wish and the answer marked."""
    from matplotlib.lines import Line2D

    from tovrek_columns.bankroll_plan import GOAL

    figure = _figure(rows=2)
    figure.set_size_inches(11, 8.4)  # room for the key beside the curves
    chance_axes, loss_axes = figure.subplots(2, 1, sharex=True)
    across = "loss limit" if plan.question == GOAL else "goal"
    # The legend names each base unit once, by its colour; the line styles say which share.
    handles = []
    drawn_to = 0
    for unit in plan.units:
        solved = [p for p in unit.points if p.solved]
        if not solved:
            continue
        xs = [p.max_loss if plan.question == GOAL else p.goal for p in solved]
        drawn_to = max(drawn_to, xs[-1])
        label = f"base unit {readable_amount(unit.base_unit)}"
        (line,) = chance_axes.plot(xs, [100 * p.risk["goal_probability"] for p in solved])
        chance_axes.plot(
            xs,
            [100 * p.risk["below_floor_probability"] for p in solved],
            linestyle=":",
            color=line.get_color(),
        )
        loss_axes.plot(xs, [p.risk["expected_loss"] for p in solved], color=line.get_color())
        handles.append(Line2D([], [], color=line.get_color(), linewidth=2, label=label))
    handles += [
        Line2D([], [], color="black", label="solid: goal reached"),
        Line2D([], [], color="black", linestyle=":", label="dotted: below the floor"),
    ]
    wish = plan.wish
    for key, color, label in (
        ("chance", "tab:green", "wished chance"),
        ("below_floor", "tab:red", "most below the floor"),
    ):
        if wish.get(key) is not None:
            handles.append(
                chance_axes.axhline(
                    100 * wish[key],
                    color=color,
                    linestyle="--",
                    linewidth=1,
                    label=f"{label} {risk.percent(wish[key])}",
                )
            )
    answer = plan.answer
    if answer is not None:
        x = answer.max_loss if plan.question == GOAL else answer.goal
        handles += chance_axes.plot(
            [x],
            [100 * answer.risk["goal_probability"]],
            marker="*",
            markersize=14,
            color="black",
            linestyle="none",
            label="the answer",
        )
        loss_axes.plot(
            [x],
            [answer.risk["expected_loss"]],
            marker="*",
            markersize=14,
            color="black",
            linestyle="none",
        )
        loss_axes.annotate(
            f"{across} {readable_amount(x)}, expected loss "
            f"{readable_amount(answer.risk['expected_loss'])}",
            (x, answer.risk["expected_loss"]),
            textcoords="offset points",
            xytext=(8, 8),
            fontsize=8,
        )
    chance_axes.set_ylim(0, 100)
    chance_axes.set_ylabel("share of sessions (%)")
    if plan.question == GOAL:
        chance_axes.set_title(
            f"goal +{readable_amount(wish['goal'])}: chance and risk against the loss limit"
        )
    else:
        chance_axes.set_title(
            f"balance {readable_amount(wish['balance'])}, loss limit "
            f"{readable_amount(wish['max_loss'])}: chance and risk against the goal"
        )
    figure.legend(handles=handles, loc="outside right upper", fontsize=8, frameon=False)
    chance_axes.grid(alpha=0.3)
    # Up to a little past where the last unit meets the wish: the scan beyond it is flat.
    found = [
        u.found.max_loss if plan.question == GOAL else u.found.goal for u in plan.units if u.found
    ]
    if found and drawn_to:
        chance_axes.set_xlim(0, min(drawn_to, 1.2 * max(found)) * 1.02)
        visible = [
            p.risk["expected_loss"]
            for u in plan.units
            for p in u.points
            if p.solved and (p.max_loss if plan.question == GOAL else p.goal) <= 1.2 * max(found)
        ]
        if visible:
            loss_axes.set_ylim(0, max(visible) * 1.08)
    loss_axes.set_xlabel(across)
    loss_axes.set_ylabel("expected loss per session")
    loss_axes.grid(alpha=0.3)
    path = Path(path)
    write_figure(figure, path)
    return path


# --- a batch of sessions ----------------------------------------------------------------


def plot_sessions(args, tally, summary):
    """The histograms of a batch's final balances at the table by outcome and of its spins,
    into the file `args.plot`; `args` is the batch's `settings.SessionSettings`."""
    figure = _figure(size=(9, 6), dpi=90)
    balance_axes, spins_axes = figure.subplots(2, 1)
    by_outcome = tally.table_balances_by_outcome
    labels = sorted(by_outcome)
    colours = {
        "Won": "tab:green",
        "Lost": "tab:red",
        "Table Limit": "tab:orange",
        "Tied": "tab:grey",
    }
    if labels:
        balance_axes.hist(
            [list(by_outcome[label]) for label in labels],
            bins=40,
            stacked=True,
            weights=[list(by_outcome[label].values()) for label in labels],
            label=[f"{label} ({by_outcome[label].total()})" for label in labels],
            color=[colours.get(label, "tab:blue") for label in labels],
        )
    floor = round(args.balance - args.max_loss, 2)
    balance_axes.axvline(
        floor, color="tab:red", linestyle="--", label=f"loss floor {readable_amount(floor)}"
    )
    balance_axes.axvline(
        args.balance, color="grey", linestyle=":", label=f"start {readable_amount(args.balance)}"
    )
    target = round(args.balance + args.goal, 2)
    balance_axes.axvline(
        target, color="darkgreen", linestyle="--", label=f"goal {readable_amount(target)}"
    )
    finals = tally.table_balances
    if finals:
        mean = sum(balance * count for balance, count in finals.items()) / finals.total()
        balance_axes.axvline(
            mean,
            color="black",
            linestyle="-.",
            label=f"mean {readable_amount(mean)}, "
            f"{readable_amount(mean - args.balance, signed=True)} a session",
        )
    balance_axes.set_xlabel(f"final balance at the table ({args.currency})")
    balance_axes.set_ylabel("sessions")
    balance_axes.set_title(
        f"{summary['sessions']} sessions: base unit "
        f"{readable_amount(args.base_unit)}, balance {readable_amount(args.balance)}, "
        f"goal {readable_amount(args.goal)}, max loss {readable_amount(args.max_loss)}"
    )
    balance_axes.legend(fontsize="small")
    spins_axes.hist(
        list(tally.spins), bins=40, weights=list(tally.spins.values()), color="tab:blue"
    )
    spins_axes.set_xlabel("spins")
    spins_axes.set_ylabel("sessions")
    write_figure(figure, args.plot)
