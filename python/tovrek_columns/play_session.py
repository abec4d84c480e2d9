"""One session of the live strategy on the simulated table, as `play` reports it.

`SpinLog` watches the table: a row (and a printed line) for every result the
strategy read, also when none of its chips was accepted. `live_rule` is the
live run's rule worked out again from those spins; `stop_reason` says which
of the live loop's tests ended the session, with the numbers that decided it. `play_one` runs a session from the opening of its table to its
row in the database; `play` calls it once, or many times with --sessions.
"""

import csv
import datetime as _datetime
import io
import itertools
import statistics
import time
from collections import Counter
from dataclasses import dataclass, field

from tovrek_columns import simulated_table
from tovrek_columns._exact_odds import live_stop
from tovrek_columns.records import run_field
from tovrek_columns.money_text import cents_as_amount, readable_amount
from tovrek_columns.simulated_table import SpinsExhausted, column_of
from tovrek_columns.standin import CASINO, TABLE

GOAL, LOSS_FLOOR, TABLE_LIMIT = "goal reached", "loss floor", "table limit"
INTERRUPTED, END_OF_FILE, STOPPED = "interrupted", "end of spins file", "stopped"


class SpinLog:
    """A row for every spin the strategy read, printed once its tracked balance is known.
    Without `keep_rows` (a batch's sessions) only what a session's figures need is kept."""

    def __init__(self, table, stream=None, *, keep_rows=True):
        self.table = table
        self.stream = stream
        self.rows = []
        self.on_row = None  # called with each row as it is made
        self.keep_rows = keep_rows
        self.count = 0  # rows made
        self._tracked = []  # the tracked balances known, in order
        self._highest_cents = None
        self._last_refused = False

    def __call__(self, event, spin):
        reads = self.table.reads
        if event == "reported" and reads and spin is reads[-1]:
            for read in reads[self.count :]:
                self._emit(read)

    def _emit(self, spin):
        self.count += 1
        if spin.tracked_balance is not None:
            self._tracked.append(spin.tracked_balance)
        if spin.stakes:
            highest = max(spin.stakes.values())
            if self._highest_cents is None or highest > self._highest_cents:
                self._highest_cents = highest
        self._last_refused = bool(spin.refused)
        if self.keep_rows:
            self._keep(spin)

    def _keep(self, spin):
        table_balance = spin.table_balance_cents / 100
        tracked = spin.tracked_balance
        reason = None
        if not spin.stakes:
            reason = "; ".join(spin.refused) if spin.refused else "no bet was clicked in this round"
        row = {
            "spin": self.count,
            "round": spin.round,
            "number": spin.number,
            "columns": list(spin.stakes) or list(spin.columns),
            "stakes": [cents / 100 for cents in spin.stakes.values()],
            "won": spin.won,
            "payout": spin.payout_cents / 100,
            "tracked_balance": tracked,
            "table_balance": table_balance,
            "no_chip_placed": reason,
            "refused": list(spin.refused),
        }
        self.rows.append(row)
        if self.on_row is not None:
            self.on_row(row)
        if self.stream is None:
            return
        column = column_of(spin.number)
        landed = "(zero)" if column is None else f"(col {column})"
        head = f"spin {row['spin']:>3}  number {spin.number:>2} {landed:<7}"
        balances = (
            f"tracked {readable_amount(tracked):>9}  table {readable_amount(table_balance):>9}"
        )
        if reason is None:
            covered = "+".join(map(str, spin.stakes))
            stakes = "+".join(cents_as_amount(c) for c in spin.stakes.values())
            line = (
                f"{head}  columns {covered:<5}  stake {stakes:<13}  "
                f"{'win ' if spin.won else 'loss'}  {balances}"
            )
        else:
            line = f"{head}  no chip placed ({reason})  {balances}"
        if tracked is not None and round(tracked * 100) != spin.table_balance_cents:
            line += f"  differ by {readable_amount(tracked - table_balance, signed=True)}"
        if spin.refused and reason is None:
            line += f"  refused: {'; '.join(spin.refused)}"
        print(line, file=self.stream, flush=True)

    def finish(self, final_balance):
        """The last spin's tracked balance is the run's final balance; every spin not
        written yet is written now."""
        if final_balance is not None:
            self.table.note_tracked_balance(final_balance)
        for spin in self.table.reads[self.count :]:
            self._emit(spin)

    def table_balances(self):
        """The table's balance at the start and after every spin read so far."""
        return [self.table.ledger.start_cents / 100] + [
            spin.table_balance_cents / 100 for spin in self.table.reads
        ]

    def tracked_balances(self):
        return list(self._tracked)

    def highest_stake(self):
        """The highest stake per column the table took (None: none taken)."""
        return None if self._highest_cents is None else self._highest_cents / 100

    def ended_on_refused_chip(self):
        """The last spin had a chip the table refused."""
        return self._last_refused


