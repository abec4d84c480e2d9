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
from tovrek_columns.errors import RunFailed

NS_PER_SECOND = 1_000_000_000
# Starting an interpreter costs about as much as this many sessions of the default settings:
# a batch takes one worker per this many sessions, up to one per core.
SESSIONS_A_WORKER = 100
# A worker is handed this many sessions at a time at most, fewer near the batch's end, and
# holds this many such tasks at a time.
MOST_SESSIONS_A_TASK = 50
TASKS_AHEAD = 2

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
    their turn; `write` writes each here in its turn."""

    def __init__(self, args, clock, first_seed, workers):
        self._clock = clock
        self._offset = clock.monotonic_ns()  # where the next session starts here
        size = max(1, min(MOST_SESSIONS_A_TASK, args.sessions // (4 * workers)))
        last = first_seed + args.sessions
        self._tasks = [
            (args, clock.start_ns, range(seed, min(seed + size, last)))
            for seed in range(first_seed, last, size)
        ]
        # Task i goes to worker i % workers, which then answers in the tasks' order. Each has
        # at most TASKS_AHEAD tasks of its own at a time: a worker that waits to hand over a
        # result while this process waits to hand it a task would wait for ever.
        self._workers = []
        with deaf_children():
            for _ in range(min(workers, len(self._tasks))):
                here, there = _CONTEXT.Pipe()
                process = _CONTEXT.Process(
                    target=_serve, args=(there,), daemon=True, name="tovrek-columns-batch-worker"
                )
                process.start()
                there.close()
                self._workers.append((process, here))
        self._sent = 0
        for _ in range(TASKS_AHEAD):
            for _ in self._workers:
                self._send_next()
        self._answered = 0
        self._ready = deque()

    def _send_next(self):
        if self._sent < len(self._tasks):
            self._workers[self._sent % len(self._workers)][1].send(self._tasks[self._sent])
            self._sent += 1

    def next_played(self):
        """The next session, once a worker has played it."""
        if not self._ready:
            process, connection = self._workers[self._answered % len(self._workers)]
            try:
                answer = connection.recv()
            except EOFError:
                raise RunFailed(
                    f"a worker process of the batch ended (exit code {process.exitcode})"
                ) from None
            self._answered += 1
            self._send_next()
            self._ready.extend(answer)
        return self._ready.popleft()

    def write(self, played, host, speech_stream):
        """Writes a session `Played` apart, the next in turn, into `host`'s database and
        outbox (and its speech to `speech_stream`): its figures."""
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
        for process, connection in self._workers:
            connection.close()
            if process.is_alive():
                process.terminate()
        for process, _ in self._workers:
            process.join(5)
            if process.is_alive():
                process.kill()
                process.join()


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


def _serve(connection):
    """A worker: plays the tasks it is handed (`_play_task`) until the batch ends."""
    ignore_interrupts()
    try:
        while True:
            connection.send(_play_task(connection.recv()))
    except (EOFError, OSError):
        return  # the batch is over: its end closed the connection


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
                args,
                rondavo=rondavo,
                strategy=strategy,
                clock=clock,
                seed=seed,
                draw_chart=False,
                keep_rows=False,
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
