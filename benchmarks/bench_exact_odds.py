"""The exact odds against the 1000-run figures: how long each takes, and how
far chance moves the 1000-run figures from the exact ones.

    .venv/bin/python benchmarks/bench_exact_odds.py [--repeat N] [--series-only]
                                                    [--peaks-up-to SECONDS] [--threads N]
                                                    [--accuracy] [--small]
                                                    [--reference-ms MS,MS,MS]

Times the exact analysis of the settings (1, 100, 50, 100) against
`Tovrek_Columns_Percentage` with the same settings, and an exact search over
ten candidate base units against `Tovrek_Columns_Optimal_Base_Unit` over the
same candidates. The goal: the exact answer in under 50 ms for settings of
that size.

Then the solver over a growing series of settings: its time and states per
second, beside the peaks solver (the fallback, and the only solver before the
dense one) while that takes no longer than --peaks-up-to seconds. The goals:
(1, 400, 200, 400) in under 150 ms and (1, 1000, 500, 1000) in under 1 s.
--threads bounds the solver's threads (default: every core the process may use;
the figures are the same bits whatever it is).

Then (alone with --small) the small settings on one thread, where a stretch
has few cells a level and the solver's fixed costs show: each the best of
--repeat analyses, with the default kernels and with TOVREK_COLUMNS_SIMD=baseline
in turn, and beside a dense reference solver (one thread, AVX2 with fused
multiply-adds, which the figures here may not use: they keep every sum's
order): the ratios measured on one machine, before and after the work on the
solver's costs at these sizes, and, given --reference-ms (the reference's
times of the three settings), the ratios of this run. The goal: within 1.3x.

With --accuracy, the figures of the largest whole-cent settings against a
long-double solve (the tests' `_exact_reference` probe, built by
scripts/test.sh; not on Windows, where long double is a double): the relative
differences of the four figures (the goal: under 1e-13) and the distribution's
sum minus 1 (the goal: under 1e-12), summed exactly.
A benchmark, not a test: it prints and never fails.
"""

import argparse
import contextlib
import io
import math
import os
import pathlib
import random
import statistics
import sys
import time
import types

from tovrek_columns import STANDIN_HOST_DIR
from tovrek_columns.exact_odds import estimate_successes, exact_odds, exact_optimal, wilson_interval

SETTINGS = (1, 100, 50, 100)
# n = (goal + max loss) / base unit grows along the series; the states grow about as n**3.
SERIES = [(1, n, n // 2, n) for n in (50, 100, 200, 400, 700, 1000, 1400)] + [
    (0.01, 100, goal, max_loss) for goal, max_loss in ((2, 5), (5, 10), (10, 20), (20, 50))
]
SERIES_GOALS = {(1, 400, 200, 400): 0.150, (1, 1000, 500, 1000): 1.0, (0.01, 100, 20, 50): 60.0}
SERIES_MAX_STATES = 1 << 40
CANDIDATES = [1, 1.5, 2, 2.5, 3, 4, 5, 6, 8, 10]
# The largest settings the figures are held to 1e-13 on (float starts, as the reference takes them).
ACCURACY = [
    (1, 100.0, 50, 100),
    (0.5, 1000.0, 500, 1000),
    (0.01, 100.0, 10, 20),
    (0.01, 100.0, 20, 50),
]
FIGURES = ("goal_probability", "expected_spins", "expected_staked", "expected_final_balance")
GOAL_SECONDS = 0.050
# Small settings, one thread: (settings, reference ratio before, after), measured
# side by side with the reference on a 15-core machine (the median of a few runs).
SMALL = [
    ((1, 100, 50, 100), 2.30, 1.56),
    ((1, 200, 100, 200), 1.70, 1.24),
    ((0.5, 100, 50, 100), 1.68, 1.26),
]
SMALL_GOAL = 1.3


def strategy_module():
    sys.path.insert(0, str(STANDIN_HOST_DIR))
    import Tovrek_Columns

    # The search asks the host for its candidates.
    Tovrek_Columns.Rondavo = types.SimpleNamespace(
        get_base_units=lambda casino, table, currency: list(CANDIDATES)
    )
    return Tovrek_Columns


def timed(function, repeat):
    """The median and the best of `repeat` timings, and the last result."""
    times, result = [], None
    for _ in range(repeat):
        started = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - started)
    return statistics.median(times), min(times), result


def quietly(function):
    def call():
        with contextlib.redirect_stdout(io.StringIO()):
            return function()

    return call


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=15, help="timings per figure (default: 15)")
    parser.add_argument("--series-only", action="store_true", help="only the series of settings")
    parser.add_argument(
        "--peaks-up-to",
        type=float,
        default=10.0,
        metavar="SECONDS",
        help="time the peaks solver while it takes at most this long (default: 10)",
    )
    parser.add_argument(
        "--threads",
        type=int,
        default=None,
        help="the most threads of one analysis (default: every core)",
    )
    parser.add_argument(
        "--accuracy", action="store_true", help="only the figures against a long-double solve"
    )
    parser.add_argument("--small", action="store_true", help="only the small settings")
    parser.add_argument(
        "--reference-ms",
        type=lambda text: [float(part) for part in text.split(",")],
        default=None,
        metavar="MS,MS,MS",
        help="the reference solver's times of the small settings, for this run's ratios",
    )
    options = parser.parse_args(argv)
    if options.accuracy:
        return accuracy(options)
    if options.small:
        return small(options)
    if not options.series_only:
        against_estimates(options)
    series(options)
    small(options)
    return 0


