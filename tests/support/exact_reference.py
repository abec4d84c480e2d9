"""The long-double reference of the exact odds (the `_exact_reference` probe)
on settings of whole cents, the grid of balances taken from the plain-Python
model of the run."""

import math

from support.simulation_reference import Run


def cents(value):
    whole = round(value * 100)
    assert whole / 100 == value, f"{value!r} is not whole cents"
    return whole


def grid(settings):
    """(top, lows, balance_at) of the run: peaks at 0 <= m < top, lows[j] the
    lowest m that stakes level j, as the model's own arithmetic has it."""
    run = Run(*settings)
    start, unit = cents(run.initial_balance), cents(run.start[2]) // 2

    def balance_at(m):
        return (start + m * unit) / 100

    def least(test, m):
        while test(balance_at(m - 1)):
            m -= 1
        while not test(balance_at(m)):
            m += 1
        return m

    top = least(run.reaches_goal, 0)
    lows, state = [], run.start
    while True:
        bet = state[2]
        lows.append(least(lambda b: run.spins((b, b, bet)) or run.reaches_goal(b), 0))
        if len(lows) > 1 and lows[-1] > top - 2:
            return top, lows, balance_at
        state = run.lost(state, state[0])


def reference_figures(settings, threads=1):
    """The figures of the long-double solve, in the module's terms."""
    from tovrek_columns import _exact_reference

    top, lows, balance_at = grid(settings)
    solved = _exact_reference.solve(top, lows, threads)
    unit = cents(Run(*settings).start[2]) / 200
    return {
        "goal_probability": solved["goal_probability"],
        "expected_spins": solved["expected_spins"],
        "expected_staked": solved["expected_staked_units"] * unit,
        "expected_final_balance": math.fsum(q * balance_at(m) for m, q in solved["ends"]),
        "mass_error": solved["mass_error"],
        "ends": {balance_at(m): q for m, q in solved["ends"]},
    }
