"""Loading the simulated-table host modules in the test process.

The test process keeps the recording host under the names `Rondavo` and
`Live_Graph`, so the simulated ones are loaded from their files under names of
their own, a fresh module (with fresh state) at every load.
"""

import importlib.util
import itertools

import pytest

from tovrek_columns import STANDIN_HOST_DIR
from tovrek_columns.clock import VirtualClock

_loads = itertools.count()


def load_standin(name):
    path = STANDIN_HOST_DIR / f"{name}.py"
    spec = importlib.util.spec_from_file_location(f"_standin_{name}_{next(_loads)}", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def clock():
    return VirtualClock(start=1_800_000_000.0)


@pytest.fixture
def rondavo(clock, tmp_path):
    """A fresh simulated-table host on a virtual clock, storing under tmp_path."""
    module = load_standin("Rondavo")
    module.configure(clock=clock, database=tmp_path / "runs.sqlite3", outbox=tmp_path / "outbox",
                     speech="console")
    return module


@pytest.fixture
def live_graph(tmp_path):
    module = load_standin("Live_Graph")
    module.configure(image_path=tmp_path / "chart.png")
    return module
