"""The strategy module's own estimates, run on the stand-in host: the 1000-run win percentage
of one base unit (`Tovrek_Columns_Percentage`) and its search over a table's base units
(`Tovrek_Columns_Optimal_Base_Unit`). `progress` is the context the call runs in (the
strategy prints a progress line).
"""

import contextlib

from tovrek_columns.standin import CASINO, TABLE, load_standin_host, load_strategy, seeded


def win_percentage(
    base_unit, balance, goal, max_loss, *, seed=None, progress=contextlib.nullcontext()
):
    rondavo, live_graph = load_standin_host()
    strategy = load_strategy(rondavo, live_graph)
    seeded(seed)
    with progress:
        return strategy.Tovrek_Columns_Percentage(base_unit, balance, goal, max_loss)


def optimal_base_unit(
    currency, candidates, balance, goal, max_loss, *, seed=None, progress=contextlib.nullcontext()
):
    """The table's candidates (the currency's base units, or `candidates` when given) and the
    search's pick among them: (candidates, base unit, percentage)."""
    from tovrek_columns import simulated_table

    rondavo, live_graph = load_standin_host()
    rondavo.reset()
    currencies = None
    if candidates is not None:
        # The host hands its candidates over as a list; so does the table here.
        chips = simulated_table.DEFAULT_CURRENCIES[currency].chips
        currencies = {
            currency: simulated_table.CurrencySetup(chips=chips, base_units=tuple(candidates))
        }
    casino, table = rondavo.open_table(CASINO, TABLE, currencies=currencies)
    candidates = rondavo.get_base_units(casino, table, currency)
    strategy = load_strategy(rondavo, live_graph)
    seeded(seed)
    with progress:
        base_unit, percentage = strategy.Tovrek_Columns_Optimal_Base_Unit(
            casino, table, currency, balance, goal, max_loss
        )
    return candidates, base_unit, percentage
