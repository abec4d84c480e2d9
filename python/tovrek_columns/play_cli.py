"""`tovrek-columns play`: a dry run of the live strategy on the simulated table.

One line per spin, then the outcome, the report e-mail, the chart and the
records stored; with --json one object holding all of it.
"""

import contextlib
import importlib.util
import sys
import time as _time
from pathlib import Path

from tovrek_columns import settings, simulated_table
from tovrek_columns.cli_common import (
    CASINO, TABLE, RunFailed, add_base_unit, add_command, currency_options, json_options,
    load_standin_host, load_strategy, money_options,
)
from tovrek_columns.clock import VirtualClock
from tovrek_columns.output import write_json
from tovrek_columns.settings import amount, seconds

DEFAULT_OUT = "tovrek-columns-out"
DEFAULT_RECIPIENT = "player@example.com"


def register(commands):
    play = add_command(
        commands, "play", run=run, check=check,
        parents=[json_options(), money_options(), currency_options()],
        help="play the live strategy on a simulated table (a dry run)",
        description="Plays Tovrek_Columns_Strategy on a simulated table from start to stop: one "
                    "line per spin, then the outcome, the report e-mail, the chart and the "
                    "records stored. The table's clock is virtual unless --real-time is given.")
    add_base_unit(play)
    play.add_argument("--seed", type=int, default=1,
                      help="seed of the table's wheel (default: %(default)s)")
    play.add_argument("--out", type=Path, default=Path(DEFAULT_OUT), metavar="FOLDER",
                      help="folder for the database, the outbox and the chart "
                           "(default: %(default)s)")
    play.add_argument("--to", default=DEFAULT_RECIPIENT, metavar="ADDRESS",
                      help="recipient of the report e-mail (default: %(default)s)")
    play.add_argument("--real-time", action="store_true",
                      help="pace the session on the real clock instead of a virtual one")
    play.add_argument("--column-max", type=amount, default=simulated_table.DEFAULT_LIMITS[
                          simulated_table.COLUMN_LIMIT], metavar="AMOUNT",
                      help="the table's maximum stake on one column (default: %(default)s)")
    play.add_argument("--open-seconds", type=seconds, default=15, metavar="S",
                      help="how long betting stays open in a round (default: %(default)s)")
    play.add_argument("--closed-seconds", type=seconds, default=10, metavar="S",
                      help="how long the ball runs after betting closes (default: %(default)s)")
    play.add_argument("--light-seconds", type=seconds, default=0, metavar="S",
                      help="how long the table stays light before its first round "
                           "(default: %(default)s)")
    play.add_argument("--timeout", type=seconds, default=60, metavar="S",
                      help="how long the table waits before answering a wait with false "
                           "(default: %(default)s)")
    play.add_argument("--speech", choices=("auto", "console", "espeak", "off"), default="auto",
                      help="where the table's spoken messages go: espeak-ng when installed, "
                           "else the console (default: %(default)s)")
    chart = play.add_mutually_exclusive_group()
    chart.add_argument("--no-chart", action="store_true", help="do not draw the live chart")
    chart.add_argument("--show-chart", action="store_true",
                       help="show the chart in a window at the end, when a display is there")


def check(args):
    settings.check_play(args)


# --- the run -----------------------------------------------------------------------------

def _money(value):
    return "?" if value is None else f"{value:.2f}"


class SpinLines:
    """One line per spin the strategy played, printed once its tracked balance is known."""

    def __init__(self, table, stream):
        self.table = table
        self.stream = stream
        self.count = 0
        self.printed = set()
        self.rows = []

    def __call__(self, event, spin):
        if event == "reported":
            self.emit(spin)

    def emit(self, spin):
        if spin.round in self.printed:
            return
        self.printed.add(spin.round)
        self.count += 1
        table_balance = spin.table_balance_cents / 100
        tracked = spin.tracked_balance
        differs = tracked is not None and round(tracked * 100) != spin.table_balance_cents
        column = simulated_table.column_of(spin.number)
        row = {
            "spin": self.count,
            "round": spin.round,
            "number": spin.number,
            "columns": list(spin.stakes),
            "stakes": [cents / 100 for cents in spin.stakes.values()],
            "won": spin.won,
            "payout": spin.payout_cents / 100,
            "tracked_balance": tracked,
            "table_balance": table_balance,
        }
        self.rows.append(row)
        if self.stream is None:
            return
        landed = "zero " if column is None else f"col {column}"
        covered = "+".join(map(str, spin.stakes))
        stakes = "+".join(simulated_table.format_cents(c) for c in spin.stakes.values())
        line = (f"spin {self.count:>3}  number {spin.number:>2} ({landed})  columns {covered:<5}"
                f"  stake {stakes:<13}  {'win ' if spin.won else 'loss'}"
                f"  tracked {_money(tracked):>9}  table {table_balance:>9.2f}")
        if differs:
            line += f"  differ by {tracked - table_balance:+.2f}"
        print(line, file=self.stream, flush=True)

    def finish(self, final_balance):
        """The last spin's tracked balance is the run's final balance."""
        if final_balance is not None:
            self.table.note_tracked_balance(final_balance)
        for spin in self.table.spins:
            self.emit(spin)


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


