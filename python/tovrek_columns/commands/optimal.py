"""`tovrek-columns optimal`: the strategy module's search over the simulated table's base
units; `--exact` adds every candidate's exact figures."""

from tovrek_columns import estimates, settings
from tovrek_columns.commands import exact_options
from tovrek_columns.commands.options import (
    add_amounts_option,
    add_command,
    add_shared_options,
    progress_to_stderr,
)
from tovrek_columns.exact_odds import eligible
from tovrek_columns.errors import EXIT_OK

DESCRIPTION = """
Calls Tovrek_Columns_Optimal_Base_Unit with the simulated table's base units for the currency, or
with --candidates. It maximises only the chance of reaching the goal; --exact also shows what each
candidate risks.
"""


def register(commands):
    optimal = add_command(commands, "optimal", DESCRIPTION, run=run, check=settings.check_optimal)
    add_shared_options(optimal, money=True, currency=True)
    add_amounts_option(
        optimal,
        "--candidates",
        None,
        "the base units to choose from, a,b,c or start:stop:step "
        "(default: the table's base units for the currency)",
    )
    exact_options.add_estimate_seed(optimal)
    exact_options.add_exact_options(optimal)


def run(args, question):
    candidates, base_unit, percentage = estimates.optimal_base_unit(
        args.currency,
        args.candidates,
        question.balance,
        question.goal,
        question.max_loss,
        seed=args.seed,
        progress=progress_to_stderr(args),
    )
    figures = exact_options.figures(
        args, "optimal_figures", question, candidates, base_unit, percentage, args.plot
    )
    fitting = [c for c in candidates if eligible(c, args.balance, args.goal, args.max_loss)]
    settings_text = (
        f"candidates {', '.join(map(str, candidates))}; balance {args.balance}, "
        f"goal {args.goal}, max loss {args.max_loss}"
    )
    result = {
        "command": "optimal",
        "currency": args.currency,
        "candidates": candidates,
        "eligible": fitting,
        "balance": args.balance,
        "goal": args.goal,
        "max_loss": args.max_loss,
        "base_unit": base_unit,
        "percentage": percentage,
        "search_returned": [base_unit, percentage],
    }
    if fitting:
        line = (
            f"optimal base unit: {base_unit} {args.currency}, win percentage {percentage}% "
            f"({settings_text})"
        )
    else:
        # The search still returns its first candidate with 0.0: that is no pick.
        result.update(base_unit=None, percentage=None)
        line = (
            f"optimal base unit: none; no candidate is at most the goal, the balance and "
            f"the max loss ({settings_text})"
        )
    exact_options.report(args, result, line, figures, exact_options.print_optimal_figures)
    return EXIT_OK
