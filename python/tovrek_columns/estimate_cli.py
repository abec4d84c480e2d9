"""`tovrek-columns estimate` and `tovrek-columns optimal`: the strategy module's
1000-run win percentage of one base unit, and its search over the simulated
table's base units; `exact_cli` adds the exact figures beside them.
"""

from tovrek_columns import exact_cli, settings, simulated_table
from tovrek_columns.cli_common import (
    CASINO, TABLE, RunFailed, add_amounts_option, add_base_unit, add_command, add_seed,
    currency_options, json_options, load_standin_host, load_strategy, money_options,
    progress_to_stderr, seeded,
)
from tovrek_columns.exact_odds import eligible
from tovrek_columns.output import write_json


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
    estimate.add_argument("--rule", choices=("simulated", "live"), default="simulated",
                          help="whose rule the exact figures follow: the simulated run's "
                               "(default), or the live run's that `play` plays, its stake "
                               "arithmetic and its goal and loss tests, the table's limits aside")

    optimal = add_command(
        commands, "optimal", run=run_optimal, check=check_optimal,
        parents=[json_options(), money_options(), currency_options()],
        help="the table's base unit with the best win percentage",
        description="Calls Tovrek_Columns_Optimal_Base_Unit with the simulated table's base "
                    "units for the currency, or with --candidates. It maximises only the "
                    "chance of reaching the goal; --exact also shows what each candidate "
                    "risks.")
    add_amounts_option(optimal, "--candidates", None,
                       "the base units to choose from, a,b,c or start:stop:step "
                       "(default: the table's base units for the currency)")
    _add_seed(optimal)
    exact_cli.add_exact_options(optimal)


def _add_seed(parser):
    add_seed(parser, "seed the shared random generator first, for a repeatable result")


check_estimate = settings.check_estimate
check_optimal = settings.check_optimal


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
    currencies = None
    if args.candidates is not None:
        # The host hands its candidates over as a list; so does the table here.
        chips = simulated_table.DEFAULT_CURRENCIES[args.currency].chips
        currencies = {args.currency: simulated_table.CurrencySetup(
            chips=chips, base_units=tuple(args.candidates))}
    casino, table = rondavo.open_table(CASINO, TABLE, currencies=currencies)
    candidates = rondavo.get_base_units(casino, table, args.currency)
    strategy = load_strategy(rondavo, live_graph)
    seeded(args.seed)
    with progress_to_stderr(args):
        base_unit, percentage = strategy.Tovrek_Columns_Optimal_Base_Unit(
            casino, table, args.currency, args.balance, args.goal, args.max_loss)
    exact = _exact(exact_cli.optimal_figures, args, candidates, base_unit, percentage)
    fitting = [c for c in candidates if eligible(c, args.balance, args.goal, args.max_loss)]
    settings_text = (f"candidates {', '.join(map(str, candidates))}; balance {args.balance}, "
                     f"goal {args.goal}, max loss {args.max_loss}")
    result = {"command": "optimal", "currency": args.currency, "candidates": candidates,
              "eligible": fitting, "balance": args.balance, "goal": args.goal,
              "max_loss": args.max_loss, "base_unit": base_unit, "percentage": percentage,
              "search_returned": [base_unit, percentage]}
    if fitting:
        line = (f"optimal base unit: {base_unit} {args.currency}, win percentage {percentage}% "
                f"({settings_text})")
    else:
        # The search still returns its first candidate with 0.0: that is no pick.
        result.update(base_unit=None, percentage=None)
        line = (f"optimal base unit: none; no candidate is at most the goal, the balance and "
                f"the max loss ({settings_text})")
    _report(args, result, line, exact, exact_cli.print_optimal_figures)
    return 0


def _report(args, result, line, exact, print_exact):
    """One JSON object, or the readable line followed by any exact figures."""
    if args.json:
        if exact is not None:
            result["exact"] = exact
        write_json(result)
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
