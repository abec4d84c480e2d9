"""Plain-Python model of the simulated run, the win-percentage estimate and the
optimal base-unit search, for differential tests and benchmarks.

It behaves as the strategy module's functions should: `random.randint` and the
module globals are looked up at each use, the built-ins `round`, `print`,
`max` and `range` are taken once at import, and the estimate calls
`Tovrek_Columns_Simulator` through this module's globals at every run.
"""

import random

import Rondavo

_round, _print, _max, _range = round, print, max, range


def Tovrek_Columns_Simulator(base_unit, initial_balance, goal, max_loss):
    initial_balance = _round(initial_balance, 2)
    balance = initial_balance
    last_balance = initial_balance
    max_loss = _round(max_loss, 2)
    goal = _round(goal, 2)
    winning_numbers = list(_range(1, 35, 3)) + list(_range(2, 36, 3))
    bet_amount = _round(2 * base_unit, 2)
    while (initial_balance - max_loss) + _round(bet_amount / 2, 2) <= balance and \
            balance < initial_balance + goal:
        balance = balance - _round(bet_amount, 2)
        balance = _round(balance, 2)
        result = random.randint(0, 36)
        if result in winning_numbers:
            balance = balance + _round(3 * bet_amount / 2, 2)
            balance = _round(balance, 2)
            if balance >= last_balance:
                last_balance = balance
                bet_amount = _round(2 * base_unit, 2)
        else:
            bet_amount = _round(bet_amount + 2 * base_unit, 2)
    if balance >= initial_balance + goal:
        return "yes"
    return "no"


def _estimate(base_unit, initial_balance, goal, max_loss):
    result = 0
    repetition = 1000
    for _ in _range(repetition):
        if Tovrek_Columns_Simulator(base_unit, initial_balance, goal, max_loss) == "yes":
            result += 1
    return _round(result * 100 / repetition, 2)


def Tovrek_Columns_Percentage(base_unit, initial_balance, goal, max_loss):
    _print("Please wait while calculating the probability ...")
    return _estimate(base_unit, initial_balance, goal, max_loss)


def Tovrek_Columns_Optimal_Base_Unit(casino, table, currency, initial_balance, goal, max_loss):
    _print("Please wait while calculating the optimal base unit ...")
    percentages = []
    base_units = Rondavo.get_base_units(casino, table, currency)
    for base_unit in base_units:
        if base_unit <= goal and base_unit <= initial_balance and base_unit <= max_loss:
            percentages.append(_estimate(base_unit, initial_balance, goal, max_loss))
        else:
            percentages.append(0.0)
    max_percentage = _max(percentages)
    index = percentages.index(max_percentage)
    return base_units[index], max_percentage
