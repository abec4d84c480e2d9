"""Exact odds of the simulated run, without sampling noise.

`Tovrek_Columns_Percentage` counts how many of 1000 random runs reach the goal,
so two calls differ by a few points. The simulated run is a finite Markov chain
on (balance, best balance, stake) that wins a spin with 24 chances in 37, so
its chance of reaching the goal can be computed exactly instead. The chain is
built and solved by the native module `tovrek_columns._exact_odds`, which
follows the simulated run's own betting rule and roundings bit for bit.

    >>> odds = exact_odds(1, 100, 50, 100)
    >>> round(odds.percentage, 2), round(odds.expected_spins, 1)
    (51.92, 105.3)

Its pictures are `tovrek_columns.charts`'s.
"""

from __future__ import annotations

import math
import time
from dataclasses import dataclass, field
from statistics import NormalDist

from tovrek_columns import _exact_odds, risk

__all__ = [
    "DEFAULT_MAX_STATES",
    "RUNS",
    "budget_text",
    "Candidate",
    "ExactOdds",
    "ExactSearch",
    "StateBudgetExceeded",
    "below_floor_shares",
    "best_is_riskiest",
    "eligible",
    "skip_reason",
    "estimate_successes",
    "exact_odds",
    "exact_optimal",
    "flat_beside",
    "flat_odds",
    "wilson_interval",
]

StateBudgetExceeded = _exact_odds.StateBudgetExceeded
# The default budget: no count of states, but about a minute and 1 GB on this machine,
# estimated before the analysis starts.
DEFAULT_MAX_STATES = None
RUNS = 1000  # simulated runs behind one win-percentage estimate


@dataclass(frozen=True)
class ExactOdds:
    """The exact figures of one simulated run with these settings."""

    base_unit: int | float
    initial_balance: int | float
    goal: int | float
    max_loss: int | float
    goal_probability: float  # chance that the run ends at or above the goal
    expected_spins: float
    expected_final_balance: float
    expected_staked: float  # mean of the stakes placed over a run, both columns of every spin
    distribution: dict  # final balance -> chance, ascending balance
    states: int  # states of the chain (ends counted once per final balance)
    peaks: int  # best balances the run can stand at with a fresh stake
    method: str  # "dense", "peaks" or "general": the solver that gave the figures
    seconds: float = 0.0  # time the analysis took
    rule: str = "simulated"  # whose rule: "simulated", or "live"
    # The live rule's column maximum (None: the table's limits aside; the simulated run
    # has none), the chance of stopping there and the final balances it stops at.
    column_max: int | float | None = None
    table_limit_probability: float = 0.0
    table_limit_distribution: dict = field(default_factory=dict)
    loss_probability: float = 0.0  # chance of stopping at the loss floor
    # Where the distribution was left out (empty): what the risk figures take from it, the
    # chance of ending below the loss floor and below zero and the worst final balance.
    end_figures: tuple | None = None

    @property
    def percentage(self) -> float:
        return 100.0 * self.goal_probability

    @property
    def loss_floor(self):
        """The balance below which the run may not bet (half a stake above it)."""
        return round(self.initial_balance, 2) - round(self.max_loss, 2)

    @property
    def target(self):
        """The balance at which the run has reached its goal."""
        return round(self.initial_balance, 2) + round(self.goal, 2)

    def as_dict(self) -> dict:
        """The figures as plain JSON values; the distribution as [balance, chance] pairs."""
        return {
            "base_unit": self.base_unit,
            "initial_balance": self.initial_balance,
            "goal": self.goal,
            "max_loss": self.max_loss,
            "goal_probability": self.goal_probability,
            "percentage": self.percentage,
            "column_max": self.column_max,
            "table_limit_probability": self.table_limit_probability,
            "loss_probability": self.loss_probability,
            "expected_spins": self.expected_spins,
            "expected_final_balance": self.expected_final_balance,
            "expected_staked": self.expected_staked,
            "distribution": [[balance, chance] for balance, chance in self.distribution.items()],
            "table_limit_distribution": [
                [balance, chance] for balance, chance in self.table_limit_distribution.items()
            ],
            "states": self.states,
            "peaks": self.peaks,
            "method": self.method,
            "rule": self.rule,
            "seconds": self.seconds,
        }


def budget_text(max_states) -> str:
    """The budget `max_states` stands for, in words."""
    if max_states is None:
        return "the default budget (about a minute and 1 GB)"
    return f"the state budget of {max_states} states"


