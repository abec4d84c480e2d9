"""Stand-in for the host's live statistics window.

`LiveGraph` draws the balance the strategy tracks against the spin count, with
the starting balance, the goal and the loss floor marked, the table's own
balance beside it when the session tells it where to read that, the stake of
every bet in a panel below, and at the end the outcome. It draws into an
image file off-screen (matplotlib's Agg canvas) and never opens a window unless
asked to with `configure(show_window=True)` and a display is there; then
`run()` shows the last picture until it is closed.

The picture is redrawn at most once per `redraw_seconds` of wall time (every
update when that is 0, the default), and always by `run()` and `finish()`, so
a session on a virtual clock is not held up by drawing.

The strategy does not pass the goal or the loss limit, so whoever runs the
session tells the chart first:

    Live_Graph.configure(image_path="out/live-stats.png", goal=20, max_loss=50)
"""

import numbers
import os
import sys
import time
import weakref
from pathlib import Path

IS_STANDIN = True
DEFAULT_IMAGE = "live-stats.png"

_DEFAULTS = {"image_path": None, "goal": None, "max_loss": None, "show_window": False,
             "redraw_seconds": 0, "table_balances": None}
_settings = dict(_DEFAULTS)
_graphs = weakref.WeakSet()  # the charts of this session, for finish()


def configure(*, image_path=None, goal=None, max_loss=None, show_window=None,
              redraw_seconds=None, table_balances=None):
    """Sets the image file, the goal and loss limit to mark, whether run() may open a
    window, the shortest wall time between two drawings, and `table_balances`: a
    callable giving the table's balance after each spin (entry 0 the start). Only
    the settings passed change."""
    for name, value in (("goal", goal), ("max_loss", max_loss),
                        ("redraw_seconds", redraw_seconds)):
        if value is not None:
            _check_number(value, name)
            _settings[name] = value
    if image_path is not None:
        _settings["image_path"] = Path(image_path)
    if show_window is not None:
        _settings["show_window"] = bool(show_window)
    if table_balances is not None:
        if not callable(table_balances):
            raise TypeError("table_balances must be callable")
        _settings["table_balances"] = table_balances


def reset():
    _settings.clear()
    _settings.update(_DEFAULTS)
    _graphs.clear()


def image_path():
    """The file that the charts of this session are drawn into."""
    return _settings["image_path"] or Path(DEFAULT_IMAGE)


def finish(outcome=None):
    """Draws every chart of the session as it stands, with the outcome line when given
    (a run that ended early never calls run())."""
    for graph in list(_graphs):
        if outcome is not None:
            graph.outcome = str(outcome)
        graph.draw()


def display_available():
    if sys.platform.startswith(("win", "darwin")):
        return True
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


def _check_number(value, what):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{what} must be a number, not {type(value).__name__}")


def _checked_tail(points, known, what):
    """`points` as a new list; only the entries past an unchanged prefix are checked."""
    points = list(points)
    start = len(known) if len(points) >= len(known) and points[:len(known)] == known else 0
    for point in points[start:]:
        _check_number(point, what)
    return points


