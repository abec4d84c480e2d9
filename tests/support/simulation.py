"""Helpers for the simulation tests: the plain-Python model beside the module,
side-by-side calls from the same seed, scripted draws and awkward numbers."""

import contextlib
import io
import math
import numbers
import random

from support.typed import typed


SIMULATOR = "Tovrek_Columns_Simulator"
PERCENTAGE = "Tovrek_Columns_Percentage"
OPTIMAL = "Tovrek_Columns_Optimal_Base_Unit"


def outcome(function, *args, seed=0, **kwargs):
    """(result, error, printed, generator state) of one call from `seed`."""
    random.seed(seed)
    printed = io.StringIO()
    result = error = None
    with contextlib.redirect_stdout(printed):
        try:
            result = function(*args, **kwargs)
        except Exception as exc:  # the error is part of the outcome
            error = (type(exc), str(exc))
    return typed(result), error, printed.getvalue(), random.getstate()


def same_outcome(strategy, reference, name, *args, seed=0):
    """Asserts that module and model agree on everything for one call."""
    got = outcome(getattr(strategy, name), *args, seed=seed)
    expected = outcome(getattr(reference, name), *args, seed=seed)
    assert got[:3] == expected[:3], (name, args, seed)
    assert got[3] == expected[3], ("generator state differs", name, args, seed)
    return got


class ScriptedRandom:
    """Stands in for the random module: randint answers from a script."""

    def __init__(self, draws):
        self.draws = list(draws)
        self.calls = []

    def randint(self, low, high):
        self.calls.append((low, high))
        if not self.draws:
            raise LookupError("script exhausted")
        return self.draws.pop(0)


class Counted(numbers.Real):
    """A float-like number that counts its operations and can fail at the n-th.

    Arithmetic gives Counted again, so a whole run goes through the generic
    operations; `fail_at` makes the n-th operation (counted over all Counted
    values) raise ArithmeticError.
    """

    operations = 0
    fail_at = None

    def __init__(self, value):
        self.value = float(value)

    @classmethod
    def reset(cls, fail_at=None):
        cls.operations = 0
        cls.fail_at = fail_at

    @classmethod
    def _tick(cls, what):
        cls.operations += 1
        if cls.fail_at is not None and cls.operations == cls.fail_at:
            raise ArithmeticError(f"operation {cls.operations}: {what}")

    @staticmethod
    def _plain(other):
        return other.value if isinstance(other, Counted) else other

    def _binary(name, operator):
        def method(self, other):
            self._tick(name)
            return Counted(operator(self.value, Counted._plain(other)))

        return method

    def _reflected(name, operator):
        def method(self, other):
            self._tick(name)
            return Counted(operator(Counted._plain(other), self.value))

        return method

    def _compare(name, operator):
        def method(self, other):
            self._tick(name)
            return operator(self.value, Counted._plain(other))

        return method

    __add__ = _binary("add", lambda a, b: a + b)
    __radd__ = _reflected("radd", lambda a, b: a + b)
    __sub__ = _binary("sub", lambda a, b: a - b)
    __rsub__ = _reflected("rsub", lambda a, b: a - b)
    __mul__ = _binary("mul", lambda a, b: a * b)
    __rmul__ = _reflected("rmul", lambda a, b: a * b)
    __truediv__ = _binary("truediv", lambda a, b: a / b)
    __rtruediv__ = _reflected("rtruediv", lambda a, b: a / b)
    __lt__ = _compare("lt", lambda a, b: a < b)
    __le__ = _compare("le", lambda a, b: a <= b)
    __gt__ = _compare("gt", lambda a, b: a > b)
    __ge__ = _compare("ge", lambda a, b: a >= b)
    __eq__ = _compare("eq", lambda a, b: a == b)
    __hash__ = None

    def __round__(self, ndigits=None):
        self._tick("round")
        return Counted(round(self.value, ndigits))

    def __repr__(self):
        return f"Counted({self.value!r})"

    # The rest of the numbers.Real interface; not used by a run.
    def __float__(self):
        return self.value

    def __neg__(self):
        return Counted(-self.value)

    def __pos__(self):
        return self

    def __abs__(self):
        return Counted(abs(self.value))

    def __trunc__(self):
        return math.trunc(self.value)

    def __floor__(self):
        return math.floor(self.value)

    def __ceil__(self):
        return math.ceil(self.value)

    def __floordiv__(self, other):
        return NotImplemented

    __rfloordiv__ = __mod__ = __rmod__ = __pow__ = __rpow__ = __floordiv__


class Raising:
    """A value whose every operation of one kind raises."""

    def __init__(self, value, failing):
        self.value = value
        self.failing = failing

    def _maybe(self, kind):
        if kind == self.failing:
            raise RuntimeError(f"{kind} refused")

    def __round__(self, ndigits=None):
        self._maybe("round")
        return self

    def __rmul__(self, other):
        self._maybe("mul")
        return self

    __mul__ = __rmul__

    def __le__(self, other):
        self._maybe("compare")
        return True

    __lt__ = __ge__ = __gt__ = __le__

    def __sub__(self, other):
        self._maybe("sub")
        return self

    __rsub__ = __add__ = __radd__ = __truediv__ = __sub__
