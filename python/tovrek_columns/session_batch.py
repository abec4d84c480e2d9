"""The session batch of `play --sessions N`: N sessions in a row on one stand-in host, committed
to the database in groups, and the spread of their results.

With a recorded history (`args.replay`, from --spins-file) the batch is a backtest: each
session's table lands on the recorded numbers from where the last session's table stopped,
shows the numbers before that as its past, and the batch ends when the numbers do.
"""

import csv
import io
import sys
import time as _time
from collections import Counter

from tovrek_columns import play_session
from tovrek_columns.errors import RunFailed
from tovrek_columns.session_host import bound_globals
from tovrek_columns.simulated_table import RecordedSpins, column_of

# Sessions are committed to the database in groups, at most this far apart (wall seconds).
COMMIT_SECONDS = 1.0


def play_batch(args, host, first_seed, progress):
    """Up to `args.sessions` sessions from `first_seed` on: (their results, whether an interrupt
    stopped them). A session that fails stops the batch with RunFailed. Through a recorded
    history each result's `first_number` and `numbers_played` say which numbers it landed on."""
    results, interrupted = [], False
    replay = getattr(args, "replay", None)
    if replay is not None:
        replay = RecordedSpins(replay)
    offset = 0  # the first recorded number the next session's table lands on
    speech_stream = sys.stderr if args.json else sys.stdout
    with bound_globals(host.strategy, **host.globals()):
        while len(results) < args.sessions and not interrupted and not _ended(replay, offset):
            group_started = _time.monotonic()
            with host.store.transaction():
                while (len(results) < args.sessions and not interrupted
                       and not _ended(replay, offset)
                       and _time.monotonic() - group_started < COMMIT_SECONDS):
                    host.fresh(speech_stream)
                    recorded = {} if replay is None else {
                        "replay": replay.after(offset),
                        "history": replay.after(offset).before(SHOWN_HISTORY)}
                    try:
                        result = play_session.play_one(
                            args, rondavo=host.rondavo, strategy=host.strategy,
                            clock=host.clock, seed=first_seed + len(results), draw_chart=False,
                            **recorded)
                    except KeyboardInterrupt:
                        interrupted = True  # between sessions: the finished ones are kept
                        break
                    if replay is not None:
                        # Every round the table landed used a number, read or not.
                        result.first_number = offset
                        result.numbers_played = result.table.rounds_settled
                        offset += result.table.rounds_settled
                    results.append(result)
                    interrupted = result.stop["kind"] == play_session.INTERRUPTED
                    if result.error is not None and not interrupted:
                        raise RunFailed(f"session {len(results)} (seed {result.seed}): "
                                        f"{result.stop['text']}")
                    progress.show(len(results))
    progress.show(len(results), final=True)
    host.store.close()
    return results, interrupted


# One row a session: its seed, the settings, how it ended, both final balances and its money.
CSV_FIELDS = ("session", "seed", "base_unit", "balance", "goal", "max_loss", "currency",
              "column_max", "spins_file", "first_number", "numbers_played", "outcome",
              "stop_reason", "spins", "tracked_balance", "table_balance", "largest_drawdown",
              "staked", "paid_out")


def csv_rows(args, results):
    """The batch's sessions as CSV rows (dicts over CSV_FIELDS), in the order played."""
    rows = []
    for result in results:
        ledger = result.table.ledger
        rows.append({
            "session": result.session_id, "seed": result.seed, "base_unit": args.base_unit,
            "balance": args.balance, "goal": args.goal, "max_loss": args.max_loss,
            "currency": args.currency, "column_max": args.column_max,
            "spins_file": "" if args.spins_file is None else str(args.spins_file),
            # Counted from 1, as a spreadsheet shows the file's lines of numbers.
            "first_number": "" if result.first_number is None else result.first_number + 1,
            "numbers_played": "" if result.numbers_played is None else result.numbers_played,
            "outcome": result.outcome or "", "stop_reason": result.stop["kind"],
            "spins": result.log.count,
            "tracked_balance": "" if result.tracked_balance is None else result.tracked_balance,
            "table_balance": f"{result.table_balance:.2f}",
            "largest_drawdown": result.drawdown,
            "staked": f"{ledger.staked_cents / 100:.2f}",
            "paid_out": f"{ledger.paid_cents / 100:.2f}",
        })
    return rows


def csv_text(args, results):
    buffer = io.StringIO()
    writer = csv.DictWriter(buffer, CSV_FIELDS, lineterminator="\n")
    writer.writeheader()
    writer.writerows(csv_rows(args, results))
    return buffer.getvalue()


# More of the recorded past than any table shows of its history.
SHOWN_HISTORY = 100


def _ended(replay, offset):
    return replay is not None and offset >= len(replay)


def shares(labels, total):
    counts = Counter(labels)
    return {label: round(count / total, 4) for label, count in counts.most_common()}


