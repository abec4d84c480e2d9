"""The exact odds of the rule the live run plays (`rule="live"`) against the
native live run itself, on a quick host that takes any stake: with a base unit
of a fraction of a cent, where the two rules part."""

import datetime
import math
import random

import pytest

from tovrek_columns.exact_odds import exact_odds


class QuickTable:
    """A host whose table takes any stake and always lets the run bet and read:
    every pass is one spin of a fair single-zero wheel."""

    def __init__(self, seed):
        self.wheel = random.Random(seed)
        self.outcomes = []

    def max_bets(self, casino, table):
        return [0, 0, 0, 0, 0, 10**9]

    def result_check(self, casino, table, position):
        # The column mapping reads an older history with numbers in every column.
        return self.wheel.randrange(37) if position == 1 else position

    def find_best_combination(self, casino, table, currency, stake, version):
        return {}

    def save_data(self, record):
        self.outcomes.append(record[7])

    def format_time(self, seconds):
        return str(seconds)

    is_light = staticmethod(lambda casino, table: False)
    can_I_bet = bet_time_closed = staticmethod(lambda casino, table: True)
    click_at_base_unit = click_on_column = staticmethod(lambda *args: None)
    save_balance = send_email = staticmethod(lambda *args, **kwargs: None)


class NoWait:
    now = 0.0

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds


class Today:
    @staticmethod
    def now():
        return datetime.datetime(2026, 3, 7, 12, 0)


@pytest.mark.parametrize(
    "settings", [(0.005, 1, 0.05, 0.1), (0.015, 1, 0.1, 0.2), (0.045, 2, 0.2, 0.4)]
)
def test_the_native_live_run_reaches_its_goal_as_often_as_the_live_rule_says(strategy, settings):
    runs = 4000
    table = QuickTable(seed=17)
    strategy.Rondavo, strategy.time, strategy.datetime = table, NoWait(), Today
    for _ in range(runs):
        strategy.Tovrek_Columns_Strategy(
            "casino", "table", "EUR", *settings, 1, "to@example.org", "v", False
        )
    assert len(table.outcomes) == runs and "Table Limit" not in table.outcomes
    share = table.outcomes.count("Won") / runs
    live = exact_odds(*settings, rule="live").goal_probability
    simulated = exact_odds(*settings).goal_probability
    error = math.sqrt(live * (1 - live) / runs)
    assert abs(share - live) <= 4 * error
    # ... and the simulated rule's chance is far off, so this tells the two apart.
    assert abs(share - simulated) > 10 * error
