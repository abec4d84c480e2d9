"""Argument binding of the five public functions and its TypeError texts."""

import pytest

STRATEGY_KEYWORDS = dict(
    casino="c",
    table="t",
    currency="EUR",
    base_unit=1,
    initial_balance=100,
    goal=10,
    max_loss=50,
    number=0,
    to_addr="a@b",
    version="v",
    liveStats=False,
)
SIM = dict(base_unit=1, initial_balance=100, goal=10, max_loss=50)


def count_message(name, count, given):
    return f"{name}() takes exactly {count} positional arguments ({given} given)"


WRONG_CALLS = [
    # function, positional, keywords, message
    ("Tovrek_Columns_Simulator", (1, 2, 3), {}, count_message("Tovrek_Columns_Simulator", 4, 3)),
    ("Tovrek_Columns_Simulator", (), {}, count_message("Tovrek_Columns_Simulator", 4, 0)),
    (
        "Tovrek_Columns_Simulator",
        (1, 2, 3, 4, 5),
        {},
        count_message("Tovrek_Columns_Simulator", 4, 5),
    ),
    (
        "Tovrek_Columns_Simulator",
        (1, 2, 3, 4, 5),
        {"goal": 1},
        count_message("Tovrek_Columns_Simulator", 4, 5),
    ),
    (
        "Tovrek_Columns_Percentage",
        (1,),
        {"goal": 1, "max_loss": 2},
        count_message("Tovrek_Columns_Percentage", 4, 1),
    ),
    (
        "Tovrek_Columns_Percentage",
        (),
        {"base_unit": 1, "initial_balance": 1, "goal": 1},
        count_message("Tovrek_Columns_Percentage", 4, 3),
    ),
    (
        "get_corresponding_columns",
        (1, 2, 3),
        {"casino": 1},
        count_message("get_corresponding_columns", 2, 3),
    ),
    (
        "get_corresponding_columns",
        (1,),
        {"bogus": 3},
        count_message("get_corresponding_columns", 2, 1),
    ),
    (
        "get_corresponding_columns",
        (1, 2),
        {"table": 3},
        "get_corresponding_columns() got multiple values for keyword argument 'table'",
    ),
    (
        "get_corresponding_columns",
        (1, 2),
        {"bogus": 3},
        "get_corresponding_columns() got an unexpected keyword argument 'bogus'",
    ),
    (
        "get_corresponding_columns",
        (1,),
        {"table": 2, "bogus": 3, "casino": 4},
        "get_corresponding_columns() got an unexpected keyword argument 'bogus'",
    ),
    (
        "Tovrek_Columns_Strategy",
        ("c",),
        STRATEGY_KEYWORDS,
        "Tovrek_Columns_Strategy() got multiple values for keyword argument 'casino'",
    ),
    (
        "Tovrek_Columns_Strategy",
        (),
        {k: v for k, v in STRATEGY_KEYWORDS.items() if k != "version"},
        count_message("Tovrek_Columns_Strategy", 11, 9),
    ),
    (
        "Tovrek_Columns_Optimal_Base_Unit",
        (),
        dict(casino=1, table=2, currency=3, initial_balance=4, goal=5, max_loss=6, extra=7),
        "Tovrek_Columns_Optimal_Base_Unit() got an unexpected keyword argument 'extra'",
    ),
    (
        "Tovrek_Columns_Optimal_Base_Unit",
        (1, 2, 3, 4, 5),
        {},
        count_message("Tovrek_Columns_Optimal_Base_Unit", 6, 5),
    ),
]


@pytest.mark.parametrize("function, args, kwargs, message", WRONG_CALLS)
def test_wrong_calls_raise_type_error_with_the_module_wording(
    strategy, host, function, args, kwargs, message
):
    with pytest.raises(TypeError) as raised:
        getattr(strategy, function)(*args, **kwargs)
    assert str(raised.value) == message
    assert host.trace == [], "nothing runs after a binding error"


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("C", "T"), {}),
        ((), {"table": "T", "casino": "C"}),
        (("C",), {"table": "T"}),
    ],
)
def test_positional_and_keyword_arguments_bind_alike(strategy, host, args, kwargs):
    assert strategy.get_corresponding_columns(*args, **kwargs) is None
    assert [c.args for c in host.calls("result_check")] == [("C", "T", i) for i in range(1, 14)]


def test_values_pass_unconverted(strategy, host):
    casino, table = object(), [1, 2]
    strategy.get_corresponding_columns(table=table, casino=casino)
    first = host.calls("result_check")[0]
    assert first.args[0] is casino and first.args[1] is table
