"""What a worker process computes for the page.

Each task is `task(payload, send)`: what it sends goes to the page as it
comes (a dry run's spins), what it returns is the answer. The amounts arrive
parsed and checked by the server (`forms`); a task that cannot give figures
raises `TaskFailed` with the one-line message the command would print.
"""

from __future__ import annotations

import contextlib
import io
import json
import os
import shutil
import tempfile
from types import SimpleNamespace

from tovrek_columns import sweep_grid
from tovrek_columns.console_events import ignore_interrupts
from tovrek_columns.exact_figures import ExactFailed, odds_figures
from tovrek_columns.web.forms import page_words

GRID_THREADS = 4  # analyses at once within one grid request
# What a play summary holds that is the server's business: its folders and files.
SERVER_PATHS = ("report", "chart", "database", "records", "spins_file", "plot")


class TaskFailed(Exception):
    """The task could not give its answer; the message is one line for the user."""


def exact(values, send):
    """The exact figures of `estimate --exact --json`, without the 1000-run estimate."""
    try:
        figures = odds_figures(SimpleNamespace(**values))[1]
    except ExactFailed as error:
        raise TaskFailed(page_words(error)) from None
    if "error" in figures:
        figures["error"] = page_words(figures["error"])
    return figures


def grid(values, send):
    """The sweep's points over goal x loss limit for one base unit, in grid order."""
    points = sweep_grid.grid(
        [values["base_unit"]], values["balance"], values["goals"], values["max_losses"]
    )
    sweep_grid.run_points(
        points,
        values["max_states"],
        min(GRID_THREADS, os.cpu_count() or 1),
        rule=values.get("rule"),
    )
    return {"points": [point.as_dict() for point in points]}


def _command(line):
    """Runs the command line in this process; its JSON answer, or TaskFailed."""
    from tovrek_columns import cli

    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = cli.main(line)
    text = out.getvalue().strip().splitlines()
    answer = json.loads(text[-1]) if text else {}
    if status != 0:
        raise TaskFailed(
            page_words(answer.get("error") or err.getvalue().strip() or f"exit status {status}")
        )
    for key in SERVER_PATHS:
        answer.pop(key, None)
    return answer


@contextlib.contextmanager
def _scratch(line):
    """The command line with its --out folder made fresh, and removed after."""
    folder = tempfile.mkdtemp(prefix="tovrek-columns-web-")
    try:
        yield [f"--out={folder}" if part.startswith("--out=") else part for part in line]
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def play(line, send):
    """A dry run: each spin's row sent as the table settles it, then the command's summary."""
    from tovrek_columns import play_session

    base = play_session.SpinLog

    class StreamingLog(base):
        def _emit(self, spin):
            super()._emit(spin)
            send({"row": self.rows[-1]})

    play_session.SpinLog = StreamingLog
    try:
        with _scratch(line) as scratch:
            answer = _command(scratch)
    finally:
        play_session.SpinLog = base
    answer.pop("spin_log", None)  # every row has been sent
    return answer


def batch(line, send):
    """`play --sessions N --json`: the spread of N sessions."""
    with _scratch(line) as scratch:
        return _command(scratch)


TASKS = {"exact": exact, "grid": grid, "play": play, "batch": batch}


def serve(connection):
    """A worker's loop: one task at a time, its events and answer sent back."""
    # Ctrl-C (or Ctrl-Break) in the terminal reaches the whole process group; the
    # server ends its workers itself, after the requests in flight.
    ignore_interrupts()
    while True:
        try:
            name, payload = connection.recv()
        except (EOFError, OSError):
            return
        try:
            answer = TASKS[name](payload, lambda event: connection.send(("event", event)))
            connection.send(("done", answer))
        except TaskFailed as error:
            connection.send(("failed", str(error)))
        except Exception as error:  # one line for the page; the worker goes on
            connection.send(("failed", f"{type(error).__name__}: {error}"))
