"""`tovrek-columns play`: a dry run of the live strategy on the simulated table.

One line per spin, then why the session stopped, the outcome, the report
e-mail, the chart and the records stored; with --json one object holding all
of it. With --sessions N, N sessions in a row and the spread of their results.
"""

import sys
from pathlib import Path

from tovrek_columns import play_session, settings
from tovrek_columns.commands.options import (
    add_base_unit,
    add_command,
    add_count_option,
    add_file_option,
    add_seed,
    add_shared_options,
    write_table,
)
from tovrek_columns.errors import (
    EXIT_FAILED,
    EXIT_INTERRUPTED,
    EXIT_OK,
    MATPLOTLIB_HINT,
    RunFailed,
)
from tovrek_columns.money_text import readable_amount
from tovrek_columns.output import report_error, write_json
from tovrek_columns.progress import Progress
from tovrek_columns import charts
from tovrek_columns.session_batch import csv_text, play_sessions, shown_percentages
from tovrek_columns.standin_session import play
from tovrek_columns.settings import SessionSettings, parse_amount, seconds
from tovrek_columns.standin import CASINO, TABLE


DESCRIPTION = """
Plays Tovrek_Columns_Strategy on a simulated table from start to stop: one line per spin, then the
outcome, the report e-mail, the chart and the records stored. The table's clock is virtual unless
--real-time is given.
"""


def register(commands):
    play = add_command(commands, "play", DESCRIPTION, run=run, check=check)
    add_shared_options(play, money=True, currency=True)
    add_base_unit(play)
    add_seed(
        play,
        "seed of the table's wheel (default: one drawn from the operating system, "
        "and printed); session k of --sessions uses seed + k - 1",
    )
    play.add_argument(
        "--out",
        type=Path,
        default=SessionSettings.out,
        metavar="FOLDER",
        help="folder for the database, the outbox and the chart (default: %(default)s)",
    )
    play.add_argument(
        "--to",
        default=SessionSettings.to,
        metavar="ADDRESS",
        help="recipient of the report e-mail (default: %(default)s)",
    )
    play.add_argument(
        "--real-time",
        action="store_true",
        help="pace the session on the real clock instead of a virtual one",
    )
    play.add_argument(
        "--column-max",
        type=parse_amount,
        default=SessionSettings.column_max,
        metavar="AMOUNT",
        help="the table's maximum stake on one column (default: %(default)s)",
    )
    play.add_argument(
        "--open-seconds",
        type=seconds,
        default=SessionSettings.open_seconds,
        metavar="S",
        help="how long betting stays open in a round (default: %(default)s)",
    )
    play.add_argument(
        "--closed-seconds",
        type=seconds,
        default=SessionSettings.closed_seconds,
        metavar="S",
        help="how long the ball runs after betting closes (default: %(default)s)",
    )
    play.add_argument(
        "--light-seconds",
        type=seconds,
        default=SessionSettings.light_seconds,
        metavar="S",
        help="how long the table stays light before its first round (default: %(default)s)",
    )
    play.add_argument(
        "--timeout",
        type=seconds,
        default=SessionSettings.timeout,
        metavar="S",
        help="how long the table waits before answering a wait with false (default: %(default)s)",
    )
    play.add_argument(
        "--speech",
        choices=("auto", "console", "espeak", "off"),
        default=SessionSettings.speech,
        help="where the table's spoken messages go: espeak-ng when installed, "
        "else the console (default: %(default)s)",
    )
    add_file_option(
        play,
        "--spins-file",
        "replay recorded winning numbers instead of drawing: "
        "one number 0-36 per line, or a CSV file with a column 'number'; the "
        "session stops at the end of the file; with --sessions, a backtest: each "
        "session starts where the last stopped, until the file ends",
    )
    add_count_option(
        play,
        "--sessions",
        None,
        "play N sessions in a row (no chart, no spin "
        "lines, a progress bar on stderr) and show the spread of their results",
    )
    add_count_option(
        play,
        "--workers",
        None,
        "with --sessions: processes that play the sessions side by side, written in order "
        "as one process writes them (default: one per 100 sessions, up to one per core; "
        "1: this process alone; a --spins-file backtest or --real-time runs in this one)",
    )
    add_file_option(
        play,
        "--plot",
        "with --sessions: draw the histogram of the final balances "
        "(the loss floor, the start and the mean marked) and spins into FILE",
    )
    add_file_option(play, "--csv", "with --sessions: write one row per session into FILE")
    add_file_option(
        play,
        "--spin-log",
        "write the session's every spin into FILE.csv: its number, the columns covered, the "
        "stake per column, whether the table took the bet (or its reason), both balances",
    )
    chart = play.add_mutually_exclusive_group()
    chart.add_argument("--no-chart", action="store_true", help="do not draw the live chart")
    chart.add_argument(
        "--show-chart",
        action="store_true",
        help="show the chart in a window at the end, when a display is there",
    )


