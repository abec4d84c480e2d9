"""What the subcommands of `tovrek-columns` share: how one is added, the option
groups and the kinds of option several of them declare. The checks of the
settings are in `tovrek_columns.settings`.

A subcommand lives in a module of its own in this folder with a
`register(commands)` function that adds it through `add_command`; `COMMANDS`
in `commands/__init__.py` lists them.
"""

import contextlib
import sys

from tovrek_columns.commands import COMMANDS
from tovrek_columns.errors import RunFailed
from tovrek_columns.output import PROG
from tovrek_columns.settings import (
    OPTIONS,
    ExactSettings,
    SessionSettings,
    parse_amount,
    parse_amounts,
    path,
)


def add_command(commands, name, description, *, run, check):
    """Adds subcommand `name`, with its line of `COMMANDS` for the list of commands
    and the `description` its --help opens with: `check(args)` returns its checked
    settings (or raises `settings.SettingsError`), with which `run(args, settings)`
    returns the exit status."""
    parser = commands.add_parser(name, help=COMMANDS[name], description=description)
    # Commands without --json report their errors as text only.
    parser.set_defaults(json=False)
    parser.set_defaults(run=run, check=check)
    return parser


# --- option groups ---------------------------------------------------------------------


def add_shared_options(parser, *, money=False, currency=False):
    """The options that lead most commands' lists: --json, then with `money` the
    run's --balance, --goal and --max-loss, and with `currency` the table's
    --currency."""
    parser.add_argument(
        "--json", action="store_true", help="print one JSON object instead of readable lines"
    )
    if money:
        add_balance(parser)
        add_amount_option(
            parser,
            "--goal",
            ExactSettings.goal,
            "profit to reach above the starting balance (default: %(default)s)",
        )
        add_amount_option(
            parser,
            "--max-loss",
            ExactSettings.max_loss,
            "loss limit below the starting balance (default: %(default)s)",
        )
    if currency:
        parser.add_argument(
            "--currency",
            default=SessionSettings.currency,
            choices=OPTIONS["--currency"].choices(),
            help="currency of the table (default: %(default)s)",
        )


def add_balance(parser):
    add_amount_option(
        parser, "--balance", ExactSettings.balance, "starting balance (default: %(default)s)"
    )


def add_base_unit(parser):
    add_amount_option(
        parser,
        "--base-unit",
        ExactSettings.base_unit,
        "stake per column of a fresh progression (default: %(default)s)",
    )


def add_seed(parser, help):
    parser.add_argument("--seed", type=int, default=None, help=help)


# --- kinds of option -------------------------------------------------------------------
# `parser` may be an argument group; `help` is the option's own text.


def add_file_option(parser, flag, help):
    """A file to read or write, none by default."""
    parser.add_argument(flag, type=path, default=None, metavar="FILE", help=help)


def add_amount_option(parser, flag, default, help, metavar="AMOUNT"):
    """An amount of money (or a percentage) as `settings.parse_amount` reads it."""
    parser.add_argument(flag, type=parse_amount, default=default, metavar=metavar, help=help)


def add_count_option(parser, flag, default, help):
    parser.add_argument(flag, type=int, default=default, metavar="N", help=help)


def add_analysis_options(parser, states_help):
    """--max-states (default: the default budget) and --threads of the exact analysis."""
    add_count_option(
        parser,
        "--max-states",
        None,
        states_help + " (default: what takes about a "
        "minute and 1 GB here, estimated before the analysis starts)",
    )
    add_count_option(
        parser,
        "--threads",
        None,
        "threads of one exact analysis (default: every "
        "core the process may use; the figures are the same whatever it is)",
    )


def add_rule_options(parser):
    """--rule and --column-max: whose rule the exact figures follow, and the live rule's
    column maximum (the checks resolve them)."""
    parser.add_argument(
        "--rule",
        choices=("simulated", "live"),
        default=None,
        help="whose rule the exact figures follow: the simulated run's (the default, with "
        "no column maximum), or the live run's that `play` plays, its stake arithmetic, "
        "its goal and loss tests and its stop at the table's column maximum (the default "
        "with --column-max)",
    )
    add_amount_option(
        parser,
        "--column-max",
        None,
        "the table's maximum stake on one column, where the live rule's session stops "
        "(implies --rule live; default there: the simulated table's, as play)",
    )


def rule_of(settings) -> dict:
    """The rule of checked settings as `exact_odds` takes it."""
    return {"rule": settings.rule, "column_max": settings.column_max}


def add_workers_option(parser):
    """--workers N of the commands that run exact analyses side by side
    (`settings.check_workers`)."""
    add_count_option(parser, "--workers", None, "analyses at once (default: one per core)")


def add_amounts_option(parser, flag, default, help):
    """Amounts a,b,c or an inclusive range start:stop:step."""
    parser.add_argument(flag, type=parse_amounts, default=default, metavar="LIST", help=help)


# --- output ----------------------------------------------------------------------------


def progress_to_stderr(args):
    """The estimates print a progress line; with --json it goes to stderr so that
    stdout holds the one JSON object."""
    return contextlib.redirect_stdout(sys.stderr) if args.json else contextlib.nullcontext()


def print_notes(notes):
    """The checks' notes on the settings, a line each on stderr."""
    for note in notes:
        print(f"{PROG}: note: {note}", file=sys.stderr)


def write_table(path, text):
    """Writes a CSV file whole (beside, then moved over the old one); its absolute path, or
    RunFailed with one line."""
    from tovrek_columns.file_replace import write_file

    try:
        write_file(path, text)
    except OSError as error:
        raise RunFailed(f"cannot write {path}: {error.strerror or error}") from None
    return str(path.resolve())
