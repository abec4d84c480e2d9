"""`plan --balance 200 --chance 80`'s search (768 exact analyses over six base units) with
each base unit's analyses sharing their stretches, beside the same search one analysis per
point, interleaved in one process; and the shared analyses alone, the search's floor.

    .venv/bin/python benchmarks/bench_plan.py [--repeat N]

A benchmark, not a test: it prints and never fails.
"""

import argparse
import statistics
import time
from unittest import mock

from tovrek_columns import bankroll_plan, simulated_table
from tovrek_columns.exact_odds import exact_odds_for_goals

BALANCE, CHANCE = 200, 0.8


def search():
    units = simulated_table.DEFAULT_CURRENCIES["EUR"].base_units
    started = time.perf_counter()
    plan = bankroll_plan.plan_for_balance(BALANCE, units, chance=CHANCE)
    return time.perf_counter() - started, plan


def floor():
    """The shared analyses alone, one base unit after another on one thread."""
    started = time.perf_counter()
    for unit in simulated_table.DEFAULT_CURRENCIES["EUR"].base_units:
        goals = bankroll_plan.grid(unit, BALANCE)
        exact_odds_for_goals(unit, BALANCE, goals, BALANCE)
    return time.perf_counter() - started


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=5, help="timings of each (default: 5)")
    options = parser.parse_args(argv)
    shared, alone, floors = [], [], []
    for _ in range(options.repeat):
        taken, plan = search()
        shared.append(taken)
        with mock.patch.object(bankroll_plan, "_goals_known", lambda *args: None):
            taken, single = search()
        alone.append(taken)
        floors.append(floor())
        assert bankroll_plan.as_dict(plan)["answer"] == bankroll_plan.as_dict(single)["answer"]
    s, a, f = (statistics.median(t) for t in (shared, alone, floors))
    print(f"plan --balance {BALANCE} --chance {CHANCE:.0%}: {plan.analysed} exact analyses")
    print(f"  one analysis a point   {a:7.3f} s median")
    print(f"  stretches shared       {s:7.3f} s median ({a / s:.1f}x faster)")
    print(f"  shared analyses alone  {f:7.3f} s on one thread (search / that: {s / f:.2f})")


if __name__ == "__main__":
    main()
