"""The package's layers as its imports keep them (scripts/import_contract.py, which
`scripts/format.sh --check` runs): the library below the commands and the page, the page not
above the command line, and only charts.py drawing."""

import importlib.util
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "import_contract.py"


def _contract():
    spec = importlib.util.spec_from_file_location("import_contract", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_package_keeps_its_layers():
    assert _contract().violations() == []


def test_an_import_across_the_layers_is_named_even_inside_a_function(tmp_path):
    files = {
        "risk.py": "def f():\n    from tovrek_columns.commands import options\n",
        "web/tasks.py": "from tovrek_columns import cli\n",
        "web/app.py": "from .. import settings\n",  # the library: allowed
        "commands/plan.py": "from tovrek_columns import cli, sweep_grid\n",  # allowed
        "sweep_grid.py": "import matplotlib.pyplot as plt\n",
        "charts.py": "import matplotlib\n",  # allowed
    }
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(exist_ok=True)
        path.write_text(text)
    assert _contract().violations(tmp_path) == [
        "risk.py:2: imports tovrek_columns.commands: the library is below the commands and "
        "the page",
        "sweep_grid.py:1: imports matplotlib: only charts.py draws",
        "web/tasks.py:1: imports tovrek_columns.cli: the page is not above the command line",
    ]
