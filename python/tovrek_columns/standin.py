"""The stand-in host (`Rondavo`, `Live_Graph` from `standin_host/`) and the strategy module
bound to it: what every command that plays or estimates runs on."""

import random
import sys

from tovrek_columns import STANDIN_HOST_FOLDER
from tovrek_columns.errors import RunFailed

CASINO = "Stand-in Casino"
TABLE = "Table 1"


def load_standin_host():
    """The stand-in `Rondavo` and `Live_Graph`, importable by those names from now on."""
    if STANDIN_HOST_FOLDER not in sys.path:
        sys.path.insert(0, STANDIN_HOST_FOLDER)
    import Live_Graph
    import Rondavo

    for module in (Rondavo, Live_Graph):
        if not getattr(module, "IS_STANDIN", False):
            raise RunFailed(
                f"another {module.__name__} module is already loaded "
                f"({getattr(module, '__file__', '?')}); the simulated table cannot run"
            )
    return Rondavo, Live_Graph


def load_strategy(rondavo, live_graph):
    """The strategy module, bound to the stand-in host."""
    try:
        import Tovrek_Columns
    except ImportError as error:
        raise RunFailed(
            f"the strategy module Tovrek_Columns cannot be imported ({error}); "
            f"install the package with pip first"
        ) from None
    # When a host module of another name was imported first, the strategy
    # module still talks to the simulated table.
    Tovrek_Columns.Rondavo = rondavo
    Tovrek_Columns.Live_Graph = live_graph
    return Tovrek_Columns


def seeded(seed):
    """Seeds the shared random generator the strategy's estimates draw from, when asked."""
    if seed is not None:
        random.seed(seed)
