"""The session batch of `play --sessions N`: N sessions in a row on one stand-in host, committed
to the database in groups, and the spread of their results.

`args` is the batch's `settings.SessionSettings`. With a recorded history (`args.replay`, from
--spins-file) the batch is a backtest: each
session's table lands on the recorded numbers from where the last session's table stopped,
shows the numbers before that as its past, and the batch ends when the numbers do.
"""

import contextlib
import csv
import io
import time as _time
from collections import Counter

from dataclasses import dataclass

from tovrek_columns import batch_workers, play_session
from tovrek_columns.errors import RunFailed
from tovrek_columns.output import DeferredInterrupt
from tovrek_columns.standin_session import SessionHost, bound_globals, draw_seed
from tovrek_columns.simulated_table import RecordedSpins, column_of

# Sessions are committed to the database in groups, at most this far apart (wall seconds) and
# of at most this many sessions: a disk that fills, or a size limit met, loses little.
COMMIT_SECONDS = 1.0
COMMIT_SESSIONS = 100


class BatchTally:
    """What the summary, the CSV and the picture of a batch need of its sessions, taken from
    each as it ends: counts by value, the worst session, the first and the last, and (with
    --csv) its row as a line of text. A session itself, with its spin log and its table, goes
    as soon as it is counted, so that memory stays flat however many sessions run."""

    def __init__(self, args):
        self.args = args
        self.count = 0
        self.outcomes, self.stop_reasons = Counter(), Counter()
        self.tracked_balances, self.table_balances = Counter(), Counter()
        self.spins, self.table_seconds = Counter(), Counter()
        self.table_balances_by_outcome = {}  # outcome -> Counter of final table balances
        self.ended_on_refused_chip = 0
        self.worst = None  # (drawdown, session id, seed) of the first session with the largest
        self.highest_stakes = Counter()  # the highest stake per column of each session
        self.met_column_max = 0  # sessions whose stake reached the column maximum
        self.first_session = self.last_session = None
        self.numbers_played = 0  # of a recorded history
        self.csv_lines = [] if args.csv is not None else None

    def add(self, result):
        """Counts a session's `SessionFigures`."""
        self.count += 1
        label = result.outcome or result.stop["kind"]
        self.outcomes[label] += 1
        self.stop_reasons[result.stop["kind"]] += 1
        if result.tracked_balance is not None:
            self.tracked_balances[result.tracked_balance] += 1
        self.table_balances[result.table_balance] += 1
        self.table_balances_by_outcome.setdefault(label, Counter())[result.table_balance] += 1
        self.ended_on_refused_chip += bool(result.ended_on_refused_chip)
        self.spins[result.spins] += 1
        self.table_seconds[round(result.table_seconds, 2)] += 1
        highest = result.highest_stake
        if highest is not None:
            self.highest_stakes[highest] += 1
            self.met_column_max += highest >= self.args.column_max
        if self.worst is None or result.drawdown > self.worst[0]:
            self.worst = (result.drawdown, result.session_id, result.seed)
        if self.first_session is None:
            self.first_session = result.session_id
        self.last_session = result.session_id
        self.numbers_played += getattr(result, "numbers_played", None) or 0
        if self.csv_lines is not None:
            self.csv_lines.append(_csv_line(csv_row(self.args, result, self.count)))


