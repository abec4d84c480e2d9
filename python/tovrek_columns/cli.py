"""The `tovrek-columns` command: play the strategy on the simulated table, or estimate it.

    tovrek-columns play       a dry run of the live strategy on a simulated table
    tovrek-columns estimate   the win percentage over 1000 simulated runs
    tovrek-columns optimal    the table's base unit with the best win percentage
    tovrek-columns host       the plug-in in a host's folder: install, check, uninstall

Each subcommand lives in its own module with a `register(commands)` function
(see `cli_common.add_command`); a new one is one module and one entry in `COMMANDS`.
"""

import argparse
import sys

from tovrek_columns import __version__, estimate_cli, host_install, play_cli
from tovrek_columns.cli_common import RunFailed, print_json

PROG = "tovrek-columns"
COMMANDS = (play_cli, estimate_cli, host_install)


def build_parser():
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="The Tovrek Columns strategy on a simulated roulette table: a dry run of "
                    "the live strategy, and its win-percentage estimates.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for module in COMMANDS:
        module.register(commands)
    return parser


def main(argv=None):
    args = build_parser().parse_args(argv)
    args.check(args)
    try:
        return args.run(args)
    except RunFailed as error:
        if args.json:
            print_json({"command": args.command, "error": str(error)})
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