def shown_percentages(shares_):
    """The shares as percentages with one decimal that add up to 100.0 (largest
    remainders round up), so that a printed line never sums to 100.1."""
    tenths = {label: share * 1000 for label, share in shares_.items()}
    shown = {label: int(value) for label, value in tenths.items()}
    short = round(sum(tenths.values())) - sum(shown.values())
    for label in sorted(tenths, key=lambda k: shown[k] - tenths[k])[:max(short, 0)]:
        shown[label] += 1
    return {label: f"{value / 10:.1f}%" for label, value in shown.items()}


def batch_summary(args, host, results, first_seed, drawn, interrupted):
    count = len(results)
    tracked = [r.tracked_balance for r in results if r.tracked_balance is not None]
    worst = max(results, key=lambda r: r.drawdown, default=None)
    return {
        "command": "play",
        "sessions": count,
        "sessions_asked": args.sessions,
        "interrupted": interrupted,
        "seeds": [first_seed, first_seed + count - 1] if count else [],
        "seed_drawn": drawn,
        "settings": {"base_unit": args.base_unit, "balance": args.balance, "goal": args.goal,
                     "max_loss": args.max_loss, "currency": args.currency,
                     "column_max": args.column_max},
        "outcomes": shares((r.outcome or r.stop["kind"] for r in results), count) if count else {},
        "stop_reasons": shares((r.stop["kind"] for r in results), count) if count else {},
        # What the strategy counted, and what the table holds: they part when the last
        # chip was refused (the strategy charges a stake the table never took).
        "tracked_balance": play_session.distribution(tracked),
        "table_balance": play_session.distribution([r.table_balance for r in results]),
        "ended_on_refused_chip": sum(r.ended_on_refused_chip for r in results),
        "spins": play_session.distribution([r.log.count for r in results]),
        "table_seconds": play_session.distribution([round(r.table_seconds, 2) for r in results]),
        "largest_drawdown": None if worst is None else {
            "amount": worst.drawdown, "session": worst.session_id, "seed": worst.seed},
        "database": str(host.database),
        "records": {"sessions": [r.session_id for r in results[:1] + results[-1:]]},
        "plot": None if args.plot is None or not results else str(args.plot),
        "spins_file": recorded_history(args, results),
    }


# What a fair single-zero wheel lands on: each column 12 pockets of 37, zero 1.
WHEEL_SHARES = {"column 1": 12 / 37, "column 2": 12 / 37, "column 3": 12 / 37, "zero": 1 / 37}


def recorded_history(args, results):
    """A backtest's recorded history: how much of it the sessions played, and how often its
    played numbers fell in each column and on zero, beside the wheel's shares."""
    replay = getattr(args, "replay", None)
    if replay is None:
        return None
    played = sum(r.numbers_played or 0 for r in results)
    counts = Counter("zero" if n == 0 else f"column {column_of(n)}" for n in replay[:played])
    return {
        "file": str(args.spins_file), "numbers": len(replay), "played": played,
        "ended": played >= len(replay),
        "shares": {name: counts[name] / played if played else None for name in WHEEL_SHARES},
        "wheel_shares": dict(WHEEL_SHARES),
    }


def plot_sessions(args, results, summary):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(9, 6), dpi=90, layout="constrained")
    FigureCanvasAgg(figure)
    balance_axes, spins_axes = figure.subplots(2, 1)
    by_outcome = {}
    for result in results:
        by_outcome.setdefault(result.outcome or result.stop["kind"], []).append(
            result.table_balance)
    labels = sorted(by_outcome)
    colours = {"Won": "tab:green", "Lost": "tab:red", "Table Limit": "tab:orange",
               "Tied": "tab:grey"}
    if labels:
        balance_axes.hist([by_outcome[label] for label in labels], bins=40, stacked=True,
                          label=[f"{label} ({len(by_outcome[label])})" for label in labels],
                          color=[colours.get(label, "tab:blue") for label in labels])
    floor = round(args.balance - args.max_loss, 2)
    balance_axes.axvline(floor, color="tab:red", linestyle="--", label=f"loss floor {floor:g}")
    balance_axes.axvline(args.balance, color="grey", linestyle=":", label=f"start {args.balance:g}")
    finals = [balance for group in by_outcome.values() for balance in group]
    if finals:
        mean = sum(finals) / len(finals)
        balance_axes.axvline(mean, color="black", linestyle="-.", label=f"mean {mean:.2f}")
    balance_axes.set_xlabel("final balance at the table")
    balance_axes.set_ylabel("sessions")
    balance_axes.set_title(f"{summary['sessions']} sessions: base unit {args.base_unit}, "
                           f"balance {args.balance}, goal {args.goal}, max loss {args.max_loss}")
    balance_axes.legend(fontsize="small")
    spins_axes.hist([r.log.count for r in results], bins=40, color="tab:blue")
    spins_axes.set_xlabel("spins")
    spins_axes.set_ylabel("sessions")
    figure.savefig(args.plot)
