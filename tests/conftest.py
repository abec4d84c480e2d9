"""Fixtures shared by every folder: the recording host and the strategy module.

The recording host's folder and tests/ itself are on the import path through
the `pythonpath` setting in pyproject.toml, so `Rondavo`, `Live_Graph` and
`support.*` import by those names.
"""

import pytest

from host_recorder import recorder
from support.module_globals import globals_restored


@pytest.fixture
def host():
    """The recording host, reset to its default answers."""
    recorder.reset()
    yield recorder
    recorder.reset()


@pytest.fixture
def strategy(host):
    """The strategy module, with its host and standard globals restored after the test."""
    import Tovrek_Columns

    with globals_restored(Tovrek_Columns):
        yield Tovrek_Columns