def small(options):
    """The small settings on one thread, both kernels in turn, beside the reference."""
    from tovrek_columns import _exact_odds

    print(f"small settings on one thread (best of {options.repeat}; default and baseline kernels)")
    print(
        f"  {'settings':<20} {'states':>9} {'default':>10} {'baseline':>10} {'ns/state':>9}"
        f"  {'reference ratio before -> after':>31}  {'this run':>8}"
    )
    chosen = os.environ.get("TOVREK_COLUMNS_SIMD")
    references = options.reference_ms or [None] * len(SMALL)
    try:
        for (settings, before, after), reference in zip(SMALL, references):
            best = {"default": math.inf, "baseline": math.inf}
            for _ in range(options.repeat):
                for kernels in best:
                    if kernels == "baseline":
                        os.environ["TOVREK_COLUMNS_SIMD"] = "baseline"
                    else:
                        os.environ.pop("TOVREK_COLUMNS_SIMD", None)
                    started = time.perf_counter()
                    figures = _exact_odds.analyse(*settings, 2**40, "auto", threads=1)
                    best[kernels] = min(best[kernels], time.perf_counter() - started)
            now = "" if reference is None else f"{best['default'] * 1e3 / reference:.2f}"
            print(
                f"  {str(settings):<20} {figures['states']:>9} {best['default'] * 1e6:>7.0f} us"
                f" {best['baseline'] * 1e6:>7.0f} us"
                f" {best['default'] * 1e9 / figures['states']:>9.2f}"
                f"  {before:>19.2f} -> {after:.2f}  {now:>8}"
            )
    finally:
        if chosen is None:
            os.environ.pop("TOVREK_COLUMNS_SIMD", None)
        else:
            os.environ["TOVREK_COLUMNS_SIMD"] = chosen
    met = [str(settings) for settings, _, after in SMALL if after <= SMALL_GOAL]
    print(f"  goal: within {SMALL_GOAL}x the reference; met after by {', '.join(met) or 'none'}")
    return 0


def series(options):
    print(
        f"the solver over a growing series (n = (goal + max loss) / base unit; best of "
        f"up to {min(options.repeat, 3)} for the solver 'auto' picks, one run of the peaks solver)"
    )
    print(
        f"  {'settings':<24} {'n':>6} {'states':>12} {'method':>7} {'time':>10} {'M states/s':>11}"
        f" {'peaks time':>11} {'M states/s':>11} {'speed-up':>9}"
    )
    peaks_allowed = True
    for settings in SERIES:
        n = round((settings[2] + settings[3]) / settings[0])
        try:
            # Best of up to three runs; one when a run takes seconds.
            odds = exact_odds(*settings, max_states=SERIES_MAX_STATES, threads=options.threads)
            best = odds.seconds
            extra = min(options.repeat, 3) - 1
            if best < 1.0 and extra > 0:
                best = min(
                    best,
                    min_timed(
                        lambda: exact_odds(
                            *settings, max_states=SERIES_MAX_STATES, threads=options.threads
                        ),
                        extra,
                    )[0],
                )
        except ValueError as error:
            print(f"  {str(settings):<24} {n:>6} {'':>12} {'':>7} {error}")
            continue
        line = (
            f"  {str(settings):<24} {n:>6} {odds.states:>12} {odds.method:>7} "
            f"{best * 1e3:>7.1f} ms {odds.states / best / 1e6:>11.1f}"
        )
        if peaks_allowed and odds.method != "peaks":
            started = time.perf_counter()
            by_peaks = exact_odds(*settings, max_states=SERIES_MAX_STATES, method="peaks")
            seconds = time.perf_counter() - started
            # The same chain; the figures part only in the order of their sums.
            same = by_peaks.states == odds.states and all(
                math.isclose(getattr(by_peaks, name), getattr(odds, name), rel_tol=1e-13)
                for name in FIGURES
            )
            line += (
                f" {seconds * 1e3:>8.0f} ms {by_peaks.states / seconds / 1e6:>11.1f}"
                f" {seconds / best:>8.0f}x" + ("" if same else "  FIGURES DIFFER")
            )
            peaks_allowed = (
                seconds <= options.peaks_up_to / 8
            )  # the next one takes about 8 times as long
        goal = SERIES_GOALS.get(settings)
        if goal is not None:
            line += f"  goal under {goal * 1e3:.0f} ms: {'met' if best < goal else 'MISSED'}"
        print(line)


