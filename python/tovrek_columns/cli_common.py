"""What the subcommands of `tovrek-columns` share: the error they stop with, the
option types and groups, the checks of the money settings, and the stand-in host.

A subcommand lives in a module of its own with a `register(commands)` function
that adds it through `add_command`; `cli.py` lists those modules.
"""

import argparse
import contextlib
import decimal
import json
import random
import sys

from tovrek_columns import STANDIN_HOST_DIR, simulated_table

CASINO = "Stand-in Casino"
TABLE = "Table 1"


class RunFailed(Exception):
    """The run could not be completed; the message is one line for the user."""


def add_command(commands, name, *, run, check, **options):
    """Adds subcommand `name`: `check(parser, args)` vets its settings (stopping
    with `parser.error`), then `run(args)` returns the exit status."""
    parser = commands.add_parser(name, **options)
    # Commands without --json report their errors as text only.
    parser.set_defaults(json=False)
    parser.set_defaults(run=run, check=lambda args: check(parser, args))
    return parser


# --- option types and groups --------------------------------------------------------

def number(text):
    """A money value as the user wrote it: an int when it has no fraction."""
    try:
        value = decimal.Decimal(text.strip())
    except decimal.InvalidOperation:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not value.is_finite():
        raise argparse.ArgumentTypeError(f"not a finite number: {text!r}")
    return int(value) if value == value.to_integral_value() else float(value)


def seconds(text):
    value = number(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}")
    return value


def json_options():
    parent = argparse.ArgumentParser(add_help=False)
    parent.add_argument("--json", action="store_true",
                        help="print one JSON object instead of readable lines")
    return parent


def money_options():
    parent = argparse.ArgumentParser(add_help=False)
    parent.add_argument("--balance", type=number, default=100, metavar="AMOUNT",
                        help="starting balance (default: %(default)s)")
    parent.add_argument("--goal", type=number, default=20, metavar="AMOUNT",
                        help="profit to reach above the starting balance (default: %(default)s)")
    parent.add_argument("--max-loss", type=number, default=50, metavar="AMOUNT",
                        help="loss limit below the starting balance (default: %(default)s)")
    return parent


def currency_options():
    parent = argparse.ArgumentParser(add_help=False)
    parent.add_argument("--currency", default="EUR",
                        choices=sorted(simulated_table.DEFAULT_CURRENCIES),
                        help="currency of the table (default: %(default)s)")
    return parent


def add_base_unit(parser):
    parser.add_argument("--base-unit", type=number, default=1, metavar="AMOUNT",
                        help="stake per column of a fresh progression (default: %(default)s)")


def check_money(parser, args):
    if args.balance <= 0:
        parser.error(f"--balance must be positive, not {args.balance}")
    if args.max_loss < 0:
        parser.error(f"--max-loss must not be negative, not {args.max_loss}")


def check_base_unit(parser, args):
    # With a unit of 0 a simulated run would never end.
    if args.base_unit <= 0:
        parser.error(f"--base-unit must be positive, not {args.base_unit}")


# --- the host and the strategy --------------------------------------------------------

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


# --- output ----------------------------------------------------------------------------

def seeded(seed):
    if seed is not None:
        random.seed(seed)


def progress_to_stderr(args):
    """The estimates print a progress line; with --json it goes to stderr so that
    stdout holds the one JSON object."""
    return contextlib.redirect_stdout(sys.stderr) if args.json else contextlib.nullcontext()


def print_json(value):
    json.dump(value, sys.stdout, allow_nan=False)
    sys.stdout.write("\n")