def check(args):
    return settings.session_settings(vars(args))


# --- one session ------------------------------------------------------------------------


def _speech_note(session, rondavo):
    """One line when the chosen voice is not there, so that its absence is no surprise."""
    missing = rondavo.speech_unavailable()
    if missing and session.speech == "espeak":
        print(
            f"tovrek-columns: note: --speech espeak: {missing}; the table's spoken messages "
            f"go to the console",
            file=sys.stderr,
            flush=True,
        )


def run(args, session):
    if session.sessions is not None:
        return run_sessions(args, session)
    lines_to = None if args.json else sys.stdout

    def started(host, seed, drawn):
        _speech_note(session, host.rondavo)
        if not lines_to:
            return
        origin = (
            f" (drawn from the operating system; --seed {seed} repeats this session)"
            if drawn
            else ""
        )
        print(
            f"Tovrek Columns dry run at {CASINO}, {TABLE}: seed {seed}{origin}, "
            f"{'real' if session.real_time else 'virtual'} clock",
            file=lines_to,
        )
        print(
            f"base unit {session.base_unit} {session.currency}, balance {session.balance}, "
            f"goal {session.goal}, max loss {session.max_loss}, column maximum {session.column_max}",
            file=lines_to,
        )
        if session.replay is not None:
            print(
                f"wheel: the {len(session.replay)} recorded numbers of {session.spins_file}",
                file=lines_to,
            )
        lines_to.flush()

    played = play(
        session,
        speech_to=sys.stderr if args.json else sys.stdout,
        lines_to=lines_to,
        on_start=started,
    )
    played.summary["spin_log_file"] = (
        None
        if session.spin_log is None
        else write_table(session.spin_log, play_session.spin_log_csv(played.result.log.rows))
    )
    if args.json:
        write_json(played.summary)
    else:
        _print_one(session, played)
    return EXIT_INTERRUPTED if played.result.stop["kind"] == play_session.INTERRUPTED else EXIT_OK


def _print_one(session, played):
    summary, result, host = played.summary, played.result, played.host
    print(f"stopped: {result.stop['text']}")
    outcome = summary["outcome"] or _NO_OUTCOME.get(result.stop["kind"], _NO_OUTCOME[None])
    print(
        f"outcome: {outcome} after "
        f"{summary['spins']} spins ({summary['duration'] or play_session.duration(result.table_seconds)}"
        f" on the table's clock)"
    )
    difference = summary["difference"]
    agreement = (
        "none"
        if difference == 0
        else "?"
        if difference is None
        else readable_amount(difference, signed=True)
    )
    unsettled = result.table.unsettled_cents / 100
    why = ""
    if difference and unsettled and result.stop["kind"] == play_session.INTERRUPTED:
        why = (
            f" ({readable_amount(unsettled)} in chips lay on the table for a round the "
            f"interrupt left unsettled)"
        )
    print(
        f"balance: tracked {readable_amount(summary['tracked_balance'])}, table "
        f"{readable_amount(summary['table_balance'])}, difference {agreement}{why}"
    )
    if result.highest_stake is not None:
        print(
            f"peak:    the highest stake per column was {readable_amount(result.highest_stake)} "
            f"(column maximum {readable_amount(session.column_max)})"
        )
    ledger = result.table.ledger
    if ledger.refused:
        print(f"refused clicks: {len(ledger.refused)} (first: {ledger.refused[0].reason})")
    print(f"report:  {result.report or 'none'}")
    if summary["spin_log_file"]:
        print(f"spins:   {summary['spin_log_file']}")
    if summary["chart"]:
        print(f"chart:   {host.chart}")
    elif session.no_chart:
        print("chart:   not drawn (--no-chart)")
    elif not charts.available():
        print(f"chart:   not drawn (matplotlib is not installed: {MATPLOTLIB_HINT})")
    elif result.chart_problem:
        print(f"chart:   not drawn ({result.chart_problem})")
    else:
        print("chart:   not drawn (the run ended before it opened)")
    runs = ", ".join(f"#{r}" for r in result.runs) or "none"
    print(
        f"records: session #{result.session_id}, run record {runs} and "
        f"{len(result.point_lists)} point lists in {host.database}"
    )
    seed = played.seed
    print(
        f"seed:    {seed}" + (" (drawn; give --seed to repeat the session)" if played.drawn else "")
    )