# The columns of `play --spin-log`, one row a spin.
SPIN_LOG_FIELDS = (
    "spin",
    "number",
    "columns",
    "stake_per_column",
    "bet",
    "reason",
    "tracked_balance",
    "table_balance",
)


def spin_log_csv(rows) -> str:
    """A session's spins (its SpinLog rows) as CSV: the bet is "placed" when the table took
    every chip, "refused" when it refused some (the table's reasons given), "none" when no
    chip was placed."""
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\n")
    writer.writerow(SPIN_LOG_FIELDS)
    for row in rows:
        if row["no_chip_placed"] is not None:
            bet, reason = "none", row["no_chip_placed"]
        elif row["refused"]:
            bet, reason = "refused", "; ".join(row["refused"])
        else:
            bet, reason = "placed", ""
        tracked = row["tracked_balance"]
        writer.writerow(
            [
                row["spin"],
                row["number"],
                "+".join(map(str, row["columns"])),
                "+".join(f"{stake:.2f}" for stake in row["stakes"]),
                bet,
                reason,
                "" if tracked is None else f"{tracked:.2f}",
                f"{row['table_balance']:.2f}",
            ]
        )
    return buffer.getvalue()


def largest_drawdown(start, balances):
    """The largest fall from a high to a later low of the balance."""
    peak, drawdown = start, 0
    for balance in balances:
        peak = max(peak, balance)
        drawdown = max(drawdown, peak - balance)
    return round(drawdown, 2)


def live_rule(settings, reads, final_balance):
    """The live run's rule worked out again from the spins it read: the stake it holds after
    its last spin and which of its loop's three stop tests (in their order) ends the session.
    Mirrors `LiveBetting` (rule/betting_rule.hpp): a loss adds a unit per column, a win that
    reaches the best balance so far resets the stake to one unit; the stop tests are the live
    run's own (rule/live_stop.hpp, through `_exact_odds.live_stop`): the session stops below
    the loss floor plus the next stake, at the goal, or when the next stake passes the column
    maximum.
    Returns (the stop's kind or None, the next per-column stake, the loss floor, the goal's
    balance, the initial balance)."""
    base_unit = settings.base_unit
    initial = round(settings.balance, 2)
    bet = round(2 * base_unit, 2)
    best = initial
    pair = None
    for index, spin in enumerate(reads):
        if len(spin.columns) == 2:
            pair = spin.columns
        after = final_balance if index == len(reads) - 1 else spin.tracked_balance
        column = column_of(spin.number)
        if pair is not None and column in pair:
            if after is not None and after >= round(best, 2):
                best = round(after, 2)
                bet = round(2 * base_unit, 2)
        else:
            bet = round(bet + 2 * base_unit, 2)
        if column is not None and pair is not None and column not in pair:
            pair = (column, pair[0])
    stake = round(bet / 2, 2)
    target = initial + round(settings.goal, 2)
    floor = round(initial - round(settings.max_loss, 2), 2)  # as the outputs show it
    # The tests themselves are the live run's own, so the two cannot part.
    test = live_stop(
        final_balance,
        initial,
        round(settings.max_loss, 2),
        round(settings.goal, 2),
        stake,
        settings.column_max,
    )
    kind = (None, LOSS_FLOOR, GOAL, TABLE_LIMIT)[test]
    return kind, stake, floor, target, initial


