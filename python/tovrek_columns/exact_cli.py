"""`--exact` and `--plot FILE` for the `estimate` and `optimal` commands.

Beside the 1000-run estimate the command shows the exact chance of reaching the
goal (with the estimate's 95 % Wilson interval, to see how far chance took it),
the expected number of spins, the expected final balance and the distribution
of the final balance, all computed from the simulated run's Markov chain.
With `--rule live` the figures are those of the live run's rule, the table's
limits (column maximum, chips) left aside; the 1000 runs play the simulated
rule, so they are not set beside those figures.

The command uses these functions:
- `add_exact_options(subparser)` while it builds `estimate` and `optimal`;
- `wanted(args)`: whether to compute the exact figures at all;
- `estimate_figures(args, percentage)` / `optimal_figures(args, candidates,
  base_unit, percentage)` after the 1000-run figures: a JSON-ready dict (and
  the plot, when asked), or `ExactFailed` with a one-line message; over the
  state budget the dict names the budget instead;
- `print_estimate_figures(figures)` / `print_optimal_figures(figures)` for the
  readable output.
"""

from __future__ import annotations

import sys
from statistics import NormalDist

from tovrek_columns import risk
from tovrek_columns.cli_common import add_count_option, add_file_option
from tovrek_columns.exact_odds import (
    DEFAULT_MAX_STATES, RUNS, StateBudgetExceeded, estimate_successes, exact_odds, exact_optimal,
    plot_distribution, plot_search, standard_error, wilson_interval,
)

# What the live rule's figures leave out: the table's limits.
LIVE_LEFT_ASIDE = ("column maximum", "chips")


class ExactFailed(Exception):
    """The exact figures could not be computed; the message is one line for the user."""


def add_exact_options(subparser):
    group = subparser.add_argument_group("exact odds")
    group.add_argument("--exact", action="store_true",
                       help="also give the exact chance of reaching the goal, the expected "
                            "spins, the expected final balance and the final-balance "
                            "distribution, computed from the simulated run's Markov chain")
    add_file_option(group, "--plot", "draw the final-balance distribution (for optimal also "
                    "every candidate's exact chance) into an image file; implies --exact")
    add_count_option(group, "--max-states", DEFAULT_MAX_STATES,
                     "the most states the exact analysis may take (default: %(default)s)")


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


def budget_figures(error: StateBudgetExceeded) -> dict:
    """What stands in for the exact figures when the settings take more states than allowed."""
    return {"error": f"no exact figures: {error}; a larger --max-states may help",
            "max_states": getattr(error, "max_states", None),
            "states_needed": getattr(error, "states_needed", None)}