def exact_odds(
    base_unit,
    initial_balance,
    goal,
    max_loss,
    *,
    max_states=DEFAULT_MAX_STATES,
    method="auto",
    rule="simulated",
    threads=None,
    cancelled=None,
    column_max=None,
) -> ExactOdds:
    """The exact odds of `Tovrek_Columns_Simulator(base_unit, initial_balance, goal, max_loss)`,
    or with `rule="live"` of the live run `Tovrek_Columns` with those settings: its
    stake arithmetic (a win pays 3 x the rounded stake per column, the best balance
    kept rounded) and its goal and loss tests; with `column_max` also its third test, the
    run stopping where its stake per column would pass the table's column maximum
    ("table limit", with its own chance). The chips are left aside (a chip the table
    refuses does not end the run here); the simulated run has no maximum (`column_max`
    with it is a ValueError).

    The amounts are ints or floats, passed as the simulated run receives them.
    `max_states` bounds the chain (StateBudgetExceeded, a ValueError, beyond it; None, the
    default, refuses at once what would take more than about a minute or 1 GB here);
    `threads` is the most threads the analysis uses (None: every core the process may use;
    the figures are the same bits whatever it is);
    a run that could go on forever raises ValueError. `method` is "auto" (dense
    arrays for whole cents, else by peaks where the chain allows, else general),
    "dense", "peaks" or "general"; dense and peaks agree to about 1e-15 where both
    apply. The native analysis lets go of the interpreter
    lock while it works, so analyses in threads run side by side. With a base
    unit of whole cents both rules give the same figures. `cancelled`, a callable, is
    asked now and then while the analysis works; a true answer ends it with
    KeyboardInterrupt (Ctrl-C reaches an analysis on another thread that way only).
    """
    started = time.perf_counter()
    figures = _exact_odds.analyse(
        base_unit,
        initial_balance,
        goal,
        max_loss,
        max_states,
        method,
        rule,
        threads,
        cancelled,
        column_max,
    )
    seconds = time.perf_counter() - started
    return _odds_of(
        figures, (base_unit, initial_balance, goal, max_loss), seconds, rule, column_max
    )


class SharedStretches:
    """The stretches of one base unit's runs of the simulated rule, each walked once for every
    run that meets it: below a best balance the chain depends only on that balance's height
    above the loss floor, not on the balance, the goal or the loss limit themselves. Made
    from the settings whose goal lies highest above their floor; `exact_odds` of any settings
    with the same base unit gives their own `exact_odds` to the last bit, from the shared
    stretches where the settings meet them, else by their own analysis. Threads may share it."""

    def __init__(self, base_unit, initial_balance, goal, max_loss):
        self.base_unit = base_unit
        self._stretches = _exact_odds.stretches(base_unit, initial_balance, goal, max_loss)

    def exact_odds(
        self,
        initial_balance,
        goal,
        max_loss,
        *,
        max_states=DEFAULT_MAX_STATES,
        threads=None,
        cancelled=None,
        distribution=True,
    ) -> ExactOdds:
        """Without `distribution`, odds whose distribution is left out where the shared
        stretches give them (`end_figures` in its place), for figures of many settings."""
        settings = (self.base_unit, initial_balance, goal, max_loss)
        if self._stretches is not None:
            started = time.perf_counter()
            figures = _exact_odds.analyse_shared(
                self._stretches,
                initial_balance,
                goal,
                max_loss,
                max_states,
                threads,
                cancelled,
                distribution,
            )
            if figures is not None:
                return _odds_of(figures, settings, time.perf_counter() - started)
        return exact_odds(*settings, max_states=max_states, threads=threads, cancelled=cancelled)


def _odds_of(figures, settings, seconds, rule="simulated", column_max=None) -> ExactOdds:
    """The ExactOdds of the native analysis' `figures` of `settings`."""
    base_unit, initial_balance, goal, max_loss = settings
    distribution = _merged(figures.get("distribution", ()))
    return ExactOdds(
        base_unit=base_unit,
        initial_balance=initial_balance,
        goal=goal,
        max_loss=max_loss,
        goal_probability=figures["goal_probability"],
        expected_spins=figures["expected_spins"],
        expected_final_balance=figures["expected_final_balance"],
        expected_staked=figures["expected_staked"],
        distribution=distribution,
        states=figures["states"],
        peaks=figures["peaks"],
        method=figures["method"],
        seconds=seconds,
        rule=rule,
        column_max=column_max,
        table_limit_probability=figures["table_limit_probability"],
        table_limit_distribution=_merged(figures.get("table_limit_distribution", ())),
        loss_probability=figures["loss_probability"],
        end_figures=figures.get("end_figures"),
    )


