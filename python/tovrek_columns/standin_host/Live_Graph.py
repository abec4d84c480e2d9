"""Stand-in for the host's live statistics window.

`LiveGraph` draws the balance against the spin count, with the starting
balance, the goal and the loss floor marked, into an image file that it
rewrites at every update. It draws off-screen (matplotlib's Agg canvas) and
never opens a window unless asked to with `configure(show_window=True)` and a
display is there; then `run()` shows the last picture until it is closed.

The strategy does not pass the goal or the loss limit, so whoever runs the
session tells the chart first:

    Live_Graph.configure(image_path="out/live-stats.png", goal=20, max_loss=50)
"""

import numbers
import os
import sys
from pathlib import Path

IS_STANDIN = True
DEFAULT_IMAGE = "live-stats.png"

_settings = {"image_path": None, "goal": None, "max_loss": None, "show_window": False}


def configure(*, image_path=None, goal=None, max_loss=None, show_window=None):
    """Sets the image file, the goal and loss limit to mark, and whether run() may open
    a window. Only the settings passed change."""
    for name, value in (("goal", goal), ("max_loss", max_loss)):
        if value is not None:
            _check_number(value, name)
            _settings[name] = value
    if image_path is not None:
        _settings["image_path"] = Path(image_path)
    if show_window is not None:
        _settings["show_window"] = bool(show_window)


def reset():
    _settings.update(image_path=None, goal=None, max_loss=None, show_window=False)


def image_path():
    """The file that the charts of this session are drawn into."""
    return _settings["image_path"] or Path(DEFAULT_IMAGE)


def display_available():
    if sys.platform.startswith(("win", "darwin")):
        return True
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


def _check_number(value, what):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{what} must be a number, not {type(value).__name__}")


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
        self.path = image_path()
        self.updates = 0
        self.spins = [0]
        self.balances = [starting_balance]
        self.stake = 0

        self.figure = Figure(figsize=(8, 4.5), dpi=90)
        self._canvas = FigureCanvasAgg(self.figure)
        self.axes = axes = self.figure.add_subplot()
        axes.set_title(f"{self.title}: {self.strategy_name}")
        axes.set_xlabel("spin")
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
        # The balance line and the status text change at every update; the rest
        # is drawn once into a background that each update starts from.
        (self._line,) = axes.plot(self.spins, self.balances, color="tab:blue", marker=".",
                                  label="balance", animated=True)
        self._status = axes.text(0.99, 0.02, "", transform=axes.transAxes, ha="right",
                                 va="bottom", fontsize="small", animated=True)
        axes.legend(loc="upper left", fontsize="small")
        self._background = None
        self._draw()

    def update_graph(self, strategy_name, spins, balances, stake):
        spins, balances = list(spins), list(balances)
        if len(spins) != len(balances):
            raise ValueError(f"{len(spins)} spin points but {len(balances)} balance points")
        for what, points in (("spin point", spins), ("balance point", balances)):
            for point in points:
                _check_number(point, what)
        _check_number(stake, "stake")
        self.strategy_name = str(strategy_name)
        self.spins, self.balances, self.stake = spins, balances, stake
        self.updates += 1
        self._draw()

    def keep_alive(self):
        """Nothing to keep alive: the picture is already on disk."""

    def run(self):
        """Shows the last picture in a window when asked to and a display is there;
        otherwise returns at once."""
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

    def _limits_hold(self):
        (_, x_high), (y_low, y_high) = self.axes.get_xlim(), self.axes.get_ylim()
        return (max(self.spins, default=0) <= x_high
                and y_low <= min(self.balances, default=y_low) and max(self.balances, default=y_high) <= y_high)

    def _set_limits(self):
        x_high = 20
        while x_high < max(self.spins, default=0):
            x_high *= 2
        values = self._marks + self.balances
        low, high = min(values), max(values)
        margin = max((high - low) * 0.08, 1)
        self.axes.set_xlim(0, x_high)
        self.axes.set_ylim(low - margin, high + margin)

    def _draw(self):
        self._line.set_data(self.spins, self.balances)
        last = self.balances[-1] if self.balances else self.starting_balance
        self._status.set_text(f"spin {self.spins[-1] if self.spins else 0}   balance {last:g}"
                              f"   stake {self.stake:g}")
        if self._background is None or not self._limits_hold():
            self._set_limits()
            self._canvas.draw()
            self._background = self._canvas.copy_from_bbox(self.figure.bbox)
        else:
            self._canvas.restore_region(self._background)
        self.axes.draw_artist(self._line)
        self.axes.draw_artist(self._status)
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
            # Other formats go through a full render, which draws every artist.
            for artist in (self._line, self._status):
                artist.set_animated(False)
            self.figure.savefig(partial, format=image_format)
            for artist in (self._line, self._status):
                artist.set_animated(True)
        os.replace(partial, self.path)
