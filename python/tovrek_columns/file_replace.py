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
import functools
import os
import time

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


def write_beside(destination, fill, *, prefix=None, suffix=".partial", in_place=None):
    """Writes `destination` anew: `fill(path)` writes a new file beside it, which then takes its
    place through `replace_with_retry`. The new file is created exclusively under a name nobody
    can guess (`prefix` + a random part + `suffix`; by default "." + the destination's name +
    "."), so that no file or link already there is followed or written; it gets the permission
    bits of any new file. On any failure the new file goes and `destination` is as it was.
    Where the folder takes no new file, `in_place()` is called instead when given."""
    import tempfile  # only a command that writes needs it

    folder = os.path.dirname(os.fspath(destination)) or os.curdir
    if prefix is None:
        prefix = f".{os.path.basename(os.fspath(destination))}."
    try:
        descriptor, temporary = tempfile.mkstemp(prefix=prefix, suffix=suffix, dir=folder)
    except PermissionError:
        if in_place is None:
            raise
        in_place()
        return
    try:
        os.close(descriptor)
        os.chmod(temporary, new_file_mode())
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
        with open(temporary, "w", encoding="utf-8", newline="") as file:
            file.write(text)

    write_beside(path, fill)


def write_figure(figure, destination):
    """A matplotlib figure saved through `write_beside`, in the format its name ends in."""
    picture_format = os.path.splitext(os.fspath(destination))[1].lstrip(".").lower()
    write_beside(destination, lambda partial: figure.savefig(partial, format=picture_format))


@functools.cache  # asked once: setting the umask to read it races with other threads
def new_file_mode():
    """The permission bits the process gives a new file (0o666 less its umask)."""
    umask = os.umask(0o022)
    os.umask(umask)
    return 0o666 & ~umask


def check_writable(destination):
    """Raises OSError (with its strerror) unless `destination` can be replaced: a regular file
    or a new name, in a folder that takes a new file. Nothing is left behind."""
    if os.path.exists(destination) and not os.path.isfile(destination):
        raise OSError(0, "not a regular file")
    import tempfile

    folder = os.path.dirname(os.fspath(destination)) or os.curdir
    descriptor, probe = tempfile.mkstemp(prefix=".tovrek-columns-", suffix=".probe", dir=folder)
    os.close(descriptor)
    os.remove(probe)
