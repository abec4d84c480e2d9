"""`tovrek-columns sweep --plot` of the default grid (the table's base units, goals and loss
limits 10 to 100) beside the same sweep without the picture, each run as a person runs it,
interleaved so that a busy machine slows both alike.

    .venv/bin/python benchmarks/bench_sweep_plot.py [--repeat N]

The goal: the sweep with its heat maps within 1.5 s. A benchmark, not a test: it prints and
never fails.
"""

import argparse
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

GOAL_SECONDS = 1.5


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=5, help="runs of each (default: 5)")
    options = parser.parse_args(argv)
    command = [sys.executable, "-m", "tovrek_columns", "sweep"]
    times = {"sweep": [], "sweep --plot": []}
    with tempfile.TemporaryDirectory() as folder:
        picture = str(Path(folder) / "grid.png")
        for _ in range(options.repeat):
            for name, extra in (("sweep", []), ("sweep --plot", ["--plot", picture])):
                started = time.perf_counter()
                subprocess.run([*command, *extra], stdout=subprocess.DEVNULL, check=True)
                times[name].append(time.perf_counter() - started)
    sweep, plotted = (statistics.median(times[name]) for name in times)
    print(f"sweep            {sweep:6.2f} s median")
    print(f"sweep --plot     {plotted:6.2f} s median ({plotted - sweep:.2f} s the picture)")
    verdict = "met" if plotted <= GOAL_SECONDS else "MISSED"
    print(f"sweep --plot within {GOAL_SECONDS} s: {verdict} ({plotted:.2f} s)")


if __name__ == "__main__":
    main()
