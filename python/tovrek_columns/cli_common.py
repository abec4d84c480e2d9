"""What the subcommands of `tovrek-columns` share: the error they stop with, the
option groups, the kinds of option several of them declare, and the stand-in host.
The checks of the settings are in `settings`.

A subcommand lives in a module of its own with a `register(commands)` function
that adds it through `add_command`; `cli.py` lists those modules.
"""

import argparse
import contextlib
import random
import sys
from pathlib import Path

from tovrek_columns import STANDIN_HOST_DIR, simulated_table
from tovrek_columns.settings import amount, amounts

CASINO = "Stand-in Casino"
TABLE = "Table 1"


class RunFailed(Exception):
    """The run could not be completed; the message is one line for the user."""


def add_command(commands, name, *, run, check, **options):
    """Adds subcommand `name`: `check(args)` vets its settings (raising
    `settings.SettingsError`) before `run(args)` returns the exit status."""
    parser = commands.add_parser(name, **options)
    # Commands without --json report their errors as text only.
    parser.set_defaults(json=False)
    parser.set_defaults(run=run, check=check)
    return parser


# --- option groups ---------------------------------------------------------------------

def json_options():
    parent = argparse.ArgumentParser(add_help=False)
    parent.add_argument("--json", action="store_true",
                        help="print one JSON object instead of readable lines")
    return parent


def money_options():
    parent = argparse.ArgumentParser(add_help=False)
    add_balance(parent)
    parent.add_argument("--goal", type=amount, default=20, metavar="AMOUNT",
                        help="profit to reach above the starting balance (default: %(default)s)")
    parent.add_argument("--max-loss", type=amount, default=50, metavar="AMOUNT",
                        help="loss limit below the starting balance (default: %(default)s)")
    return parent


def add_balance(parser):
    parser.add_argument("--balance", type=amount, default=100, metavar="AMOUNT",
                        help="starting balance (default: %(default)s)")


def currency_options():
    parent = argparse.ArgumentParser(add_help=False)
    parent.add_argument("--currency", default="EUR",
                        choices=sorted(simulated_table.DEFAULT_CURRENCIES),
                        help="currency of the table (default: %(default)s)")
    return parent


def add_base_unit(parser):
    parser.add_argument("--base-unit", type=amount, default=1, metavar="AMOUNT",
                        help="stake per column of a fresh progression (default: %(default)s)")


def add_seed(parser, help):
    parser.add_argument("--seed", type=int, default=None, help=help)


# --- kinds of option -------------------------------------------------------------------
# `parser` may be an argument group; `help` is the option's own text.

def add_file_option(parser, flag, help):
    """A file to read or write, none by default."""
    parser.add_argument(flag, type=Path, default=None, metavar="FILE", help=help)


def add_count_option(parser, flag, default, help):
    parser.add_argument(flag, type=int, default=default, metavar="N", help=help)


def add_amounts_option(parser, flag, default, help):
    """Amounts a,b,c or an inclusive range start:stop:step."""
    parser.add_argument(flag, type=amounts, default=default, metavar="LIST", help=help)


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
