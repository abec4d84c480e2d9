"""The progress bar of a command whose work takes a while, on stderr.

The command makes the bar and hands it to the library, which only tells it how far the
work is (`step`, `show`); the bar draws itself only when its stream is a terminal (a log
or the page's server gets none). The stream is looked up when the bar is made, so that a
caller's redirection holds.
"""

from __future__ import annotations

import sys
import time


class Progress:
    """`label [###...] done/total` and a tail. Made as `Progress(total)`: a search's bar
    over its points, shown once the search has taken `DELAY` seconds (a quick one shows
    none) and redrawn at every step. `Progress.timed`: a batch's bar, shown at once,
    redrawn at most ten times a second, its tail the seconds so far."""

    WIDTH = 30
    DELAY = 0.5  # seconds before a search's bar shows

    def __init__(
        self, total, stream=None, label="sweep", *, unit="points", delay=None, every=0.0, empty="."
    ):
        self.total, self.label = max(1, total), label
        self.unit, self.every, self.empty = unit, every, empty
        self.delay = self.DELAY if delay is None else delay
        self.stream = sys.stderr if stream is None else stream
        self.enabled = bool(getattr(self.stream, "isatty", lambda: False)())
        self.started = time.monotonic()
        self.shown_at = None  # when the bar was last drawn
        self.closed = False
        self.done = 0

    @classmethod
    def timed(cls, total, stream=None, label="sessions"):
        return cls(total, stream, label, unit=None, delay=0.0, every=0.1, empty="-")

    def step(self, count=1):
        """`count` more done (a search that skips points steps over them at once)."""
        self.show(self.done + count)

    def show(self, done, final=False):
        """`done` of the total so far; `final`: the last count, drawn whatever the time, and
        the bar's line ended."""
        self.done = done
        if not self.enabled:
            return
        now = time.monotonic()
        if now - self.started < self.delay:
            return
        if final or self.shown_at is None or now - self.shown_at >= self.every:
            self._draw(now)
        if final:
            self.close()

    def close(self):
        """Ends the bar's line, so that what is written next starts a line of its own."""
        if self.shown_at is not None and not self.closed:
            self.stream.write("\n")
            self.stream.flush()
        self.closed = True

    def _draw(self, now):
        filled = min(self.WIDTH, self.WIDTH * self.done // self.total)
        tail = f" {self.unit}" if self.unit else f"  {now - self.started:.1f} s"
        self.stream.write(
            f"\r{self.label} [{'#' * filled}{self.empty * (self.WIDTH - filled)}] "
            f"{self.done}/{self.total}{tail}"
        )
        self.stream.flush()
        self.shown_at = now
