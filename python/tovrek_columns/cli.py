"""The `tovrek-columns` command: play the strategy on the simulated table, or estimate it.

    tovrek-columns play       a dry run of the live strategy on a simulated table
    tovrek-columns estimate   the win percentage over 1000 simulated runs
    tovrek-columns optimal    the table's base unit with the best win percentage
"""

import argparse
import contextlib
import decimal
import importlib.util
import json
import os
import random
import sys
import time as _time
from pathlib import Path

from tovrek_columns import STANDIN_HOST_DIR, __version__
from tovrek_columns import exact_cli, simulated_table
from tovrek_columns.clock import VirtualClock
from tovrek_columns.records import parse_address

PROG = "tovrek-columns"
CASINO = "Stand-in Casino"
TABLE = "Table 1"
DEFAULT_OUT = "tovrek-columns-out"
DEFAULT_RECIPIENT = "player@example.com"
SENDER_VARIABLE = "TOVREK_COLUMNS_SENDER"
STRATEGY_NAME = "Tovrek Columns"


class RunFailed(Exception):
    """The run could not be completed; the message is one line for the user."""


# --- settings -----------------------------------------------------------------

def _number(text):
    """A money value as the user wrote it: an int when it has no fraction."""
    try:
        value = decimal.Decimal(text.strip())
    except decimal.InvalidOperation:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not value.is_finite():
        raise argparse.ArgumentTypeError(f"not a finite number: {text!r}")
    return int(value) if value == value.to_integral_value() else float(value)


def _seconds(text):
    value = _number(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}")
    return value


def build_parser():
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="The Tovrek Columns strategy on a simulated roulette table: a dry run of "
                    "the live strategy, and its win-percentage estimates.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--json", action="store_true",
                        help="print one JSON object instead of readable lines")

    money = argparse.ArgumentParser(add_help=False)
    money.add_argument("--balance", type=_number, default=100, metavar="AMOUNT",
                       help="starting balance (default: %(default)s)")
    money.add_argument("--goal", type=_number, default=20, metavar="AMOUNT",
                       help="profit to reach above the starting balance (default: %(default)s)")
    money.add_argument("--max-loss", type=_number, default=50, metavar="AMOUNT",
                       help="loss limit below the starting balance (default: %(default)s)")

    currency = argparse.ArgumentParser(add_help=False)
    currency.add_argument("--currency", default="EUR",
                          choices=sorted(simulated_table.DEFAULT_CURRENCIES),
                          help="currency of the table (default: %(default)s)")

    play = commands.add_parser(
        "play", parents=[common, money, currency],
        help="play the live strategy on a simulated table (a dry run)",
        description="Plays Tovrek_Columns_Strategy on a simulated table from start to stop: one "
                    "line per spin, then the outcome, the report e-mail, the chart and the "
                    "records stored. The table's clock is virtual unless --real-time is given.")
    play.add_argument("--base-unit", type=_number, default=1, metavar="AMOUNT",
                      help="stake per column of a fresh progression (default: %(default)s)")
    play.add_argument("--seed", type=int, default=1,
                      help="seed of the table's wheel (default: %(default)s)")
    play.add_argument("--out", type=Path, default=Path(DEFAULT_OUT), metavar="FOLDER",
                      help="folder for the database, the outbox and the chart "
                           "(default: %(default)s)")
    play.add_argument("--to", default=DEFAULT_RECIPIENT, metavar="ADDRESS",
                      help="recipient of the report e-mail (default: %(default)s)")
    play.add_argument("--real-time", action="store_true",
                      help="pace the session on the real clock instead of a virtual one")
    play.add_argument("--column-max", type=_number, default=simulated_table.DEFAULT_LIMITS[
                          simulated_table.COLUMN_LIMIT], metavar="AMOUNT",
                      help="the table's maximum stake on one column (default: %(default)s)")
    play.add_argument("--open-seconds", type=_seconds, default=15, metavar="S",
                      help="how long betting stays open in a round (default: %(default)s)")
    play.add_argument("--closed-seconds", type=_seconds, default=10, metavar="S",
                      help="how long the ball runs after betting closes (default: %(default)s)")
    play.add_argument("--light-seconds", type=_seconds, default=0, metavar="S",
                      help="how long the table stays light before its first round "
                           "(default: %(default)s)")
    play.add_argument("--timeout", type=_seconds, default=60, metavar="S",
                      help="how long the table waits before answering a wait with false "
                           "(default: %(default)s)")
    play.add_argument("--speech", choices=("auto", "console", "espeak", "off"), default="auto",
                      help="where the table's spoken messages go: espeak-ng when installed, "
                           "else the console (default: %(default)s)")
    chart = play.add_mutually_exclusive_group()
    chart.add_argument("--no-chart", action="store_true", help="do not draw the live chart")
    chart.add_argument("--show-chart", action="store_true",
                       help="show the chart in a window at the end, when a display is there")
    play.set_defaults(run=run_play, check=check_play, parser=play)

    estimate = commands.add_parser(
        "estimate", parents=[common, money],
        help="the win percentage of one base unit over 1000 simulated runs",
        description="Calls Tovrek_Columns_Percentage: the share of 1000 simulated runs that "
                    "reach the goal before the loss limit.")
    estimate.add_argument("--base-unit", type=_number, default=1, metavar="AMOUNT",
                          help="stake per column of a fresh progression (default: %(default)s)")
    estimate.add_argument("--seed", type=int, default=None,
                          help="seed the shared random generator first, for a repeatable result")
    exact_cli.add_exact_options(estimate)
    estimate.set_defaults(run=run_estimate, check=check_estimate, parser=estimate)

    optimal = commands.add_parser(
        "optimal", parents=[common, money, currency],
        help="the table's base unit with the best win percentage",
        description="Calls Tovrek_Columns_Optimal_Base_Unit with the simulated table's base "
                    "units for the currency.")
    optimal.add_argument("--seed", type=int, default=None,
                         help="seed the shared random generator first, for a repeatable result")
    exact_cli.add_exact_options(optimal)
    optimal.set_defaults(run=run_optimal, check=check_optimal, parser=optimal)
    return parser