def stop_reason(
    settings, final_balance, reads, *, spins_file=None, interrupted=False, exhausted=False
):
    """Why the session stopped, as {"kind", "text", ...the numbers that decided it}."""
    spins = len(reads)
    if interrupted:
        return {"kind": INTERRUPTED, "text": f"interrupted after {spins} spins", "spins": spins}
    if exhausted:
        return {
            "kind": END_OF_FILE,
            "spins": spins,
            "file": str(spins_file),
            "text": f"end of spins file: all {spins} numbers of {spins_file} played",
        }
    if final_balance is None:
        return {"kind": STOPPED, "text": f"the run stopped after {spins} spins", "spins": spins}
    kind, stake, floor, target, initial = live_rule(settings, reads, final_balance)
    balance = final_balance
    numbers = {
        "balance": balance,
        "next_stake": stake,
        "loss_floor": floor,
        "goal_balance": target,
        "column_max": settings.column_max,
        "spins": spins,
    }
    text = readable_amount
    if kind == LOSS_FLOOR:
        return {
            "kind": LOSS_FLOOR,
            "needed": round(floor + stake, 2),
            **numbers,
            "text": f"loss floor: the next stake {text(stake)}+{text(stake)} needs a "
            f"balance of {text(floor + stake)} (loss floor {text(floor)} + "
            f"{text(stake)}); the balance is {text(balance)}",
        }
    if kind == GOAL:
        return {
            "kind": GOAL,
            **numbers,
            "text": f"goal reached: the balance {text(balance)} is at least "
            f"{text(initial)} + {text(settings.goal)} = {text(target)}",
        }
    if kind == TABLE_LIMIT:
        return {
            "kind": TABLE_LIMIT,
            **numbers,
            "text": f"table limit: the next stake of {text(stake)} per column is above "
            f"the column maximum of {text(settings.column_max)}",
        }
    return {"kind": STOPPED, **numbers, "text": f"the run stopped after {spins} spins"}


def _stamp(timestamp):
    return _datetime.datetime.fromtimestamp(timestamp).astimezone().isoformat(timespec="seconds")


@dataclass
class Session:
    """What one session did, as `play` reports and records it."""

    seed: int
    table: object
    log: SpinLog
    record: list = None
    stop: dict = None
    session_id: int = None
    table_seconds: float = 0.0
    runs: list = field(default_factory=list)
    point_lists: list = field(default_factory=list)
    report: object = None
    error: BaseException = None
    chart_drawn: bool = False  # a picture of this session was written
    chart_problem: str = None  # why its last picture is not on disk
    # Ctrl-C reached the session, also after its live loop had ended (which keeps its stop).
    interrupted: bool = False
    # The table's balance as the session ended. Read once: an old table asked later
    # would first play every round the shared clock has moved on since.
    table_balance: float = None
    first_number: int = None  # through a recorded history: the index of its first number
    numbers_played: int = None  # ... and how many of its numbers the table landed

    @property
    def outcome(self):
        return run_field(self.record, "outcome")

    @property
    def tracked_balance(self):
        return (
            run_field(self.record, "balance")
            if self.record
            else (self.table.last_reported_balance if self.table.reads else None)
        )

    @property
    def ended_on_refused_chip(self):
        """The last spin had a chip the table refused: the tracked balance is not the table's."""
        return self.log.ended_on_refused_chip()

    @property
    def highest_stake(self):
        return self.log.highest_stake()

    @property
    def drawdown(self):
        return largest_drawdown(self.table.ledger.start_cents / 100, self.log.tracked_balances())


