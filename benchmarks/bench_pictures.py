"""Every picture the commands draw (--plot of estimate, optimal, sweep, plan and play
--sessions) beside the work it shows: each command run as a person runs it, once as it is and
once with its drawing left out (the same work, matplotlib never imported), interleaved so that
a busy machine slows both alike.

    .venv/bin/python benchmarks/bench_pictures.py [--repeat N]

The picture's cost is the difference of the two medians; the work's is the second less the
start of an interpreter. The goal: no picture costs more than the work it shows. A benchmark,
not a test: it prints and never fails.
"""

import argparse
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

COMMANDS = {
    "estimate --plot": ["estimate", "--plot", "{folder}/estimate.png"],
    "optimal --plot": ["optimal", "--plot", "{folder}/optimal.png"],
    "sweep --plot": ["sweep", "--plot", "{folder}/sweep.png"],
    "plan --goal --plot": ["plan", "--goal", "20", "--chance", "90", "--plot", "{folder}/g.png"],
    "plan --balance --plot": [
        *("plan", "--balance", "200", "--chance", "80", "--plot", "{folder}/b.png"),
    ],
    "play --sessions --plot": [
        *("play", "--sessions", "300", "--seed", "1", "--out", "{folder}/out"),
        *("--plot", "{folder}/sessions.png"),
    ],
}

# The command, with the drawing left out when the first argument is "work": the pictures'
# functions do nothing, and nothing loads matplotlib.
DRIVER = """
import sys
from pathlib import Path
from tovrek_columns import charts, cli

if sys.argv[1] == "work":
    for name in ("plot_distribution", "plot_search", "plot_sweep", "plot_plan", "plot_sessions"):
        setattr(charts, name, lambda *args, **kwargs: Path("left out"))
    charts.load_in_background = lambda: None
sys.exit(cli.main(sys.argv[2:]))
"""


def run(argv):
    started = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - started


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=5, help="runs of each (default: 5)")
    options = parser.parse_args(argv)
    times = {(name, way): [] for name in COMMANDS for way in ("picture", "work")}
    times["python -c pass"] = []
    with tempfile.TemporaryDirectory() as folder:
        for _ in range(options.repeat):
            times["python -c pass"].append(run([sys.executable, "-c", "pass"]))
            for name, words in COMMANDS.items():
                words = [word.format(folder=Path(folder).as_posix()) for word in words]
                for way in ("picture", "work"):
                    times[name, way].append(run([sys.executable, "-c", DRIVER, way, *words]))
    start = statistics.median(times.pop("python -c pass"))
    print(f"{'command':24} {'with picture':>12} {'work':>8} {'picture':>8}  picture / work")
    met = True
    for name in COMMANDS:
        whole, alone = (statistics.median(times[name, way]) for way in ("picture", "work"))
        work, picture = alone - start, whole - alone
        met = met and picture <= work
        print(
            f"{name:24} {whole:11.2f}s {work:7.2f}s {picture:7.2f}s  {picture / work:6.2f}"
            + ("" if picture <= work else "  (more than the work)")
        )
    print(f"no picture costs more than the work it shows: {'met' if met else 'MISSED'}")


if __name__ == "__main__":
    main()
