"""The page's settings as the command's own options.

A request names settings by field (`base_unit`, `goal`, ...); each becomes the
command's option (`--base-unit=...`) and the command's parser and checks take
it from there, so the page gets the very one-line errors the command gives.
Only the fields listed here are taken: no file, folder or address comes from
the page; where a command needs a folder the server makes one of its own.
"""

from __future__ import annotations

import re

from tovrek_columns.settings import SettingsError

# What one request may ask for, beyond the command's own limits.
MAX_GRID_POINTS = 625  # 25 x 25
MAX_BATCH_SESSIONS = 2000
MAX_FIELD_LENGTH = 64

MONEY = {"balance": "--balance", "goal": "--goal", "max_loss": "--max-loss"}
RULE = {"rule": "--rule", "column_max": "--column-max"}
EXACT = {"base_unit": "--base-unit", **MONEY, **RULE, "max_states": "--max-states"}
GRID = {
    "base_unit": "--base-units",
    "balance": "--balance",
    "goals": "--goals",
    "max_losses": "--max-losses",
    "currency": "--currency",
    **RULE,
}
PLAY = {
    "base_unit": "--base-unit",
    **MONEY,
    "currency": "--currency",
    "column_max": "--column-max",
    "seed": "--seed",
}
BATCH = {**PLAY, "sessions": "--sessions"}

# The page's name of each option its fields become, for its errors.
LABELS = {
    "--base-unit": "Base unit",
    "--base-units": "Base unit",
    "--balance": "Balance",
    "--goal": "Goal",
    "--goals": "Goals",
    "--max-loss": "Loss limit",
    "--max-losses": "Loss limits",
    "--rule": "Rule",
    "--max-states": "State budget",
    "--currency": "Currency",
    "--column-max": "Column maximum",
    "--seed": "Seed",
    "--sessions": "Sessions",
}


def page_words(message) -> str:
    """A command's one-line error in the page's words: its fields by their labels."""
    text = re.sub(r"argument (--[a-z][a-z-]*): ", lambda m: f"{m[1]}: ", str(message))
    text = text.replace("invalid int value", "not a whole number")
    return re.sub(r"--[a-z][a-z-]*", lambda m: LABELS.get(m[0], m[0]), text)


def _text(flag, value) -> str:
    label = LABELS.get(flag, flag)
    if isinstance(value, bool) or not isinstance(value, (str, int, float)):
        raise SettingsError(f"{label} must be a number or a word, not {type(value).__name__}")
    text = str(value).strip()
    if len(text) > MAX_FIELD_LENGTH:
        raise SettingsError(f"{label} is too long ({len(text)} characters)")
    return text


def argv(command, fields, body, *fixed) -> list[str]:
    """The command line for `command`: the fixed options, then each field of `body`
    that `fields` names, as `--option=value` so that a value can never be read as
    another option. A field left empty takes the command's default."""
    if not isinstance(body, dict):
        raise SettingsError("the settings must be a JSON object")
    line = [command, *fixed]
    for name, flag in fields.items():
        value = body.get(name)
        if value is None or (isinstance(value, str) and not value.strip()):
            continue
        line.append(f"{flag}={_text(flag, value)}")
    return line


def _parse(line):
    from tovrek_columns.cli import build_parser

    return build_parser().parse_args(line)


def defaults(command):
    """The command's options as it takes them when none is given."""
    return _parse([command])


def checked(line):
    """The parsed and checked options of a command line (SettingsError, in the page's
    words, when refused)."""
    try:
        args = _parse(line)
        args.check(args)
    except SettingsError as error:
        raise SettingsError(page_words(error)) from None
    return args


def exact(body):
    """The settings of `estimate --exact`."""
    return checked(argv("estimate", EXACT, body, "--exact"))


def grid(body):
    """The settings of `sweep` for one base unit, within the page's grid bound."""
    args = checked(argv("sweep", GRID, body))
    if args.base_units is None or len(args.base_units) != 1:
        raise SettingsError("the grid takes one base unit")
    points = len(args.goals) * len(args.max_losses)
    if points > MAX_GRID_POINTS:
        raise SettingsError(
            f"the grid has {points} points, more than the page's {MAX_GRID_POINTS}; "
            f"fewer goals or loss limits"
        )
    return args


def play(body, out, *, batch=False):
    """The command line of a dry run (or with `batch` of `play --sessions N`), checked,
    storing into the server's own folder `out`."""
    fields = BATCH if batch else PLAY
    line = argv("play", fields, body, "--json", "--no-chart", "--speech=off", f"--out={out}")
    if batch and "--sessions=" not in " ".join(line):
        raise SettingsError("give the number of sessions")
    args = checked(line)
    if batch and args.sessions > MAX_BATCH_SESSIONS:
        raise SettingsError(
            f"Sessions {args.sessions} is more than the page plays at once ({MAX_BATCH_SESSIONS})"
        )
    return line
