"""Peak memory of `tovrek-columns play --sessions N` (the installed console script) for
growing N (target: flat in N; before the batch let go of its sessions it grew by about
88 KiB a session), with the time each batch took (target: in proportion to N):

    .venv/bin/python benchmarks/bench_play_memory.py [--sessions 400,2000,20000]

Each figure is one batch in a fresh folder; the peak is the child's maximum resident set
size as the system reports it (POSIX). This is a measurement, not a test.
"""

import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from size_series import sizes

SCRIPT = shutil.which("tovrek-columns", path=str(Path(sys.executable).parent))

# The batch in a child of its own, so that each peak is that batch's only.
MEASURED = """
import resource, subprocess, sys
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
"""


def peak_and_time(sessions):
    with tempfile.TemporaryDirectory() as folder:
        started = time.perf_counter()
        done = subprocess.run(
            [
                sys.executable,
                "-c",
                MEASURED,
                SCRIPT,
                "play",
                "--sessions",
                str(sessions),
                "--seed",
                "1",
            ],
            cwd=folder,
            check=True,
            capture_output=True,
            text=True,
        )
        seconds = time.perf_counter() - started
    kilobytes = int(done.stdout.split()[-1])
    if sys.platform == "darwin":  # bytes there
        kilobytes //= 1024
    return kilobytes / 1024, seconds


def main():
    batches = sizes(__doc__, "--sessions", "400,2000,20000", "batch sizes")
    if SCRIPT is None:
        sys.exit(f"the console script tovrek-columns is not installed beside {sys.executable}")
    for sessions in batches:
        peak, seconds = peak_and_time(sessions)
        print(
            f"{sessions:7d} sessions: peak {peak:7.1f} MiB, {seconds:7.2f} s "
            f"({1000 * seconds / sessions:.2f} ms a session)"
        )


if __name__ == "__main__":
    main()
