"""The default budget's time estimate beside the real time of the same analysis, for settings
near its edge (a minute of work):

    .venv/bin/python benchmarks/bench_budget.py [--sizes 13737,17000] [--threads 4]

Each size n is the run (1, n, n/2, n) of the simulated rule (base unit, balance, goal, loss
limit) on --threads threads: on a few, the minute comes before the most states the solve
counts (2**40, about n = 18,000). The estimate is what the default budget reckons right
before the analysis (`_exact_odds.dense_cost`: the cells its stretches walk and each level's
own cost, at the rate timed on this machine at that moment where the rate decides); the real
time is that analysis run with the default budget, or without one where the budget refuses
it. The goal: the estimate within 1.5x of the real time. A benchmark, not a test: it prints
and never fails, and each size takes up to a minute or two of those threads.
"""

import argparse
import time

from tovrek_columns import _exact_odds
from tovrek_columns.exact_odds import StateBudgetExceeded

GOAL_RATIO = 1.5
ALLOWANCE_SECONDS = 60


def measure(n, threads):
    settings = (1, n, n // 2, n)
    cost = _exact_odds.dense_cost(*settings, threads=threads)
    started = time.perf_counter()
    try:
        figures = _exact_odds.analyse(*settings, None, "auto", threads=threads)
        answer = "solved"
    except StateBudgetExceeded:
        answer = "refused"
        started = time.perf_counter()
        figures = _exact_odds.analyse(*settings, 2**40, "auto", threads=threads)
    return settings, cost, answer, time.perf_counter() - started, figures


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="13737,17000", help="the sizes n (default: %(default)s)")
    parser.add_argument("--threads", type=int, default=4, help="threads (default: %(default)s)")
    options = parser.parse_args(argv)
    print(f"{'settings':26} {'estimate':>9} {'real':>8} {'ratio':>6}  default budget")
    worst = 1.0
    for n in (int(size) for size in options.sizes.split(",")):
        settings, cost, answer, real, figures = measure(n, options.threads)
        ratio = cost["seconds"] / real
        worst = max(worst, ratio, 1 / ratio)
        print(
            f"{str(settings):26} {cost['seconds']:8.1f}s {real:7.1f}s {ratio:6.2f}  {answer} on "
            f"{cost['threads']} threads ({'timed' if cost['timed'] else 'assumed'} rate; cells "
            f"{cost['cells'] / figures['cells']:.3f}x, states "
            f"{cost['states'] / figures['states']:.3f}x the solve's)",
            flush=True,
        )
    print(
        f"worst {worst:.2f}x apart (goal: within {GOAL_RATIO:g}x; the budget: {ALLOWANCE_SECONDS} s)"
    )


if __name__ == "__main__":
    main()
