"""`--exact` and `--plot FILE` for the `estimate` and `optimal` commands.

Beside the 1000-run estimate the command shows the exact chance of reaching the
goal (with the estimate's 95 % Wilson interval, to see how far chance took it),
the expected number of spins, the expected final balance and the distribution
of the final balance, all computed from the simulated run's Markov chain.

The command uses these functions:
- `add_exact_options(subparser)` while it builds `estimate` and `optimal`;
- `check_exact_options(parser, args)` with its other checks of the settings;
- `wanted(args)`: whether to compute the exact figures at all;
- `estimate_figures(args, percentage)` / `optimal_figures(args, candidates,
  base_unit, percentage)` after the 1000-run figures: a JSON-ready dict (and
  the plot, when asked), or `ExactFailed` with a one-line message;
- `print_estimate_figures(figures)` / `print_optimal_figures(figures)` for the
  readable output.
"""

from __future__ import annotations

import importlib.util
import sys
from pathlib import Path

from tovrek_columns.exact_odds import (
    DEFAULT_MAX_STATES, RUNS, StateBudgetExceeded, estimate_successes, exact_odds, exact_optimal, plot_distribution,
    plot_search, standard_error, wilson_interval,
)


class ExactFailed(Exception):
    """The exact figures could not be computed; the message is one line for the user."""


def add_exact_options(subparser):
    group = subparser.add_argument_group("exact odds")
    group.add_argument("--exact", action="store_true",
                       help="also give the exact chance of reaching the goal, the expected "
                            "spins, the expected final balance and the final-balance "
                            "distribution, computed from the simulated run's Markov chain")
    group.add_argument("--plot", type=Path, default=None, metavar="FILE",
                       help="draw the final-balance distribution (for optimal also every "
                            "candidate's exact chance) into an image file; implies --exact")
    group.add_argument("--max-states", type=int, default=DEFAULT_MAX_STATES, metavar="N",
                       help="the most states the exact analysis may take (default: %(default)s)")


def check_exact_options(parser, args):
    if args.max_states < 1:
        parser.error(f"--max-states must be positive, not {args.max_states}")
    if args.plot is None:
        return
    folder = args.plot.resolve().parent
    if not folder.is_dir():
        parser.error(f"--plot {args.plot}: there is no folder {folder}")
    if args.plot.is_dir():
        parser.error(f"--plot {args.plot} is a folder, not a file")
    if importlib.util.find_spec("matplotlib") is None:
        parser.error("--plot needs matplotlib: pip install 'tovrek-columns[plot]'")
    from matplotlib.backend_bases import FigureCanvasBase

    formats = FigureCanvasBase.get_supported_filetypes()
    suffix = args.plot.suffix.lower().lstrip(".")
    if suffix not in formats:
        parser.error(f"--plot {args.plot}: the file name must end in one of "
                     f"{', '.join('.' + name for name in sorted(formats))}")


def wanted(args) -> bool:
    return args.exact or args.plot is not None


def _estimate_beside(percentage, probability) -> dict:
    """The 1000-run estimate next to the exact chance it estimates."""
    successes = estimate_successes(percentage)
    low, high = wilson_interval(successes)
    error = standard_error(probability)
    return {
        "runs": RUNS, "successes": successes, "percentage": percentage,
        "wilson_95": [100.0 * low, 100.0 * high],
        "covers_exact": low <= probability <= high,
        "standard_error": 100.0 * error,
        # How many standard errors chance moved the estimate from the exact value.
        "z": None if error == 0 else (successes / RUNS - probability) / error,
    }


def estimate_figures(args, percentage) -> dict:
    """The exact figures of `estimate`, beside its 1000-run `percentage`."""
    try:
        odds = exact_odds(args.base_unit, args.balance, args.goal, args.max_loss,
                          max_states=args.max_states)
    except StateBudgetExceeded as error:
        raise ExactFailed(f"no exact figures: {error}; a larger --max-states may help") from None
    except ValueError as error:
        raise ExactFailed(f"no exact figures: {error}") from None
    figures = odds.as_dict()
    figures["estimate"] = _estimate_beside(percentage, odds.goal_probability)
    figures["plot"] = None
    if args.plot is not None:
        figures["plot"] = str(_draw(plot_distribution, odds, args.plot))
    return figures


def _position(candidates, base_unit):
    for i, candidate in enumerate(candidates):
        if candidate is base_unit:
            return i
    for i, candidate in enumerate(candidates):
        if candidate == base_unit:
            return i
    return None


