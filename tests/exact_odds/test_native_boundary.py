"""What the exact-odds entry point promises whatever goes wrong inside it: a
Python exception, never a terminated process, also in a second interpreter."""

import math

import pytest

from support.interpreters import run_python
from tovrek_columns import _exact_odds
from tovrek_columns.exact_odds import exact_odds


# With a budget below the default one, the budget error recounts the states;
# that recount can end in the settings' own error, which must not escape.
@pytest.mark.parametrize(
    "arguments",
    [
        (0, 100, 5, 10, 1, "auto"),
        (0.001, 100, 5, 10, 1, "auto"),
        (0.0025, 1, 0.1, 0.2, 1, "peaks"),
        (2**50, 1e300, math.inf, 0.1, 10, "auto"),
    ],
)
def test_a_small_budget_on_awkward_settings_raises(arguments):
    with pytest.raises((ValueError, OverflowError)):
        _exact_odds.analyse(*arguments)


def test_a_small_budget_through_the_python_api_raises():
    with pytest.raises(ValueError):
        exact_odds(0, 100, 5, 10, max_states=1)


def test_exact_odds_loads_and_runs_in_passing_subinterpreters():
    result = run_python("""
        import _xxsubinterpreters as interpreters
        from tovrek_columns import _exact_odds
        code = '''
        from tovrek_columns import _exact_odds
        figures = _exact_odds.analyse(1, 100, 5, 10, 100000, "auto")
        assert 0 < figures["goal_probability"] < 1
        try:
            _exact_odds.analyse(1, 100.5, 5, 10, 1, "auto")
        except _exact_odds.StateBudgetExceeded as error:
            assert error.max_states == 1
        else:
            raise AssertionError("no budget error")
        '''
        for _ in range(2):
            interp = interpreters.create(isolated=False)
            try:
                interpreters.run_string(interp, code)
            finally:
                interpreters.destroy(interp)
        print(_exact_odds.analyse(1, 100, 5, 10, 100000, "auto")["method"])
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["dense"]