def check_money(parser, args):
    if args.balance <= 0:
        parser.error(f"--balance must be positive, not {args.balance}")
    if args.max_loss < 0:
        parser.error(f"--max-loss must not be negative, not {args.max_loss}")


def check_estimate(parser, args):
    check_money(parser, args)
    # With a unit of 0 a simulated run would never end.
    if args.base_unit <= 0:
        parser.error(f"--base-unit must be positive, not {args.base_unit}")
    if hasattr(args, "exact"):  # `play` shares these checks but has no exact figures
        exact_cli.check_exact_options(parser, args)


def check_optimal(parser, args):
    check_money(parser, args)
    exact_cli.check_exact_options(parser, args)


def check_play(parser, args):
    check_estimate(parser, args)
    if args.goal <= 0:
        parser.error(f"--goal must be positive, not {args.goal}")
    if args.max_loss == 0:
        parser.error("--max-loss must be positive")
    if args.max_loss > args.balance:
        parser.error(f"--max-loss {args.max_loss} is more than the balance {args.balance}")
    for option, value in (("--balance", args.balance), ("--base-unit", args.base_unit),
                          ("--column-max", args.column_max)):
        try:
            simulated_table.to_cents(value, option)
        except ValueError as error:
            parser.error(str(error))
    if args.column_max <= 0:
        parser.error(f"--column-max must be positive, not {args.column_max}")
    # Every stake of the run is a whole multiple of the base unit, so the table
    # can make them all when it can make the base unit.
    setup = simulated_table.DEFAULT_CURRENCIES[args.currency]
    if simulated_table.fewest_chips(simulated_table.to_cents(args.base_unit),
                                    setup.chip_cents) is None:
        chips = ", ".join(map(str, setup.chips))
        parser.error(f"--base-unit {args.base_unit} cannot be made from the table's chips ({chips})")
    for option, value in (("--open-seconds", args.open_seconds),
                          ("--closed-seconds", args.closed_seconds), ("--timeout", args.timeout)):
        if value <= 0:
            parser.error(f"{option} must be positive")
    if args.out.exists() and not args.out.is_dir():
        parser.error(f"--out {args.out} is a file, not a folder")
    try:
        parse_address(args.to, "--to")
    except (TypeError, ValueError) as error:
        parser.error(str(error))
    sender = os.environ.get(SENDER_VARIABLE)
    if sender:
        try:
            parse_address(sender, SENDER_VARIABLE)
        except (TypeError, ValueError) as error:
            parser.error(str(error))


# --- the host and the strategy --------------------------------------------------

def load_standin_host():
    """The stand-in `Rondavo` and `Live_Graph`, importable by those names from now on."""
    folder = str(STANDIN_HOST_DIR)
    if folder not in sys.path:
        sys.path.insert(0, folder)
    import Live_Graph
    import Rondavo

    for module in (Rondavo, Live_Graph):
        if not getattr(module, "IS_STANDIN", False):
            raise RunFailed(f"another {module.__name__} module is already loaded "
                            f"({getattr(module, '__file__', '?')}); the simulated table cannot run")
    return Rondavo, Live_Graph


