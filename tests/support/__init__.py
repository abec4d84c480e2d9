"""Helpers shared by the tests (importable as `support.*` through pytest's
`pythonpath` setting). Fixtures live in the conftest.py of the folder that uses
them; what is here is plain code.

    recording_host/      the scripted stand-in host, importable as `Rondavo` and `Live_Graph`
    interpreters.py      code run in a fresh interpreter, a second interpreter or module object;
                         children that Ctrl-C stops
    module_globals.py    a module's globals restored after a block
    leaks.py             reference-leak checks
    virtual_clock.py     a clock for the strategy module's `time` and `datetime` globals
    live.py, simulation.py, installer.py, standin.py   helpers of one folder's tests
    *_reference.py       plain-Python models the modules are checked against
"""

from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent
RECORDING_HOST = TESTS / "support" / "recording_host"
# What a child interpreter needs on its path to import what the tests import.
IMPORT_PATH = (TESTS, RECORDING_HOST)