def accuracy(options):
    """The figures of ACCURACY against the long-double reference."""
    if sys.platform == "win32":
        print("no long-double reference on Windows (long double is a double there)")
        return 0
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
    sys.path.insert(
        0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "support" / "recording_host")
    )
    try:
        from support.exact_reference import reference_figures
    except ImportError as error:
        print(f"no reference ({error}): build it with scripts/test.sh")
        return 0
    print("the figures against a long-double solve (relative differences; sum - 1 exactly summed)")
    print(
        f"  {'settings':<24} {'states':>12} {'time':>9}  "
        + "  ".join(f"{n:>22}" for n in FIGURES)
        + f"  {'sum - 1':>9}"
    )
    for settings in ACCURACY:
        started = time.perf_counter()
        odds = exact_odds(*settings, max_states=SERIES_MAX_STATES, threads=options.threads)
        seconds = time.perf_counter() - started
        reference = reference_figures(settings, threads=os.cpu_count() or 1)
        differences = [
            (getattr(odds, name) - reference[name]) / reference[name] for name in FIGURES
        ]
        mass = math.fsum(odds.distribution.values()) - 1
        verdict = "met" if max(map(abs, differences)) < 1e-13 and abs(mass) < 1e-12 else "MISSED"
        print(
            f"  {str(settings):<24} {odds.states:>12} {seconds:>8.2f}s  "
            + "  ".join(f"{d:>22.1e}" for d in differences)
            + f"  {mass:>9.1e}  {verdict}"
        )
    return 0


def min_timed(function, repeat):
    """The best of `repeat` timings, the median, and the last result."""
    median, best, result = timed(function, repeat)
    return best, median, result


def against_estimates(options):
    strategy = strategy_module()
    random.seed(2024)
    balance, goal, max_loss = SETTINGS[1:]

    print(f"settings: base unit {SETTINGS[0]}, balance {balance}, goal {goal}, max loss {max_loss}")
    exact_median, exact_best, odds = timed(lambda: exact_odds(*SETTINGS), options.repeat)
    estimate_median, estimate_best, _ = timed(
        quietly(lambda: strategy.Tovrek_Columns_Percentage(*SETTINGS)), options.repeat
    )
    print(
        f"  exact analysis     {exact_median * 1e3:8.2f} ms median, {exact_best * 1e3:.2f} ms best"
        f"  ({odds.states} states, {odds.peaks} peaks, solved by {odds.method})"
    )
    print(
        f"  1000-run estimate  {estimate_median * 1e3:8.2f} ms median, "
        f"{estimate_best * 1e3:.2f} ms best"
    )
    print(f"  exact / estimate   {exact_median / estimate_median:8.2f} x the time")
    verdict = "met" if exact_median < GOAL_SECONDS else "MISSED"
    print(f"  goal under {GOAL_SECONDS * 1e3:.0f} ms: {verdict}")

    estimates = [
        quietly(lambda: strategy.Tovrek_Columns_Percentage(*SETTINGS))() for _ in range(100)
    ]
    covered = 0
    for estimate in estimates:
        low, high = wilson_interval(estimate_successes(estimate))
        covered += low <= odds.goal_probability <= high
    print(
        f"  exact chance {odds.percentage:.4f}%; 100 estimates range "
        f"{min(estimates)}% to {max(estimates)}% (standard deviation "
        f"{statistics.stdev(estimates):.2f} points), {covered} of their 95% Wilson "
        f"intervals hold the exact chance"
    )

    print(
        f"search over {len(CANDIDATES)} candidates {CANDIDATES}, balance {balance}, goal {goal}, "
        f"max loss {max_loss}"
    )
    search_median, search_best, search = timed(
        lambda: exact_optimal(CANDIDATES, balance, goal, max_loss), options.repeat
    )
    optimal = lambda: strategy.Tovrek_Columns_Optimal_Base_Unit(
        "casino",
        "table",
        "EUR",  # noqa: E731
        balance,
        goal,
        max_loss,
    )
    sampled_median, sampled_best, _ = timed(quietly(optimal), options.repeat)
    states = sum(c.odds.states for c in search.candidates if c.odds is not None)
    print(
        f"  exact search       {search_median * 1e3:8.2f} ms median, {search_best * 1e3:.2f} ms "
        f"best  ({states} states in all)"
    )
    print(
        f"  1000-run search    {sampled_median * 1e3:8.2f} ms median, "
        f"{sampled_best * 1e3:.2f} ms best"
    )
    print(f"  exact / sampled    {search_median / sampled_median:8.2f} x the time")
    best = search.best
    print(
        f"  exact best: base unit {best.base_unit} at {best.percentage:.4f}%; the others: "
        + ", ".join(
            f"{c.base_unit}: {c.percentage:.2f}%"
            for i, c in enumerate(search.candidates)
            if i != search.best_index
        )
    )
    picks = [quietly(optimal)()[0] for _ in range(100)]
    right = sum(pick == best.base_unit for pick in picks)
    print(
        f"  the 1000-run search picked the exact best in {right} of 100 searches; it picked "
        + ", ".join(f"{unit} {picks.count(unit)}x" for unit in sorted(set(picks)))
    )


if __name__ == "__main__":
    sys.exit(main())
