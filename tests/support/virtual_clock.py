"""A virtual clock to bind as the strategy module's `time` and `datetime` globals.

Nothing really sleeps: `sleep(seconds)` records the pause and moves the clock on.
With a recorder, each call also lands in the host trace, as "time", "sleep" and
"now", so that tests see the pauses in order with the host calls (and can make
them fail with `fail_at`).
"""

import datetime as _datetime


class VirtualClock:
    def __init__(
        self, start=1_800_000_000.0, today=_datetime.datetime(2026, 3, 7, 12, 0), recorder=None
    ):
        self.now = start
        self.started = start
        self.today = today
        self.sleeps = []
        self.recorder = recorder
        clock = self

        class datetime:
            @staticmethod
            def now():
                clock._note("now", ())
                return clock.today + _datetime.timedelta(seconds=clock.now - clock.started)

        self.datetime = datetime

    def _note(self, operation, args):
        if self.recorder is not None:
            self.recorder.dispatch(operation, args, {})

    def time(self):
        self._note("time", ())
        return self.now

    def sleep(self, seconds):
        self._note("sleep", (seconds,))
        self.sleeps.append(seconds)
        self.now += seconds

    def advance(self, seconds):
        """Time passing inside a host operation."""
        self.now += seconds

    def install(self, module):
        module.time = self
        module.datetime = self.datetime
        return self
