"""A file written whole beside its place and moved over it, the move retried while the platform
refuses it for a moment: every writer of the package that replaces a file goes through
`write_beside`, so that a reader sees the old file or the new one, never part of one.

On Windows a file that another process holds open (a virus scanner, the
search indexer, a picture viewer, the host's own page view) cannot be replaced
until it lets go: os.replace raises PermissionError. The move is retried for
about a second, pausing longer each time, before that error stands; the file
replaced stays whole either way.
"""

import contextlib
import os
import tempfile
import time
from pathlib import Path

# The pauses between attempts: about a second in all.
REPLACE_PAUSES = (0.01, 0.02, 0.04, 0.08, 0.16, 0.32, 0.37)


def replace_with_retry(source, destination, *, pauses=REPLACE_PAUSES, sleep=None):
    """os.replace(source, destination), retried after each pause while it raises
    PermissionError; the last attempt's error is raised."""
    sleep = time.sleep if sleep is None else sleep
    for pause in (*pauses, None):
        try:
            os.replace(source, destination)
            return
        except PermissionError:
            if pause is None:
                raise
            sleep(pause)


def write_beside(destination, fill, *, prefix="", suffix=".tmp", name=None, in_place=None):
    """Writes `destination` anew: `fill(path)` writes a new file beside it, which then takes its
    place through `replace_with_retry`. The new file is named `prefix` + a unique part +
    `suffix`, or `name` when given. On any failure the new file goes and `destination` is as it
    was. Where the folder takes no new file, `in_place()` is called instead when given."""
    folder = os.path.dirname(os.fspath(destination)) or os.curdir
    if name is not None:
        temporary = os.path.join(folder, name)
    else:
        try:
            descriptor, temporary = tempfile.mkstemp(prefix=prefix, suffix=suffix, dir=folder)
        except PermissionError:
            if in_place is None:
                raise
            in_place()
            return
        os.close(descriptor)
    try:
        fill(temporary)
        replace_with_retry(temporary, destination)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(temporary)
        raise


def write_file(path, text: str) -> None:
    """Writes a whole file or leaves the old one: through a temporary file beside it (a
    spreadsheet may hold the old one open for a moment)."""

    def fill(temporary):
        Path(temporary).write_text(text, encoding="utf-8", newline="")

    write_beside(path, fill, name=f".{path.name}.tovrek-columns-partial")
