"""Plain-Python model of the simulated run, the win-percentage estimate and the
optimal base-unit search, for differential tests and benchmarks; its `Run` is
the simulated run's rule for the exact-odds tests too.

It behaves as the strategy module's functions should: `random.randint` and the
module globals are looked up at each use, the built-ins `round`, `print`,
`max` and `range` are taken once at import, and the estimate calls
`Tovrek_Columns_Simulator` through this module's globals at every run.
"""

import random

import Rondavo

_round, _print, _max, _range = round, print, max, range


class Run:
    """The simulated run's rule: its settings, and a state (balance, best
    balance, stake) after each spin, in the interpreter's arithmetic. The
    simulated run below and the exact-odds tests both follow it."""

    def __init__(self, base_unit, initial_balance, goal, max_loss):
        self.base_unit = base_unit
        self.initial_balance = _round(initial_balance, 2)
        self.max_loss = _round(max_loss, 2)
        self.goal = _round(goal, 2)
        self.start = (self.initial_balance, self.initial_balance, _round(2 * base_unit, 2))

    def spins(self, state):
        """Whether the run bets again from `state`."""
        balance, _, bet = state
        return (self.initial_balance - self.max_loss) + _round(
            bet / 2, 2
        ) <= balance and balance < self.initial_balance + self.goal

    def reaches_goal(self, balance):
        return balance >= self.initial_balance + self.goal

    def staked(self, state):
        """The balance once the stake of `state` is down."""
        balance, _, bet = state
        return _round(balance - _round(bet, 2), 2)

    def won(self, state, balance):
        """The state after a winning spin, from the balance with the stake down."""
        _, last, bet = state
        balance = _round(balance + _round(3 * bet / 2, 2), 2)
        if balance >= last:
            return balance, balance, _round(2 * self.base_unit, 2)
        return balance, last, bet

    def lost(self, state, balance):
        """The state after a losing spin, from the balance with the stake down."""
        _, last, bet = state
        return balance, last, _round(bet + 2 * self.base_unit, 2)

    def spin(self, state):
        """The state after a winning spin and after a losing one."""
        balance = self.staked(state)
        return self.won(state, balance), self.lost(state, balance)


def Tovrek_Columns_Simulator(base_unit, initial_balance, goal, max_loss):
    run = Run(base_unit, initial_balance, goal, max_loss)
    winning_numbers = list(_range(1, 35, 3)) + list(_range(2, 36, 3))
    state = run.start
    while run.spins(state):
        balance = run.staked(state)
        if random.randint(0, 36) in winning_numbers:
            state = run.won(state, balance)
        else:
            state = run.lost(state, balance)
    if run.reaches_goal(state[0]):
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
