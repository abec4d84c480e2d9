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


def play_batch(args, host, first_seed, progress):
    """Up to `args.sessions` sessions from `first_seed` on: (their results, whether an interrupt
    stopped them). A session that fails stops the batch with RunFailed."""
    results, interrupted = [], False
    speech_stream = sys.stderr if args.json else sys.stdout
    with bound_globals(host.strategy, **host.globals()):
        while len(results) < args.sessions and not interrupted:
            group_started = _time.monotonic()
            with host.store.transaction():
                while (len(results) < args.sessions and not interrupted
                       and _time.monotonic() - group_started < COMMIT_SECONDS):
                    host.fresh(speech_stream)
                    try:
                        result = play_session.play_one(
                            args, rondavo=host.rondavo, strategy=host.strategy,
                            clock=host.clock, seed=first_seed + len(results), draw_chart=False)
                    except KeyboardInterrupt:
                        interrupted = True  # between sessions: the finished ones are kept
                        break
                    results.append(result)
                    interrupted = result.stop["kind"] == play_session.INTERRUPTED
                    if result.error is not None and not interrupted:
                        raise RunFailed(f"session {len(results)} (seed {result.seed}): "
                                        f"{result.stop['text']}")
                    progress.show(len(results))
    progress.show(len(results), final=True)
    host.store.close()
    return results, interrupted


def shares(labels, total):
    counts = Counter(labels)
    return {label: round(count / total, 4) for label, count in counts.most_common()}


def batch_summary(args, host, results, first_seed, drawn, interrupted):
    count = len(results)
    finals = [r.tracked_balance for r in results if r.tracked_balance is not None]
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
        "final_balance": play_session.distribution(finals),
        "spins": play_session.distribution([r.log.count for r in results]),
        "table_seconds": play_session.distribution([round(r.table_seconds, 2) for r in results]),
        "largest_drawdown": None if worst is None else {
            "amount": worst.drawdown, "session": worst.session_id, "seed": worst.seed},
        "database": str(host.database),
        "records": {"sessions": [r.session_id for r in results[:1] + results[-1:]]},
        "plot": None if args.plot is None or not results else str(args.plot),
    }


def plot_sessions(args, results, summary):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(9, 6), dpi=90, layout="constrained")
    FigureCanvasAgg(figure)
    balance_axes, spins_axes = figure.subplots(2, 1)
    by_outcome = {}
    for result in results:
        if result.tracked_balance is not None:
            by_outcome.setdefault(result.outcome or result.stop["kind"], []).append(
                result.tracked_balance)
    labels = sorted(by_outcome)
    colours = {"Won": "tab:green", "Lost": "tab:red", "Table Limit": "tab:orange",
               "Tied": "tab:grey"}
    if labels:
        balance_axes.hist([by_outcome[label] for label in labels], bins=40, stacked=True,
                          label=[f"{label} ({len(by_outcome[label])})" for label in labels],
                          color=[colours.get(label, "tab:blue") for label in labels])
    balance_axes.axvline(args.balance, color="grey", linestyle=":", label=f"start {args.balance:g}")
    balance_axes.set_xlabel("final balance")
    balance_axes.set_ylabel("sessions")
    balance_axes.set_title(f"{summary['sessions']} sessions: base unit {args.base_unit}, "
                           f"balance {args.balance}, goal {args.goal}, max loss {args.max_loss}")
    balance_axes.legend(fontsize="small")
    spins_axes.hist([r.log.count for r in results], bins=40, color="tab:blue")
    spins_axes.set_xlabel("spins")
    spins_axes.set_ylabel("sessions")
    figure.savefig(args.plot)
