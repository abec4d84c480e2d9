"""Shared by the installer tests: the host's page and script, the built module,
and the line the installer prints for an error."""

import contextlib
import errno
import importlib.util
import io
import os
import shutil
import sys
from pathlib import Path

NAME = "Add_strategy_Tovrek_Columns"
# The host's page and its script, as the host ships them.
FIXTURES = Path(__file__).resolve().parent.parent / "installer" / "fixtures"


def built_module(name=NAME):
    return Path(importlib.util.find_spec(name).origin)


def host_page():
    return (FIXTURES / "index.html").read_text(encoding="utf-8")


def on_disk(text):
    """`text` as the installer writes it: the platform's line ends."""
    return text.replace("\n", os.linesep).encode()


# Bytes no default text encoding of the tests' platforms decodes: invalid in
# UTF-8, and left undefined by cp1252 (a Western Windows' encoding).
UNDECODABLE = b"\x81\x8d\x90"


def interpreter_error(action):
    """The line the installer prints for the error that `action` raises in the interpreter."""
    try:
        action()
    except Exception as error:
        return f"An error occurred: {error}\n"
    raise AssertionError("no error")


def load_installer(folder):
    """The installer module, imported into this process (once per process); its import-time run
    is pointed at `folder`, which holds no page, so that it touches nothing."""
    had_bundle = hasattr(sys, "_MEIPASS")
    saved = getattr(sys, "_MEIPASS", None)
    sys._MEIPASS = str(folder)
    try:
        with contextlib.redirect_stdout(io.StringIO()) as printed:
            import Add_strategy_Tovrek_Columns as module
    finally:
        if had_bundle:
            sys._MEIPASS = saved
        else:
            del sys._MEIPASS
    assert printed.getvalue() in (
        "",
        f"An error occurred: [Errno 2] No such file or directory: "
        f"{os.path.join(str(folder), 'index.html')!r}\n",
    )
    return module


def without_override(args):
    """`args` run so that file permissions hold even for root (None when that cannot be done)."""
    if os.name == "nt" or os.geteuid() != 0:
        return list(args)
    if shutil.which("setpriv") is None:
        return None
    drop = "-dac_override,-dac_read_search"
    return ["setpriv", f"--inh-caps={drop}", f"--bounding-set={drop}", *args]


def locking_fails(monkeypatch):
    """The locking call fails as no other holder makes it fail: no locks left here, a handle
    the system refuses on Windows. Returns how the error's text starts."""
    if os.name == "nt":
        import msvcrt

        monkeypatch.setattr(msvcrt, "get_osfhandle", lambda descriptor: -1)  # INVALID_HANDLE_VALUE
        return "[WinError 6]"
    import fcntl

    def no_locks(descriptor, operation):
        raise OSError(errno.ENOLCK, "No locks available")

    monkeypatch.setattr(fcntl, "flock", no_locks)
    return f"[Errno {errno.ENOLCK}] No locks available"
