"""The checks of the command's settings, one set for every subcommand.

Every setting is checked before anything is played or computed, and every
refusal is a `SettingsError`: one line for the user, exit status 2. The
parser (`CommandParser`) turns argparse's own errors into the same error, so
that no usage text is printed before it.

The rules for amounts are the same for `play`, `estimate`, `optimal` and
`sweep`: finite numbers of a table's size, all four positive, and no base unit
whose run could never end. `play` adds what the table needs (whole cents,
chips, the loss limit within the balance) and its own files and addresses.
"""

from __future__ import annotations

import argparse
import decimal
import os
import re

from tovrek_columns.errors import MATPLOTLIB_HINT
from tovrek_columns.frozen import Frozen, Later, fields

TYPE_CHECKING = False
if TYPE_CHECKING:
    from pathlib import Path

# Beyond this the simulated run's balances are no longer whole cents in a float.
MAX_AMOUNT = 10**9
# The most states the exact analysis takes: the dense solver numbers none, the
# others stop at 2 ** 30 whatever the budget.
MAX_STATES = 2**40
# A sweep's grid: values per axis and points in all.
MAX_AXIS_VALUES = 1000
MAX_POINTS = 100_000
# The table's timings; a virtual clock still takes one look per half second of
# a light table, so a longer wait would hang.
MAX_SECONDS = 24 * 3600
SENDER_VARIABLE = "TOVREK_COLUMNS_SENDER"
MAX_SESSIONS = 1_000_000
# The database keeps a seed as a 64-bit integer.
MAX_SEED = 2**63 - 1
# A stake is clicked chip by chip: at the column maximum it should take no more
# clicks than this many of the table's largest chip.
MAX_CHIPS_AT_COLUMN_MAX = 1000


class SettingsError(Exception):
    """A setting is refused; the message is one line for the user."""


class CommandParser(argparse.ArgumentParser):
    """An argument parser whose errors are a `SettingsError`, without a usage text; an
    unknown option or command names the nearest known one."""

    def error(self, message):
        message = " ".join(str(message).split())
        choice = re.search(r"invalid choice: '(.*?)' \(choose from (.*)\)$", message)
        if choice:
            # The choices are quoted or not, as the interpreter's release writes them.
            names = [name.strip("'") for name in choice.group(2).split(", ")]
            message += _nearest(choice.group(1), names)
        raise SettingsError(message)

    def parse_args(self, args=None, namespace=None):
        parsed, unknown = self.parse_known_args(args, namespace)
        if unknown:
            self.error(
                f"unrecognized arguments: {' '.join(unknown)}"
                + _nearest_option(self, parsed, unknown)
            )
        return parsed


def _nearest(word, names) -> str:
    """ "; did you mean NAME?" for the known name nearest a mistyped `word`, else ""."""
    import difflib  # only a mistyped word needs it

    close = difflib.get_close_matches(word, names, n=1, cutoff=0.6)
    return f"; did you mean {close[0]}?" if close else ""


def _nearest_option(parser, parsed, unknown) -> str:
    """The nearest option of the command line's subcommand to its first unknown option."""
    typed = next((word.split("=", 1)[0] for word in unknown if word.startswith("--")), None)
    if typed is None:
        return ""
    options = list(parser._option_string_actions)
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            command = action.choices.get(getattr(parsed, action.dest, None))
            if command is not None:
                options += list(command._option_string_actions)
    return _nearest(typed, [option for option in options if option.startswith("--")])


# --- option types -------------------------------------------------------------------


def _decimal(text):
    try:
        value = decimal.Decimal(text.strip())
    except (decimal.InvalidOperation, ValueError):
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not value.is_finite():
        raise argparse.ArgumentTypeError(f"not a finite number: {text!r}")
    if abs(value) > MAX_AMOUNT:
        raise argparse.ArgumentTypeError(f"too large: {text!r} (amounts go up to {MAX_AMOUNT})")
    return value


def _plain(value: decimal.Decimal):
    """An int when the value has no fraction, else the nearest float."""
    return int(value) if value == value.to_integral_value() else float(value)


def parse_amount(text):
    """A money value as the user wrote it: an int when it has no fraction."""
    return _plain(_decimal(text))


