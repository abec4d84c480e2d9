"""The stand-in host a `play` command's sessions run on, and one watched session: its outcome
drawn into the live chart as the strategy stores its run.
"""

import contextlib
import importlib.util
import secrets
import time as _time

from tovrek_columns import play_session
from tovrek_columns.clock import VirtualClock
from tovrek_columns.errors import RunFailed
from tovrek_columns.records import DATABASE_NAME, RunStore, run_field
from tovrek_columns.standin import load_standin_host, load_strategy

# On the virtual clock the chart is redrawn at most this often (wall seconds).
CHART_REDRAW_SECONDS = 1.0


def plotting_available():
    return importlib.util.find_spec("matplotlib") is not None


@contextlib.contextmanager
def bound_globals(module, **values):
    """Rebinds module globals for the length of a block."""
    missing = object()
    saved = {name: getattr(module, name, missing) for name in values}
    for name, value in values.items():
        setattr(module, name, value)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is missing:
                delattr(module, name)
            else:
                setattr(module, name, value)


class SessionHost:
    """The stand-in host set up for this command's sessions."""

    def __init__(self, args):
        out = args.out.resolve()
        try:
            out.mkdir(parents=True, exist_ok=True)
        except OSError as error:
            raise RunFailed(f"cannot make the output folder {out}: {error.strerror}") from None
        self.database, self.outbox = out / DATABASE_NAME, out / "outbox"
        self.chart = out / "live-stats.png"
        self.args = args
        self.rondavo, self.live_graph = load_standin_host()
        self.clock = _time if args.real_time else VirtualClock()
        self.store = RunStore(self.database)
        self.strategy = load_strategy(self.rondavo, self.live_graph)

    def play_one(self, args, **session):
        """One session on this stand-in (`play_session.play_one`)."""
        return play_session.play_one(
            args, rondavo=self.rondavo, strategy=self.strategy, clock=self.clock, **session
        )

    def fresh(self, speech_stream):
        """A stand-in with no table open, storing into the command's database."""
        self.rondavo.reset()
        self.live_graph.reset()
        self.rondavo.configure(
            clock=self.clock,
            database=self.store,
            outbox=self.outbox,
            speech=self.args.speech,
            speech_stream=speech_stream,
        )
        self.live_graph.configure(
            image_path=self.chart,
            goal=self.args.goal,
            max_loss=self.args.max_loss,
            currency=self.args.currency,
            show_window=self.args.show_chart,
            redraw_seconds=0 if self.args.real_time else CHART_REDRAW_SECONDS,
        )

    def draw_in_background(self):
        """A child process draws while the session plays on: on the real clock a drawing
        on the session's thread would take its time from the table's betting window."""
        self.live_graph.configure(background=True)

    def globals(self):
        clock = self.clock
        return {} if clock is _time else {"time": clock, "datetime": clock.datetime}


def draw_seed(args):
    """The seed asked for, or one from the operating system (and whether it was drawn)."""
    if args.seed is not None:
        return args.seed, False
    return secrets.randbelow(2**32), True


def play_watched(args, host, *, seed, draw_chart, lines_to):
    """One session on `host`, fresh already; with `draw_chart` its outcome goes into the chart."""
    current = {}
    host.live_graph.configure(table_balances=lambda: current["log"].table_balances())

    def outcome_line(stop, record):
        label = run_field(record, "outcome")
        return f"{label}: {stop['text']}" if label else stop["text"]

    def chart_outcome(record):
        # The outcome is drawn before the strategy's last act shows the window.
        # Called from inside the host's save_data: nothing here may change what the
        # strategy gets back (a failure shows again when the session is summed up).
        try:
            stop = play_session.stop_reason(
                args, run_field(record, "balance"), current["log"].table.reads
            )
        except Exception:
            return
        host.live_graph.note_outcome(outcome_line(stop, record))

    host.rondavo.session().run_observers.append(chart_outcome)
    try:
        with bound_globals(host.strategy, **host.globals()):
            result = host.play_one(
                args,
                seed=seed,
                draw_chart=draw_chart,
                lines_to=lines_to,
                replay=args.replay,
                on_open=lambda log: current.update(log=log),
            )
        if draw_chart:
            try:
                result.chart_drawn = host.live_graph.finish(
                    outcome_line(result.stop, result.record)
                )
            except KeyboardInterrupt:  # the session is played: only its last picture is lost
                result.interrupted = True
            result.chart_problem = host.live_graph.problem()
    finally:
        host.live_graph.reset()  # no drawing process outlives the session
    host.store.close()
    interrupted = result.stop["kind"] == play_session.INTERRUPTED
    if isinstance(result.error, BrokenPipeError):
        raise result.error  # whoever read the lines has gone: the command ends quietly
    if result.error is not None and not interrupted:
        raise RunFailed(result.stop["text"])
    return result
