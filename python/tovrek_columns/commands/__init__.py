"""The subcommands of `tovrek-columns`, one module each, named as the command: each parses its
options, checks them and prints; the work is in the package's library modules.

`COMMANDS` lists them with the line `--help` gives each, so that the command imports only the
module of the subcommand that runs (`cli.build_parser`).
"""

COMMANDS = {
    "play": "play the live strategy on a simulated table (a dry run)",
    "estimate": "the win percentage of one base unit over 1000 simulated runs",
    "optimal": "the table's base unit with the best win percentage",
    "sweep": "the exact figures over a grid of base units, goals and loss limits",
    "plan": "the balance to bring and the base unit for a goal, or the goal for a balance",
    "host": "install the plug-in into a host's folder, check it, or take it out",
    "serve": "the exact odds on a local page, live as the settings move",
}
