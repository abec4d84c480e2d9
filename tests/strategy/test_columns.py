"""The column mapping: which pair comes back, and which positions are read."""

import pytest

from tovrek_columns.simulated_table import column_of


class EqualTo:
    """A value that compares equal to one number only, through its own __eq__."""

    def __init__(self, number):
        self.number = number
        self.compared_with = []

    def __eq__(self, other):
        self.compared_with.append(other)
        return other == self.number

    __hash__ = None


def history(*numbers, fill=0):
    """Positions 1..13 (1 is the newest) holding `numbers`, the rest `fill`."""
    values = list(numbers) + [fill] * (13 - len(numbers))
    return lambda casino, table, position: values[position - 1]


def column_run(column, count=13):
    return [column + 3 * (k % 12) for k in range(count)]


CASES = [
    # history (newest first), expected pair, positions read in order
    ((17, 20, 9), (2, 3), [1, 2, 3]),
    ((0, 4, 36), (1, 3), [1, 2, 3]),
    ((5, 10), (2, 1), [1, 2]),
    ((34, 0, 0, 35), (1, 2), [1, 2, 3, 4]),
    ((), None, list(range(1, 14))),
    ((0,) * 12 + (7,), None, list(range(1, 14))),
    (tuple(column_run(3, 12)) + (1,), (3, 1), list(range(1, 14))),
    ((None, "7", 37, -3, 0.5, 17.0, 3), (2, 3), [1, 2, 3, 4, 5, 6, 7]),
    ((True, 2), (1, 2), [1, 2]),
]


@pytest.mark.parametrize("numbers, pair, reads", CASES)
def test_pair_and_reads(strategy, host, numbers, pair, reads):
    host.answer("result_check", history(*numbers))
    result = strategy.get_corresponding_columns("casino", "table")
    assert result == pair
    if pair is not None:
        assert type(result) is tuple and all(type(c) is int for c in result)
    assert [c.args for c in host.calls("result_check")] == [("casino", "table", i) for i in reads]


@pytest.mark.parametrize("column", [1, 2, 3])
def test_one_column_throughout_reads_every_scan_anew(strategy, host, column):
    host.answer("result_check", history(*column_run(column)))
    assert strategy.get_corresponding_columns("c", "t") is None
    positions = [c.args[2] for c in host.calls("result_check")]
    assert len(positions) == 91
    assert positions[:14] == [1] + list(range(2, 14)) + [2]


def test_tests_look_at_the_value_left_by_an_earlier_scan(strategy, host):
    # Position 1 in column 1, then only column-1 numbers and zeros: the scan of
    # position 1 ends on position 13's value, which the later tests look at.
    host.answer("result_check", history(1, *([4, 0] * 6)))
    assert strategy.get_corresponding_columns("c", "t") is None
    positions = [c.args[2] for c in host.calls("result_check")]
    assert positions[:13] == list(range(1, 14))


def test_objects_are_compared_through_their_own_equality(strategy, host):
    twenty = EqualTo(20)
    host.answer("result_check", history(twenty, 9))
    assert strategy.get_corresponding_columns("c", "t") == (2, 3)
    # column 1 is tried first, in ascending order, then column 2 up to 20
    assert twenty.compared_with[:12] == list(range(1, 35, 3))
    assert twenty.compared_with[12:] == [2, 5, 8, 11, 14, 17, 20]


def test_errors_end_the_call(strategy, host):
    host.answer("result_check", history(4, 4, 4, 4))
    host.fail_at("result_check", 3, LookupError("table gone"))
    with pytest.raises(LookupError, match="table gone"):
        strategy.get_corresponding_columns("c", "t")
    assert len(host.calls("result_check")) == 3


def test_an_error_raised_by_a_comparison_propagates(strategy, host):
    class Broken:
        def __eq__(self, other):
            raise ArithmeticError("cannot compare")

    host.answer("result_check", history(Broken()))
    with pytest.raises(ArithmeticError, match="cannot compare"):
        strategy.get_corresponding_columns("c", "t")


def strategy_column(strategy, host, number):
    """The column the strategy reads `number` in (None: none), from the pair it makes of it
    after a 1 and after a 2."""
    pairs = []
    for first in (1, 2):
        host.answer("result_check", history(first, number))
        pairs.append(strategy.get_corresponding_columns("c", "t"))
    after_1, after_2 = pairs
    return after_1[1] if after_1 else after_2[1] if after_2 else None


@pytest.mark.parametrize("number", [*range(37), 37, 39, -1, -3, 2**63, True])
def test_the_table_pays_the_column_the_strategy_reads(strategy, host, number):
    # Off the wheel a plain `number % 3` would put 37 in column 1 and -1 in column 2.
    assert column_of(number) == strategy_column(strategy, host, number)
