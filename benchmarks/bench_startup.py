"""Start-up: `tovrek-columns --help` and `estimate` beside `python -c pass`, each run as a
person runs it (a fresh interpreter), interleaved so that a busy machine slows all alike.

    .venv/bin/python benchmarks/bench_startup.py [--repeat N]

Prints each command's median wall time and its ratio to `python -c pass`; the goal: within
4x. `python -X importtime -m tovrek_columns estimate` shows where the rest goes. A benchmark,
not a test: it prints and never fails.
"""

import argparse
import statistics
import subprocess
import sys
import time

GOAL_RATIO = 4.0
COMMANDS = {
    "python -c pass": [sys.executable, "-c", "pass"],
    "tovrek-columns --help": [sys.executable, "-m", "tovrek_columns", "--help"],
    "tovrek-columns estimate": [sys.executable, "-m", "tovrek_columns", "estimate"],
}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=20, help="runs of each (default: 20)")
    options = parser.parse_args(argv)
    times = {name: [] for name in COMMANDS}
    for _ in range(options.repeat):
        for name, command in COMMANDS.items():
            started = time.perf_counter()
            subprocess.run(
                command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True
            )
            times[name].append(time.perf_counter() - started)
    floor = statistics.median(times["python -c pass"])
    for name, taken in times.items():
        median = statistics.median(taken)
        print(f"{name:26} {median * 1000:7.1f} ms  {median / floor:5.2f}x python -c pass")
    worst = max(statistics.median(t) for t in times.values()) / floor
    print(f"worst {worst:.2f}x python -c pass (goal: within {GOAL_RATIO:g}x)")


if __name__ == "__main__":
    main()
