"""Speed of `tovrek-columns play` as a user runs it (the installed console script):

- the 3,684-spin session `--seed 1 --balance 10000 --goal 2000 --max-loss 10000`
  with the live chart against `--no-chart` (target: at most 1.5 times as long);
- 1,000 sessions of the default settings, `--sessions 1000` (target: about 10 s).

    .venv/bin/python benchmarks/bench_play.py [--repeat N]

Each figure is the best wall time of N runs in a fresh folder. This is a
measurement, not a test.
"""

import argparse
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SCRIPT = shutil.which("tovrek-columns", path=str(Path(sys.executable).parent))
LONG = ["play", "--seed", "1", "--balance", "10000", "--goal", "2000", "--max-loss", "10000"]
BATCH = ["play", "--sessions", "1000", "--seed", "1"]


def best_time(args, repeat):
    best = None
    for _ in range(repeat):
        with tempfile.TemporaryDirectory() as folder:
            started = time.perf_counter()
            subprocess.run(
                [SCRIPT, *args],
                cwd=folder,
                check=True,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            elapsed = time.perf_counter() - started
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure (default: 3)")
    args = parser.parse_args()
    if SCRIPT is None:
        sys.exit(f"the console script tovrek-columns is not installed beside {sys.executable}")

    chart = best_time(LONG, args.repeat)
    bare = best_time(LONG + ["--no-chart"], args.repeat)
    print(
        f"3,684-spin session: {chart:6.2f} s with the chart, {bare:6.2f} s with --no-chart, "
        f"ratio {chart / bare:.2f} (target at most 1.50)"
    )
    batch = best_time(BATCH, args.repeat)
    print(f"1,000 default sessions: {batch:6.2f} s (target about 10 s), {batch:.2f} ms per session")


if __name__ == "__main__":
    main()
