"""Stand-in for the host's live statistics window, the one the command plays on (the tests' other
`Live_Graph`, tests/support/recording_host/, only records calls).

`LiveGraph` draws the balance the strategy tracks against the spin count, with
the starting balance, the goal and the loss floor marked, the table's own
balance beside it when the session tells it where to read that, the stake of
every bet in a panel below, and at the end the outcome. It draws into an
image file off-screen (matplotlib's Agg canvas) and never opens a window unless
asked to with `configure(show_window=True)` and a display is there; then
`run()` shows the last picture until it is closed.

The picture is redrawn at most once per `redraw_seconds` of wall time (every
update when that is 0, the default), and always by `run()` and `finish()`, so
a session on a virtual clock is not held up by drawing. With
`configure(background=True)` the drawing is done by a child process (this
file run as a script), which loads matplotlib and draws while the session
plays on: an update then costs the session no more than writing down what to
draw, and the picture on disk is the same. `finish()` ends the session's
charts, also those whose run let go of them without its closing update, and
waits for their last pictures, a minute at most. A child that fails, is ended
or is not done by then never ends the session: its chart draws nothing more,
and `problem()` says why its last picture is missing.

The strategy does not pass the goal or the loss limit, so whoever runs the
session tells the chart first:

    Live_Graph.configure(image_path="out/live-stats.png", goal=20, max_loss=50)
"""

import contextlib
import numbers
import os
import signal
import sys
import threading
import time

# pathlib, json, subprocess, tempfile and textwrap load where a chart is drawn: the strategy
# module imports this one for every command, also for those that draw nothing.

from tovrek_columns.console_events import ignore_interrupts
from tovrek_columns.file_replace import write_beside
from tovrek_columns.money_text import readable_amount

IS_STANDIN = True
DEFAULT_IMAGE = "live-stats.png"

_DEFAULTS = {
    "image_path": None,
    "goal": None,
    "max_loss": None,
    "show_window": False,
    "redraw_seconds": 0,
    "table_balances": None,
    "background": False,
    "currency": None,
}
_settings = dict(_DEFAULTS)
# The charts of this session, held until reset(): a run that ends on an error
# drops its chart without drawing its end, and finish() still has to.
_graphs = []
_waiting = {"painter": None}  # a background painter started before its chart


def configure(
    *,
    image_path=None,
    goal=None,
    max_loss=None,
    show_window=None,
    redraw_seconds=None,
    table_balances=None,
    background=None,
    currency=None,
):
    """Sets the image file, the goal and loss limit to mark, whether run() may open a
    window, the shortest wall time between two drawings, `table_balances`: a
    callable giving the table's balance after each spin (entry 0 the start),
    whether a child process draws, and the currency the axes name. Only the
    settings passed change."""
    for name, value in (("goal", goal), ("max_loss", max_loss), ("redraw_seconds", redraw_seconds)):
        if value is not None:
            _check_number(value, name)
            _settings[name] = value
    if image_path is not None:
        from pathlib import Path

        _settings["image_path"] = Path(image_path)
    if show_window is not None:
        _settings["show_window"] = bool(show_window)
    if currency is not None:
        _settings["currency"] = str(currency)
    if background is not None:
        _settings["background"] = bool(background)
        if background and _waiting["painter"] is None:
            # Started now, so that matplotlib is loaded by the time the chart opens.
            _waiting["painter"] = _BackgroundPainter()
    if table_balances is not None:
        if not callable(table_balances):
            raise TypeError("table_balances must be callable")
        _settings["table_balances"] = table_balances


def reset():
    """Forgets the session's charts; a drawing process still running is ended at once."""
    for graph in list(_graphs):
        graph.abandon()
    painter, _waiting["painter"] = _waiting["painter"], None
    if painter is not None:
        painter.abandon()
    _settings.clear()
    _settings.update(_DEFAULTS)
    _graphs.clear()


def image_path():
    """The file that the charts of this session are drawn into."""
    from pathlib import Path

    return _settings["image_path"] or Path(DEFAULT_IMAGE)