class LiveGraph:
    def __init__(self, title, strategy_name, icon_path, starting_balance):
        _check_number(starting_balance, "starting balance")
        # Imported here so that the host module loads without the plotting extra.
        from matplotlib.figure import Figure
        from matplotlib.backends.backend_agg import FigureCanvasAgg

        self.title = str(title)
        self.strategy_name = str(strategy_name)
        self.icon_path = icon_path
        self.starting_balance = starting_balance
        self.goal = _settings["goal"]
        self.max_loss = _settings["max_loss"]
        self.redraw_seconds = _settings["redraw_seconds"]
        self._table_balances = _settings["table_balances"]
        self.path = image_path()
        self.updates = 0
        self.drawings = 0
        self.spins = [0]
        self.balances = [starting_balance]
        self.stake = 0
        self.stakes = {}  # spin point -> stake of the bet placed there
        self.outcome = None
        self._drawn_at = None
        self._pending = False

        self.figure = Figure(figsize=(9, 5.5), dpi=90, layout="constrained")
        self._canvas = FigureCanvasAgg(self.figure)
        self.axes, self.stake_axes = self.figure.subplots(
            2, 1, sharex=True, gridspec_kw={"height_ratios": (3, 1)})
        axes = self.axes
        axes.set_title(f"{self.title}: {self.strategy_name}")
        axes.set_ylabel("balance")
        axes.grid(True, alpha=0.3)
        axes.axhline(starting_balance, color="grey", linestyle=":", label=f"start {starting_balance:g}")
        self._marks = [starting_balance]
        if self.goal is not None:
            target = starting_balance + self.goal
            self._marks.append(target)
            axes.axhline(target, color="tab:green", linestyle="--", label=f"goal {target:g}")
        if self.max_loss is not None:
            floor = starting_balance - self.max_loss
            self._marks.append(floor)
            axes.axhline(floor, color="tab:red", linestyle="--", label=f"loss floor {floor:g}")
        self._table_line = None
        if self._table_balances is not None:
            # Wide and pale under the tracked line: where the two agree, the
            # tracked line runs inside it.
            (self._table_line,) = axes.plot([], [], color="tab:orange", linewidth=5, alpha=0.45,
                                            solid_capstyle="round", label="table balance")
        (self._line,) = axes.plot(self.spins, self.balances, color="tab:blue", marker=".",
                                  label="balance")
        self._status = axes.text(0.99, 0.02, "", transform=axes.transAxes, ha="right",
                                 va="bottom", fontsize="small")
        self._outcome_text = axes.text(
            0.5, 0.97, "", transform=axes.transAxes, ha="center", va="top", fontsize="medium",
            fontweight="bold", bbox={"boxstyle": "round", "facecolor": "white", "alpha": 0.85})
        axes.legend(loc="upper left", fontsize="small")
        stake_axes = self.stake_axes
        stake_axes.set_xlabel("spin")
        stake_axes.set_ylabel("stake")
        stake_axes.grid(True, alpha=0.3)
        (self._stake_line,) = stake_axes.plot([], [], color="tab:purple", drawstyle="steps-post",
                                              linewidth=1)
        _graphs.add(self)
        self.draw()

    def update_graph(self, strategy_name, spins, balances, stake):
        spins = _checked_tail(spins, self.spins, "spin point")
        balances = _checked_tail(balances, self.balances, "balance point")
        if len(spins) != len(balances):
            raise ValueError(f"{len(spins)} spin points but {len(balances)} balance points")
        _check_number(stake, "stake")
        self.strategy_name = str(strategy_name)
        self.spins, self.balances, self.stake = spins, balances, stake
        if stake and spins:
            self.stakes[spins[-1]] = stake
        self.updates += 1
        self._pending = True
        now = time.monotonic()
        if self._drawn_at is None or now - self._drawn_at >= self.redraw_seconds:
            self.draw()

    def keep_alive(self):
        """Nothing to keep alive: the picture is already on disk."""

    def run(self):
        """Draws the last picture, then shows it in a window when asked to and a display
        is there; otherwise returns at once."""
        if self._pending:
            self.draw()
        if not (_settings["show_window"] and display_available()):
            return
        try:
            import tkinter
        except ImportError:
            return
        try:
            window = tkinter.Tk()
        except tkinter.TclError:
            return
        window.title(f"{self.title} - {self.strategy_name}")
        picture = tkinter.PhotoImage(master=window, file=str(self.path))
        tkinter.Label(window, image=picture).pack()
        window.mainloop()

    def _table_points(self):
        if self._table_balances is None:
            return [], []
        values = list(self._table_balances())
        return list(range(len(values))), values

    def draw(self):
        """Draws the picture as it stands now and writes it to the image file."""
        self._pending = False
        self._line.set_data(self.spins, self.balances)
        table_spins, table_values = self._table_points()
        if self._table_line is not None:
            self._table_line.set_data(table_spins, table_values)
        # Few points read best with markers; thousands only as a line.
        self._line.set_marker("." if len(self.spins) <= 200 else "")
        stake_spins = sorted(self.stakes)
        self._stake_line.set_data(stake_spins, [self.stakes[s] for s in stake_spins])
        last = self.balances[-1] if self.balances else self.starting_balance
        status = f"spin {self.spins[-1] if self.spins else 0}   balance {last:g}"
        if table_values:
            status += f"   table {table_values[-1]:g}"
        if self.stake or not self.stakes:
            status += f"   stake {self.stake:g}"
        else:  # the closing update carries no stake
            status += f"   last stake {self.stakes[max(self.stakes)]:g}"
        self._status.set_text(status)
        self._outcome_text.set_text(self.outcome or "")
        self._outcome_text.set_visible(bool(self.outcome))
        self._set_limits(table_values)
        self._canvas.draw()
        self._write()
        self.drawings += 1
        self._drawn_at = time.monotonic()

    def _set_limits(self, table_values):
        x_high = max(20, max(self.spins, default=0) + 1)
        values = self._marks + self.balances + table_values
        low, high = min(values), max(values)
        margin = max((high - low) * 0.08, 1)
        self.axes.set_xlim(0, x_high)
        # Room at the top for the outcome line.
        self.axes.set_ylim(low - margin, high + margin * (3 if self.outcome else 1))
        stakes = list(self.stakes.values())
        self.stake_axes.set_ylim(0, max(stakes, default=1) * 1.15)

    def _write(self):
        self.path.parent.mkdir(parents=True, exist_ok=True)
        # Written beside the target and moved over it, so that a viewer never
        # catches half a picture.
        partial = self.path.with_name(f".{self.path.name}.partial")
        image_format = self.path.suffix.lstrip(".").lower() or "png"
        if image_format == "png":
            from PIL import Image

            width, height = self._canvas.get_width_height()
            picture = Image.frombuffer("RGBA", (width, height), self._canvas.buffer_rgba(),
                                       "raw", "RGBA", 0, 1)
            picture.save(partial, format="PNG", compress_level=3)
        else:
            self.figure.savefig(partial, format=image_format)
        os.replace(partial, self.path)
