"""The page's settings, read as the command reads its options.

A request names settings by field (`base_unit`, `goal`, ...); each field is the
command's option (`--base-unit`), its text read as the command's parser reads
it (`settings.read_option`), and the settings built and checked by the
command's own builders, so the page refuses what the command refuses, with the
command's one-line error in the page's words (`page_words`). Only the fields listed here are taken: no file, folder or address comes
from the page; where a dry run needs a folder the server makes one of its own.
A new field is one entry here.
"""

from __future__ import annotations

import contextlib
import re

from tovrek_columns import settings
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
# What a dry run of the page always is: no chart, no speech.
PLAY_FIXED = {"no_chart": True, "speech": "off"}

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


def values(fields, body) -> dict:
    """The settings that the fields of `body` named in `fields` give, by setting name. A
    field left empty takes the command's default."""
    if not isinstance(body, dict):
        raise SettingsError("the settings must be a JSON object")
    found = {}
    for name, flag in fields.items():
        value = body.get(name)
        if value is None or (isinstance(value, str) and not value.strip()):
            continue
        found[flag[2:].replace("-", "_")] = settings.read_option(flag, _text(flag, value))
    return found


@contextlib.contextmanager
def _in_page_words():
    """A refusal of the command's checks in the page's words."""
    try:
        yield
    except SettingsError as error:
        raise SettingsError(page_words(error)) from None


def exact(body) -> settings.ExactSettings:
    """The settings of `estimate --exact`."""
    with _in_page_words():
        return settings.exact_settings(values(EXACT, body))


def grid(body) -> settings.GridSettings:
    """The settings of `sweep` for one base unit, within the page's grid bound."""
    with _in_page_words():
        grid, _ = settings.grid_settings(values(GRID, body))
    if grid.base_units is None or len(grid.base_units) != 1:
        raise SettingsError("the grid takes one base unit")
    points = len(grid.goals) * len(grid.max_losses)
    if points > MAX_GRID_POINTS:
        raise SettingsError(
            f"the grid has {points} points, more than the page's {MAX_GRID_POINTS}; "
            f"fewer goals or loss limits"
        )
    return grid


def play(body, out, *, batch=False) -> settings.SessionSettings:
    """The settings of a dry run (or with `batch` of `play --sessions N`), checked,
    storing into the server's own folder `out`."""
    with _in_page_words():
        found = values(BATCH if batch else PLAY, body)
        if batch and "sessions" not in found:
            raise SettingsError("give the number of sessions")
        session = settings.session_settings({**found, **PLAY_FIXED, "out": out})
    if batch and session.sessions > MAX_BATCH_SESSIONS:
        raise SettingsError(
            f"Sessions {session.sessions} is more than the page plays at once ({MAX_BATCH_SESSIONS})"
        )
    return session
