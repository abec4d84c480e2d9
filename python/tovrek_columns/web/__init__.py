"""`tovrek-columns serve`: a local page of the exact figures, live as the settings move.

- `fields`: the page's fields read as the command's own options and checked
  by the command's own checks, so the page refuses what the command refuses;
- `tasks`: what a worker process computes (exact figures, a grid, a dry run, a batch);
- `workers`: the small pool of worker processes, where a superseded solve is
  ended by ending its process;
- `app`: the ASGI application (routes, the Host and Origin guard), needing the
  `web` extra (starlette, plotly's script);
- `server`: binds the socket, prints the address and runs uvicorn.

Only `app` and `server` import the web libraries, and only when the page is
served; `missing()` names what is not installed.
"""

from __future__ import annotations

import importlib.util

INSTALL_HINT = 'pip install "tovrek-columns[web]"'  # quoted as every shell takes it
REQUIRED = ("starlette", "uvicorn", "plotly")


def missing() -> list[str]:
    """The web libraries that are not installed."""
    return [name for name in REQUIRED if importlib.util.find_spec(name) is None]
