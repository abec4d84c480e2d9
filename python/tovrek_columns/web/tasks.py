"""What a worker process computes for the page.

Each task is `task(settings, send)`: what it sends goes to the page as it
comes (a dry run's spins), what it returns is the answer. The settings arrive
checked by the server (`fields`), as the command's own settings types; a task
that cannot give figures raises `TaskFailed` with the one-line message the
command would print.
"""

from __future__ import annotations

import contextlib
import io
import os
import shutil
import tempfile
from pathlib import Path

from tovrek_columns import sweep_grid
from tovrek_columns.console_events import ignore_interrupts
from tovrek_columns.errors import RunFailed
from tovrek_columns.exact_figures import ExactFailed, odds_figures
from tovrek_columns.web.fields import page_words

GRID_THREADS = 4  # analyses at once within one grid request
# What a play summary holds that is the server's business: its folders and files.
SERVER_PATHS = ("report", "chart", "database", "records", "spins_file", "plot")


class TaskFailed(Exception):
    """The task could not give its answer; the message is one line for the user."""


def exact(question, send):
    """The exact figures of `estimate --exact --json`, without the 1000-run estimate."""
    try:
        figures = odds_figures(question)[1]
    except ExactFailed as error:
        raise TaskFailed(page_words(error)) from None
    if "error" in figures:
        figures["error"] = page_words(figures["error"])
    return figures


def grid(settings, send):
    """The sweep's points over goal x loss limit for one base unit, in grid order."""
    points = sweep_grid.grid(
        list(settings.base_units), settings.balance, settings.goals, settings.max_losses
    )
    sweep_grid.run_points(
        points,
        settings.max_states,
        min(GRID_THREADS, os.cpu_count() or 1),
        rule={"rule": settings.rule, "column_max": settings.column_max},
    )
    return {"points": [point.as_dict() for point in points]}


@contextlib.contextmanager
def _scratch(session):
    """The settings with their --out folder made fresh, and removed after."""
    folder = tempfile.mkdtemp(prefix="tovrek-columns-web-")
    try:
        yield session.replace(out=Path(folder))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def _answer(summary):
    """A summary without what is the server's business."""
    return {key: value for key, value in summary.items() if key not in SERVER_PATHS}


def play(session, send):
    """A dry run: each spin's row sent as the table settles it, then the command's summary."""
    from tovrek_columns import standin_session

    try:
        with _scratch(session) as scratch:
            played = standin_session.play(
                scratch, speech_to=io.StringIO(), on_spin=lambda row: send({"row": row})
            )
    except RunFailed as error:
        raise TaskFailed(page_words(error)) from None
    answer = _answer(played.summary)
    answer.pop("spin_log", None)  # every row has been sent
    return answer


class _Unseen:
    """The progress of a batch nobody watches."""

    def show(self, done, final=False):
        pass


def batch(session, send):
    """`play --sessions N --json`: the spread of N sessions."""
    from tovrek_columns import session_batch

    try:
        with _scratch(session) as scratch:
            summary = session_batch.play_sessions(scratch, _Unseen(), io.StringIO())[1]
    except RunFailed as error:
        raise TaskFailed(page_words(error)) from None
    return _answer(dict(summary, csv=None))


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
