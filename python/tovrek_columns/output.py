"""What the command writes: JSON whole or not at all, and one-line errors."""

from __future__ import annotations

import io
import os
import signal
import sys
import threading

PROG = "tovrek-columns"


class DeferredInterrupt:
    """Holds Ctrl-C back for the length of a block and raises it after, so that
    an interrupt cannot cut a write in half. Only the main thread receives
    signals; elsewhere, and in a process that ignores Ctrl-C (a worker that its
    owner ends), the block runs as it is."""

    def __enter__(self):
        self.caught = None
        self.previous = None
        if (
            threading.current_thread() is threading.main_thread()
            and signal.getsignal(signal.SIGINT) is not signal.SIG_IGN
        ):
            self.previous = signal.signal(signal.SIGINT, self._note)
        return self

    def _note(self, signum, frame):
        self.caught = signum

    def __exit__(self, kind, value, traceback):
        if self.previous is not None:
            signal.signal(signal.SIGINT, self.previous)
        if self.caught is not None and kind is None:
            raise KeyboardInterrupt
        return False


def tolerant_streams():
    """Output never fails on a character: what the encoding of standard output or error
    lacks (a path's letters, piped or redirected on Windows in the code page) is written
    escaped, as in a name shown by repr."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.reconfigure(errors="backslashreplace")
        except (AttributeError, ValueError, io.UnsupportedOperation):
            pass  # not a text stream of its own (None, or replaced by its caller)


def _descriptor(stream):
    """The file descriptor behind a stream that is no terminal, else None."""
    try:
        return None if stream.isatty() else stream.fileno()
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        return None


def write_text(text, stream=None):
    """Writes and flushes `text` with Ctrl-C held back until it is all out."""
    out = sys.stdout if stream is None else stream
    with DeferredInterrupt():
        out.flush()
        descriptor = _descriptor(out)
        if descriptor is None:
            out.write(text)
            out.flush()
            return
        # A pipe's write that a signal interrupts returns part of the text,
        # which the buffered layers can drop; the rest is written here.
        if os.linesep != "\n":
            text = text.replace("\n", os.linesep)
        data = memoryview(text.encode(out.encoding or "utf-8", out.errors or "strict"))
        while data:
            data = data[os.write(descriptor, data) :]


def write_json(value, stream=None):
    """One JSON object on a line of its own. It is serialised first, so a value
    that cannot be written leaves nothing half-written."""
    import json  # only --json needs it

    write_text(json.dumps(value, allow_nan=False) + "\n", stream)


def discard_stdout():
    """Points standard output at the null device, so that what is still buffered for a device
    that refuses it goes nowhere instead of failing again when the interpreter exits."""
    try:
        descriptor = sys.stdout.fileno()
        null = os.open(os.devnull, os.O_WRONLY)
    except (AttributeError, OSError, ValueError):
        return
    try:
        os.dup2(null, descriptor)
    finally:
        os.close(null)


def report_error(message, *, as_json=False, command=None):
    """One line on stderr; under --json also a JSON object on stdout."""
    line = " ".join(str(message).split())
    if as_json:
        value = {"error": line}
        if command is not None:
            value["command"] = command
        write_json(value)
    print(f"{PROG}: error: {line}", file=sys.stderr, flush=True)


def wants_json(argv) -> bool:
    """Whether the command line asks for --json (an abbreviation counts, as argparse takes it)."""
    for argument in argv:
        if argument == "--":
            return False
        if argument.startswith("--j") and "--json".startswith(argument):
            return True
    return False
