"""The exact figures the `estimate` and `optimal` commands show with --exact or --plot.

Beside the 1000-run estimate: the exact chance of reaching the goal (with the
estimate's 95 % Wilson interval, to see how far chance took it), the expected
number of spins, the expected final balance and the distribution of the final
balance, all computed from the simulated run's Markov chain. With `--rule live`
the figures are those of the live run's rule, the table's limits (column
maximum, chips) left aside; the 1000 runs play the simulated rule, so they are
not set beside those figures.

- `estimate_figures(question, percentage, plot)` / `optimal_figures(question,
  candidates, base_unit, percentage, plot)` after the 1000-run figures, for the
  `settings.ExactSettings` `question`: a JSON-ready dict (and the picture `plot`,
  when asked), or `ExactFailed` with a one-line message; over the state budget
  the dict names the budget instead. `commands/exact_options.py` prints them.
"""

from __future__ import annotations

from tovrek_columns import risk
from tovrek_columns.charts import plot_distribution, plot_search
from tovrek_columns.exact_odds import (
    RUNS,
    StateBudgetExceeded,
    best_is_riskiest,
    estimate_successes,
    exact_odds,
    exact_optimal,
    flat_beside,
    standard_error,
    wilson_interval,
)

# What the live rule's figures leave out: the table's limits.
LIVE_LEFT_ASIDE = ("column maximum", "chips")


class ExactFailed(Exception):
    """The exact figures could not be computed; the message is one line for the user."""


def _estimate_beside(percentage, probability) -> dict:
    """The 1000-run estimate next to the exact chance it estimates."""
    successes = estimate_successes(percentage)
    low, high = wilson_interval(successes)
    error = standard_error(probability)
    return {
        "runs": RUNS,
        "successes": successes,
        "percentage": percentage,
        "wilson_95": [100.0 * low, 100.0 * high],
        "covers_exact": low <= probability <= high,
        "standard_error": 100.0 * error,
        # How many standard errors chance moved the estimate from the exact value.
        "z": None if error == 0 else (successes / RUNS - probability) / error,
    }


def budget_figures(error: StateBudgetExceeded) -> dict:
    """What stands in for the exact figures when the settings take more states than allowed."""
    return {
        "error": f"no exact figures: {error}; a larger --max-states may help",
        "max_states": getattr(error, "max_states", None),
        "states_needed": getattr(error, "states_needed", None),
    }


def odds_figures(question):
    """The exact odds of the `settings.ExactSettings` `question` and their JSON-ready
    figures; over the state budget (None, the budget and the states needed); ExactFailed
    when there are none."""
    try:
        odds = exact_odds(
            question.base_unit,
            question.balance,
            question.goal,
            question.max_loss,
            max_states=question.max_states,
            rule=question.rule,
            threads=question.threads,
            column_max=question.column_max,
        )
    except StateBudgetExceeded as error:
        return None, budget_figures(error)
    except ValueError as error:
        raise ExactFailed(f"no exact figures: {error}") from None
    figures = odds.as_dict()
    figures["risk"] = risk.figures(odds, flat_beside(odds))
    figures["flat"] = figures["risk"].get("flat")
    if odds.rule == "live":
        figures["left_aside"] = [
            what for what in LIVE_LEFT_ASIDE if what != "column maximum" or odds.column_max is None
        ]
    return odds, figures


def estimate_figures(question, percentage, plot=None) -> dict:
    """The exact figures of `estimate`, beside its 1000-run `percentage` (drawn into the
    file `plot` when given); over the state budget, the budget and the states needed in
    their place."""
    odds, figures = odds_figures(question)
    if odds is None:
        return figures
    if odds.rule == "live":
        figures["estimate"] = None  # the 1000 runs play the simulated rule
    else:
        figures["estimate"] = _estimate_beside(percentage, odds.goal_probability)
    figures["plot"] = None
    if plot is not None:
        figures["plot"] = str(_draw(plot_distribution, odds, plot))
    return figures


def _position(candidates, base_unit):
    for i, candidate in enumerate(candidates):
        if candidate is base_unit:
            return i
    for i, candidate in enumerate(candidates):
        if candidate == base_unit:
            return i
    return None


def optimal_figures(question, candidates, base_unit, percentage, plot=None) -> dict:
    """Every candidate's exact chance with the money and budget of `question`, beside the
    search's pick `base_unit` and its `percentage` (drawn into the file `plot` when given)."""
    candidates = list(candidates)
    search = exact_optimal(
        candidates,
        question.balance,
        question.goal,
        question.max_loss,
        max_states=question.max_states,
        threads=question.threads,
        rule=question.rule,
        column_max=question.column_max,
    )
    best = search.best
    if best.odds is None:
        # No candidate fits, or none that fits could be solved: there is no best.
        best_entry = None
    else:
        best_entry = {
            "index": search.best_index,
            "base_unit": best.base_unit,
            "goal_probability": best.goal_probability,
            "percentage": best.percentage,
        }
    picked = _position(candidates, base_unit)
    picked_candidate = None if picked is None else search.candidates[picked]
    picked_probability = None if picked_candidate is None else picked_candidate.goal_probability
    figures = {
        "candidates": [
            dict(
                candidate.as_dict(),
                risk=None if candidate.odds is None else risk.figures(candidate.odds),
            )
            for candidate in search.candidates
        ],
        "best": best_entry,
        "eligible": any(candidate.eligible for candidate in search.candidates),
        "complete": search.complete,
        "search": {
            "base_unit": base_unit,
            "index": picked,
            "percentage": percentage,
            "exact_percentage": None if picked_probability is None else 100.0 * picked_probability,
            "picked_best": picked == search.best_index,
        },
        "distribution": None if best.odds is None else best.odds.as_dict()["distribution"],
        "risk": None if best.odds is None else risk.figures(best.odds, flat_beside(best.odds)),
        # The highest chance bought with the most sessions below the floor: said, not hidden.
        "best_riskiest": best_is_riskiest(search),
        "plot": None,
    }
    figures["rule"] = search.rule
    figures["column_max"] = search.column_max
    # The 1000 runs play the simulated rule: set beside its own figures only.
    if picked_probability is not None and search.rule == "simulated":
        figures["search"].update(_estimate_beside(percentage, picked_probability))
    if plot is not None:
        estimates = {}
        if picked is not None:
            low, high = figures["search"].get("wilson_95", (percentage, percentage))
            estimates[picked] = (percentage, low, high)
        figures["plot"] = str(_draw(plot_search, search, plot, estimates))
    return figures


def _draw(plot, what, path, *extra):
    try:
        return plot(what, path, *extra).resolve()
    except (OSError, RuntimeError, ValueError) as error:
        raise ExactFailed(f"cannot draw {path}: {error}") from None