def _plotting_available():
    return importlib.util.find_spec("matplotlib") is not None


def run(args):
    out = args.out.resolve()
    try:
        out.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise RunFailed(f"cannot make the output folder {out}: {error.strerror}") from None
    database, outbox, chart = out / "tovrek-columns.sqlite3", out / "outbox", out / "live-stats.png"
    lines_to = None if args.json else sys.stdout

    rondavo, live_graph = load_standin_host()
    clock = None if args.real_time else VirtualClock()
    rondavo.reset()
    live_graph.reset()
    rondavo.configure(clock=clock or _time, database=database, outbox=outbox,
                      speech=args.speech, speech_stream=sys.stderr if args.json else sys.stdout)
    limits = list(simulated_table.DEFAULT_LIMITS)
    limits[simulated_table.COLUMN_LIMIT] = args.column_max
    timing = simulated_table.RoundTiming(
        open_seconds=args.open_seconds, closed_seconds=args.closed_seconds,
        light_seconds=args.light_seconds, wait_timeout=args.timeout)
    draw_chart = not args.no_chart and _plotting_available()
    live_graph.configure(image_path=chart, goal=args.goal, max_loss=args.max_loss,
                         show_window=args.show_chart)
    strategy = load_strategy(rondavo, live_graph)
    # Opened last, so that on the real clock the first round is not spent loading.
    casino, table = rondavo.open_table(CASINO, TABLE, seed=args.seed, balance=args.balance,
                                       limits=limits, timing=timing)
    simulated = rondavo.get_table(casino, table)
    spin_lines = SpinLines(simulated, lines_to)
    simulated.observers.append(spin_lines)

    if lines_to:
        print(f"Tovrek Columns dry run at {casino}, {table}: seed {args.seed}, "
              f"{'real' if args.real_time else 'virtual'} clock", file=lines_to)
        print(f"base unit {args.base_unit} {args.currency}, balance {args.balance}, "
              f"goal {args.goal}, max loss {args.max_loss}, column maximum {args.column_max}",
              file=lines_to, flush=True)

    session = rondavo.session()
    runs_before, lists_before = len(session.saved_runs), len(session.saved_point_lists)
    clock_globals = {} if clock is None else {"time": clock, "datetime": clock.datetime}
    with bound_globals(strategy, **clock_globals):
        try:
            strategy.Tovrek_Columns_Strategy(casino, table, args.currency, args.base_unit,
                                             args.balance, args.goal, args.max_loss, 1, args.to,
                                             rondavo.VERSION, draw_chart)
        except Exception as error:
            spin_lines.finish(None)
            raise RunFailed(f"the run stopped with {type(error).__name__}: {error}") from None

    new_runs = session.saved_runs[runs_before:]
    record = new_runs[-1][1] if new_runs else None
    tracked = record[6] if record else None
    spin_lines.finish(tracked)
    ledger = simulated.ledger
    table_balance = simulated.balance_cents / 100
    difference = None if tracked is None else round(tracked - table_balance, 2)
    report = session.sent_emails[-1] if session.sent_emails else None
    summary = {
        "command": "play",
        "outcome": record[7] if record else None,
        "spins": spin_lines.count,
        "duration": record[8] if record else None,
        "initial_balance": args.balance,
        "tracked_balance": tracked,
        "table_balance": table_balance,
        "difference": difference,
        "chips_placed": ledger.chips_placed,
        "staked": ledger.staked_cents / 100,
        "paid_out": ledger.paid_cents / 100,
        "refused_clicks": [{"round": e.round, "column": e.column, "chip": e.cents / 100,
                            "reason": e.reason} for e in ledger.refused],
        "report": str(report) if report else None,
        "chart": str(chart) if draw_chart and chart.exists() else None,
        "database": str(database),
        "records": {"runs": [row for row, _ in new_runs],
                    "point_lists": [row for row, _ in session.saved_point_lists[lists_before:]]},
        "seed": args.seed,
        "clock": "real" if args.real_time else "virtual",
        "spin_log": spin_lines.rows,
    }
    if args.json:
        write_json(summary)
        return 0

    print(f"outcome: {summary['outcome']} after {summary['spins']} spins "
          f"({summary['duration']} on the table's clock)")
    agreement = "none" if difference == 0 else f"{difference:+.2f}"
    print(f"balance: tracked {_money(tracked)}, table {table_balance:.2f}, difference {agreement}")
    if ledger.refused:
        print(f"refused clicks: {len(ledger.refused)} (first: {ledger.refused[0].reason})")
    print(f"report:  {report}")
    if summary["chart"]:
        print(f"chart:   {chart}")
    elif args.no_chart:
        print("chart:   not drawn (--no-chart)")
    else:
        print("chart:   not drawn (matplotlib is not installed: pip install 'tovrek-columns[plot]')")
    runs, lists = summary["records"]["runs"], summary["records"]["point_lists"]
    print(f"records: run record {', '.join(f'#{r}' for r in runs) or 'none'} and "
          f"{len(lists)} point lists in {database}")
    return 0
