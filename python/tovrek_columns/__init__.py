"""The Tovrek Columns package: a simulated roulette table and the `tovrek-columns` command.

The stand-in host modules `Rondavo` and `Live_Graph` live in the folder
`STANDIN_HOST_DIR`; they are imported by those top-level names only after the
command has put that folder on the import path, so that they never shadow a
real host installed beside the package.
"""

import os

__version__ = "0.1.0"

# The folder as text, for the import path; `STANDIN_HOST_DIR` is its Path, made when asked
# for, since pathlib's import would cost every command's start-up.
STANDIN_HOST_FOLDER = os.path.join(os.path.dirname(os.path.realpath(__file__)), "standin_host")


def __getattr__(name):
    if name == "STANDIN_HOST_DIR":
        from pathlib import Path

        return Path(STANDIN_HOST_FOLDER)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