@dataclass
class SessionFigures:
    """What a batch keeps of a session once it is played: what the summary and the CSV
    need of it, the same whether the session was played here or by a worker."""

    seed: int
    session_id: int
    outcome: str
    stop: dict
    tracked_balance: float
    table_balance: float
    ended_on_refused_chip: bool
    spins: int
    table_seconds: float
    highest_stake: float
    drawdown: float
    staked_cents: int
    paid_cents: int
    interrupted: bool
    failed: bool  # an error of its run, not an interrupt, stopped it
    first_number: int = None  # through a recorded history: the index of its first number
    numbers_played: int = None  # ... and how many of its numbers the table landed

    @classmethod
    def of(cls, result):
        """The figures of a `play_session.Session`."""
        ledger = result.table.ledger
        return cls(
            seed=result.seed,
            session_id=result.session_id,
            outcome=result.outcome,
            stop=result.stop,
            tracked_balance=result.tracked_balance,
            table_balance=result.table_balance,
            ended_on_refused_chip=result.ended_on_refused_chip,
            spins=result.log.count,
            table_seconds=result.table_seconds,
            highest_stake=result.highest_stake,
            drawdown=result.drawdown,
            staked_cents=ledger.staked_cents,
            paid_cents=ledger.paid_cents,
            interrupted=result.interrupted,
            failed=result.error is not None and not result.interrupted,
            first_number=result.first_number,
            numbers_played=result.numbers_played,
        )


def play_sessions(args, progress, speech_stream, on_start=None):
    """The batch of the settings `args` from its host's set-up to its summary: (its tally, the
    summary, whether an interrupt stopped it); `progress` (a `progress.Progress`) shown the
    sessions done, `on_start(host)` called once the host is ready."""
    host = SessionHost(args)
    first_seed, drawn = draw_seed(args)
    if on_start is not None:
        on_start(host)
    tally, interrupted = play_batch(args, host, first_seed, progress, speech_stream)
    return tally, batch_summary(args, host, tally, first_seed, drawn, interrupted), interrupted


def play_batch(args, host, first_seed, progress, speech_stream):
    """Up to `args.sessions` sessions from `first_seed` on: (their tally, whether an interrupt
    stopped them). A session that fails stops the batch with RunFailed. Through a recorded
    history each result's `first_number` and `numbers_played` say which numbers it landed on,
    and `progress.show` gets the numbers played instead of the sessions. The table's speech
    goes to `speech_stream`. Sessions of their own seeds on the virtual clock may be played
    by worker processes (`batch_workers`): each is written here in its turn, as if played
    here."""
    tally, interrupted = BatchTally(args), False
    replay = None if args.replay is None else RecordedSpins(args.replay)
    offset = 0  # the first recorded number the next session's table lands on
    workers = batch_workers.workers_for(args)
    apart = None
    try:
        if workers:
            apart = batch_workers.SessionsApart(args, host.clock, first_seed, workers)
        with bound_globals(host.strategy, **host.globals()):
            while tally.count < args.sessions and not interrupted and not _ended(replay, offset):
                group_started, group_first = _time.monotonic(), tally.count
                try:
                    # Each session's rows are a block of their own: a Ctrl-C between two
                    # keeps the group's finished sessions, as the tally counts them.
                    with host.store.transaction(commit_on_interrupt=True):
                        while (
                            tally.count < args.sessions
                            and not interrupted
                            and not _ended(replay, offset)
                            and _time.monotonic() - group_started < COMMIT_SECONDS
                            and tally.count - group_first < COMMIT_SESSIONS
                        ):
                            try:
                                figures = _counted(
                                    args,
                                    host,
                                    apart,
                                    tally,
                                    replay,
                                    offset,
                                    first_seed,
                                    speech_stream,
                                )
                            except KeyboardInterrupt:
                                interrupted = True  # between sessions: the finished ones are kept
                                break
                            if replay is not None:
                                offset += figures.numbers_played
                            interrupted = figures.interrupted
                            if figures.failed:
                                raise RunFailed(
                                    f"session {tally.count} (seed {figures.seed}): "
                                    f"{figures.stop['text']}"
                                )
                            progress.show(tally.count if replay is None else offset)
                except KeyboardInterrupt:
                    # After the group's commit (where a Ctrl-C shows once the rows are in).
                    interrupted = True
    except RunFailed:
        progress.show(
            tally.count if replay is None else offset, final=True
        )  # the error's line comes after the bar
        raise
    finally:
        if apart is not None:
            apart.close()
    progress.show(tally.count if replay is None else offset, final=True)
    host.store.close()
    return tally, interrupted


