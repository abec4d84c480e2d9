"""The betting rule as the live run plays it: stakes, balances, the column pair,
and the interpreter's arithmetic (types and rounding points)."""

import random
from decimal import Decimal
from fractions import Fraction

import pytest

from support.live_reference import reference_run
from support.live import pass_view, play_results, settings, typed
from support.virtual_clock import VirtualClock


def test_worked_example(strategy, host, module_clock):
    # base unit 1, balance 100, first pair (1, 2); numbers 5, 9, 0, 31, 12
    views = [pass_view(p) for p in play_results(strategy, host, [5, 9, 0, 31, 12])]
    assert views == [
        (typed(stake), typed(balance), pair)
        for stake, balance, pair in [
            (1.0, 100, (1, 2)),
            (1.0, 101.0, (1, 2)),  # 98 + 3 x 1 = 101: best balance
            (2.0, 99.0, (3, 1)),  # 9: loss, stake 4, (1, 2) -> (3, 1)
            (3.0, 95.0, (3, 1)),  # 0: loss, stake 6, pair stays
            (3.0, 98.0, (3, 1)),  # 31 in m: 89 + 9 = 98 < 101, stake stays
            (1.0, 101.0, (3, 1)),  # 12 in n: 92 + 9 = 101 >= 101, reset
        ]
    ]


def test_worked_example_window_stakes(strategy, host, module_clock):
    # The whole stake shown at each bet stays an int: only halving makes floats.
    play_results(strategy, host, [5, 9, 0, 31, 12])
    stakes = [c.snapshot[3] for c in host.calls("update_graph")]
    assert typed(stakes) == typed([0, 2, 4, 6, 6, 2])


@pytest.mark.parametrize(
    "history, number, pair, stake, balance",
    [
        ((1, 2), 9, (3, 1), 2.0, 98),  # uncovered column: loss, it enters in front
        ((1, 2), 0, (1, 2), 2.0, 98),  # zero: loss, nothing moves
        ((1, 2), 5, (1, 2), 1.0, 101.0),  # win in m: m stays second
        ((1, 2), 4, (1, 2), 1.0, 101.0),  # win in n
        ((2, 3), 1, (1, 2), 2.0, 98),
        ((3, 1), 35, (2, 3), 2.0, 98),
        ((2, 1), 36, (3, 2), 2.0, 98),
        ((1, 2), 36.0, (3, 1), 2.0, 98),  # a float number finds its column too
        ((1, 2), 17.0, (1, 2), 1.0, 101.0),
    ],
)
def test_one_number(strategy, host, module_clock, history, number, pair, stake, balance):
    first, second = play_results(strategy, host, [number], history=history)
    assert pass_view(first)[2] == history
    assert pass_view(second)[:2] == (typed(stake), typed(balance))
    assert typed(pass_view(second)[2]) == typed(pair)


def test_win_below_best_balance_keeps_stake_and_best(strategy, host, module_clock):
    # Three losses, then wins in n that stay below 100 keep the stake at 8; the
    # best balance stays 100 (a win at 92 does not lower it), so only the third
    # win, back at 100, resets.
    views = [pass_view(p) for p in play_results(strategy, host, [0, 0, 0, 1, 4, 4])]
    assert [v[1] for v in views] == typed([100, 98, 94, 88, 92.0, 96.0, 100.0])
    assert [v[0] for v in views] == typed([1.0, 2.0, 3.0, 4.0, 4.0, 4.0, 1.0])


def test_reset_when_balance_reaches_best_exactly(strategy, host, module_clock):
    # 98 after the charge, +3 -> 101; later 0 (-2, stake 4), then a win: 99 - 4
    # + 6 = 101 >= 101 resets.
    views = [pass_view(p) for p in play_results(strategy, host, [4, 0, 4])]
    assert [v[1] for v in views] == typed([100, 101.0, 99.0, 101.0])
    assert [v[0] for v in views] == typed([1.0, 1.0, 2.0, 1.0])


# Differential runs against the plain-Python model of the live run.


def random_scenario(seed):
    rng = random.Random(seed)
    base_unit = rng.choice([1, 2, 0.1, 0.15, 0.3, 0.7, 1.05, 2.5, 0.01, 0.005, 1 / 3, 0.125])
    initial_balance = rng.choice([100, 250, 100.005, 57.123, 20.5, 1000.0])
    goal = rng.choice([5, 10, 2.5, 0.333, 30])
    if goal > 60 * base_unit:  # keeps runs short
        goal = round(base_unit * rng.choice([5, 12.5, 30]), 3)
    max_loss = rng.choice([10, 25, 12.345, 50.0, base_unit])
    refused = rng.choice([0.0, 0.0, 0.05, 0.2])  # share of placement and result checks failing
    return dict(
        answers=dict(
            result_check=[rng.randint(0, 36) for _ in range(400)],
            can_I_bet=[rng.random() >= refused for _ in range(800)],
            bet_time_closed=[rng.random() >= refused for _ in range(400)],
            max_bets=[[0, 0, 0, 0, 0, rng.choice([3, 5, 8.5, 20, 1000])]],
            is_light=[True] * rng.randint(0, 3) + [False],
        ),
        arguments=settings(
            base_unit=base_unit,
            initial_balance=initial_balance,
            goal=goal,
            max_loss=max_loss,
            liveStats=rng.random() < 0.7,
        ),
    )


