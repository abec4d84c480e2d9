"""The host's page (its `index.html`) as the plug-in's entry is kept in it: the entry line, the
anchor it follows, reading the page as the installer reads it, and rewriting it safely (under the
lock beside it, through a new file beside it that takes its place, or in place where the folder
takes no new file), clearing what a killed rewrite left.

The installer module does its side of the same in C++
(`Add_strategy_Tovrek_Columns/line_insertion.cpp`); the two must agree on every name and line
here.
"""

from __future__ import annotations

import contextlib
import locale
import os
import re
import shutil
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from tovrek_columns.errors import Refused
from tovrek_columns.file_replace import write_beside

PAGE = "index.html"
# The line the installer inserts after: the host's Quennel entry and one blank.
ANCHOR = '<option value="Quennel">Quennel</option> '
ENTRY_ELEMENT = '<option value="Tovrek Columns">Tovrek Columns</option>'
# The line the installer writes, without its line end.
ENTRY_LINE = " " * 44 + ENTRY_ELEMENT
LINE_ENDS = ("\r\n", "\n", "\r")
# Temporary files of a page rewrite are named after the page, so that a later
# rewrite can tell a stale one of its own from anything else in the folder.
TEMPORARY_INFIX = ".tovrek-columns-"
TEMPORARY_SUFFIX = ".tmp"
# The lock beside the page that serialises its rewrites, the installer's among them.
LOCK_SUFFIX = ".tovrek-columns.lock"
LOCK_PATIENCE = 60.0
# One line and its line end; the last line may have none.
_LINE = re.compile(r"[^\r\n]*(?:\r\n?|\n)|[^\r\n]+")


def page_problem(page):
    """Why `page` cannot be read as the host's page, or None."""
    if page.is_symlink() and not page.exists():
        return f"{page} is a broken link"
    if not page.exists():
        return f"there is no {PAGE} in {page.parent}; give the folder that holds the host's page"
    if page.is_dir():
        return f"{page} is a folder, not the host's page"
    if not page.is_file():
        return f"{page} is not a regular file"
    return None


def text_encoding():
    """The encoding the installer reads and writes the page with: the interpreter's default for
    text files."""
    return "utf-8" if sys.flags.utf8_mode else locale.getencoding()


def read_page(page):
    """The page's text with its line ends as they are on disk."""
    try:
        with open(page, encoding="locale", newline="") as file:
            return file.read()
    except UnicodeDecodeError as error:
        raise Refused(f"{page} does not decode as {text_encoding()}, the text encoding the "
                      f"installer reads it with ({error.reason} at byte {error.start})") from None
    except OSError as error:
        raise Refused(f"{page} cannot be read: {error.strerror or error}") from None


def is_entry(line):
    """Whether `line` holds the entry element and nothing else: the installer's line, or one
    whose blanks an editor changed (tabs, other indentation, trailing blanks)."""
    return line.strip() == ENTRY_ELEMENT


def lists_elsewhere(lines):
    """How many lines hold the entry element among other text: lines no rewrite may drop."""
    return sum(ENTRY_ELEMENT in line and not is_entry(line) for line in lines)


@dataclass
class PageState:
    problem: str | None = None
    entries: int = 0
    anchor: bool = False
    after_anchor: bool = False


def page_state(page):
    problem = page_problem(page)
    if problem is not None:
        return PageState(problem=problem)
    try:
        text = read_page(page)
    except Refused as refusal:
        return PageState(problem=str(refusal))
    lines = page_lines(text)
    state = PageState(entries=sum(map(is_entry, lines)))
    for index, line in enumerate(lines):
        if ANCHOR in line:
            state.anchor = True
            state.after_anchor = index + 1 < len(lines) and is_entry(lines[index + 1])
            break
    return state


def page_lines(text):
    """Lines split where the interpreter's text reader splits them (CR LF, LF, CR), each with
    its line end as it is, in one pass."""
    return _LINE.findall(text)


ANCHOR_HELP = (f"the page needs a line holding {ANCHOR!r}: the Quennel entry followed by exactly "
               f"one blank")


# --- safe rewrite -----------------------------------------------------------------------

def temporary_prefix(page):
    return Path(page).name + TEMPORARY_INFIX