def path(text):
    """A file or folder name as a Path (pathlib loads only when a command takes one)."""
    from pathlib import Path

    return Path(text)


def seconds(text):
    value = parse_amount(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}")
    if value > MAX_SECONDS:
        raise argparse.ArgumentTypeError(f"more than a day: {text!r} (at most {MAX_SECONDS} s)")
    return value


def parse_amounts(text):
    """A list of amounts, `a,b,c`, or an inclusive range `start:stop:step`
    stepped in exact decimals (0.5:2:0.5 is 0.5, 1, 1.5, 2)."""
    text = text.strip()
    if ":" in text:
        parts = text.split(":")
        if len(parts) != 3:
            raise argparse.ArgumentTypeError(f"not a range start:stop:step: {text!r}")
        start, stop, step = map(_decimal, parts)
        if step <= 0:
            raise argparse.ArgumentTypeError(f"the step of {text!r} must be positive")
        if stop < start:
            raise argparse.ArgumentTypeError(f"the range {text!r} runs backwards")
        span = (stop - start) / step
        # Judged before it becomes an integer: a tiny step makes one of a million digits.
        if span >= MAX_AXIS_VALUES:
            count = int(span) + 1 if span < 10**15 else f"about {span:.3g}"
            raise argparse.ArgumentTypeError(
                f"{text!r} has {count} values, more than {MAX_AXIS_VALUES}"
            )
        count = int(span) + 1
        return [_plain(start + i * step) for i in range(count)]
    parts = [part for part in text.split(",")]
    if not all(part.strip() for part in parts):
        raise argparse.ArgumentTypeError(f"not a list a,b,c: {text!r}")
    if len(parts) > MAX_AXIS_VALUES:
        raise argparse.ArgumentTypeError(
            f"{text!r} has {len(parts)} values, more than {MAX_AXIS_VALUES}"
        )
    values = [parse_amount(part) for part in parts]
    if len(set(values)) != len(values):
        raise argparse.ArgumentTypeError(f"{text!r} names a value twice")
    return values


# --- the settings ---------------------------------------------------------------------
# What the checks return, built alike from a command's options and from the page's fields
# by the builders below (`exact_settings`, ...): a mapping of setting names to values, those
# missing taking the defaults here, which are also the command's.

RULES = ("simulated", "live")
DEFAULT_GOALS = "10:100:10"
DEFAULT_MAX_LOSSES = "10:100:10"


class RunMoney(Frozen):
    """The money of a run, which an exact question and a dry run share, with the defaults of
    every command that takes them."""

    base_unit: float = 1
    balance: float = 100
    goal: float = 20
    max_loss: float = 50


class ExactSettings(RunMoney):
    """One question for the exact analysis (estimate --exact, optimal, the page's what-if)."""

    rule: str = "simulated"
    column_max: float | None = None  # the live rule's stop at the table's column maximum
    max_states: int | None = None
    threads: int | None = None


class GridSettings(Frozen):
    """A sweep's grid of base units x goals x loss limits."""

    currency: str = "EUR"
    base_units: tuple | None = None  # None: the table's base units for the currency
    goals: tuple = tuple(parse_amounts(DEFAULT_GOALS))
    max_losses: tuple = tuple(parse_amounts(DEFAULT_MAX_LOSSES))
    balance: float = 100
    rank: str = "chance"
    rule: str = "simulated"
    column_max: float | None = None
    max_states: int | None = None
    threads: int | None = None
    workers: int | None = None

    @property
    def units(self) -> list:
        """The base units asked for, or the table's."""
        if self.base_units is not None:
            return list(self.base_units)
        from tovrek_columns import simulated_table

        return list(simulated_table.DEFAULT_CURRENCIES[self.currency].base_units)


class PlanSettings(Frozen):
    """plan --goal (the loss limit for a chance) or plan --balance (the goal for a chance)."""

    currency: str = "EUR"
    goal: float | None = None
    balance: float | None = None
    chance: float | None = None
    below_floor: float | None = None
    max_loss: float | None = None
    base_units: tuple = ()  # the table's for the currency unless given
    step: float | None = None
    budget: float | None = None  # the default's for the question unless given
    rule: str = "simulated"
    column_max: float | None = None
    max_states: int | None = None
    threads: int | None = None
    workers: int | None = None
    # Derived: the chances as fractions 0-1.
    chance_share: float | None = None
    below_floor_share: float | None = None


