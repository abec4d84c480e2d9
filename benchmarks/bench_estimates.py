"""Speed of the simulated run, the estimate and the search: the module against
the plain-Python model (tests/support/simulation_reference.py), side by side in one run.

    .venv/bin/python benchmarks/bench_estimates.py [--quick]

For each call it prints the best time of the model and of the module on each
path of the generator's block work (AVX2 where the processor has it, and the
SSE2 baseline that TOVREK_COLUMNS_SIMD=baseline forces; the variable is read
at each call), their ratios, the number of simulated spins (counted on the
model from the same seed) and the module's nanoseconds per spin; then the
targets and, on POSIX, how long an interrupt takes to stop an endless
estimate. On Linux the process keeps to one processor (--cpu), so that the
times do not include moves between processors. This is a measurement, not a
test.
"""

import argparse
import contextlib
import io
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time
from fractions import Fraction
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TESTS = ROOT / "tests"
sys.path[:0] = [str(TESTS), str(TESTS / "support" / "recording_host")]

import Tovrek_Columns  # noqa: E402
from support import simulation_reference  # noqa: E402
from host_recorder import recorder  # noqa: E402

TEN_UNITS = [0.5, 1, 1.5, 2, 2.5, 3, 4, 5, 7.5, 10]

# name, arguments, host's candidate base units (searches only)
TABLE = [
    ("Tovrek_Columns_Percentage", (1, 100, 50, 100), None),
    ("Tovrek_Columns_Percentage", (0.01, 100, 20, 50), None),
    ("Tovrek_Columns_Percentage", (5, 1000, 200, 500), None),
    ("Tovrek_Columns_Percentage", (0.05, 99.99, 5, 10), None),
    ("Tovrek_Columns_Percentage", (0.07, 50.5, 20, 30), None),
    ("Tovrek_Columns_Percentage", (1 / 3, 100, 50, 100), None),
    ("Tovrek_Columns_Percentage", (2.5, 100, 50, 100), None),
    ("Tovrek_Columns_Percentage", (0.35, 50, 20, 25), None),
    (
        "Tovrek_Columns_Percentage",
        (10**30, 10**32, 5 * 10**31, 10**32),
        None,
    ),  # ints beyond 64 bits
    ("Tovrek_Columns_Percentage", (Fraction(1, 2), 20, 5, 10), None),  # other number types
    ("Tovrek_Columns_Simulator", (0.01, 100, 20, 50), None),
    ("Tovrek_Columns_Optimal_Base_Unit", ("casino", "table", "EUR", 100, 50, 100), TEN_UNITS),
]

# wanted ratio to the model on the chosen path, aim, most nanoseconds per spin
TARGETS = {
    ("Tovrek_Columns_Percentage", (1, 100, 50, 100)): (500, 700, None),
    ("Tovrek_Columns_Percentage", (0.01, 100, 20, 50)): (500, 700, None),
    ("Tovrek_Columns_Percentage", (5, 1000, 200, 500)): (500, 700, None),
    ("Tovrek_Columns_Optimal_Base_Unit", ("casino", "table", "EUR", 100, 50, 100)): (
        500,
        700,
        None,
    ),
}

PATHS = [("chosen", None), ("baseline", "baseline")]


class CountingRandom:
    """The random module as the model sees it, counting the draws."""

    def __init__(self):
        self.draws = 0

    def randint(self, low, high):
        self.draws += 1
        return random.randint(low, high)


def best_time(function, args, repeats, seed, simd=None):
    best, result = float("inf"), None
    saved = os.environ.pop("TOVREK_COLUMNS_SIMD", None)
    if simd is not None:
        os.environ["TOVREK_COLUMNS_SIMD"] = simd
    try:
        for _ in range(repeats):
            random.seed(seed)
            with contextlib.redirect_stdout(io.StringIO()):
                started = time.perf_counter()
                result = function(*args)
                elapsed = time.perf_counter() - started
            best = min(best, elapsed)
    finally:
        os.environ.pop("TOVREK_COLUMNS_SIMD", None)
        if saved is not None:
            os.environ["TOVREK_COLUMNS_SIMD"] = saved
    return best, result, random.getstate()


def count_spins(name, args, seed):
    counter = CountingRandom()
    simulation_reference.random = counter
    try:
        random.seed(seed)
        with contextlib.redirect_stdout(io.StringIO()):
            getattr(simulation_reference, name)(*args)
    finally:
        simulation_reference.random = random
    return counter.draws


