"""`plan`'s two searches side by side: one exact analysis a point (before), each base unit's
analyses sharing their stretches (after), and their floor, the shared analyses alone (the
same native calls the search makes, each unit's on its own thread as in the search, without
the search around them); then `plan --plot` beside `plan` as commands. Interleaved in one
process, medians.

    .venv/bin/python benchmarks/bench_plan.py [--repeat N]

A benchmark, not a test: it prints and never fails.
"""

import argparse
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from unittest import mock

from tovrek_columns import _exact_odds, bankroll_plan, simulated_table
from tovrek_columns.settings import DEFAULT_PLAN_BUDGET

UNITS = simulated_table.DEFAULT_CURRENCIES["EUR"].base_units
QUESTIONS = {
    "plan --goal 20 --chance 90": lambda: bankroll_plan.plan_for_goal(
        20, UNITS, chance=0.9, budget=DEFAULT_PLAN_BUDGET
    ),
    "plan --balance 200 --chance 80": lambda: bankroll_plan.plan_for_balance(
        200, UNITS, chance=0.8
    ),
}
COMMANDS = {
    "plan": ["plan", "--goal", "20", "--chance", "90"],
    "plan --plot": ["plan", "--goal", "20", "--chance", "90", "--plot", "PLOT"],
}


def timed(call):
    started = time.perf_counter()
    result = call()
    return time.perf_counter() - started, result


def recorded(question):
    """The search, timed, and the shared analyses it made: widest settings -> their runs."""
    made, runs = {}, {}
    stretches, analyse_shared = _exact_odds.stretches, _exact_odds.analyse_shared

    def make(*widest):
        capsule = stretches(*widest)
        made[id(capsule)] = widest
        runs.setdefault(widest, [])
        return capsule

    def analyse(capsule, *settings):
        # The same call, Ctrl-C's `cancelled` aside.
        runs[made[id(capsule)]].append(settings[:5] + (None,) + settings[6:])
        return analyse_shared(capsule, *settings)

    with mock.patch.object(_exact_odds, "stretches", make):
        with mock.patch.object(_exact_odds, "analyse_shared", analyse):
            taken, plan = timed(question)
    return taken, plan, runs


def floor(runs):
    """The shared analyses alone: each unit's runs from fresh stretches, units on threads."""

    def unit(widest):
        capsule = _exact_odds.stretches(*widest)
        for settings in runs[widest]:
            _exact_odds.analyse_shared(capsule, *settings)

    started = time.perf_counter()
    with ThreadPoolExecutor(max_workers=len(runs) or 1) as pool:
        list(pool.map(unit, runs))
    return time.perf_counter() - started


def command(argv, picture):
    argv = [picture if word == "PLOT" else word for word in argv]
    started = time.perf_counter()
    subprocess.run(
        [sys.executable, "-m", "tovrek_columns", *argv], check=True, stdout=subprocess.DEVNULL
    )
    return time.perf_counter() - started


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=5, help="timings of each (default: 5)")
    parser.add_argument("--picture", default="bench-plan.png", help="where --plot draws")
    options = parser.parse_args(argv)
    for name, question in QUESTIONS.items():
        before, after, floors = [], [], []
        for _ in range(options.repeat):
            taken, plan, runs = recorded(question)
            after.append(taken)
            floors.append(floor(runs))
            with mock.patch.object(bankroll_plan, "_shared_for", lambda *args: None):
                taken, single = timed(question)
            before.append(taken)
            assert bankroll_plan.as_dict(plan)["points"] == bankroll_plan.as_dict(single)["points"]
        b, a, f = (statistics.median(t) for t in (before, after, floors))
        shared = sum(len(settings) for settings in runs.values())
        print(f"{name}: {plan.analysed} points, {shared} shared analyses (fitting included)")
        print(f"  before: one analysis a point  {b:7.3f} s")
        print(f"  after:  stretches shared      {a:7.3f} s  ({b / a:.1f}x faster)")
        print(f"  floor:  shared analyses alone {f:7.3f} s  (after / floor: {a / f:.2f})")
    times = {name: [] for name in COMMANDS}
    for _ in range(options.repeat):
        for name, words in COMMANDS.items():
            times[name].append(command(words, options.picture))
    plain, plot = (statistics.median(times[name]) for name in COMMANDS)
    print(f"commands ({' '.join(COMMANDS['plan'])}):")
    print(f"  plan         {plain:7.3f} s")
    print(f"  plan --plot  {plot:7.3f} s  (plot / plan: {plot / plain:.2f})")


if __name__ == "__main__":
    main()