def estimate_figures(args, percentage) -> dict:
    """The exact figures of `estimate`, beside its 1000-run `percentage`; over the
    state budget, the budget and the states needed in their place."""
    try:
        odds = exact_odds(args.base_unit, args.balance, args.goal, args.max_loss,
                          max_states=args.max_states, rule=getattr(args, "rule", "simulated"))
    except StateBudgetExceeded as error:
        return budget_figures(error)
    except ValueError as error:
        raise ExactFailed(f"no exact figures: {error}") from None
    figures = odds.as_dict()
    figures["risk"] = risk.figures(odds)
    if odds.rule == "live":
        figures["left_aside"] = list(LIVE_LEFT_ASIDE)
        figures["estimate"] = None  # the 1000 runs play the simulated rule
    else:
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
    if best.odds is None:
        # No candidate fits, or none that fits could be solved: there is no best.
        best_entry = None
    else:
        best_entry = {"index": search.best_index, "base_unit": best.base_unit,
                      "goal_probability": best.goal_probability, "percentage": best.percentage}
    picked = _position(candidates, base_unit)
    picked_candidate = None if picked is None else search.candidates[picked]
    picked_probability = None if picked_candidate is None else picked_candidate.goal_probability
    figures = {
        "candidates": [dict(candidate.as_dict(),
                            risk=None if candidate.odds is None else risk.figures(candidate.odds))
                       for candidate in search.candidates],
        "best": best_entry,
        "eligible": any(candidate.eligible for candidate in search.candidates),
        "complete": search.complete,
        "search": {"base_unit": base_unit, "index": picked, "percentage": percentage,
                   "exact_percentage": None if picked_probability is None
                   else 100.0 * picked_probability,
                   "picked_best": picked == search.best_index},
        "distribution": None if best.odds is None else best.odds.as_dict()["distribution"],
        "risk": None if best.odds is None else risk.figures(best.odds),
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


def _chance_moved(estimate) -> str:
    """How far chance moved the estimate from the exact chance, in plain words."""
    z = estimate["z"]
    if z is None:
        return "the exact chance is certain, and so is the estimate"
    where = "inside" if estimate["covers_exact"] else "outside"
    direction = "above" if z > 0 else "below"
    text = (f"the exact chance lies {where} it; chance put this estimate {abs(z):.1f} standard "
            f"errors {direction} it")
    if not estimate["covers_exact"]:
        # Two-sided: how often 1000 runs land at least this far off.
        odds = 2 * (1 - NormalDist().cdf(abs(z)))
        if odds > 0:
            text += f", as happens in about 1 of {max(2, round(1 / odds))} estimates"
    return text


def print_estimate_figures(figures, stream=None):
    out = sys.stdout if stream is None else stream
    if "error" in figures:
        print(f"exact chance:  {figures['error']}", file=out)
        return
    estimate = figures["estimate"]
    rule = " (the live run's rule, the table's limits aside)" if figures["rule"] == "live" else ""
    print(f"exact chance:  {figures['percentage']:.4f}% reach the goal{rule}", file=out)
    if estimate is None:
        print("estimate:      the 1000 runs above play the simulated rule, not set beside the "
              "live rule's figures (play --sessions N plays the live one)", file=out)
    else:
        low, high = estimate["wilson_95"]
        print(f"estimate:      {estimate['percentage']}% of {estimate['runs']} runs, 95% Wilson "
              f"interval {low:.1f}% to {high:.1f}% ({_chance_moved(estimate)})", file=out)
    print(f"expected:      {figures['expected_spins']:.2f} spins, final balance "
          f"{figures['expected_final_balance']:.2f}", file=out)
    risk.print_block(figures["risk"], out)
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
    best, search = figures["best"], figures["search"]
    for i, candidate in enumerate(figures["candidates"]):
        marks = []
        if best is not None and i == best["index"]:
            marks.append("exact best")
        if figures["eligible"] and i == search["index"]:
            marks.append("the search's pick")
        mark = f"  <- {', '.join(marks)}" if marks else ""
        if not candidate["eligible"]:
            text = "skipped (above the goal, the balance or the loss limit)"
        elif candidate["error"]:
            text = f"not solved: {candidate['error']}"
        else:
            text = (f"{candidate['percentage']:8.4f}%  {candidate['expected_spins']:8.2f} spins"
                    f"  expected loss {candidate['risk']['expected_loss']:6.2f}"
                    f"  below the floor {risk.percent(candidate['risk']['below_floor_probability'])}")
        print(f"  {_amount(candidate['base_unit']):>8}  {text}{mark}", file=out)
    if best is not None:
        print(f"exact best:    base unit {_amount(best['base_unit'])}, {best['percentage']:.4f}%",
              file=out)
        risk.print_block(figures["risk"], out)
    elif not figures["eligible"]:
        print("exact best:    none; no candidate is at most the goal, the balance and the max loss",
              file=out)
    else:
        print("exact best:    none; no candidate that fits could be solved", file=out)
    if figures["eligible"] and search.get("wilson_95"):
        low, high = search["wilson_95"]
        print(f"search:        picked {_amount(search['base_unit'])} with {search['percentage']}% "
              f"of {search['runs']} runs, 95% Wilson interval {low:.1f}% to {high:.1f}%; its "
              f"exact chance is {search['exact_percentage']:.4f}% ({_chance_moved(search)})",
              file=out)
    if not figures["complete"]:
        print("note:          some candidates could not be solved, so the exact best is among "
              "the others only", file=out)
    if figures["plot"]:
        print(f"plot:          {figures['plot']}", file=out)