def trace_of(strategy, host, scenario, function, convert=typed):
    host.reset()
    for operation, values in scenario["answers"].items():
        host.answer_each(operation, values)
    VirtualClock(recorder=host).install(strategy)
    try:
        function(**scenario["arguments"])
        error = None
    except Exception as exc:  # the model and the module must fail alike
        error = (type(exc), str(exc))
    return [(c.operation, convert(c.snapshot), c.kwargs) for c in host.trace], error


def module_run(strategy):
    return strategy.Tovrek_Columns_Strategy


def model_run(strategy):
    return lambda **arguments: reference_run(strategy, **arguments)


@pytest.mark.parametrize("seed", range(40))
def test_same_calls_and_values_as_the_interpreter(strategy, host, seed):
    scenario = random_scenario(seed)
    produced = trace_of(strategy, host, scenario, module_run(strategy))
    expected = trace_of(strategy, host, scenario, model_run(strategy))
    assert produced == expected
    assert produced[1] is None


@pytest.mark.parametrize("kind", [Decimal, Fraction])
@pytest.mark.parametrize("seed", range(6))
def test_number_objects_take_the_interpreters_operations(strategy, host, kind, seed):
    scenario = random_scenario(seed)
    for name, text in [
        ("base_unit", "0.15"),
        ("initial_balance", "100.005"),
        ("goal", "7.5"),
        ("max_loss", "12.5"),
    ]:
        scenario["arguments"][name] = kind(text)
    produced = trace_of(strategy, host, scenario, module_run(strategy))
    expected = trace_of(strategy, host, scenario, model_run(strategy))
    assert produced == expected
    assert produced[1] is None
    assert any(
        type(c[1][4]) is tuple and c[1][4][0] is kind
        for c in produced[0]
        if c[0] == "click_at_base_unit"
    )


class Amount:
    """A money value that logs every operation done on it, in expression order."""

    log = []

    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return f"Amount({self.value!r})"

    def _binary(symbol, function, reflected=False):
        def method(self, other):
            other_value = other.value if isinstance(other, Amount) else other
            left, right = (other_value, self.value) if reflected else (self.value, other_value)
            Amount.log.append((symbol, left, right))
            return Amount(function(left, right))

        return method

    def _compare(symbol, function):
        def method(self, other):
            other_value = other.value if isinstance(other, Amount) else other
            Amount.log.append((symbol, self.value, other_value))
            return function(self.value, other_value)

        return method

    __add__ = _binary("+", lambda a, b: a + b)
    __radd__ = _binary("+", lambda a, b: a + b, True)
    __sub__ = _binary("-", lambda a, b: a - b)
    __rsub__ = _binary("-", lambda a, b: a - b, True)
    __mul__ = _binary("*", lambda a, b: a * b)
    __rmul__ = _binary("*", lambda a, b: a * b, True)
    __truediv__ = _binary("/", lambda a, b: a / b)
    __rtruediv__ = _binary("/", lambda a, b: a / b, True)
    __lt__ = _compare("<", lambda a, b: a < b)
    __le__ = _compare("<=", lambda a, b: a <= b)
    __gt__ = _compare(">", lambda a, b: a > b)
    __ge__ = _compare(">=", lambda a, b: a >= b)
    __eq__ = _compare("==", lambda a, b: a == b)
    __ne__ = _compare("!=", lambda a, b: a != b)

    def __hash__(self):  # the default chip combination keys on the stake
        return hash(self.value)

    def __round__(self, digits):
        Amount.log.append(("round", self.value, digits))
        return Amount(round(self.value, digits))

    del _binary, _compare


def untyped_amounts(value):
    if isinstance(value, Amount):
        return ("Amount", value.value)
    if isinstance(value, (list, tuple)):
        return type(value)(untyped_amounts(v) for v in value)
    return typed(value)


@pytest.mark.parametrize("seed", range(8))
def test_rounding_and_arithmetic_happen_where_the_rule_has_them(strategy, host, seed):
    # Every operation on every amount, in order: a rounding added or left out
    # anywhere, or operands swapped, changes the log.
    scenario = random_scenario(seed)
    for name in ("base_unit", "initial_balance", "goal", "max_loss"):
        scenario["arguments"][name] = Amount(scenario["arguments"][name])
    limit = scenario["answers"]["max_bets"][0][5]
    scenario["answers"]["max_bets"] = [[0, 0, 0, 0, 0, Amount(limit)]]

    Amount.log = []
    produced = trace_of(strategy, host, scenario, module_run(strategy), untyped_amounts)
    produced_log = Amount.log
    Amount.log = []
    expected = trace_of(strategy, host, scenario, model_run(strategy), untyped_amounts)
    assert produced_log == Amount.log
    assert produced == expected
    assert produced[1] is None
    assert ("round", scenario["arguments"]["initial_balance"].value, 2) == produced_log[0]


def test_numbers_that_do_not_count_fail_as_in_the_interpreter(strategy, host):
    for number in [None, "7", [3]]:
        scenario = {"answers": {"result_check": [1, 2, number]}, "arguments": settings()}
        produced = trace_of(strategy, host, scenario, module_run(strategy))
        expected = trace_of(strategy, host, scenario, model_run(strategy))
        assert produced == expected
        assert produced[1][0] is TypeError
