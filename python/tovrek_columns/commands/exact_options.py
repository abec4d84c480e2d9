"""What `estimate` and `optimal` share: the --exact, --plot and --max-states options, their
report (one JSON object, or the readable line and the exact figures) and the readable output of
the exact figures, which `tovrek_columns.exact_figures` computes.
"""

import sys

from tovrek_columns import risk
from tovrek_columns.commands.options import (
    add_analysis_options,
    add_file_option,
    add_rule_options,
    add_seed,
)
from tovrek_columns.errors import RunFailed
from tovrek_columns.money_text import readable_amount
from tovrek_columns.output import write_json


def add_exact_options(subparser):
    group = subparser.add_argument_group("exact odds")
    group.add_argument(
        "--exact",
        action="store_true",
        help="also give the exact chance of reaching the goal, the expected "
        "spins, the expected final balance and the final-balance "
        "distribution, computed from the simulated run's Markov chain",
    )
    add_file_option(
        group,
        "--plot",
        "draw the final-balance distribution (for optimal also "
        "every candidate's exact chance) into an image file; implies --exact",
    )
    add_analysis_options(group, "the most states the exact analysis may take")
    add_rule_options(group)


def wanted(args) -> bool:
    return args.exact or args.plot is not None


def add_estimate_seed(parser):
    add_seed(parser, "seed the shared random generator first, for a repeatable result")


def report(args, result, line, exact, print_exact):
    """One JSON object, or the readable line followed by any exact figures."""
    if args.json:
        if exact is not None:
            result["exact"] = exact
        write_json(result)
    else:
        print(line)
        if exact is not None:
            print_exact(exact)


def figures(args, compute, *values):
    """The exact figures when --exact or --plot asks for them, else None: `compute` names the
    function of `exact_figures` that works them out from `values` (imported only then, with
    the solver)."""
    if not wanted(args):
        return None
    from tovrek_columns import exact_figures

    try:
        return getattr(exact_figures, compute)(*values)
    except exact_figures.ExactFailed as error:
        raise RunFailed(str(error)) from None


# --- readable output ---------------------------------------------------------------


def _chance_moved(estimate) -> str:
    """How far chance moved the estimate from the exact chance, in plain words."""
    z = estimate["z"]
    if z is None:
        return "the exact chance is certain, and so is the estimate"
    where = "inside" if estimate["covers_exact"] else "outside"
    direction = "above" if z > 0 else "below"
    text = (
        f"the exact chance lies {where} it; chance put this estimate {abs(z):.1f} standard "
        f"errors {direction} it"
    )
    if not estimate["covers_exact"]:
        # Two-sided: how often 1000 runs land at least this far off.
        from statistics import NormalDist

        odds = 2 * (1 - NormalDist().cdf(abs(z)))
        if odds > 0:
            text += f", as happens in about 1 of {max(2, round(1 / odds))} estimates"
    return text


def rule_text(figures) -> str:
    """Whose rule the figures follow, and what of the table's limits they take."""
    if figures["rule"] != "live":
        return " (the simulated run's rule: no column maximum)"
    if figures.get("column_max") is None:
        return " (the live run's rule, the table's limits aside)"
    return (
        f" (the live run's rule at a column maximum of {readable_amount(figures['column_max'])}, "
        f"the chips aside)"
    )


def print_outcomes(figures, out):
    """Won, Table Limit and Lost, each with its exact share, where a column maximum can
    stop the run."""
    if figures.get("column_max") is None:
        return
    print(
        f"outcomes:      Won {risk.percent(figures['goal_probability'])}, Table Limit "
        f"{risk.percent(figures['table_limit_probability'])}, Lost "
        f"{risk.percent(figures['loss_probability'])} (stopped at the loss floor)",
        file=out,
    )


def print_estimate_figures(figures, stream=None):
    out = sys.stdout if stream is None else stream
    if "error" in figures:
        print(f"exact chance:  {figures['error']}", file=out)
        return
    estimate = figures["estimate"]
    print(
        f"exact chance:  {figures['percentage']:.4f}% reach the goal{rule_text(figures)}", file=out
    )
    print_outcomes(figures, out)
    if estimate is None:
        print(
            "estimate:      the 1000 runs above play the simulated rule, not set beside the "
            "live rule's figures (play --sessions N plays the live one)",
            file=out,
        )
    else:
        low, high = estimate["wilson_95"]
        print(
            f"estimate:      {estimate['percentage']}% of {estimate['runs']} runs, 95% Wilson "
            f"interval {low:.1f}% to {high:.1f}% ({_chance_moved(estimate)})",
            file=out,
        )
    print(
        f"expected:      {figures['expected_spins']:.2f} spins, final balance "
        f"{readable_amount(figures['expected_final_balance'])}",
        file=out,
    )
    print("\n".join(risk.block_lines(figures["risk"])), file=out)
    distribution = figures["distribution"]
    likeliest = sorted(distribution, key=lambda pair: -pair[1])[:3]
    print(
        f"final balance: {len(distribution)} values from {readable_amount(distribution[0][0])} to "
        f"{readable_amount(distribution[-1][0])}; likeliest "
        + ", ".join(f"{readable_amount(b)} ({100 * p:.2f}%)" for b, p in likeliest),
        file=out,
    )
    print(
        f"analysis:      {figures['states']} states, {figures['peaks']} peaks (best balances "
        f"the run can reach with a fresh stake), "
        f"{figures['seconds'] * 1000:.1f} ms",
        file=out,
    )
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
            text = f"skipped ({candidate['skipped']})"
        elif candidate["error"]:
            text = f"not solved: {candidate['error']}"
        else:
            text = (
                f"{candidate['percentage']:8.4f}%  {candidate['expected_spins']:8.2f} spins"
                f"  expected loss {readable_amount(candidate['risk']['expected_loss']):>6}"
                f"  below the floor {risk.percent(candidate['risk']['below_floor_probability'])}"
            )
        print(f"  {readable_amount(candidate['base_unit']):>8}  {text}{mark}", file=out)
    if best is not None:
        print(
            f"exact best:    base unit {readable_amount(best['base_unit'])}, "
            f"{best['percentage']:.4f}%{rule_text(figures)}",
            file=out,
        )
        print("\n".join(risk.block_lines(figures["risk"])), file=out)
        if figures.get("best_riskiest"):
            print(
                f"warning:       base unit {readable_amount(best['base_unit'])} has the best chance "
                f"and also ends below the loss floor most often of the candidates "
                f"({risk.percent(figures['risk']['below_floor_probability'])})",
                file=out,
            )
    elif not figures["eligible"]:
        print(
            "exact best:    none; no candidate is at most the goal, the balance and the max loss",
            file=out,
        )
    else:
        print("exact best:    none; no candidate that fits could be solved", file=out)
    if figures["eligible"] and search.get("wilson_95"):
        low, high = search["wilson_95"]
        print(
            f"search:        picked {readable_amount(search['base_unit'])} with {search['percentage']}% "
            f"of {search['runs']} runs, 95% Wilson interval {low:.1f}% to {high:.1f}%; its "
            f"exact chance is {search['exact_percentage']:.4f}% ({_chance_moved(search)})",
            file=out,
        )
    if not figures["complete"]:
        print(
            "note:          some candidates could not be solved, so the exact best is among "
            "the others only",
            file=out,
        )
    if figures["plot"]:
        print(f"plot:          {figures['plot']}", file=out)
