"""A virtual clock: time that moves only when someone sleeps.

The command binds a `VirtualClock` as the strategy module's `time` global and
its `datetime` class as the module's `datetime` global, and gives the same
clock to the simulated table, so a session of many spins runs in moments while
every pause and every betting round keeps its length on the clock.

The real `time` module offers the same three calls (`time`, `sleep`,
`monotonic`), so the table runs on either without knowing which it has.
"""

import datetime as _datetime
import math
import time as _time

_NS_PER_SECOND = 1_000_000_000


class VirtualClock:
    """Wall-clock and monotonic time that advance only through `sleep`."""

    def __init__(self, start=None, *, start_ns=None):
        # Starting from the real time keeps dates and report times believable.
        if start_ns is None:
            start = _time.time() if start is None else float(start)
            start_ns = round(start * _NS_PER_SECOND)
        self.start_ns = start_ns  # the epoch's time at the clock's moment 0, in nanoseconds
        # Whole nanoseconds, so that many small pauses add up without drift.
        self._elapsed_ns = 0
        clock = self

        class datetime(_datetime.datetime):
            """`datetime.datetime` whose `now()` and `today()` read the virtual clock."""

            @classmethod
            def now(cls, tz=None):
                return _datetime.datetime.fromtimestamp(clock.time(), tz)

            @classmethod
            def today(cls):
                return _datetime.datetime.fromtimestamp(clock.time())

        self.datetime = datetime

    def time(self):
        """Seconds since the epoch, like `time.time()`."""
        # Whole seconds and the fraction apart: a later start by whole seconds then moves
        # every reading by exactly that many seconds, to the last bit (a batch's sessions
        # played apart are put in a row that way).
        seconds, fraction = divmod(self.start_ns + self._elapsed_ns, _NS_PER_SECOND)
        return seconds + fraction / _NS_PER_SECOND

    def monotonic(self):
        """Seconds since the clock was made, like `time.monotonic()` (different origin)."""
        return self._elapsed_ns / _NS_PER_SECOND

    def monotonic_ns(self):
        """`monotonic()` in whole nanoseconds, like `time.monotonic_ns()`."""
        return self._elapsed_ns

    def sleep(self, seconds):
        """Moves the clock on by `seconds` at once."""
        # The strategy pauses with plain numbers; anything else is checked in full.
        if seconds.__class__ is float or seconds.__class__ is int:
            if 0 <= seconds < math.inf:
                self._elapsed_ns += round(seconds * _NS_PER_SECOND)
                return
        if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
            raise TypeError(f"sleep length must be a number, not {type(seconds).__name__}")
        if math.isnan(seconds) or seconds < 0:
            raise ValueError("sleep length must be non-negative")
        if math.isinf(seconds):
            raise OverflowError("sleep length is too large")
        self._elapsed_ns += round(seconds * _NS_PER_SECOND)

    def sleep_until_ns(self, moment):
        """Moves the clock on to `moment` (monotonic nanoseconds), when that is later."""
        if moment > self._elapsed_ns:
            self._elapsed_ns = moment

    @property
    def elapsed(self):
        """Seconds slept so far."""
        return self._elapsed_ns / _NS_PER_SECOND

    def __repr__(self):
        return f"VirtualClock(elapsed={self.elapsed:.3f}s)"