class SessionSettings(RunMoney):
    """A dry run on the simulated table (play), one session or --sessions N of them."""

    currency: str = "EUR"
    seed: int | None = None
    column_max: float = 1000  # the simulated table's own (its DEFAULT_LIMITS)
    out: Path = Later(lambda: path("tovrek-columns-out"))
    to: str = "player@example.com"
    real_time: bool = False
    open_seconds: float = 15
    closed_seconds: float = 10
    light_seconds: float = 0
    timeout: float = 60
    speech: str = "auto"
    spins_file: Path | None = None
    sessions: int | None = None
    workers: int | None = None  # processes that play --sessions (None: as many as pay)
    plot: Path | None = None
    csv: Path | None = None
    spin_log: Path | None = None
    no_chart: bool = False
    show_chart: bool = False
    # Derived: the recorded numbers of --spins-file.
    replay: tuple | None = None


def _picked(kind, values):
    """The values of `kind`'s fields that `values` holds (lists as tuples)."""
    picked = {}
    for item in fields(kind):
        if item.name in values:
            value = values[item.name]
            picked[item.name] = tuple(value) if isinstance(value, list) else value
    return kind(**picked)


def default(kind, name):
    """The default of setting `name` of `kind`, which the command's option takes too."""
    return next(item.default for item in fields(kind) if item.name == name)


# --- the page's fields ----------------------------------------------------------------
# How each option the page may set reads its text: as the command's parser reads it, with
# its errors word for word.


class Option(Frozen):
    parse: object  # text -> value
    choices: object = None  # a function giving the values allowed, when not all are


def currencies():
    """The simulated table's currencies."""
    from tovrek_columns import simulated_table

    return tuple(sorted(simulated_table.DEFAULT_CURRENCIES))


def read_option(flag, text):
    """The value of option `flag` written as `text`, or the parser's own one-line error:
    argparse's own conversion and choice check make it, so that its wording is the
    command's in every Python."""
    option = OPTIONS[flag]
    choices = None if option.choices is None else option.choices()
    action = argparse.Action([flag], flag[2:].replace("-", "_"), type=option.parse, choices=choices)
    try:
        value = _READER._get_value(action, text)
        _READER._check_value(action, value)
    except argparse.ArgumentError as error:
        _READER.error(str(error))
    return value


# Converts and checks one option's text; no command line is parsed through it.
_READER = CommandParser(add_help=False)

OPTIONS = {
    **{
        flag: Option(parse_amount)
        for flag in ("--base-unit", "--balance", "--goal", "--max-loss", "--column-max")
    },
    **{flag: Option(parse_amounts) for flag in ("--base-units", "--goals", "--max-losses")},
    **{flag: Option(int) for flag in ("--max-states", "--seed", "--sessions")},
    "--rule": Option(str, lambda: RULES),
    "--currency": Option(str, currencies),
}


# --- the rules ----------------------------------------------------------------------


def check_positive(option, value):
    if value <= 0:
        raise SettingsError(f"{option} must be positive, not {value}")


def check_base_unit(option, value):
    """A positive base unit whose run ends: a stake of 0 cents never grows, and
    the balance never moves, so such a run would spin for ever."""
    check_positive(option, value)
    if round(2 * value, 2) == 0:
        raise SettingsError(
            f"{option} {value} is too small: the stake of two units rounds to "
            f"0.00, never grows, and the run would never end"
        )


def check_money(args, *, base_unit=True):
    """The amounts every command shares: --balance, --goal, --max-loss (and --base-unit)."""
    if base_unit:
        check_base_unit("--base-unit", args.base_unit)
    check_positive("--balance", args.balance)
    check_positive("--goal", args.goal)
    check_positive("--max-loss", args.max_loss)


def check_workers(workers):
    """A positive --workers, and any note on it: more than the cores is capped at them, since
    the analyses keep a core each busy, so more threads add nothing, and enough of them
    cannot even start. (the workers, the notes)"""
    if workers is not None and workers < 1:
        raise SettingsError(f"--workers must be positive, not {workers}")
    cores = os.cpu_count() or 1
    if workers is not None and workers > cores:
        return cores, (
            f"--workers {workers} is more than the {cores} cores; {cores} analyses run at once",
        )
    return workers, ()


