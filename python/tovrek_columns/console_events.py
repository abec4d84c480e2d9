"""Ctrl-Break and closing the console window end a command as Ctrl-C does.

Windows tells a console program of Ctrl-C, Ctrl-Break and the closing of its
window through the console's control handlers, each called on a thread of its
own. The interpreter turns only Ctrl-C into KeyboardInterrupt: left alone,
Ctrl-Break ends the process where it stands, and closing the window ends it
once the handlers return, a session half recorded either way. Elsewhere a
terminal has Ctrl-C alone, and there is nothing to do.
"""

from __future__ import annotations

import contextlib
import signal
import sys
import threading

CTRL_C_EVENT = 0
CTRL_BREAK_EVENT = 1
CTRL_CLOSE_EVENT = 2

# Windows ends the process some seconds after the close handler is called, whatever it
# does; a command's own ending after Ctrl-C (its record, its files) takes less than a second.
CLOSE_GRACE_SECONDS = 30

_installed = None  # the handler, kept from the garbage collector for the process's life


def on_console_event(event):
    """What a console event does: Ctrl-Break and the closing raise SIGINT, so that the
    command's own Ctrl-C handling runs (KeyboardInterrupt, or whatever handler holds
    SIGINT at the moment); the closing then waits for the command to end, since the
    process is ended when this returns. True when the event is handled here."""
    if event not in (CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT):
        return False  # Ctrl-C: the interpreter's own handler
    signal.raise_signal(signal.SIGINT)
    if event == CTRL_CLOSE_EVENT:
        # The interpreter's exit ends this thread with the process.
        threading.Event().wait(CLOSE_GRACE_SECONDS)
    return True


def treat_break_and_close_as_ctrl_c():
    """Installs `on_console_event` as a console control handler (Windows only; once)."""
    global _installed
    if sys.platform != "win32" or _installed is not None:
        return
    import ctypes
    from ctypes import wintypes

    routine = ctypes.WINFUNCTYPE(wintypes.BOOL, wintypes.DWORD)(on_console_event)
    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.SetConsoleCtrlHandler.argtypes = (ctypes.c_void_p, wintypes.BOOL)
    if kernel32.SetConsoleCtrlHandler(ctypes.cast(routine, ctypes.c_void_p), True):
        _installed = routine


def ignore_interrupts():
    """For a helper process that its owner ends: Ctrl-C and Ctrl-Break, which reach every
    process of the console or process group, are left to the owner."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if sys.platform == "win32":
        signal.signal(signal.SIGBREAK, signal.SIG_IGN)


@contextlib.contextmanager
def deaf_children():
    """On Windows, processes started in the block hear no Ctrl-C from their first moment,
    for helpers that their owner ends: the console's Ctrl-C reaches one whose interpreter
    still starts (under Wine a good part of a second), before it can ignore Ctrl-C itself,
    and ends it with a traceback. The console's ignore-Ctrl-C flag, which a child
    inherits, is set for the moment of the start: this process misses a Ctrl-C in that
    moment."""
    if sys.platform != "win32":
        yield
        return
    import ctypes

    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.SetConsoleCtrlHandler(None, True)
    try:
        yield
    finally:
        kernel32.SetConsoleCtrlHandler(None, False)
