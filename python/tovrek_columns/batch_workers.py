"""The sessions of a batch played by worker processes, and written here in their turn as if
played here.

A batch's sessions follow each other on one virtual clock, each from the whole second after
the last one ended, and each has a seed of its own. What a session does depends on neither
where on the clock it starts nor on the sessions before it: its table keeps its time from its
opening, and the clock's readings move by exactly the whole seconds it starts later. So a
worker plays a session on a clock of its own from the batch's starting moment, keeping what
the session hands the host (the database's rows, the report e-mail, the table's speech, the
dates the strategy writes), and this process writes those in the order of the seeds, moved
by the seconds that the sessions before it took on the table's clock: the rows, files and
figures of one process playing them all.

A backtest through a recorded history stays in one process: each of its sessions starts
where the last one stopped in the history.
"""

import datetime as _datetime
import io
import multiprocessing
import os
from collections import deque
from dataclasses import dataclass

from tovrek_columns.clock import VirtualClock
from tovrek_columns.console_events import deaf_children, ignore_interrupts

NS_PER_SECOND = 1_000_000_000
# Starting an interpreter costs about as much as this many sessions of the default settings:
# a batch takes one worker per this many sessions, up to one per core.
SESSIONS_A_WORKER = 100
# A worker is handed this many sessions at a time at most, fewer near the batch's end.
MOST_SESSIONS_A_TASK = 50

# A fresh interpreter per worker: the same on every system, and no state of this one.
_CONTEXT = multiprocessing.get_context("spawn")


def whole_seconds(nanoseconds):
    """The first whole second at or after a moment of the clock (nanoseconds)."""
    return -(-nanoseconds // NS_PER_SECOND) * NS_PER_SECOND


def usable_cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on every system
        return os.cpu_count() or 1


def workers_for(args):
    """How many worker processes play the batch of the settings `args`; None: this process
    plays it. Only sessions of their own seeds on the virtual clock can be played apart, and
    only where the table's speech, if any, is text."""
    if args.sessions is None or args.replay is not None or args.real_time:
        return None
    if args.light_seconds and args.speech not in ("console", "off"):
        return None  # a voice speaks at once, not in the sessions' order
    workers = args.workers
    if workers is None:
        workers = min(usable_cores(), args.sessions // SESSIONS_A_WORKER)
    workers = min(workers, args.sessions)
    return workers if workers > 1 else None


@dataclass
class Played:
    """One session played by a worker: its figures and what it handed the host."""

    figures: object  # session_batch.SessionFigures
    calls: list  # records.RecordedStore.calls
    reports: list  # records.RecordedOutbox.reports
    dates: list  # (moment, time zone, format, text) of each date the strategy wrote
    speech: str
    nanoseconds: int  # its length on the table's clock


class SessionsApart:
    """The batch's sessions from `first_seed` on, played by `workers` processes ahead of
    their turn; `write_next` writes the next one here."""

    def __init__(self, args, clock, first_seed, workers):
        self._clock = clock
        self._offset = clock.monotonic_ns()  # where the next session starts here
        size = max(1, min(MOST_SESSIONS_A_TASK, args.sessions // (4 * workers)))
        tasks = (
            (args, clock.start_ns, range(seed, min(seed + size, first_seed + args.sessions)))
            for seed in range(first_seed, first_seed + args.sessions, size)
        )
        with deaf_children():
            self._pool = _CONTEXT.Pool(workers, initializer=ignore_interrupts)
        self._results = self._pool.imap(_play_task, tasks)
        self._ready = deque()

    def write_next(self, host, speech_stream):
        """Writes the next session into `host`'s database and outbox (and its speech to
        `speech_stream`): its figures."""
        if not self._ready:
            self._ready.extend(next(self._results))
        played = self._ready.popleft()
        self._offset = whole_seconds(self._offset)
        moved = _datetime.timedelta(seconds=self._offset // NS_PER_SECOND)

        def stamp(text):
            return (
                (_datetime.datetime.fromisoformat(text) + moved)
                .astimezone()
                .isoformat(timespec="seconds")
            )

        dates = {
            text: _datetime.datetime.fromtimestamp(moment + moved.total_seconds(), zone).strftime(
                form
            )
            for moment, zone, form, text in played.dates
        }
        session = host.rondavo.session()
        figures = played.figures
        figures.session_id = session.store.replay(played.calls, stamp, dates)
        for report, sender, recipient, sent_at in played.reports:
            session.outbox.send_report(report, sender, recipient, (sent_at + moved).astimezone())
        if played.speech:
            print(played.speech, end="", file=speech_stream, flush=True)
        self._offset += played.nanoseconds
        self._clock.sleep_until_ns(self._offset)
        return figures

    def close(self):
        """Ends the workers, whatever they are doing."""
        self._pool.terminate()
        self._pool.join()


class _SessionClock(VirtualClock):
    """The clock of a session played apart: the batch's, with the session starting at its
    moment 0. It notes each date the strategy writes (the date of `datetime.now()`), which
    the batch writes again at the session's own moment."""

    def __init__(self, start_ns):
        super().__init__(start_ns=start_ns)
        self.dates = []
        clock = self

        class noted(_datetime.datetime):
            def strftime(self, form):
                text = super().strftime(form)
                clock.dates.append((self.moment, self.tzinfo, form, text))
                return text

        class datetime(self.datetime):
            @classmethod
            def now(cls, tz=None):
                moment = clock.time()
                value = noted.fromtimestamp(moment, tz)
                value.moment = moment
                return value

        self.datetime = datetime


_host = None  # a worker's stand-in host and strategy, loaded with its first task


def _play_task(task):
    """A worker's task: the sessions of `seeds`, each `Played` on a clock of its own."""
    global _host
    from tovrek_columns import play_session
    from tovrek_columns.records import RecordedOutbox, RecordedStore
    from tovrek_columns.session_batch import SessionFigures
    from tovrek_columns.standin import load_standin_host, load_strategy
    from tovrek_columns.standin_session import bound_globals

    args, start_ns, seeds = task
    if _host is None:
        rondavo, live_graph = load_standin_host()
        _host = rondavo, live_graph, load_strategy(rondavo, live_graph)
    rondavo, live_graph, strategy = _host
    played = []
    for seed in seeds:
        rondavo.reset()
        live_graph.reset()
        clock = _SessionClock(start_ns)
        store, outbox, speech = RecordedStore(), RecordedOutbox(), io.StringIO()
        rondavo.configure(
            clock=clock, database=store, outbox=outbox, speech=args.speech, speech_stream=speech
        )
        with bound_globals(strategy, time=clock, datetime=clock.datetime):
            result = play_session.play_one(
                args, rondavo=rondavo, strategy=strategy, clock=clock, seed=seed, draw_chart=False
            )
        played.append(
            Played(
                SessionFigures.of(result),
                store.calls,
                outbox.reports,
                clock.dates,
                speech.getvalue(),
                clock.monotonic_ns(),
            )
        )
    return played