def check_max_states(args):
    """--max-states (None: the default budget) and --threads of the exact analysis."""
    threads = args.threads
    if threads is not None and threads < 1:
        raise SettingsError(f"--threads must be positive, not {threads}")
    if args.max_states is None:
        return
    if args.max_states < 1:
        raise SettingsError(f"--max-states must be positive, not {args.max_states}")
    if args.max_states > MAX_STATES:
        raise SettingsError(
            f"--max-states {args.max_states} is more than the analysis can take ({MAX_STATES})"
        )


def check_output_file(option, path: Path):
    """A file the command will write, before anything runs: its folder exists and takes a new
    file, and the name is new or a regular file (never a device, a pipe or a folder)."""
    folder = path.resolve().parent
    if not folder.is_dir():
        raise SettingsError(f"{option} {path}: there is no folder {folder}")
    if path.is_dir():
        raise SettingsError(f"{option} {path} is a folder, not a file")
    from tovrek_columns.file_replace import check_writable

    try:
        check_writable(path)
    except OSError as error:
        raise SettingsError(
            f"{option} {path}: cannot write it ({error.strerror or error})"
        ) from None


def check_image_file(option, path: Path, *, load=True):
    """An image the command will draw: as `check_output_file`, with matplotlib there
    and a file name it can draw into; with `load`, what draws it then loads beside the work
    (`charts.load_in_background`)."""
    from tovrek_columns import charts

    check_output_file(option, path)
    if not charts.available():
        raise SettingsError(f"{option} needs matplotlib: {MATPLOTLIB_HINT}")
    suffix = path.suffix.lower().lstrip(".")
    if suffix not in charts.SAVED_FORMATS:
        formats = charts.image_formats()
        if suffix not in formats:
            raise SettingsError(
                f"{option} {path}: the file name must end in one of "
                f"{', '.join('.' + name for name in sorted(formats))}"
            )
    if load:
        charts.load_in_background()


def check_cents(option, value):
    from tovrek_columns import simulated_table

    try:
        return simulated_table.to_cents(value, option)
    except ValueError as error:
        raise SettingsError(str(error)) from None


def check_address(text, what):
    from tovrek_columns.records import parse_address

    try:
        parse_address(text, what)
    except (TypeError, ValueError) as error:
        raise SettingsError(str(error)) from None


# --- per command --------------------------------------------------------------------
# Each builder takes a mapping of setting names to values (a command's options, or the
# page's fields as `read_option` reads them) and returns the checked settings.


def _rule(values) -> dict:
    """--rule and --column-max as the settings hold them: a column maximum is the live rule's
    (the simulated run has none), given or the simulated table's."""
    column_max = values.get("column_max")
    rule = values.get("rule")
    if column_max is not None:
        check_positive("--column-max", column_max)
        if rule == "simulated":
            raise SettingsError(
                "--column-max is the live rule's: the simulated run's rule has no column "
                "maximum (give --rule live, or leave --rule out)"
            )
        rule = "live"
    rule = rule or "simulated"
    if rule == "live" and column_max is None:
        from tovrek_columns import simulated_table

        column_max = simulated_table.DEFAULT_LIMITS[simulated_table.COLUMN_LIMIT]
    return {"rule": rule, "column_max": column_max}


def _with_rule(values) -> dict:
    return {**values, **_rule(values)}


def exact_settings(values) -> ExactSettings:
    """The settings of one exact question."""
    question = _picked(ExactSettings, values)
    check_money(question)
    check_max_states(question)
    return question.replace(**_rule(values))


def check_plot(path, *, load=True):
    if path is not None:
        check_image_file("--plot", path, load=load)


def check_estimate(args) -> ExactSettings:
    question = _picked(ExactSettings, vars(args))
    check_money(question)
    check_max_states(question)
    check_plot(args.plot)
    given = args.rule or ("live" if args.column_max is not None else None)
    if given is not None and not (args.exact or args.plot is not None):
        option = f"--rule {args.rule}" if args.rule is not None else "--column-max"
        raise SettingsError(
            f"{option} chooses the rule of the exact figures: give --exact (or --plot FILE)"
        )
    return question.replace(**_rule(vars(args)))


