"""`tovrek-columns estimate` and `tovrek-columns optimal`: the strategy module's
1000-run win percentage of one base unit, and its search over the simulated
table's base units; `exact_cli` adds the exact figures beside them.
"""

from tovrek_columns import exact_cli
from tovrek_columns.cli_common import (
    CASINO, TABLE, RunFailed, add_base_unit, add_command, check_base_unit, check_money,
    currency_options, json_options, load_standin_host, load_strategy, money_options, print_json,
    progress_to_stderr, seeded,
)


def register(commands):
    estimate = add_command(
        commands, "estimate", run=run_estimate, check=check_estimate,
        parents=[json_options(), money_options()],
        help="the win percentage of one base unit over 1000 simulated runs",
        description="Calls Tovrek_Columns_Percentage: the share of 1000 simulated runs that "
                    "reach the goal before the loss limit.")
    add_base_unit(estimate)
    _add_seed(estimate)
    exact_cli.add_exact_options(estimate)

    optimal = add_command(
        commands, "optimal", run=run_optimal, check=check_optimal,
        parents=[json_options(), money_options(), currency_options()],
        help="the table's base unit with the best win percentage",
        description="Calls Tovrek_Columns_Optimal_Base_Unit with the simulated table's base "
                    "units for the currency.")
    _add_seed(optimal)
    exact_cli.add_exact_options(optimal)


def _add_seed(parser):
    parser.add_argument("--seed", type=int, default=None,
                        help="seed the shared random generator first, for a repeatable result")


def check_estimate(parser, args):
    check_money(parser, args)
    check_base_unit(parser, args)
    exact_cli.check_exact_options(parser, args)


def check_optimal(parser, args):
    check_money(parser, args)
    exact_cli.check_exact_options(parser, args)


def run_estimate(args):
    rondavo, live_graph = load_standin_host()
    strategy = load_strategy(rondavo, live_graph)
    seeded(args.seed)
    with progress_to_stderr(args):
        percentage = strategy.Tovrek_Columns_Percentage(args.base_unit, args.balance, args.goal,
                                                        args.max_loss)
    exact = _exact(exact_cli.estimate_figures, args, percentage)
    _report(args, {"command": "estimate", "base_unit": args.base_unit, "balance": args.balance,
                   "goal": args.goal, "max_loss": args.max_loss, "runs": 1000,
                   "percentage": percentage},
            f"win percentage: {percentage}% of 1000 simulated runs reach the goal "
            f"(base unit {args.base_unit}, balance {args.balance}, goal {args.goal}, "
            f"max loss {args.max_loss})",
            exact, exact_cli.print_estimate_figures)
    return 0


def run_optimal(args):
    rondavo, live_graph = load_standin_host()
    rondavo.reset()
    casino, table = rondavo.open_table(CASINO, TABLE)
    candidates = rondavo.get_base_units(casino, table, args.currency)
    strategy = load_strategy(rondavo, live_graph)
    seeded(args.seed)
    with progress_to_stderr(args):
        base_unit, percentage = strategy.Tovrek_Columns_Optimal_Base_Unit(
            casino, table, args.currency, args.balance, args.goal, args.max_loss)
    exact = _exact(exact_cli.optimal_figures, args, candidates, base_unit, percentage)
    _report(args, {"command": "optimal", "currency": args.currency, "candidates": candidates,
                   "balance": args.balance, "goal": args.goal, "max_loss": args.max_loss,
                   "base_unit": base_unit, "percentage": percentage},
            f"optimal base unit: {base_unit} {args.currency}, win percentage {percentage}% "
            f"(candidates {', '.join(map(str, candidates))}; balance {args.balance}, "
            f"goal {args.goal}, max loss {args.max_loss})",
            exact, exact_cli.print_optimal_figures)
    return 0


def _report(args, result, line, exact, print_exact):
    """One JSON object, or the readable line followed by any exact figures."""
    if args.json:
        if exact is not None:
            result["exact"] = exact
        print_json(result)
    else:
        print(line)
        if exact is not None:
            print_exact(exact)


def _exact(figures, args, *values):
    """The exact figures when --exact or --plot asks for them, else None."""
    if not exact_cli.wanted(args):
        return None
    try:
        return figures(args, *values)
    except exact_cli.ExactFailed as error:
        raise RunFailed(str(error)) from None