def optimal_figures(args, candidates, base_unit, percentage) -> dict:
    """Every candidate's exact chance, beside the search's pick `base_unit` and its `percentage`."""
    candidates = list(candidates)
    search = exact_optimal(candidates, args.balance, args.goal, args.max_loss,
                           max_states=args.max_states)
    best = search.best
    if best.goal_probability is None:
        raise ExactFailed("no exact figures: no candidate could be solved ("
                          + "; ".join(f"{c.base_unit}: {c.error}" for c in search.candidates
                                      if c.error) + ")")
    picked = _position(candidates, base_unit)
    picked_candidate = None if picked is None else search.candidates[picked]
    picked_probability = None if picked_candidate is None else picked_candidate.goal_probability
    figures = {
        "candidates": [candidate.as_dict() for candidate in search.candidates],
        "best": {"index": search.best_index, "base_unit": best.base_unit,
                 "goal_probability": best.goal_probability, "percentage": best.percentage},
        "complete": search.complete,
        "search": {"base_unit": base_unit, "index": picked, "percentage": percentage,
                   "exact_percentage": None if picked_probability is None
                   else 100.0 * picked_probability,
                   "picked_best": picked == search.best_index},
        "distribution": None if best.odds is None else best.odds.as_dict()["distribution"],
        "plot": None,
    }
    if picked_probability is not None:
        figures["search"].update(_estimate_beside(percentage, picked_probability))
    if args.plot is not None:
        estimates = {}
        if picked is not None:
            low, high = figures["search"].get("wilson_95", (percentage, percentage))
            estimates[picked] = (percentage, low, high)
        figures["plot"] = str(_draw(plot_search, search, args.plot, estimates))
    return figures


def _draw(plot, what, path, *extra):
    try:
        return plot(what, path, *extra).resolve()
    except (OSError, RuntimeError, ValueError) as error:
        raise ExactFailed(f"cannot draw {path}: {error}") from None


# --- readable output ---------------------------------------------------------------

def _amount(value) -> str:
    return f"{value:.2f}" if isinstance(value, float) else str(value)


def print_estimate_figures(figures, stream=None):
    out = sys.stdout if stream is None else stream
    estimate = figures["estimate"]
    low, high = estimate["wilson_95"]
    print(f"exact chance:  {figures['percentage']:.4f}% reach the goal", file=out)
    where = "inside" if estimate["covers_exact"] else "OUTSIDE"
    z = "" if estimate["z"] is None else f", {estimate['z']:+.1f} standard errors away"
    print(f"estimate:      {estimate['percentage']}% of {estimate['runs']} runs, 95% Wilson "
          f"interval {low:.1f}% to {high:.1f}% (exact chance {where}{z})", file=out)
    print(f"expected:      {figures['expected_spins']:.2f} spins, final balance "
          f"{figures['expected_final_balance']:.2f}", file=out)
    distribution = figures["distribution"]
    likeliest = sorted(distribution, key=lambda pair: -pair[1])[:3]
    print(f"final balance: {len(distribution)} values from {_amount(distribution[0][0])} to "
          f"{_amount(distribution[-1][0])}; likeliest "
          + ", ".join(f"{_amount(b)} ({100 * p:.2f}%)" for b, p in likeliest), file=out)
    print(f"analysis:      {figures['states']} states, {figures['peaks']} peaks, "
          f"{figures['seconds'] * 1000:.1f} ms", file=out)
    if figures["plot"]:
        print(f"plot:          {figures['plot']}", file=out)


def print_optimal_figures(figures, stream=None):
    out = sys.stdout if stream is None else stream
    print("exact chance per candidate:", file=out)
    for i, candidate in enumerate(figures["candidates"]):
        marks = []
        if i == figures["best"]["index"]:
            marks.append("exact best")
        if i == figures["search"]["index"]:
            marks.append("the search's pick")
        mark = f"  <- {', '.join(marks)}" if marks else ""
        if not candidate["eligible"]:
            text = "skipped (above the goal, the balance or the loss limit)"
        elif candidate["error"]:
            text = f"not solved: {candidate['error']}"
        else:
            text = (f"{candidate['percentage']:8.4f}%  {candidate['expected_spins']:8.2f} spins"
                    f"  final balance {candidate['expected_final_balance']:.2f}")
        print(f"  {_amount(candidate['base_unit']):>8}  {text}{mark}", file=out)
    best, search = figures["best"], figures["search"]
    print(f"exact best:    base unit {_amount(best['base_unit'])}, {best['percentage']:.4f}%",
          file=out)
    if search.get("wilson_95"):
        low, high = search["wilson_95"]
        where = "inside" if search["covers_exact"] else "OUTSIDE"
        print(f"search:        picked {_amount(search['base_unit'])} with {search['percentage']}% "
              f"of {search['runs']} runs, 95% Wilson interval {low:.1f}% to {high:.1f}% "
              f"(its exact chance {search['exact_percentage']:.4f}%, {where})", file=out)
    if not figures["complete"]:
        print("note:          some candidates could not be solved, so the exact best is among "
              "the others only", file=out)
    if figures["plot"]:
        print(f"plot:          {figures['plot']}", file=out)
