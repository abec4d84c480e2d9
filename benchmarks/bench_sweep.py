"""The sweep: how long the exact figures of a 20 x 20 grid of goals and loss
limits take for one base unit, on every core and on one.

    .venv/bin/python benchmarks/bench_sweep.py [--repeat N] [--base-unit U]

The grid is the one `tovrek-columns sweep --base-units 1 --goals 5:100:5
--max-losses 5:100:5` analyses (balance 100). The goal: well under 5 s on
every core. A benchmark, not a test: it prints and never fails.
"""

import argparse
import os
import statistics
import time

from tovrek_columns import sweep_grid
from tovrek_columns.exact_odds import DEFAULT_MAX_STATES

GOALS = [5 * i for i in range(1, 21)]
MAX_LOSSES = [5 * i for i in range(1, 21)]
BALANCE = 100
GOAL_SECONDS = 5.0


def timed_sweep(base_unit, workers, repeat):
    times, points = [], None
    for _ in range(repeat):
        points = sweep_grid.grid([base_unit], BALANCE, GOALS, MAX_LOSSES)
        started = time.perf_counter()
        sweep_grid.run_points(points, DEFAULT_MAX_STATES, workers)
        times.append(time.perf_counter() - started)
    return statistics.median(times), min(times), points


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=3, help="timings per figure (default: 3)")
    parser.add_argument("--base-unit", type=float, default=1, help="(default: 1)")
    options = parser.parse_args(argv)
    unit = (
        int(options.base_unit) if options.base_unit == int(options.base_unit) else options.base_unit
    )
    cores = os.cpu_count() or 1
    print(
        f"grid: base unit {unit}, balance {BALANCE}, goals {GOALS[0]}..{GOALS[-1]} x "
        f"loss limits {MAX_LOSSES[0]}..{MAX_LOSSES[-1]} ({len(GOALS) * len(MAX_LOSSES)} points)"
    )
    all_median, all_best, points = timed_sweep(unit, cores, options.repeat)
    one_median, one_best, _ = timed_sweep(unit, 1, options.repeat)
    solved = [p for p in points if p.solved]
    states = sum(p.states for p in solved)
    print(f"  {cores:>2} threads  {all_median:8.3f} s median, {all_best:.3f} s best")
    print(
        f"   1 thread   {one_median:8.3f} s median, {one_best:.3f} s best "
        f"({one_median / all_median:.1f} x the time of {cores})"
    )
    print(
        f"  {len(solved)} points solved, {len(points) - len(solved)} over the state budget, "
        f"{states} states in all"
    )
    verdict = "met" if all_median < GOAL_SECONDS else "MISSED"
    print(f"  goal under {GOAL_SECONDS:.0f} s: {verdict}")


if __name__ == "__main__":
    main()