def finish(outcome=None):
    """Draws every chart of the session that has changed since its last drawing, with
    the outcome line when given (a run that ended early never calls run()), and waits
    until the pictures are on disk, or a drawing process gave up (`problem()` says why);
    no drawing process outlives it. True when every chart of this session was drawn to
    its end, and one was drawn at all."""
    note_outcome(outcome)
    painter, _waiting["painter"] = _waiting["painter"], None
    try:
        if painter is not None:  # started for a chart that never opened
            painter.finish()
        for graph in list(_graphs):
            if graph._pending:
                graph.draw(final=True)
            else:
                graph.close()
    except BaseException:  # Ctrl-C: nothing more is drawn, nothing is left running
        for graph in list(_graphs):
            graph.problem = graph.problem or "interrupted"
            graph.abandon()
        raise
    return problem() is None and any(graph.drawings for graph in _graphs)


def problem():
    """Why the last picture of a chart of this session is not on disk, or None."""
    return next((graph.problem for graph in _graphs if graph.problem), None)


def note_outcome(outcome):
    """Puts the outcome line on every chart of the session, for its next drawing."""
    if outcome is None:
        return
    for graph in list(_graphs):
        if graph.outcome != str(outcome):
            graph.outcome = str(outcome)
            graph._pending = True


def display_available():
    if sys.platform.startswith(("win", "darwin")):
        return True
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


def _check_number(value, what):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{what} must be a number, not {type(value).__name__}")


def _check_points(points, what, start=0):
    for point in points[start:]:
        _check_number(point, what)


_OUTCOME_COLOURS = {"Won": "tab:green", "Lost": "tab:red", "Table Limit": "tab:orange"}


class _Painter:
    """The figure: draws a state of the chart and writes it to the image file."""

    def __init__(self, layout):
        # Imported here so that the host module loads without the plotting extra.
        from matplotlib.figure import Figure
        from matplotlib.backends.backend_agg import FigureCanvasAgg

        from matplotlib.ticker import MaxNLocator
        from pathlib import Path

        start, goal, max_loss = layout["start"], layout["goal"], layout["max_loss"]
        currency = layout.get("currency")
        in_currency = f" ({currency})" if currency else ""
        self.path = Path(layout["path"])
        self.figure = Figure(figsize=(9, 5.5), dpi=90)
        # Fixed margins: a layout engine would measure every label at every drawing. The
        # top leaves two lines for the outcome between the title and the legend.
        self.figure.subplots_adjust(left=0.08, right=0.98, top=0.80, bottom=0.09, hspace=0.08)
        self._canvas = FigureCanvasAgg(self.figure)
        self.axes, self.stake_axes = self.figure.subplots(
            2, 1, sharex=True, gridspec_kw={"height_ratios": (3, 1)}
        )
        axes = self.axes
        self.figure.suptitle(layout["title"], y=0.985)
        axes.set_ylabel(f"balance{in_currency}")
        axes.xaxis.set_major_locator(MaxNLocator(integer=True))  # spins are whole
        axes.grid(True, alpha=0.3)
        axes.axhline(start, color="grey", linestyle=":", label=f"start {readable_amount(start)}")
        self._marks = [start]
        if goal is not None:
            target = start + goal
            self._marks.append(target)
            axes.axhline(
                target, color="tab:green", linestyle="--", label=f"goal {readable_amount(target)}"
            )
        if max_loss is not None:
            floor = start - max_loss
            self._marks.append(floor)
            axes.axhline(
                floor, color="tab:red", linestyle="--", label=f"loss floor {readable_amount(floor)}"
            )
        self.table_line = None
        if layout["table"]:
            # Wide and pale under the tracked line: where the two agree, the
            # tracked line runs inside it.
            (self.table_line,) = axes.plot(
                [],
                [],
                color="tab:orange",
                linewidth=5,
                alpha=0.45,
                solid_capstyle="round",
                label="table balance",
            )
        (self.line,) = axes.plot(
            [0], [start], color="tab:blue", marker=".", label="tracked balance"
        )
        self.status = axes.text(
            0.99, 0.02, "", transform=axes.transAxes, ha="right", va="bottom", fontsize="small"
        )
        # The outcome between the title and the legend, clear of the data, wrapped
        # by hand to the figure's width (two lines at most).
        self.outcome_text = self.figure.text(
            0.5, 0.945, "", ha="center", va="top", fontsize="medium", fontweight="bold"
        )
        axes.legend(
            loc="lower left", bbox_to_anchor=(0, 1.0), ncol=5, fontsize="small", frameon=False
        )
        stake_axes = self.stake_axes
        stake_axes.set_xlabel("spin")
        stake_axes.set_ylabel(f"stake{in_currency}")
        stake_axes.set_title(
            "stake of each spin, both columns", fontsize="small", loc="left", pad=2
        )
        stake_axes.grid(True, alpha=0.3)
        # Each spin's stake level centred on its number, under that spin's balance point.
        (self.stake_line,) = stake_axes.plot(
            [], [], color="tab:purple", drawstyle="steps-mid", linewidth=1, marker="."
        )

    def paint(self, state):
        spins, balances, table = state["spins"], state["balances"], state["table"]
        self.line.set_data(spins, balances)
        if self.table_line is not None:
            self.table_line.set_data(range(len(table)), table)
        # Few points read best with markers; thousands only as a line.
        self.line.set_marker("." if len(spins) <= 200 else "")
        stake_spins, stakes = state["stake_spins"], state["stakes"]
        self.stake_line.set_data(stake_spins, stakes)
        self.stake_line.set_marker("." if len(stake_spins) <= 200 else "")
        last = balances[-1] if balances else self._marks[0]
        status = f"spin {spins[-1] if spins else 0}   balance {readable_amount(last)}"
        if table:
            status += f"   table {readable_amount(table[-1])}"
        if state["stake"] or not stakes:
            status += f"   stake {readable_amount(state['stake'])}"
        else:  # the closing update carries no stake
            status += f"   last stake {readable_amount(stakes[-1])}"
        self.status.set_text(status)
        outcome = state["outcome"]
        self.outcome_text.set_text(_wrapped(outcome or ""))
        self.outcome_text.set_color(_OUTCOME_COLOURS.get((outcome or "").split(":")[0], "black"))
        self.outcome_text.set_visible(bool(outcome))
        values = self._marks + balances + table
        low, high = min(values), max(values)
        margin = max((high - low) * 0.08, 1)
        self.axes.set_xlim(0, max(20, max(spins, default=0) + 1))
        self.axes.set_ylim(low - margin, high + margin)
        self.stake_axes.set_ylim(0, max(stakes, default=1) * 1.15)
        self._canvas.draw()
        self._write()

    def _write(self):
        self.path.parent.mkdir(parents=True, exist_ok=True)
        # Written beside the target under a name of its own (sessions may share
        # a folder) and moved over it, so that a viewer never catches half a picture.
        image_format = self.path.suffix.lstrip(".").lower() or "png"

        def fill(partial):
            if image_format == "png":
                from PIL import Image

                width, height = self._canvas.get_width_height()
                picture = Image.frombuffer(
                    "RGBA", (width, height), self._canvas.buffer_rgba(), "raw", "RGBA", 0, 1
                )
                picture.save(partial, format="PNG", compress_level=3)
            else:
                self.figure.savefig(partial, format=image_format)

        # Retried for a moment while another process holds the picture open (Windows).
        write_beside(self.path, fill, prefix=f".{self.path.name}.{os.getpid()}.", suffix=".partial")


