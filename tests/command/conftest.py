"""Fixtures of the command's tests: the simulated-table host modules, loaded
fresh in the test process on a virtual clock."""

import pytest

from support.standin import load_standin
from tovrek_columns.clock import VirtualClock


@pytest.fixture
def table_clock():
    """The simulated table's virtual clock."""
    return VirtualClock(start=1_800_000_000.0)


@pytest.fixture
def rondavo(table_clock, tmp_path):
    """A fresh simulated-table host on a virtual clock, storing under tmp_path."""
    module = load_standin("Rondavo")
    module.configure(
        clock=table_clock,
        database=tmp_path / "runs.sqlite3",
        outbox=tmp_path / "outbox",
        speech="console",
    )
    return module


@pytest.fixture
def live_graph(tmp_path):
    module = load_standin("Live_Graph")
    module.configure(image_path=tmp_path / "chart.png")
    yield module
    module.reset()  # no drawing process outlives the test