if os.name == "nt":
    import msvcrt

    def _try_lock(descriptor):
        try:
            msvcrt.locking(descriptor, msvcrt.LK_NBLCK, 1)
            return True
        except PermissionError:
            return False

    def _unlock(descriptor):
        msvcrt.locking(descriptor, msvcrt.LK_UNLCK, 1)
else:
    import fcntl

    def _try_lock(descriptor):
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            return False

    def _unlock(descriptor):
        pass  # closing the descriptor lets go


@contextlib.contextmanager
def page_lock(target):
    """The lock the installer module takes to rewrite the page: held, the rewrite here and an
    installing host never interleave. Yields whether a lock is held (none where the folder takes
    no new file)."""
    name = target + LOCK_SUFFIX
    descriptor = None
    while descriptor is None:
        try:
            descriptor = os.open(name, os.O_RDWR | os.O_CREAT, 0o666)
        except OSError:
            break
        waited, interval = 0.0, 0.005
        while not _try_lock(descriptor):
            if waited >= LOCK_PATIENCE:
                os.close(descriptor)
                raise Refused(f"another process keeps {target} locked ({name}); try again later")
            time.sleep(interval)
            waited, interval = waited + interval, min(interval * 2, 0.1)
        # A holder removes the lock file before it lets go: a lock won on a removed file guards
        # nothing.
        try:
            if os.path.samestat(os.fstat(descriptor), os.stat(name)):
                break
        except FileNotFoundError:
            pass
        os.close(descriptor)
        descriptor = None
    try:
        yield descriptor is not None
    finally:
        if descriptor is not None:
            if os.name == "nt":
                _unlock(descriptor)
                os.close(descriptor)
                with contextlib.suppress(OSError):
                    os.remove(name)
            else:
                with contextlib.suppress(OSError):
                    os.remove(name)
                os.close(descriptor)


def wait_for_page_lock(page):
    """Returns once no other process holds the page's lock, within the lock's patience; Refused
    naming the lock file after that. The installer module, which must not hang a host's import,
    writes without the lock once its patience is over; the command asks first instead."""
    with page_lock(os.fsdecode(os.path.realpath(page))):
        pass


def _remove_stale_temporaries(target):
    """What a killed rewrite of the page left beside it; called under the page's lock only, so
    none of them is in use."""
    folder, prefix = os.path.dirname(target), temporary_prefix(target)
    with contextlib.suppress(OSError):
        for name in os.listdir(folder):
            if name.startswith(prefix) and name.endswith(TEMPORARY_SUFFIX):
                with contextlib.suppress(OSError):
                    os.remove(os.path.join(folder, name))


def rewrite(page, text):
    """Writes `text` over `page` through a new file beside it that then takes the page's place,
    keeping the page's permission bits; on any failure the page stays whole and the new file
    goes. Serialised with the installer's own rewrites by the page's lock. In a folder that takes
    no new file the page is written over itself, as the installer does there."""
    target = os.fsdecode(os.path.realpath(page))
    with page_lock(target) as locked:
        if locked:
            _remove_stale_temporaries(target)

        def in_place():
            encoded = text.encode(text_encoding())  # in full before the page is touched
            with open(target, "r+b") as file:
                file.write(encoded)
                file.truncate()
                file.flush()
                os.fsync(file.fileno())

        def fill(temporary):
            with open(temporary, "w", encoding="locale", newline="") as file:
                file.write(text)
                file.flush()
                os.fsync(file.fileno())
            shutil.copymode(target, temporary)

        write_beside(target, fill, prefix=temporary_prefix(target), suffix=TEMPORARY_SUFFIX,
                     in_place=in_place)


def takes_changes(folder):
    """Whether files can be made and removed in `folder`: tried with a file of our own name."""
    try:
        descriptor, probe = tempfile.mkstemp(prefix=PAGE + TEMPORARY_INFIX,
                                             suffix=TEMPORARY_SUFFIX, dir=folder)
    except PermissionError:
        return False
    os.close(descriptor)
    os.remove(probe)
    return True


def writable(page):
    """Whether the page can be opened for writing; opening it for appending changes nothing."""
    try:
        with open(page, "ab"):
            return True
    except PermissionError:
        return False