def _counted(args, host, apart, tally, replay, offset, first_seed, speech_stream):
    """The batch's next session played (or written, when a worker played it) and counted in
    `tally`: its figures. A Ctrl-C that the session's own run does not take (while its table
    opens, or its record is made) takes its rows with it; once it has played, Ctrl-C waits
    until it is counted."""
    host.fresh(speech_stream)
    with contextlib.ExitStack() as counted:
        with host.store.transaction():
            if apart is not None:
                played = apart.next_played()
                counted.enter_context(DeferredInterrupt())
                figures = apart.write(played, host, speech_stream)
            else:
                recorded = (
                    {}
                    if replay is None
                    else {
                        "replay": replay.after(offset),
                        "history": replay.after(offset).before(SHOWN_HISTORY),
                    }
                )
                figures = _play_here(args, host, first_seed + tally.count, recorded)
                counted.enter_context(DeferredInterrupt())
        if replay is not None:
            # Every round the table landed used a number, read or not.
            figures.first_number = offset
        tally.add(figures)
    return figures


def _play_here(args, host, seed, recorded):
    """One session of the batch in this process: its figures; the session itself goes."""
    if host.clock is not _time:
        # Each session starts on a whole second of the table's clock, as one a worker plays
        # does (`batch_workers`).
        host.clock.sleep_until_ns(batch_workers.whole_seconds(host.clock.monotonic_ns()))
    result = host.play_one(args, seed=seed, draw_chart=False, keep_rows=False, **recorded)
    if recorded:
        result.numbers_played = result.table.rounds_settled
    return SessionFigures.of(result)


# One row a session: its seed, the settings, how it ended, both final balances and its money.
CSV_FIELDS = (
    "session",
    "seed",
    "base_unit",
    "balance",
    "goal",
    "max_loss",
    "currency",
    "column_max",
    "spins_file",
    "first_number",
    "numbers_played",
    "outcome",
    "stop_reason",
    "spins",
    "tracked_balance",
    "table_balance",
    "largest_drawdown",
    "highest_stake",
    "staked",
    "paid_out",
)


def batch_settings(args):
    """The settings every session of the batch shares, by the names the outputs use."""
    names = ("base_unit", "balance", "goal", "max_loss", "currency", "column_max")
    return {name: getattr(args, name) for name in names}


# The CSV's money columns, written with two decimals each.
CSV_MONEY = (
    "base_unit",
    "balance",
    "goal",
    "max_loss",
    "column_max",
    "tracked_balance",
    "table_balance",
    "largest_drawdown",
    "highest_stake",
    "staked",
    "paid_out",
)


def csv_row(args, result, number):
    """Session `number` (from 1 in each file) of the batch, its `SessionFigures`, as a CSV row
    (a dict over CSV_FIELDS)."""
    row = {
        "session": number,
        "seed": result.seed,
        **batch_settings(args),
        "spins_file": "" if args.spins_file is None else str(args.spins_file),
        # Counted from 1, as a spreadsheet shows the file's lines of numbers.
        "first_number": "" if result.first_number is None else result.first_number + 1,
        "numbers_played": "" if result.numbers_played is None else result.numbers_played,
        "outcome": result.outcome or "",
        "stop_reason": result.stop["kind"],
        "spins": result.spins,
        "tracked_balance": result.tracked_balance,
        "table_balance": result.table_balance,
        "largest_drawdown": result.drawdown,
        "highest_stake": result.highest_stake,
        "staked": result.staked_cents / 100,
        "paid_out": result.paid_cents / 100,
    }
    for name in CSV_MONEY:
        if row[name] is not None:
            row[name] = f"{row[name]:.2f}"
    return {name: "" if value is None else value for name, value in row.items()}


