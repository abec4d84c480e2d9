"""The Tovrek Columns package: a simulated roulette table and the `tovrek-columns` command.

The stand-in host modules `Rondavo` and `Live_Graph` live in the folder
`STANDIN_HOST_DIR`; they are imported by those top-level names only after the
command has put that folder on the import path, so that they never shadow a
real host installed beside the package.
"""

from pathlib import Path

__version__ = "0.1.0"

STANDIN_HOST_DIR = Path(__file__).resolve().parent / "standin_host"