def play_one(
    args,
    *,
    rondavo,
    strategy,
    clock,
    seed,
    draw_chart,
    lines_to=None,
    replay=None,
    history=None,
    on_open=None,
    keep_rows=True,
):
    """Plays one session on a fresh table and records it in the database. Ctrl-C during
    the run ends the session as interrupted; an error of the run is kept in the
    result's `error`, for the caller to report once the session is recorded. Without
    `keep_rows` its log keeps no rows, only the session's figures (a batch's session)."""
    limits = list(simulated_table.DEFAULT_LIMITS)
    limits[simulated_table.COLUMN_LIMIT] = args.column_max
    timing = simulated_table.RoundTiming(
        open_seconds=args.open_seconds,
        closed_seconds=args.closed_seconds,
        light_seconds=args.light_seconds,
        wait_timeout=args.timeout,
    )
    store = rondavo.session().store
    session = rondavo.session()
    wall_started, table_started = _stamp(time.time()), _stamp(clock.time())
    # In whole nanoseconds: the session's length is then the same wherever on the clock
    # it starts.
    nanoseconds = getattr(clock, "monotonic_ns", None) or (lambda: round(clock.monotonic() * 1e9))
    started = nanoseconds()
    # The session's row first, so that what the run saves belongs to it.
    session_id = store.begin_session(
        casino=CASINO,
        table_name=TABLE,
        base_unit=args.base_unit,
        initial_balance=args.balance,
        goal=args.goal,
        max_loss=args.max_loss,
        currency=args.currency,
        seed=seed,
        column_max=args.column_max,
        clock="real" if args.real_time else "virtual",
        spins_file=None if args.spins_file is None else str(args.spins_file),
        table_settings={
            "limits": limits,
            "open_seconds": args.open_seconds,
            "closed_seconds": args.closed_seconds,
            "light_seconds": args.light_seconds,
            "timeout": args.timeout,
        },
        wall_started=wall_started,
        table_started=table_started,
    )
    runs_before, lists_before = len(session.saved_runs), len(session.saved_point_lists)
    emails_before = len(session.sent_emails)
    casino, table_name = rondavo.open_table(
        CASINO,
        TABLE,
        seed=seed,
        balance=args.balance,
        limits=limits,
        timing=timing,
        replay=replay,
        history=history,
    )
    table = rondavo.get_table(casino, table_name)
    log = SpinLog(table, lines_to, keep_rows=keep_rows)
    table.observers.append(log)
    result = Session(seed=seed, table=table, log=log, session_id=session_id)
    if on_open is not None:
        on_open(log)

    interrupted = exhausted = False
    try:
        strategy.Tovrek_Columns_Strategy(
            casino,
            table_name,
            args.currency,
            args.base_unit,
            args.balance,
            args.goal,
            args.max_loss,
            1,
            args.to,
            rondavo.VERSION,
            draw_chart,
        )
    except KeyboardInterrupt as error:
        interrupted, result.error = True, error
    except SpinsExhausted:
        exhausted = True
    except Exception as error:  # reported by the caller, once the session is recorded
        result.error = error

    new_runs = session.saved_runs[runs_before:]
    result.runs = [row for row, _ in new_runs]
    result.point_lists = [row for row, _ in session.saved_point_lists[lists_before:]]
    result.record = new_runs[-1][1] if new_runs else None
    result.interrupted = interrupted
    if interrupted and result.record is not None:
        # The run had stored its end (then Ctrl-C, while it waited for its last picture):
        # the session ended by its own test.
        interrupted, result.error = False, None
    result.report = session.sent_emails[-1] if len(session.sent_emails) > emails_before else None
    final = run_field(result.record, "balance")
    log.finish(final)
    result.stop = stop_reason(
        args,
        result.tracked_balance,
        table.reads,
        spins_file=args.spins_file,
        interrupted=interrupted,
        exhausted=exhausted,
    )
    if result.error is not None and not interrupted:
        result.stop = {
            "kind": STOPPED,
            "spins": log.count,
            "text": f"the run stopped with {type(result.error).__name__}: {result.error}",
        }
    result.table_seconds = (nanoseconds() - started) / 1e9
    result.table_balance = table.balance_cents / 100
    store.end_session(
        spins=log.count,
        outcome=result.outcome,
        stop_reason=result.stop["text"],
        final_balance=result.tracked_balance,
        table_balance=result.table_balance,
        largest_drawdown=result.drawdown,
        highest_stake=result.highest_stake,
        wall_ended=_stamp(time.time()),
        table_ended=_stamp(clock.time()),
    )
    return result


def duration(seconds):
    """Seconds as H:MM:SS."""
    seconds = int(seconds)
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


def distribution(values):
    """The spread of a list of numbers: least, quartiles, mean, greatest."""
    return tallied_distribution(Counter(values))


def tallied_distribution(counts):
    """`distribution` of the numbers that `counts` holds (value -> how often), in memory of the
    distinct values only; the quartiles as statistics.quantiles(method="inclusive") gives them."""
    if not counts:
        return None
    ordered = sorted(counts.items())
    total = sum(counts.values())

    def nth(index):  # the index-th smallest, from 0
        for value, count in ordered:
            if index < count:
                return value
            index -= count
        raise IndexError(index)

    if total == 1:
        quartiles = [ordered[0][0]] * 3
    else:
        quartiles = []
        for i in range(1, 4):
            j, delta = divmod(i * (total - 1), 4)
            quartiles.append((nth(j) * (4 - delta) + nth(j + 1) * delta) / 4)
    every = itertools.chain.from_iterable(itertools.repeat(v, c) for v, c in ordered)
    return {
        "min": ordered[0][0],
        "q1": round(quartiles[0], 2),
        "median": round(quartiles[1], 2),
        "q3": round(quartiles[2], 2),
        "max": ordered[-1][0],
        "mean": round(statistics.fmean(every), 2),
    }