@dataclass(frozen=True)
class FlatOdds:
    """The exact figures of the same session played flat: one base unit on each of the same
    two columns every spin, stopped by the same tests."""

    goal_probability: float
    expected_spins: float
    expected_final_balance: float
    expected_staked: float  # both columns of every spin
    states: int
    initial_balance: int | float

    @property
    def expected_loss(self) -> float:
        return round(self.initial_balance, 2) - self.expected_final_balance

    def as_dict(self) -> dict:
        return {
            "goal_probability": self.goal_probability,
            "percentage": 100.0 * self.goal_probability,
            "expected_spins": self.expected_spins,
            "expected_final_balance": self.expected_final_balance,
            "expected_staked": self.expected_staked,
            "expected_loss": self.expected_loss,
            "states": self.states,
        }


def flat_odds(
    base_unit,
    initial_balance,
    goal,
    max_loss,
    *,
    rule="simulated",
    column_max=None,
    max_states=DEFAULT_MAX_STATES,
) -> FlatOdds:
    """The exact odds of flat betting with these settings: the progression's goal and loss
    tests (and the live rule's column maximum) with the stake fixed at the base unit. Its
    balance alone is the state, so the chain is the gambler's ruin u(z) = 24/37 u(z + 1) +
    13/37 u(z - 2) in base units, solved directly; ValueError where the amounts are not
    whole cents, StateBudgetExceeded beyond `max_states` balances."""
    figures = _exact_odds.flat(
        base_unit, initial_balance, goal, max_loss, rule, column_max, max_states
    )
    return FlatOdds(**figures, initial_balance=initial_balance)


def flat_beside(odds: ExactOdds) -> FlatOdds | None:
    """Flat betting with the settings and rule of `odds`, or None when it has no figures."""
    try:
        return flat_odds(
            odds.base_unit,
            odds.initial_balance,
            odds.goal,
            odds.max_loss,
            rule=odds.rule,
            column_max=odds.column_max,
        )
    except (ValueError, OverflowError):
        return None


def _merged(ends) -> dict:
    """(final balance, chance) pairs as a dict: an int and a float of the same value are one
    final balance."""
    merged = dict(ends)
    if len(merged) == len(ends) and 0.0 not in merged.values():
        return merged  # no value twice and no zero to sum: the common case, at C speed
    merged = {}
    for balance, chance in ends:
        merged[balance] = merged.get(balance, 0.0) + chance
    return merged


# --- the optimal base unit ----------------------------------------------------------


@dataclass
class RunSettings:
    """The settings of one simulated run as the analyses above take them; the points of
    `sweep` and `plan` add their figures to it."""

    base_unit: int | float
    balance: int | float
    goal: int | float
    max_loss: int | float

    @property
    def settings(self) -> tuple:
        """The four in the order `exact_odds`, `skip_reason` and `eligible` take them."""
        return (self.base_unit, self.balance, self.goal, self.max_loss)

    def settings_dict(self) -> dict:
        return dict(zip(("base_unit", "balance", "goal", "max_loss"), self.settings))


# What `_exact_odds.skip_reason`'s answers say, in its order.
SKIP_REASONS = (
    None,
    "base unit above the goal",
    "base unit above the balance",
    "base unit above the loss limit",
)


def skip_reason(base_unit, initial_balance, goal, max_loss) -> str | None:
    """Why the search skips a base unit, by its own three tests in its order (the first that
    fails), or None when it takes it. The tests are the strategy's own (rule/base_unit_skip.hpp),
    so the sweep and the plan skip what the search skips."""
    return SKIP_REASONS[_exact_odds.skip_reason(base_unit, initial_balance, goal, max_loss)]


def eligible(base_unit, initial_balance, goal, max_loss) -> bool:
    """The search's own test: the candidate is at most the goal, the balance and the loss limit."""
    return skip_reason(base_unit, initial_balance, goal, max_loss) is None


@dataclass(frozen=True)
class Candidate:
    base_unit: int | float
    eligible: bool
    odds: ExactOdds | None = None  # None when not eligible, or when it could not be solved
    error: str | None = None  # why an eligible candidate has no odds
    skipped: str | None = None  # why the search skips it

    @property
    def goal_probability(self) -> float | None:
        """0.0 for a candidate the search skips, as the search counts it; None when unsolved."""
        if self.odds is not None:
            return self.odds.goal_probability
        return None if self.error else 0.0

    @property
    def percentage(self) -> float | None:
        probability = self.goal_probability
        return None if probability is None else 100.0 * probability

    def as_dict(self) -> dict:
        odds = self.odds
        return {
            "base_unit": self.base_unit,
            "eligible": self.eligible,
            "goal_probability": self.goal_probability,
            "percentage": self.percentage,
            "expected_spins": None if odds is None else odds.expected_spins,
            "expected_final_balance": None if odds is None else odds.expected_final_balance,
            "states": None if odds is None else odds.states,
            "seconds": None if odds is None else odds.seconds,
            "error": self.error,
            "skipped": self.skipped,
        }


