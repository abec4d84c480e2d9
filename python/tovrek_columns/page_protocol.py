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
# Temporary files of a page rewrite are named after the page, so that a later
# rewrite can tell a stale one of its own from anything else in the folder.
TEMPORARY_INFIX = ".tovrek-columns-"
TEMPORARY_SUFFIX = ".tmp"
# The lock beside the page that serialises its rewrites, the installer's among them.
LOCK_SUFFIX = ".tovrek-columns.lock"
LOCK_PATIENCE = 60.0
# How long a page that another program holds open (a viewer, an editor) is waited for.
HELD_OPEN_PATIENCE = 5.0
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
    """The page's text with its line ends as they are on disk; while another program holds it
    open without sharing its reading, waited for (`while_held_open`)."""

    def read():
        with open(page, encoding="locale", newline="") as file:
            return file.read()

    try:
        return while_held_open(page, read, try_first=True)
    except UnicodeDecodeError as error:
        raise Refused(
            f"{page} does not decode as {text_encoding()}, the text encoding the "
            f"installer reads it with ({error.reason} at byte {error.start})"
        ) from None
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


ANCHOR_HELP = (
    f"the page needs a line holding {ANCHOR!r}: the Quennel entry followed by exactly one blank"
)


# --- safe rewrite -----------------------------------------------------------------------


def temporary_prefix(page):
    return Path(page).name + TEMPORARY_INFIX


if os.name == "nt":
    import _winapi
    import ctypes
    import msvcrt
    from ctypes import wintypes

    # The lock on the first byte through the system's own call, whose error code tells a lock
    # held elsewhere from any other failure (the C runtime's locking leaves errno unset on some
    # systems); it is the lock the installer module takes.
    _kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    _LOCKFILE_FAIL_IMMEDIATELY, _LOCKFILE_EXCLUSIVE_LOCK = 0x1, 0x2
    _ERROR_LOCK_VIOLATION, _ERROR_SHARING_VIOLATION = 33, 32
    _HELD_OPEN = (_ERROR_SHARING_VIOLATION, _ERROR_LOCK_VIOLATION)
    _DELETE, _SHARE_ALL = 0x00010000, 0x7

    class _Overlapped(ctypes.Structure):
        _fields_ = [
            ("internal", ctypes.c_void_p),
            ("internal_high", ctypes.c_void_p),
            ("offset", wintypes.DWORD),
            ("offset_high", wintypes.DWORD),
            ("event", wintypes.HANDLE),
        ]

    _kernel32.LockFileEx.argtypes = [
        wintypes.HANDLE,
        wintypes.DWORD,
        wintypes.DWORD,
        wintypes.DWORD,
        wintypes.DWORD,
        ctypes.POINTER(_Overlapped),
    ]
    _kernel32.UnlockFileEx.argtypes = [
        wintypes.HANDLE,
        wintypes.DWORD,
        wintypes.DWORD,
        wintypes.DWORD,
        ctypes.POINTER(_Overlapped),
    ]

    def _try_lock(descriptor):
        handle = msvcrt.get_osfhandle(descriptor)
        if _kernel32.LockFileEx(
            handle,
            _LOCKFILE_EXCLUSIVE_LOCK | _LOCKFILE_FAIL_IMMEDIATELY,
            0,
            1,
            0,
            ctypes.byref(_Overlapped()),
        ):
            return True
        error = ctypes.get_last_error()
        if error == _ERROR_LOCK_VIOLATION:
            return False
        raise ctypes.WinError(error)

    def _unlock(descriptor):
        if not _kernel32.UnlockFileEx(
            msvcrt.get_osfhandle(descriptor), 0, 1, 0, ctypes.byref(_Overlapped())
        ):
            raise ctypes.WinError(ctypes.get_last_error())

    def held_open(page):
        """Whether another program has the page open in a way that keeps the command from
        replacing, writing or reading it now (Windows errors 32 and 33): opened without
        sharing its deletion (as most programs open files), its writing (an editor shares
        reading at most) or its reading, or with a part of it locked."""
        name = os.fsdecode(page)
        # A read-only page refuses writing to everyone: then reading alone is asked for.
        for access in (_DELETE, _winapi.GENERIC_READ | _winapi.GENERIC_WRITE, _winapi.GENERIC_READ):
            try:
                handle = _winapi.CreateFile(
                    name, access, _SHARE_ALL, 0, _winapi.OPEN_EXISTING, 0, 0
                )
            except OSError as error:
                if getattr(error, "winerror", None) in _HELD_OPEN:
                    return True
                continue
            try:
                if access != _DELETE:
                    return _locked_elsewhere(handle)
            finally:
                _winapi.CloseHandle(handle)
        return False

    def _locked_elsewhere(handle):
        """Whether another handle holds a lock on a part of the file that keeps it from being
        read: asked for by taking a shared lock on all of it (and letting go at once)."""
        everything = (0, 0xFFFFFFFF, 0xFFFFFFFF)
        if _kernel32.LockFileEx(
            handle, _LOCKFILE_FAIL_IMMEDIATELY, *everything, ctypes.byref(_Overlapped())
        ):
            _kernel32.UnlockFileEx(handle, *everything, ctypes.byref(_Overlapped()))
            return False
        return ctypes.get_last_error() == _ERROR_LOCK_VIOLATION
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

    def held_open(page):
        """Elsewhere an open file can always be replaced."""
        return False


def _locked(descriptor, name):
    """Whether the lock is won now; False while another holds it. Any other failure is refused:
    a rewrite without the lock could lose an installing host's change."""
    try:
        return _try_lock(descriptor)
    except OSError as error:
        os.close(descriptor)
        raise Refused(f"cannot take the page's lock {name}: {error}") from error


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
        while not _locked(descriptor, name):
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

        write_beside(
            target,
            fill,
            prefix=temporary_prefix(target),
            suffix=TEMPORARY_SUFFIX,
            in_place=in_place,
        )


def while_held_open(page, attempt, *, patience=None, pause=0.25, try_first=False):
    """attempt(), put off while another program holds the page open and tried again while it
    fails with the page held open, for a few seconds (`HELD_OPEN_PATIENCE`); then refused in
    one line. A failure with the page not held open stands as it is. With `try_first` (a read
    or a probe, which changes nothing) it is tried at once, and only its failure waits."""
    deadline = time.monotonic() + (HELD_OPEN_PATIENCE if patience is None else patience)
    while True:
        if try_first or not held_open(page):
            try:
                return attempt()
            except (Refused, OSError):
                if not held_open(page):
                    raise
        if time.monotonic() >= deadline:
            raise Refused(f"another program holds {page} open; close it and run again") from None
        time.sleep(pause)


def takes_changes(folder):
    """Whether files can be made and removed in `folder`: tried with a file of our own name."""
    try:
        descriptor, probe = tempfile.mkstemp(
            prefix=PAGE + TEMPORARY_INFIX, suffix=TEMPORARY_SUFFIX, dir=folder
        )
    except PermissionError:
        return False
    os.close(descriptor)
    os.remove(probe)
    return True


def writable(page):
    """Whether the page can be opened for writing; opening it for appending changes nothing.
    While another program holds it open without sharing its writing, waited for."""

    def opened():
        with open(page, "ab"):
            return True

    try:
        return while_held_open(page, opened, try_first=True)
    except PermissionError:
        return False