def load_strategy(rondavo, live_graph):
    """The strategy module, bound to the stand-in host."""
    try:
        import Tovrek_Columns
    except ImportError as error:
        raise RunFailed(f"the strategy module Tovrek_Columns cannot be imported ({error}); "
                        f"install the package with pip first") from None
    # When a host module of another name was imported first, the strategy
    # module still talks to the simulated table.
    Tovrek_Columns.Rondavo = rondavo
    Tovrek_Columns.Live_Graph = live_graph
    return Tovrek_Columns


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


def _call(what, function, *args):
    try:
        return function(*args)
    except NotImplementedError as error:
        raise RunFailed(f"{what} is not available in this build of Tovrek_Columns ({error})") from None


def _seeded(seed):
    if seed is not None:
        random.seed(seed)


def _emit_progress(args):
    """The estimates print a progress line; with --json it goes to stderr so that
    stdout holds the one JSON object."""
    return contextlib.redirect_stdout(sys.stderr) if args.json else contextlib.nullcontext()


# --- play -------------------------------------------------------------------------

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


def _plotting_available():
    return importlib.util.find_spec("matplotlib") is not None


def run_play(args):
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
            _call("the live run", strategy.Tovrek_Columns_Strategy, casino, table, args.currency,
                  args.base_unit, args.balance, args.goal, args.max_loss, 1, args.to,
                  rondavo.VERSION, draw_chart)
        except RunFailed:
            raise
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
        _print_json(summary)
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


# --- estimate, optimal ------------------------------------------------------------

def run_estimate(args):
    rondavo, live_graph = load_standin_host()
    strategy = load_strategy(rondavo, live_graph)
    _seeded(args.seed)
    with _emit_progress(args):
        percentage = _call("the estimate", strategy.Tovrek_Columns_Percentage,
                           args.base_unit, args.balance, args.goal, args.max_loss)
    exact = _exact(exact_cli.estimate_figures, args, percentage)
    _report(args, {"command": "estimate", "base_unit": args.base_unit, "balance": args.balance,
                   "goal": args.goal, "max_loss": args.max_loss, "runs": 1000,
                   "percentage": percentage},
            f"win percentage: {percentage}% of 1000 simulated runs reach the goal "
            f"(base unit {args.base_unit}, balance {args.balance}, goal {args.goal}, "
            f"max loss {args.max_loss})",
            exact, exact_cli.print_estimate_figures)
    return 0


def run_optimal(args):
    rondavo, live_graph = load_standin_host()
    rondavo.reset()
    casino, table = rondavo.open_table(CASINO, TABLE)
    candidates = rondavo.get_base_units(casino, table, args.currency)
    strategy = load_strategy(rondavo, live_graph)
    _seeded(args.seed)
    with _emit_progress(args):
        base_unit, percentage = _call("the search", strategy.Tovrek_Columns_Optimal_Base_Unit,
                                      casino, table, args.currency, args.balance, args.goal,
                                      args.max_loss)
    exact = _exact(exact_cli.optimal_figures, args, candidates, base_unit, percentage)
    _report(args, {"command": "optimal", "currency": args.currency, "candidates": candidates,
                   "balance": args.balance, "goal": args.goal, "max_loss": args.max_loss,
                   "base_unit": base_unit, "percentage": percentage},
            f"optimal base unit: {base_unit} {args.currency}, win percentage {percentage}% "
            f"(candidates {', '.join(map(str, candidates))}; balance {args.balance}, "
            f"goal {args.goal}, max loss {args.max_loss})",
            exact, exact_cli.print_optimal_figures)
    return 0


def _report(args, result, line, exact, print_exact):
    """One JSON object, or the readable line followed by any exact figures."""
    if args.json:
        if exact is not None:
            result["exact"] = exact
        _print_json(result)
    else:
        print(line)
        if exact is not None:
            print_exact(exact)


def _exact(figures, args, *values):
    """The exact figures when --exact or --plot asks for them, else None."""
    if not exact_cli.wanted(args):
        return None
    try:
        return figures(args, *values)
    except exact_cli.ExactFailed as error:
        raise RunFailed(str(error)) from None


def _print_json(value):
    json.dump(value, sys.stdout, allow_nan=False)
    sys.stdout.write("\n")


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    args.check(args.parser, args)
    try:
        return args.run(args)
    except RunFailed as error:
        if args.json:
            _print_json({"command": args.command, "error": str(error)})
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