# About the characters of the outcome's bold line that the figure's width holds.
OUTCOME_LINE = 100


def _wrapped(text):
    """The outcome in lines that the figure's width holds, two at most."""
    import textwrap

    lines = textwrap.wrap(text, OUTCOME_LINE)
    if len(lines) > 2:
        lines = lines[:1] + [textwrap.shorten(" ".join(lines[1:]), OUTCOME_LINE, placeholder=" …")]
    return "\n".join(lines)


# How long finish() waits for a child's last picture before it ends the child: a drawing takes
# well under a second once matplotlib is loaded, and loading it the first time on a machine
# (its font cache built) some seconds.
FINISH_PATIENCE = 60.0
# The lines to the child are JSON, so ASCII whatever the paths hold and the code page says.
_PIPE_ENCODING = "ascii"


def _child_command():
    return [sys.executable, os.path.abspath(__file__), "--paint"]


class _BackgroundPainter:
    """A child process that paints: its first line on standard input is the chart's
    layout, then each drawing is a state file of its own written beside the picture
    and a line naming it. A state file is removed once a newer one is written, so a
    child that fell behind finds only the newest of those it was told about (and no
    file is replaced while the child may be reading it).

    The lines go through a thread of their own, which sends only the newest state: a
    child that is slow, stopped or gone never holds the session up. A child that has
    gone draws nothing more, and finish() says why."""

    def __init__(self):
        import subprocess
        import tempfile

        # Its errors go to a file, not a pipe that nobody reads while it paints.
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            _child_command(),
            stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL,
            stderr=self.errors,
            env=dict(os.environ, PYTHONIOENCODING="utf-8:backslashreplace"),
        )
        self.path = None
        self.state_files = []
        self._wake = threading.Condition()
        self._layout = self._state = None  # lines not sent yet
        self._closing = False
        self._broken = None  # the error that ended the sending
        self._feeder = threading.Thread(target=self._feed, name="chart lines", daemon=True)
        self._feeder.start()

    def start(self, layout):
        from pathlib import Path

        self.path = Path(layout["path"])
        self.path.parent.mkdir(parents=True, exist_ok=True)
        self._send(layout=layout)
        return self

    def ended(self):
        """Whether the child can draw no more: it has gone, or its pipe broke."""
        return self._broken is not None or self.process.poll() is not None

    def paint(self, state):
        if self.ended():
            return
        import json
        import tempfile
        from pathlib import Path

        descriptor, name = tempfile.mkstemp(
            prefix=f".{self.path.name}.", suffix=".state", dir=self.path.parent
        )
        self.state_files.append(Path(name))
        with os.fdopen(descriptor, "w", encoding="utf-8") as file:
            json.dump(state, file)
        self._send(state=name)
        self._remove_states(keep=1)

    def _send(self, **line):
        import json

        [(what, value)] = line.items()
        with self._wake:
            setattr(self, f"_{what}", (json.dumps(value) + "\n").encode(_PIPE_ENCODING))
            self._wake.notify()

    def _feed(self):
        stdin = self.process.stdin
        try:
            while True:
                with self._wake:
                    self._wake.wait_for(lambda: self._layout or self._state or self._closing)
                    lines = [line for line in (self._layout, self._state) if line]
                    self._layout = self._state = None
                    if not lines:  # closing, and all was sent
                        break
                stdin.write(b"".join(lines))
                stdin.flush()
        except OSError as error:  # the child has gone
            self._broken = error
        finally:
            try:
                stdin.close()
            except OSError:
                pass

    def _remove_states(self, keep=0):
        for path in self.state_files[: len(self.state_files) - keep]:
            try:
                path.unlink(missing_ok=True)
            except OSError:  # open in the child (Windows): removed later
                continue
            self.state_files.remove(path)

    def finish(self, patience=None):
        """Waits for the child's last picture, `FINISH_PATIENCE` seconds at most, then
        ends the child; its files go in every case (also on Ctrl-C, which ends the
        child at once). Returns why the last picture is not on disk, or None."""
        try:
            with self._wake:
                self._closing = True
                self._wake.notify()
            return self._outcome(FINISH_PATIENCE if patience is None else patience)
        finally:
            self.abandon()

    def abandon(self):
        """Ends the child now, if it still runs, and removes what it leaves."""
        with self._wake:
            self._closing = True
            self._wake.notify()
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self._feeder.join()
        self._remove_states()
        if self.path is not None:
            # A picture the child was writing when it ended: named after it.
            prefix, folder = f".{self.path.name}.{self.process.pid}.", self.path.parent
            with contextlib.suppress(OSError):
                for name in os.listdir(folder):
                    if name.startswith(prefix) and name.endswith(".partial"):
                        with contextlib.suppress(OSError):
                            os.remove(folder / name)
        self.errors.close()

    def _outcome(self, patience):
        import subprocess

        if self._broken is not None and self.process.poll() is None:
            return f"the drawing process stopped reading ({self._broken})"  # nothing to wait for
        deadline = time.monotonic() + patience
        while True:
            # In short waits: on Windows Ctrl-C does not break a wait for a process.
            try:
                status = self.process.wait(timeout=min(0.1, max(deadline - time.monotonic(), 0)))
                break
            except subprocess.TimeoutExpired:
                if time.monotonic() >= deadline:
                    return f"the drawing process did not finish within {patience:g} s"
        if status == 0 and self._broken is None:
            return None
        self.errors.seek(0)
        said = self.errors.read().decode("utf-8", "replace").strip().splitlines()
        if said:
            return f"the drawing process failed: {said[-1]}"
        if status < 0:
            return f"the drawing process was ended by {_signal_name(-status)}"
        if status:
            return f"the drawing process ended with exit status {status}"
        return "the drawing process ended before its last picture"