@dataclass(frozen=True)
class ExactSearch:
    """Every candidate's exact chance, and the best of them."""

    candidates: tuple
    best_index: int  # first candidate with the highest chance, as the search breaks ties
    rule: str = "simulated"
    column_max: int | float | None = None  # the live rule's column maximum

    @property
    def best(self) -> Candidate:
        return self.candidates[self.best_index]

    @property
    def complete(self) -> bool:
        """False when some eligible candidate could not be solved (its chance is unknown)."""
        return all(candidate.error is None for candidate in self.candidates)

    def candidate(self, base_unit) -> Candidate | None:
        """The first candidate that is `base_unit` itself, or equal to it."""
        for candidate in self.candidates:
            if candidate.base_unit is base_unit:
                return candidate
        for candidate in self.candidates:
            if candidate.base_unit == base_unit:
                return candidate
        return None


def exact_optimal(
    base_units,
    initial_balance,
    goal,
    max_loss,
    *,
    max_states=DEFAULT_MAX_STATES,
    method="auto",
    threads=None,
    rule="simulated",
    column_max=None,
) -> ExactSearch:
    """The exact counterpart of `Tovrek_Columns_Optimal_Base_Unit` over `base_units`.

    Candidates fail or pass the search's three tests as there; each eligible one
    gets its exact odds. A candidate whose chain exceeds `max_states` (or that
    cannot be solved) is kept with its error and left out of the choice.
    """
    candidates = []
    for base_unit in base_units:
        skipped = skip_reason(base_unit, initial_balance, goal, max_loss)
        if skipped is not None:
            candidates.append(Candidate(base_unit, False, skipped=skipped))
            continue
        try:
            odds = exact_odds(
                base_unit,
                initial_balance,
                goal,
                max_loss,
                max_states=max_states,
                method=method,
                threads=threads,
                rule=rule,
                column_max=column_max,
            )
        except ValueError as error:  # the state budget, or a run that never ends
            candidates.append(Candidate(base_unit, True, error=str(error)))
        else:
            candidates.append(Candidate(base_unit, True, odds))
    if not candidates:
        raise ValueError("no candidate base units")
    chances = [-1.0 if c.goal_probability is None else c.goal_probability for c in candidates]
    best = max(chances)
    return ExactSearch(tuple(candidates), chances.index(best), rule, column_max)


# --- the 1000-run estimate beside the exact chance ---------------------------------


def estimate_successes(percentage, runs=RUNS) -> int:
    """The number of runs behind a win percentage of `runs` runs."""
    return round(percentage * runs / 100)


def wilson_interval(successes, runs=RUNS, confidence=0.95) -> tuple[float, float]:
    """The Wilson score interval of a success chance observed `successes` times in `runs`."""
    if runs <= 0:
        raise ValueError("runs must be positive")
    if not 0 <= successes <= runs:
        raise ValueError(f"successes must lie from 0 to {runs}, not {successes}")
    z = NormalDist().inv_cdf(0.5 + confidence / 2)
    share = successes / runs
    spread = z * z / runs
    centre = (share + spread / 2) / (1 + spread)
    half = z * math.sqrt(share * (1 - share) / runs + spread / (4 * runs)) / (1 + spread)
    # No success (or no failure) puts that end at 0 (or 1) exactly.
    low = 0.0 if successes == 0 else max(0.0, centre - half)
    high = 1.0 if successes == runs else min(1.0, centre + half)
    return low, high


def standard_error(probability, runs=RUNS) -> float:
    """The standard error of a `runs`-run estimate of a chance `probability`."""
    return math.sqrt(probability * (1 - probability) / runs)


def below_floor_shares(search: ExactSearch) -> dict:
    """Each solved candidate's chance of ending below the loss floor, by position."""
    return {
        i: risk.figures(c.odds)["below_floor_probability"]
        for i, c in enumerate(search.candidates)
        if c.odds is not None
    }


def best_is_riskiest(search: ExactSearch) -> bool:
    """Whether the best candidate also ends below the loss floor most often of all solved
    candidates (and not all of them alike): the highest chance bought with the most risk."""
    shares = below_floor_shares(search)
    if len(shares) < 2 or search.best_index not in shares:
        return False
    highest = max(shares.values())
    return shares[search.best_index] == highest > min(shares.values())
