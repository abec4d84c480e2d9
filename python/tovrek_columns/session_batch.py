"""The session batch of `play --sessions N`: N sessions in a row on one stand-in host, committed
to the database in groups, and the spread of their results.
"""

import sys
import time as _time
from collections import Counter

from tovrek_columns import play_session
from tovrek_columns.errors import RunFailed
from tovrek_columns.session_host import bound_globals

# Sessions are committed to the database in groups, at most this far apart (wall seconds).
COMMIT_SECONDS = 1.0


class BatchTally:
    """What the summary of a batch needs of its sessions, taken from each as it ends: counts
    by value and the worst session, so that memory stays flat however many sessions run (a
    session itself, with its spin log, goes as soon as it is counted)."""

    def __init__(self):
        self.count = 0
        self.outcomes, self.stop_reasons = Counter(), Counter()
        self.final_balances, self.spins, self.table_seconds = Counter(), Counter(), Counter()
        self.balances_by_outcome = {}  # outcome -> Counter of final balances
        self.worst = None  # (drawdown, session id, seed) of the first session with the largest
        self.first_session = self.last_session = None

    def add(self, result):
        self.count += 1
        label = result.outcome or result.stop["kind"]
        self.outcomes[label] += 1
        self.stop_reasons[result.stop["kind"]] += 1
        balance = result.tracked_balance
        if balance is not None:
            self.final_balances[balance] += 1
            self.balances_by_outcome.setdefault(label, Counter())[balance] += 1
        self.spins[result.log.count] += 1
        self.table_seconds[round(result.table_seconds, 2)] += 1
        if self.worst is None or result.drawdown > self.worst[0]:
            self.worst = (result.drawdown, result.session_id, result.seed)
        if self.first_session is None:
            self.first_session = result.session_id
        self.last_session = result.session_id


def play_batch(args, host, first_seed, progress):
    """Up to `args.sessions` sessions from `first_seed` on: (their tally, whether an interrupt
    stopped them). A session that fails stops the batch with RunFailed."""
    tally, interrupted = BatchTally(), False
    speech_stream = sys.stderr if args.json else sys.stdout
    try:
        with bound_globals(host.strategy, **host.globals()):
            while tally.count < args.sessions and not interrupted:
                group_started = _time.monotonic()
                with host.store.transaction():
                    while (tally.count < args.sessions and not interrupted
                           and _time.monotonic() - group_started < COMMIT_SECONDS):
                        host.fresh(speech_stream)
                        try:
                            result = play_session.play_one(
                                args, rondavo=host.rondavo, strategy=host.strategy,
                                clock=host.clock, seed=first_seed + tally.count, draw_chart=False)
                        except KeyboardInterrupt:
                            interrupted = True  # between sessions: the finished ones are kept
                            break
                        tally.add(result)
                        interrupted = result.stop["kind"] == play_session.INTERRUPTED
                        if result.error is not None and not interrupted:
                            raise RunFailed(f"session {tally.count} (seed {result.seed}): "
                                            f"{result.stop['text']}")
                        del result
                        progress.show(tally.count)
    except RunFailed:
        progress.show(tally.count, final=True)  # the error's line comes after the bar
        raise
    progress.show(tally.count, final=True)
    host.store.close()
    return tally, interrupted


def shares(counts, total):
    return {label: round(count / total, 4) for label, count in counts.most_common()}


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
        "settings": {"base_unit": args.base_unit, "balance": args.balance, "goal": args.goal,
                     "max_loss": args.max_loss, "currency": args.currency,
                     "column_max": args.column_max},
        "outcomes": shares(tally.outcomes, count) if count else {},
        "stop_reasons": shares(tally.stop_reasons, count) if count else {},
        "final_balance": play_session.tallied_distribution(tally.final_balances),
        "spins": play_session.tallied_distribution(tally.spins),
        "table_seconds": play_session.tallied_distribution(tally.table_seconds),
        "largest_drawdown": None if worst is None else {
            "amount": worst[0], "session": worst[1], "seed": worst[2]},
        "database": str(host.database),
        "records": {"sessions": [tally.first_session, tally.last_session] if count else []},
        "plot": None if args.plot is None or not count else str(args.plot),
    }


def plot_sessions(args, tally, summary):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(9, 6), dpi=90, layout="constrained")
    FigureCanvasAgg(figure)
    balance_axes, spins_axes = figure.subplots(2, 1)
    by_outcome = tally.balances_by_outcome
    labels = sorted(by_outcome)
    colours = {"Won": "tab:green", "Lost": "tab:red", "Table Limit": "tab:orange",
               "Tied": "tab:grey"}
    if labels:
        balance_axes.hist([list(by_outcome[label]) for label in labels], bins=40, stacked=True,
                          weights=[list(by_outcome[label].values()) for label in labels],
                          label=[f"{label} ({by_outcome[label].total()})" for label in labels],
                          color=[colours.get(label, "tab:blue") for label in labels])
    balance_axes.axvline(args.balance, color="grey", linestyle=":", label=f"start {args.balance:g}")
    balance_axes.set_xlabel("final balance")
    balance_axes.set_ylabel("sessions")
    balance_axes.set_title(f"{summary['sessions']} sessions: base unit {args.base_unit}, "
                           f"balance {args.balance}, goal {args.goal}, max loss {args.max_loss}")
    balance_axes.legend(fontsize="small")
    spins_axes.hist(list(tally.spins), bins=40, weights=list(tally.spins.values()),
                    color="tab:blue")
    spins_axes.set_xlabel("spins")
    spins_axes.set_ylabel("sessions")
    figure.savefig(args.plot)