# Why a session has no outcome: the run labels one only when it ends by its own tests.
_NO_OUTCOME = {
    play_session.END_OF_FILE: "none (the spins file ended before the run did)",
    play_session.INTERRUPTED: "none (interrupted before the run ended)",
    None: "none (the run ended without labelling one)",
}


# --- many sessions ------------------------------------------------------------------------


def run_sessions(args, session):
    # A backtest goes as far as its file more than as its count of sessions.
    progress = (
        Progress.timed(session.sessions)
        if session.replay is None
        else Progress.timed(len(session.replay), label="spins file")
    )
    tally, summary, interrupted = play_sessions(
        session,
        progress,
        sys.stderr if args.json else sys.stdout,
        on_start=lambda host: _speech_note(session, host.rondavo),
    )
    # The sessions played are not lost to a file that fails: the summary comes first.
    summary["csv"] = csv_failure = None
    if session.csv is not None:
        try:
            summary["csv"] = write_table(session.csv, csv_text(tally))
        except RunFailed as error:
            csv_failure = error
            summary["csv_error"] = str(error)
    if session.plot is not None and tally.count:
        charts.plot_sessions(session, tally, summary)
    if args.json:
        write_json(summary)
    else:
        _print_batch(summary)
    if csv_failure is not None:
        report_error(csv_failure)
        return EXIT_INTERRUPTED if interrupted else EXIT_FAILED
    return EXIT_INTERRUPTED if interrupted else EXIT_OK


def _print_history(history):
    """A backtest's recorded history: what was played and how its numbers fell."""
    if history is None:
        return
    end = (
        "all of them played, the file ended" if history["ended"] else f"{history['played']} played"
    )
    print(f"spins file:    {history['numbers']} numbers of {history['file']}, {end}")
    if history["played"]:
        print(
            "its numbers:   "
            + "  ".join(
                f"{name} {history['shares'][name]:.1%} (wheel {history['wheel_shares'][name]:.1%})"
                for name in history["shares"]
            )
        )


def _spins(count):
    """A spin count's spread figure: whole counts as they are, a mean or quartile to 0.01."""
    count = round(count, 2)
    return str(int(count)) if count == int(count) else f"{count:.2f}"


def _print_batch(summary):
    settings_ = summary["settings"]
    seeds = summary["seeds"]
    print(
        f"{summary['sessions']} sessions at {CASINO}, {TABLE}"
        + (f" (interrupted; {summary['sessions_asked']} asked)" if summary["interrupted"] else "")
        + (f": seeds {seeds[0]} to {seeds[1]}" if seeds else "")
        + (" (drawn; give --seed to repeat them)" if summary["seed_drawn"] else "")
    )
    print(
        f"settings: base unit {settings_['base_unit']} {settings_['currency']}, balance "
        f"{settings_['balance']}, goal {settings_['goal']}, max loss {settings_['max_loss']}, "
        f"column maximum {settings_['column_max']}"
    )
    if not summary["sessions"]:
        return
    for key, title in (("outcomes", "outcomes"), ("stop_reasons", "stop reasons")):
        shown = shown_percentages(summary[key])
        print(
            f"{title + ':':<17}" + "  ".join(f"{label} {share}" for label, share in shown.items())
        )
    for key, title, form in (
        ("tracked_balance", "tracked balance", readable_amount),
        ("table_balance", "table balance", readable_amount),
        ("highest_stake", "highest stake", readable_amount),
        ("spins", "spins", _spins),
        ("table_seconds", "table clock", play_session.duration),
    ):
        spread = summary[key]
        if spread is None:
            continue
        print(
            f"{title + ':':<17}"
            + "  ".join(
                f"{name} {form(spread[name])}"
                for name in ("min", "q1", "median", "q3", "max", "mean")
            )
        )
    print(
        f"ended on a refused chip: {summary['ended_on_refused_chip']} of {summary['sessions']} "
        f"sessions (the balance did not cover the chip; the table's balance is the one that "
        f"counts)"
    )
    _print_history(summary["spins_file"])
    worst = summary["largest_drawdown"]
    print(
        f"largest drawdown: {readable_amount(worst['amount'])} (session #{worst['session']}, "
        f"seed {worst['seed']})"
    )
    if summary["met_column_max"] is not None:
        print(
            f"column maximum: {100 * summary['met_column_max']:.1f}% of sessions staked the "
            f"column maximum of {readable_amount(settings_['column_max'])} on a column"
        )
    first, last = summary["records"]["sessions"][0], summary["records"]["sessions"][-1]
    print(f"records: sessions #{first} to #{last} in {summary['database']}")
    if summary["plot"]:
        print(f"histogram: {summary['plot']}")
    if summary["csv"]:
        print(f"sessions as CSV: {summary['csv']}")