def check_optimal(args) -> ExactSettings:
    question = _picked(ExactSettings, vars(args))
    check_money(question, base_unit=False)
    for candidate in args.candidates or ():
        check_base_unit("--candidates", candidate)
    check_max_states(question)
    check_plot(args.plot)
    return question.replace(**_rule(vars(args)))


def session_settings(values) -> SessionSettings:
    """The settings of a dry run: what the table needs (whole cents, chips, the loss limit
    within the balance), its files and addresses, and --sessions."""
    from tovrek_columns import simulated_table
    from tovrek_columns.records import DATABASE_NAME, DatabaseRefused, check_database

    args = _picked(SessionSettings, values)
    check_money(args)
    if args.max_loss > args.balance:
        raise SettingsError(f"--max-loss {args.max_loss} is more than the balance {args.balance}")
    check_positive("--column-max", args.column_max)
    for option, value in (
        ("--balance", args.balance),
        ("--base-unit", args.base_unit),
        ("--column-max", args.column_max),
    ):
        check_cents(option, value)
    # Every stake of the run is a whole multiple of the base unit, so the table
    # can make them all when it can make the base unit.
    setup = simulated_table.DEFAULT_CURRENCIES[args.currency]
    largest = max(setup.chips)
    if args.column_max > MAX_CHIPS_AT_COLUMN_MAX * largest:
        raise SettingsError(
            f"--column-max {args.column_max} is more than the table can stake: "
            f"at most {MAX_CHIPS_AT_COLUMN_MAX * largest:g} "
            f"({MAX_CHIPS_AT_COLUMN_MAX} of its largest chip, {largest:g})"
        )
    last_seed = (args.seed or 0) + (args.sessions or 1) - 1
    if args.seed is not None and not (0 <= args.seed and last_seed <= MAX_SEED):
        raise SettingsError(
            f"--seed must be 0 to {MAX_SEED}"
            + (" less the sessions after the first" if args.sessions else "")
            + f", not {args.seed}"
        )
    if (
        simulated_table.fewest_chips(simulated_table.to_cents(args.base_unit), setup.chip_cents)
        is None
    ):
        chips = ", ".join(map(str, setup.chips))
        raise SettingsError(
            f"--base-unit {args.base_unit} cannot be made from the table's chips ({chips})"
        )
    for option, value in (
        ("--open-seconds", args.open_seconds),
        ("--closed-seconds", args.closed_seconds),
        ("--timeout", args.timeout),
    ):
        if value <= 0:
            raise SettingsError(f"{option} must be positive")
    if args.out.exists() and not args.out.is_dir():
        raise SettingsError(f"--out {args.out} is a file, not a folder")
    try:
        check_database(args.out / DATABASE_NAME)
    except DatabaseRefused as error:
        raise SettingsError(f"--out {args.out}: the database {error}") from None
    check_address(args.to, "--to")
    sender = os.environ.get(SENDER_VARIABLE)
    if sender:
        check_address(sender, SENDER_VARIABLE)
    check_play_sessions(args)
    replay = None
    if args.spins_file is not None:
        try:
            replay = tuple(simulated_table.read_spins_file(args.spins_file))
        except ValueError as error:
            raise SettingsError(f"--spins-file {error}") from None
    return args.replace(replay=replay)


def check_play_sessions(args):
    """--sessions N plays N sessions in a row without a chart (through a --spins-file, one
    after another); --plot is its histogram, --csv its sessions as rows; --spin-log is one
    session's spins."""
    spin_log = args.spin_log
    if spin_log is not None:
        if args.sessions is not None:
            raise SettingsError("--spin-log writes the spins of one session; leave out --sessions")
        check_output_file("--spin-log", spin_log)
    if args.sessions is None:
        if args.plot is not None:
            raise SettingsError("--plot draws the histogram of --sessions; give --sessions N")
        if args.csv is not None:
            raise SettingsError("--csv writes the sessions of --sessions; give --sessions N")
        if args.workers is not None:
            raise SettingsError("--workers plays the sessions of --sessions; give --sessions N")
        return
    if args.workers is not None and args.workers < 1:
        raise SettingsError(f"--workers must be positive, not {args.workers}")
    if not 1 <= args.sessions <= MAX_SESSIONS:
        raise SettingsError(f"--sessions must be 1 to {MAX_SESSIONS}, not {args.sessions}")
    if args.show_chart:
        raise SettingsError("--sessions cannot be combined with --show-chart")
    # Sessions hold the interpreter lock: matplotlib loading beside them only slows them.
    check_plot(args.plot, load=False)
    if args.csv is not None:
        check_output_file("--csv", args.csv)


