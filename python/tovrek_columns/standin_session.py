"""The stand-in host a `play` command's sessions run on, and one watched session: its outcome
drawn into the live chart as the strategy stores its run.
"""

import contextlib
import secrets
import time as _time
from dataclasses import dataclass

from tovrek_columns import charts, play_session
from tovrek_columns.clock import VirtualClock
from tovrek_columns.errors import RunFailed
from tovrek_columns.records import DATABASE_NAME, RunStore, run_field
from tovrek_columns.standin import load_standin_host, load_strategy

# On the virtual clock the chart is redrawn at most this often (wall seconds).
CHART_REDRAW_SECONDS = 1.0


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

    def __init__(self, session):
        out = session.out.resolve()
        try:
            out.mkdir(parents=True, exist_ok=True)
        except OSError as error:
            raise RunFailed(f"cannot make the output folder {out}: {error.strerror}") from None
        self.database, self.outbox = out / DATABASE_NAME, out / "outbox"
        self.chart = out / "live-stats.png"
        self.session = session
        self.rondavo, self.live_graph = load_standin_host()
        self.clock = _time if session.real_time else VirtualClock()
        self.store = RunStore(self.database)
        self.strategy = load_strategy(self.rondavo, self.live_graph)

    def play_one(self, session, **played):
        """One session on this stand-in (`play_session.play_one`)."""
        return play_session.play_one(
            session, rondavo=self.rondavo, strategy=self.strategy, clock=self.clock, **played
        )

    def fresh(self, speech_stream):
        """A stand-in with no table open, storing into the command's database."""
        self.rondavo.reset()
        self.live_graph.reset()
        self.rondavo.configure(
            clock=self.clock,
            database=self.store,
            outbox=self.outbox,
            speech=self.session.speech,
            speech_stream=speech_stream,
        )
        self.live_graph.configure(
            image_path=self.chart,
            goal=self.session.goal,
            max_loss=self.session.max_loss,
            currency=self.session.currency,
            show_window=self.session.show_chart,
            redraw_seconds=0 if self.session.real_time else CHART_REDRAW_SECONDS,
        )

    def draw_in_background(self):
        """A child process draws while the session plays on: on the real clock a drawing
        on the session's thread would take its time from the table's betting window."""
        self.live_graph.configure(background=True)

    def globals(self):
        clock = self.clock
        return {} if clock is _time else {"time": clock, "datetime": clock.datetime}


def draw_seed(session):
    """The seed asked for, or one from the operating system (and whether it was drawn)."""
    if session.seed is not None:
        return session.seed, False
    return secrets.randbelow(2**32), True


def play_watched(session, host, *, seed, draw_chart, lines_to, on_spin=None):
    """One session on `host`, fresh already; with `draw_chart` its outcome goes into the chart;
    `on_spin` gets each spin's row of the log as the table settles it."""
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
                session, run_field(record, "balance"), current["log"].table.reads
            )
        except Exception:
            return
        host.live_graph.note_outcome(outcome_line(stop, record))

    def opened(log):
        current.update(log=log)
        log.on_row = on_spin

    host.rondavo.session().run_observers.append(chart_outcome)
    try:
        with bound_globals(host.strategy, **host.globals()):
            result = host.play_one(
                session,
                seed=seed,
                draw_chart=draw_chart,
                lines_to=lines_to,
                replay=session.replay,
                on_open=opened,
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


@dataclass
class Played:
    """One dry run as `play` reports it: its host, its result and seed, and the summary."""

    host: SessionHost
    result: object  # play_session.Session
    seed: int
    drawn: bool
    summary: dict


def play(session, *, speech_to, lines_to=None, on_spin=None, on_start=None):
    """One dry run of the settings `session` from its host's set-up to its summary: the
    spins' lines go to `lines_to`, the table's speech to `speech_to`, each spin's row to
    `on_spin`; `on_start(host, seed, drawn)` is called once the table is ready."""
    host = SessionHost(session)
    seed, drawn = draw_seed(session)
    host.fresh(speech_to)
    draw_chart = not session.no_chart and charts.available()
    if draw_chart:
        host.draw_in_background()
    if on_start is not None:
        on_start(host, seed, drawn)
    result = play_watched(
        session, host, seed=seed, draw_chart=draw_chart, lines_to=lines_to, on_spin=on_spin
    )
    return Played(host, result, seed, drawn, summary(session, host, result, seed, drawn))


def summary(session, host, result, seed, drawn) -> dict:
    """The JSON-ready summary of one dry run."""
    table = result.table
    ledger = table.ledger
    tracked = result.tracked_balance
    table_balance = table.balance_cents / 100
    difference = None if tracked is None else round(tracked - table_balance, 2)
    return {
        "command": "play",
        "outcome": result.outcome,
        "stop_reason": result.stop,
        "spins": result.log.count,
        "duration": run_field(result.record, "total_time"),
        "table_seconds": round(result.table_seconds, 2),
        "initial_balance": session.balance,
        "tracked_balance": tracked,
        "table_balance": table_balance,
        "difference": difference,
        "unsettled_chips": table.unsettled_cents / 100,
        "largest_drawdown": result.drawdown,
        "highest_stake": result.highest_stake,
        "chips_placed": ledger.chips_placed,
        "staked": ledger.staked_cents / 100,
        "paid_out": ledger.paid_cents / 100,
        "refused_clicks": [
            {"round": e.round, "column": e.column, "chip": e.cents / 100, "reason": e.reason}
            for e in ledger.refused
        ],
        "report": str(result.report) if result.report else None,
        "chart": str(host.chart) if result.chart_drawn else None,
        "database": str(host.database),
        "records": {
            "session": result.session_id,
            "runs": result.runs,
            "point_lists": result.point_lists,
        },
        "seed": seed,
        "seed_drawn": drawn,
        "spins_file": None if session.spins_file is None else str(session.spins_file),
        "clock": "real" if session.real_time else "virtual",
        "spin_log": result.log.rows,
        "spin_log_file": None,  # the command's, when it writes one
    }
