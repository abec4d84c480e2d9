"""Shared by the installer tests: the host's page and script, the built module,
and the line the installer prints for an error."""

import importlib.util
from pathlib import Path

NAME = "Add_strategy_Tovrek_Columns"
# The host's page and its script, as the host ships them.
FIXTURES = Path(__file__).resolve().parent.parent / "installer" / "fixtures"


def built_module():
    return Path(importlib.util.find_spec(NAME).origin)


def interpreter_error(action):
    """The line the installer prints for the error that `action` raises in the interpreter."""
    try:
        action()
    except Exception as error:
        return f"An error occurred: {error}\n"
    raise AssertionError("no error")
