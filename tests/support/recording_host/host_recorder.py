"""A scripted, recording stand-in for the host application, for tests. The package has a
second host under the same module names, `standin_host/` (a simulated table the command plays
on); this one only records and answers as scripted.

Every operation of the stand-in `Rondavo` and `Live_Graph` modules lands here:
the call is appended to `trace` (with a copy of any list argument as it was at
the moment of the call), then the operation answers as scripted.

    host.answer_each("result_check", [17, 20, 9])   # successive answers, last repeats
    host.answer("max_bets", [0, 0, 0, 0, 0, 50])           # the same answer every time
    host.answer("is_light", lambda casino, table: False)    # computed from the arguments
    host.fail_at("click_on_column", 3, RuntimeError("jam"))   # 3rd call raises
"""

import copy
from dataclasses import dataclass, field


@dataclass
class Call:
    operation: str
    args: tuple
    kwargs: dict = field(default_factory=dict)
    snapshot: tuple = ()  # the arguments deep-copied at call time

    def __repr__(self):
        extra = f", {self.kwargs}" if self.kwargs else ""
        return f"{self.operation}{self.snapshot!r}{extra}"


def _default_answers():
    return {
        "result_check": 0,
        "max_bets": [1, 1, 1, 1, 1, 1000],
        "is_light": False,
        "find_best_combination": lambda casino, table, currency, stake, version: {stake: 1},
        "can_I_bet": True,
        "bet_time_closed": True,
        "format_time": lambda seconds: f"T{seconds}",
        "get_base_units": [0.1, 0.5, 1],
    }


class Recorder:
    def __init__(self):
        self.reset()

    def reset(self):
        self.trace = []
        self.answers = _default_answers()
        self.failures = {}
        self.counts = {}

    def answer(self, operation, behaviour):
        """The same value at every call, or a callable computing it from the arguments."""
        self.answers[operation] = behaviour

    def answer_each(self, operation, values):
        """Successive values, one per call; the last one repeats."""
        self.answers[operation] = _Sequence(values)

    def fail_at(self, operation, k, error):
        """Raise `error` at the k-th call of `operation` (counting from 1)."""
        self.failures[operation] = (k, error)

    def calls(self, operation=None):
        return [c for c in self.trace if operation is None or c.operation == operation]

    def operations(self):
        return [c.operation for c in self.trace]

    def dispatch(self, operation, args, kwargs):
        self.trace.append(Call(operation, args, kwargs, copy.deepcopy(args)))
        count = self.counts[operation] = self.counts.get(operation, 0) + 1
        failure = self.failures.get(operation)
        if failure is not None and failure[0] == count:
            raise failure[1]
        behaviour = self.answers.get(operation)
        if isinstance(behaviour, _Sequence):
            return behaviour.next()
        if callable(behaviour):
            return behaviour(*args, **kwargs)
        return behaviour


class _Sequence:
    def __init__(self, values):
        self.values = list(values)
        self.index = 0

    def next(self):
        value = self.values[min(self.index, len(self.values) - 1)]
        self.index += 1
        return value


recorder = Recorder()