def _csv_line(row):
    buffer = io.StringIO()
    csv.DictWriter(buffer, CSV_FIELDS, lineterminator="\n").writerow(row)
    return buffer.getvalue()


def csv_text(tally):
    """The batch's sessions as CSV, in the order played."""
    buffer = io.StringIO()
    csv.DictWriter(buffer, CSV_FIELDS, lineterminator="\n").writeheader()
    return buffer.getvalue() + "".join(tally.csv_lines)


# More of the recorded past than any table shows of its history.
SHOWN_HISTORY = 100


def _ended(replay, offset):
    return replay is not None and offset >= len(replay)


def shares(counts, total):
    return {label: round(count / total, 4) for label, count in counts.most_common()}


def shown_percentages(shares_):
    """The shares as percentages with one decimal that add up to 100.0 (largest
    remainders round up), so that a printed line never sums to 100.1."""
    tenths = {label: share * 1000 for label, share in shares_.items()}
    shown = {label: int(value) for label, value in tenths.items()}
    short = round(sum(tenths.values())) - sum(shown.values())
    for label in sorted(tenths, key=lambda k: shown[k] - tenths[k])[: max(short, 0)]:
        shown[label] += 1
    return {label: f"{value / 10:.1f}%" for label, value in shown.items()}


def batch_summary(args, host, tally, first_seed, drawn, interrupted):
    count = tally.count
    worst = tally.worst
    return {
        "command": "play",
        "sessions": count,
        "sessions_asked": args.sessions,
        "interrupted": interrupted,
        "seeds": [first_seed, first_seed + count - 1] if count else [],
        "seed_drawn": drawn,
        "settings": batch_settings(args),
        "outcomes": shares(tally.outcomes, count) if count else {},
        "stop_reasons": shares(tally.stop_reasons, count) if count else {},
        # What the strategy counted, and what the table holds: they part when the last
        # chip was refused (the strategy charges a stake the table never took).
        "tracked_balance": play_session.tallied_distribution(tally.tracked_balances),
        "table_balance": play_session.tallied_distribution(tally.table_balances),
        "ended_on_refused_chip": tally.ended_on_refused_chip,
        "spins": play_session.tallied_distribution(tally.spins),
        # The counts behind the spreads, for a histogram: [value, sessions] in order.
        "table_balance_counts": {
            label: sorted(counts.items())
            for label, counts in tally.table_balances_by_outcome.items()
        },
        "spin_counts": sorted(tally.spins.items()),
        "table_seconds": play_session.tallied_distribution(tally.table_seconds),
        "largest_drawdown": None
        if worst is None
        else {"amount": worst[0], "session": worst[1], "seed": worst[2]},
        # The highest stake per column each session placed, and how many reached the maximum.
        "highest_stake": play_session.tallied_distribution(tally.highest_stakes),
        "met_column_max": round(tally.met_column_max / count, 4) if count else None,
        "database": str(host.database),
        "records": {"sessions": [tally.first_session, tally.last_session] if count else []},
        "plot": None if args.plot is None or not count else str(args.plot),
        "spins_file": recorded_history(args, tally),
    }


# What a fair single-zero wheel lands on: each column 12 pockets of 37, zero 1.
WHEEL_SHARES = {"column 1": 12 / 37, "column 2": 12 / 37, "column 3": 12 / 37, "zero": 1 / 37}


def recorded_history(args, tally):
    """A backtest's recorded history: how much of it the sessions played, and how often its
    played numbers fell in each column and on zero, beside the wheel's shares."""
    replay = args.replay
    if replay is None:
        return None
    played = tally.numbers_played
    counts = Counter("zero" if n == 0 else f"column {column_of(n)}" for n in replay[:played])
    return {
        "file": str(args.spins_file),
        "numbers": len(replay),
        "played": played,
        "ended": played >= len(replay),
        "shares": {name: counts[name] / played if played else None for name in WHEEL_SHARES},
        "wheel_shares": dict(WHEEL_SHARES),
    }
