"""Speed of `tovrek-columns play` as a user runs it (the installed console script):

- the 3,684-spin session `--seed 1 --balance 10000 --goal 2000 --max-loss 10000`
  with the live chart against `--no-chart` (target: at most 1.5 times as long);
- 1,000 sessions of the default settings, `--sessions 1000` (target: about 10 s);
- with `--floor LIVE_FLOOR_PY`, a batch's cost a spin beside the plug-in's own on a host that
  answers at once, as that measuring script gives it: on one core, and on every core
  (targets: at most 4 times the floor on one core, and on every core at most 0.75 times the
  floor).

    .venv/bin/python benchmarks/bench_play.py [--repeat N] [--floor PATH [--sessions N]]

Each figure is the best wall time of N runs in a fresh folder. This is a
measurement, not a test.
"""

import argparse
import os
import re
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


def floor_ratio(floor, sessions, cores):
    """The measuring script's ratio project / floor a spin, run on `cores` (None: all)."""

    def pinned():
        os.sched_setaffinity(0, cores)

    done = subprocess.run(
        [sys.executable, floor, "--sessions", str(sessions), "--runs", str(sessions)],
        capture_output=True,
        text=True,
        check=True,
        preexec_fn=pinned if cores else None,
    )
    for line in done.stdout.splitlines():
        print(f"  {line}")
    return float(re.search(r"ratio project / floor: ([0-9.]+)", done.stdout).group(1))


def against_the_floor(floor, sessions):
    if not hasattr(os, "sched_setaffinity"):
        sys.exit("--floor pins a run to one core, which this system cannot")
    print(f"one core, --sessions {sessions}:")
    one = floor_ratio(floor, sessions, {sorted(os.sched_getaffinity(0))[-1]})
    print(f"every core, --sessions {sessions}:")
    every = floor_ratio(floor, sessions, None)
    print(f"a spin: {one:.2f}x the floor on one core (target at most 4),")
    print(f"        {every:.2f}x on every core (target at most 0.75)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure (default: 3)")
    parser.add_argument("--floor", metavar="PATH", help="the measuring script of the floor")
    parser.add_argument("--sessions", type=int, default=300, help="with --floor (default: 300)")
    args = parser.parse_args()
    if args.floor:
        against_the_floor(args.floor, args.sessions)
        return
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
