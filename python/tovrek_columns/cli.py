"""The `tovrek-columns` command: play the strategy on the simulated table, or estimate it.

    tovrek-columns play       a dry run of the live strategy on a simulated table
    tovrek-columns estimate   the win percentage over 1000 simulated runs
    tovrek-columns optimal    the table's base unit with the best win percentage
    tovrek-columns sweep      the exact figures over a grid of settings
    tovrek-columns plan       the balance to bring and the base unit for a goal
    tovrek-columns host       the plug-in in a host's folder: install, check, uninstall
    tovrek-columns serve      the exact odds on a local page, live as the settings move

Each subcommand lives in its own module of `tovrek_columns.commands` with a
`register(commands)` function (see `commands.options.add_command`); a new one is
one module there and one entry in `COMMANDS`. The work the commands call lives
in the package's other modules, none of which imports from `commands`.
"""

import importlib
import sys

from tovrek_columns import __version__, console_events, output
from tovrek_columns.commands import COMMANDS
from tovrek_columns.errors import EXIT_FAILED, EXIT_INTERRUPTED, EXIT_REFUSED, RunFailed
from tovrek_columns.output import PROG
from tovrek_columns.settings import CommandParser, SettingsError


def build_parser(command=None):
    """The command's parser. With `command`, only that subcommand's module is imported and
    its options added; the others are listed by name and summary alone, which is all
    `--help` and a wrong command's error show of them."""
    parser = CommandParser(
        prog=PROG,
        description="The Tovrek Columns strategy on a simulated roulette table: a dry run of "
        "the live strategy, its win-percentage estimates and their exact odds.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for name, summary in COMMANDS.items():
        if command is None or name == command:
            importlib.import_module(f"tovrek_columns.commands.{name}").register(commands)
        else:
            commands.add_parser(name, help=summary)
    return parser


def _command_named(argv):
    """The subcommand `argv` names: the first word that is not an option (the command itself
    takes none with a value), or None."""
    word = next((arg for arg in argv if not arg.startswith("-")), None)
    return word if word in COMMANDS else ""


def main(argv=None):
    console_events.treat_break_and_close_as_ctrl_c()
    output.tolerant_streams()
    try:
        status = _main(argv)
        sys.stdout.flush()  # a full device is found here, not in the interpreter's exit
        return status
    except BrokenPipeError:
        # The reader of the output has gone (`| head`): end quietly, as other tools do.
        output.discard_stdout()
        return EXIT_FAILED
    except OSError as error:
        # The commands turn their own files' errors into one line; this is the output's
        # (a full device, a closed pipe), or an error no command foresaw.
        if error.filename is None:
            output.discard_stdout()
            line = f"cannot write the output: {error.strerror or error}"
        else:
            line = f"{error.filename}: {error.strerror or error}"
        print(f"{PROG}: error: {line}", file=sys.stderr, flush=True)
        return EXIT_FAILED


def _main(argv):
    argv = sys.argv[1:] if argv is None else list(argv)
    # Seen before parsing, so that a parsing error is JSON too.
    as_json, command = output.wants_json(argv), None
    try:
        args = build_parser(_command_named(argv)).parse_args(argv)
        as_json, command = args.json, args.command
        return args.run(args, args.check(args))
    except SettingsError as error:
        output.report_error(error, as_json=as_json, command=command)
        return EXIT_REFUSED
    except RunFailed as error:
        output.report_error(error, as_json=as_json, command=command)
        return EXIT_FAILED
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
