"""Repeated calls, on success and error paths, do not leak references."""

import types

import pytest
from support.leaks import allocated_growth, counts_blocks


def quietly(function, *args, **kwargs):
    def action():
        try:
            function(*args, **kwargs)
        except Exception:
            pass

    return action


@pytest.fixture
def plain_host(strategy):
    """A host without a trace, so that only the module could hold on to memory."""
    answers = {"values": [0] * 13}
    strategy.Rondavo = types.SimpleNamespace(
        result_check=lambda casino, table, position: answers["values"][position - 1]
    )
    return answers


@counts_blocks
@pytest.mark.parametrize(
    "values, arguments",
    [
        ([7, 8] + [0] * 11, ("c", "t")),  # a pair
        ([0] * 13, ("c", "t")),  # no pair
        ([4] * 13, ("c", "t")),  # 91 reads
        ([object()] * 13, ("c", "t")),  # values in no column
        ([0] * 13, ("c", "t", "extra")),  # binding error
        ([0] * 13, ("c",)),
    ],
)
def test_column_mapping_does_not_leak(strategy, plain_host, values, arguments):
    plain_host["values"] = values
    assert (
        allocated_growth(
            rounds=3000, warmup=200, action=quietly(strategy.get_corresponding_columns, *arguments)
        )
        < 50
    )


@counts_blocks
def test_host_errors_do_not_leak(strategy):
    def fail(casino, table, position):
        raise RuntimeError("no table")

    strategy.Rondavo = types.SimpleNamespace(result_check=fail)
    assert (
        allocated_growth(
            rounds=3000, warmup=200, action=quietly(strategy.get_corresponding_columns, "c", "t")
        )
        < 50
    )
    del strategy.Rondavo
    assert (
        allocated_growth(
            rounds=3000, warmup=200, action=quietly(strategy.get_corresponding_columns, "c", "t")
        )
        < 50
    )
    assert (
        allocated_growth(
            rounds=3000,
            warmup=200,
            action=quietly(strategy.get_corresponding_columns, "c", "t", table=1),
        )
        < 50
    )
