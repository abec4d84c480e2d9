"""Fixtures of the strategy module's tests."""

import sys

import pytest

from support import simulation_reference
from support.module_globals import globals_restored
from support.virtual_clock import VirtualClock


@pytest.fixture(autouse=True)
def default_sender(monkeypatch):
    """Runs send their reports from the default sender unless a test sets one."""
    monkeypatch.delenv("TOVREK_COLUMNS_SENDER", raising=False)


@pytest.fixture
def module_clock(strategy, host):
    """A virtual clock bound as the strategy module's `time` and `datetime`, its
    calls recorded in the host's trace."""
    return VirtualClock(recorder=host).install(strategy)


@pytest.fixture
def reference():
    """The plain-Python model of the simulated run, with its globals restored after the test."""
    with globals_restored(simulation_reference):
        yield simulation_reference


@pytest.fixture(scope="session")
def probe():
    """The probe module: native pieces of the modules built on their own with their flags."""
    try:
        from tovrek_columns import _round2_probe
    except ImportError:
        if sys.platform == "win32":  # the cibuildwheel wheels are built without it
            pytest.skip("the probe module is not built (TOVREK_TEST_PROBES=ON builds it)")
        pytest.fail(
            "the probe module is not built: install with TOVREK_TEST_PROBES=ON, "
            "as scripts/test.sh does"
        )
    return _round2_probe
