"""Runs the suite in the Windows interpreter under Wine, in several shards at once.

Run on Linux by scripts/check_windows.sh. Starting a Windows process under Wine
takes a good part of a second, and many tests start interpreters, so one
pytest would take most of an hour; pytest-xdist's workers do not start there
(its pipes to them stall). The test files are dealt out instead, largest first
to the least loaded shard, one pytest per shard in the same Wine prefix, each
with a console of its own (a pseudo-terminal as its input); each shard's output follows when it ends, then the totals of all of them from their
closing lines, and every skip with its reason (pytest's own JUnit report asks
the system for its name through WMI, which Wine lacks).
"""

from __future__ import annotations

import argparse
import collections
import os
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

PROJECT_ROOT = Path(__file__).resolve().parent.parent.parent


def shards(files: list[Path], count: int) -> list[list[Path]]:
    loads = [[0, []] for _ in range(count)]
    for path in sorted(files, key=lambda p: p.stat().st_size, reverse=True):
        lightest = min(loads, key=lambda load: load[0])
        lightest[0] += path.stat().st_size
        lightest[1].append(path)
    return [sorted(paths) for _, paths in loads if paths]


SUMMARY = re.compile(r"^=* ?(?P<counts>(\d+ [a-z]+(, )?)+) in [\d.]+s")


def totals(output: str) -> tuple[collections.Counter, list[str]]:
    """The counts of pytest's closing line and its lines of skip reasons (-ra)."""
    counts: collections.Counter = collections.Counter()
    summary = next(
        (
            SUMMARY.match(line.strip("= "))
            for line in reversed(output.splitlines())
            if SUMMARY.match(line.strip("= "))
        ),
        None,
    )
    if summary is None:
        counts["error"] += 1  # the shard did not get as far as its closing line
    else:
        for number, word in re.findall(r"(\d+) ([a-z]+)", summary.group("counts")):
            counts[{"errors": "error", "warning": "warnings"}.get(word, word)] += int(number)
    skips = [line for line in output.splitlines() if line.startswith("SKIPPED ")]
    return counts, skips


def drain(terminal: int) -> None:
    """Reads what the console echoes to its terminal, so that it never blocks."""
    try:
        while os.read(terminal, 65536):
            pass
    except OSError:
        pass  # the console is gone
    finally:
        os.close(terminal)


def with_console(command: list[str], **options) -> subprocess.Popen:
    """`command` started with a terminal of its own as its input, its output a pipe, in a
    session of its own. Wine gives a Windows program a console then, the one that passes
    on Ctrl-C, to this program alone."""
    terminal, console = os.openpty()
    process = subprocess.Popen(
        command,
        stdin=console,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        start_new_session=True,
        **options,
    )
    os.close(console)
    threading.Thread(target=drain, args=(terminal,), daemon=True).start()
    return process


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--python", type=Path, required=True, help="the Windows python.exe")
    parser.add_argument("--results", type=Path, required=True, help="folder of the shards' reports")
    parser.add_argument("--shards", type=int, default=min(6, os.cpu_count() or 1))
    parser.add_argument("pytest_args", nargs="*")
    args = parser.parse_args()

    files = sorted((PROJECT_ROOT / "tests").rglob("test_*.py"))
    args.results.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    running = []
    for number, paths in enumerate(shards(files, args.shards)):
        log = (args.results / f"shard-{number}.log").open("w+", encoding="utf-8", errors="replace")
        command = [
            args.wine,
            str(args.python),
            "-m",
            "pytest",
            "-q",
            "-p",
            "no:cacheprovider",
            *args.pytest_args,
            *(str(p.relative_to(PROJECT_ROOT)) for p in paths),
        ]
        # Output through a pipe: Wine gives a Windows program no usable standard
        # stream for a Unix file, and the interpreter stops at start. Input from a
        # terminal of its own: Wine gives the program a console then, the one that
        # passes on the Ctrl-C of the tests that press it, to this shard alone.
        process = with_console(command, cwd=PROJECT_ROOT)
        running.append((number, paths, process, log))
    overall: collections.Counter = collections.Counter()
    all_skips = []
    for number, paths, process, log in running:
        for chunk in iter(lambda: process.stdout.read(65536), b""):
            log.write(chunk.decode("utf-8", errors="replace"))
        process.wait()
        log.seek(0)
        output = log.read().rstrip()
        log.close()
        print(
            f"--- shard {number + 1} of {len(running)}: {len(paths)} files, exit {process.returncode}"
        )
        print(output)
        counts, skips = totals(output)
        if process.returncode != 0 and not counts["failed"] + counts["error"]:
            counts["error"] += 1  # stopped by something other than a failing test
        overall.update(counts)
        all_skips += skips
    print("--- skipped in the Windows interpreter, each with its reason:")
    for line in sorted(all_skips):
        print(f"  {line}")
    failed = overall["failed"] + overall["error"]
    print(f"in {time.monotonic() - started:.0f} s with {len(running)} shards")
    print(f"windows: {overall['passed']} passed, {failed} failed, {overall['skipped']} skipped")
    return 0 if failed == 0 and overall["passed"] > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
