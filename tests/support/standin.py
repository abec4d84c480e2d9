"""Loading the simulated-table host modules in the test process.

The test process keeps the recording host under the names `Rondavo` and
`Live_Graph`, so the simulated ones are loaded from their files under names of
their own, a fresh module (with fresh state) at every load.
"""

import importlib.util
import itertools

from tovrek_columns import STANDIN_HOST_DIR

_loads = itertools.count()


def load_standin(name):
    path = STANDIN_HOST_DIR / f"{name}.py"
    spec = importlib.util.spec_from_file_location(f"_standin_{name}_{next(_loads)}", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