def measure(name, args, units, quick, seed=12345):
    if units is not None:
        recorder.answer("get_base_units", units)
    module_repeats = 5 if quick else 30
    model_repeats = 1 if quick else 3
    if name == "Tovrek_Columns_Optimal_Base_Unit" or args == (0.01, 100, 20, 50):
        module_repeats, model_repeats = (3, 1) if quick else (10, 1)
    model_time, model_result, model_state = best_time(
        getattr(simulation_reference, name), args, model_repeats, seed
    )
    spins = count_spins(name, args, seed)
    row = dict(name=name, args=args, model=model_time, spins=spins)
    native = args and all(type(a) in (int, float) for a in args if not isinstance(a, str))
    for path, simd in PATHS if native else PATHS[:1]:
        module_time, module_result, module_state = best_time(
            getattr(Tovrek_Columns, name), args, module_repeats, seed, simd
        )
        row[path] = dict(
            module=module_time,
            ratio=model_time / module_time,
            ns_per_spin=module_time / spins * 1e9 if spins else None,
            same=repr(model_result) == repr(module_result) and model_state == module_state,
        )
    return row


INTERRUPT_CHILD = """
    import sys, time
    sys.path[:0] = ARGV_PATH
    import Tovrek_Columns
    print("ready", flush=True)
    try:
        Tovrek_Columns.Tovrek_Columns_Percentage(0, 100, 50, 100)   # stakes of zero: endless
    except KeyboardInterrupt:
        print(time.time(), flush=True)
"""


def interrupt_latency(samples=5):
    """Seconds from SIGINT to the KeyboardInterrupt of an endless estimate."""
    latencies = []
    code = textwrap.dedent(INTERRUPT_CHILD).replace(
        "ARGV_PATH", repr([str(TESTS), str(TESTS / "support" / "recording_host")])
    )
    for _ in range(samples):
        child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
        try:
            child.stdout.readline()
            time.sleep(0.2)
            sent = time.time()
            child.send_signal(signal.SIGINT)
            out, _ = child.communicate(timeout=30)
            latencies.append(float(out.split()[-1]) - sent)
        finally:
            child.kill()
    return latencies


def shown(value):
    if isinstance(value, float) and value == 1 / 3:
        return "1/3"
    if type(value) is int and abs(value) >= 10**15:
        digits = len(str(abs(value))) - 1
        leading, rest = divmod(abs(value), 10**digits)
        if rest == 0:
            return (
                ("-" if value < 0 else "")
                + (f"{leading}*" if leading != 1 else "")
                + f"10**{digits}"
            )
    return repr(value)


def describe(name, args):
    return f"{name}({', '.join(shown(a) for a in args)})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    parser.add_argument("--json", help="also write the measurements to this file")
    parser.add_argument(
        "--cpu", type=int, help="the processor to keep to (Linux; default: the first one allowed)"
    )
    options = parser.parse_args()
    if hasattr(os, "sched_setaffinity"):
        allowed = sorted(os.sched_getaffinity(0))
        os.sched_setaffinity(0, {options.cpu if options.cpu is not None else allowed[0]})

    rows = []
    print(
        f"{'call':<72} {'plain Python':>12} {'path':>9} {'module':>10} {'ratio':>7} {'spins':>9} "
        f"{'ns/spin':>8}  same"
    )
    for name, args, units in TABLE:
        row = measure(name, args, units, options.quick)
        rows.append(row)
        first = True
        for path, _ in PATHS:
            if path not in row:
                continue
            side = row[path]
            per_spin = f"{side['ns_per_spin']:8.2f}" if side["ns_per_spin"] is not None else " " * 8
            call = describe(name, args) if first else ""
            model = f"{row['model'] * 1e3:9.1f} ms" if first else " " * 12
            spins = f"{row['spins']:9d}" if first else " " * 9
            print(
                f"{call:<72} {model} {path:>9} {side['module'] * 1e3:7.2f} ms {side['ratio']:6.0f}x "
                f"{spins} {per_spin}  {'yes' if side['same'] else 'NO'}",
                flush=True,
            )
            first = False
    if rows[-1]["name"] == "Tovrek_Columns_Optimal_Base_Unit":
        print(f"  (the search: {len(TEN_UNITS)} candidates, all eligible)")

    print("\ntargets (the chosen path)")
    for row in rows:
        target = TARGETS.get((row["name"], row["args"]))
        if target is None:
            continue
        wanted, aim, ns = target
        side = row["chosen"]
        met = side["ratio"] >= wanted and (ns is None or side["ns_per_spin"] <= ns)
        print(
            f"  {describe(row['name'], row['args'])}: {side['ratio']:.0f}x, "
            f"{side['ns_per_spin']:.2f} ns/spin  (wanted >= {wanted}x, aiming at {aim}x): "
            f"{'met' if met else 'NOT MET'}" + (", aim reached" if side["ratio"] >= aim else "")
        )

    latencies = []
    if hasattr(signal, "SIGINT") and sys.platform != "win32":
        latencies = interrupt_latency(3 if options.quick else 5)
        print(
            f"\ninterrupt of an endless estimate: KeyboardInterrupt after "
            f"{max(latencies) * 1e3:.1f} ms at most (wanted <= 100 ms)"
        )

    if options.json:
        Path(options.json).write_text(
            json.dumps(
                {
                    "rows": [{**r, "args": repr(r["args"])} for r in rows],
                    "interrupt_latency": latencies,
                },
                indent=2,
            )
        )


if __name__ == "__main__":
    main()