def grid_settings(values) -> GridSettings:
    """The settings of a sweep (and the page's grid), and the notes on them."""
    grid = _picked(GridSettings, _with_rule(values))
    check_positive("--balance", grid.balance)
    for candidate in grid.base_units or ():
        check_base_unit("--base-units", candidate)
    for goal in grid.goals:
        check_positive("--goals", goal)
    for max_loss in grid.max_losses:
        check_positive("--max-losses", max_loss)
    points = len(grid.base_units or (None,)) * len(grid.goals) * len(grid.max_losses)
    if points > MAX_POINTS:
        raise SettingsError(f"the grid has {points} points, more than {MAX_POINTS}")
    check_max_states(grid)
    workers, notes = check_workers(grid.workers)
    return grid.replace(workers=workers), notes


# The largest loss limit a plan for a goal scans unless told.
DEFAULT_PLAN_BUDGET = 1000


def _percentage(option, value, *, zero=False):
    """A share given in percent, as a fraction 0-1."""
    if not ((value >= 0 if zero else value > 0) and value < 100):
        bounds = "0 or more" if zero else "more than 0"
        raise SettingsError(f"{option} is a percentage {bounds} and below 100, not {value}")
    return value / 100


def plan_settings(values) -> PlanSettings:
    """plan --goal (with --chance and/or --below-floor) or plan --balance (with --chance);
    whole cents, so that every answer can be played at the table. The settings and the
    notes on them."""
    from tovrek_columns import simulated_table
    from tovrek_columns.bankroll_plan import grid_size

    args = _picked(PlanSettings, {k: v for k, v in _with_rule(values).items() if v is not None})
    if args.goal is not None:
        if args.chance is None and args.below_floor is None:
            raise SettingsError(
                "plan --goal needs --chance PERCENT or --below-floor PERCENT (or both)"
            )
        if args.max_loss is not None:
            raise SettingsError("plan --goal finds the loss limit; --max-loss goes with --balance")
    else:
        if args.chance is None:
            raise SettingsError("plan --balance needs --chance PERCENT")
        if args.below_floor is not None:
            raise SettingsError("--below-floor goes with plan --goal")
    chance_share = None if args.chance is None else _percentage("--chance", args.chance)
    below_floor_share = (
        None
        if args.below_floor is None
        else _percentage("--below-floor", args.below_floor, zero=True)
    )
    base_units = args.base_units
    if "base_units" not in values or values["base_units"] is None:
        base_units = tuple(simulated_table.DEFAULT_CURRENCIES[args.currency].base_units)
    for unit in base_units:
        check_base_unit("--base-units", unit)
        check_cents("--base-units", unit)
    for option, value in (
        ("--goal", args.goal),
        ("--balance", args.balance),
        ("--max-loss", args.max_loss),
        ("--step", args.step),
        ("--budget", args.budget),
    ):
        if value is not None:
            check_positive(option, value)
            check_cents(option, value)
    if args.max_loss is not None and args.max_loss > args.balance:
        raise SettingsError(f"--max-loss {args.max_loss} is more than the balance {args.balance}")
    budget = args.budget
    if budget is None:
        budget = DEFAULT_PLAN_BUDGET if args.goal is not None else args.balance
    points = grid_size(base_units, args.step, budget)
    if points == 0:
        raise SettingsError(f"--budget {budget} is below the first step; nothing to scan")
    if points > MAX_POINTS:
        raise SettingsError(
            f"the search has {points} points, more than {MAX_POINTS}; give a "
            f"larger --step or a smaller --budget"
        )
    check_max_states(args)
    workers, notes = check_workers(args.workers)
    plan = args.replace(
        base_units=base_units,
        budget=budget,
        workers=workers,
        chance_share=chance_share,
        below_floor_share=below_floor_share,
    )
    return plan, notes
