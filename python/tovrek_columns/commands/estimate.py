"""`tovrek-columns estimate`: the strategy module's 1000-run win percentage of one base unit;
`--exact` adds the exact figures beside it."""

from tovrek_columns import estimates, settings
from tovrek_columns.commands import exact_options
from tovrek_columns.commands.options import (
    add_base_unit,
    add_command,
    add_shared_options,
    progress_to_stderr,
)
from tovrek_columns.errors import EXIT_FAILED, EXIT_OK

DESCRIPTION = """
Calls Tovrek_Columns_Percentage: the share of 1000 simulated runs that reach the goal before the
loss limit.
"""


def register(commands):
    estimate = add_command(
        commands, "estimate", DESCRIPTION, run=run, check=settings.check_estimate
    )
    add_shared_options(estimate, money=True)
    add_base_unit(estimate)
    exact_options.add_estimate_seed(estimate)
    exact_options.add_exact_options(estimate)


def run(args, question):
    percentage = estimates.win_percentage(
        question.base_unit,
        question.balance,
        question.goal,
        question.max_loss,
        seed=args.seed,
        progress=progress_to_stderr(args),
    )
    figures = exact_options.figures(args, "estimate_figures", question, percentage, args.plot)
    exact_options.report(
        args,
        {
            "command": "estimate",
            "base_unit": args.base_unit,
            "balance": args.balance,
            "goal": args.goal,
            "max_loss": args.max_loss,
            "runs": 1000,
            "percentage": percentage,
        },
        f"win percentage: {percentage}% of 1000 simulated runs reach the goal "
        f"(base unit {args.base_unit}, balance {args.balance}, goal {args.goal}, "
        f"max loss {args.max_loss})",
        figures,
        exact_options.print_estimate_figures,
    )
    # Asked for and refused: the estimate above stands, the command did not do all it was asked.
    return EXIT_FAILED if figures is not None and "error" in figures else EXIT_OK