def _signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def _paint_from_stdin():
    """The child's loop: paints the newest state each time it is told to."""
    import json
    from pathlib import Path

    # Loaded while the chart's owner still sets up its session.
    from matplotlib.figure import Figure  # noqa: F401
    from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: F401

    lines = sys.stdin.buffer
    layout = lines.readline()
    if not layout:  # the chart never opened
        return 0
    painter = _Painter(json.loads(layout))
    for line in lines:
        try:
            state = json.loads(Path(json.loads(line)).read_text(encoding="utf-8"))
        except FileNotFoundError:  # a newer state was written since: it follows
            continue
        painter.paint(state)
    return 0


class LiveGraph:
    def __init__(self, title, strategy_name, icon_path, starting_balance):
        _check_number(starting_balance, "starting balance")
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
        self.problem = None  # why its last picture is not on disk: nothing more is drawn
        self._sources = {}  # name -> (list last handed over, entries checked)
        self._layout = {
            "title": f"{self.title}: {self.strategy_name}",
            "start": starting_balance,
            "goal": self.goal,
            "max_loss": self.max_loss,
            "path": str(self.path),
            "table": self._table_balances is not None,
            "currency": _settings["currency"],
        }
        self._background = _settings["background"]
        self._painter = None
        _graphs.append(self)
        self.draw()

    # The figure's parts, when it is drawn in this process.
    @property
    def axes(self):
        return self._painter.axes

    @property
    def figure(self):
        return self._painter.figure

    def update_graph(self, strategy_name, spins, balances, stake):
        spins = self._accept("spins", spins, "spin point")
        balances = self._accept("balances", balances, "balance point")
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

    def _accept(self, name, points, what):
        """The live run hands over the same growing lists at every update: of those
        only the new entries are checked here (all of them at every drawing)."""
        previous, checked = self._sources.get(name, (None, 0))
        if isinstance(points, list) and points is previous and len(points) >= checked:
            _check_points(points, what, checked)
        else:
            if not isinstance(points, list):
                points = list(points)
            _check_points(points, what)
        self._sources[name] = (points, len(points))
        return points

    def keep_alive(self):
        """Nothing to keep alive: the picture is already on disk."""

    def run(self):
        """Draws the last picture, then shows it in a window when asked to and a display
        is there; otherwise returns at once."""
        if self._pending:
            self.draw(final=True)
        else:
            self.close()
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

    def state(self):
        """What a drawing shows, as plain lists and numbers."""
        table = [] if self._table_balances is None else list(self._table_balances())
        points = sorted(self.stakes)
        return {
            "spins": self.spins,
            "balances": self.balances,
            "table": table,
            # A bet is handed over at the point of the spins read before it: it is
            # the stake of the next spin, drawn at that spin's number.
            "stake_spins": [point + 1 for point in points],
            "stakes": [self.stakes[point] for point in points],
            "stake": self.stake,
            "outcome": self.outcome,
        }

    def draw(self, final=False):
        """Draws the picture as it stands now; `final` also waits until it is on disk."""
        self._pending = False
        if self.problem is not None:
            return
        # The lists may have changed since they were handed over.
        _check_points(self.spins, "spin point")
        _check_points(self.balances, "balance point")
        if len(self.spins) != len(self.balances):
            raise ValueError(
                f"{len(self.spins)} spin points but {len(self.balances)} balance points"
            )
        if self._painter is None:
            if self._background:
                waiting, _waiting["painter"] = _waiting["painter"], None
                self._painter = (waiting or _BackgroundPainter()).start(self._layout)
            else:
                self._painter = _Painter(self._layout)
        painter = self._painter
        painter.paint(self.state())
        self.drawings += 1
        self._drawn_at = time.monotonic()
        if final or (isinstance(painter, _BackgroundPainter) and painter.ended()):
            self.close()

    def close(self):
        """Ends a background painter once its last picture is on disk (a later drawing
        starts another). A painter that gave up, or Ctrl-C while it is waited for, ends
        the chart's drawing: `problem` says why."""
        painter = self._painter
        if isinstance(painter, _BackgroundPainter):
            self._painter = None
            try:
                self.problem = painter.finish()
            except BaseException:
                self.problem = "interrupted"
                raise

    def abandon(self):
        """Ends a background painter at once."""
        painter = self._painter
        if isinstance(painter, _BackgroundPainter):
            self._painter = None
            painter.abandon()


if __name__ == "__main__" and sys.argv[1:] == ["--paint"]:
    # A Ctrl-C (or Ctrl-Break) at the terminal reaches the whole process group: the
    # owner handles it and ends this child by closing its input, after the last picture.
    ignore_interrupts()
    status = _paint_from_stdin()
    sys.stdout.flush()
    sys.stderr.flush()
    # Every picture is on disk: the interpreter's teardown would only keep the
    # chart's owner waiting.
    os._exit(status)
