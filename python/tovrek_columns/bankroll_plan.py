"""The inverse questions, answered from the exact odds: what to bring and how to bet.

For a goal: the smallest loss limit, and the base unit, with which a session
reaches the goal in at least a chosen share of sessions, or ends below the
loss floor in at most a chosen share. The balance to bring follows from it:
the loss limit and the half stake the last losing spin may take past it,
which is the worst loss a session can have (the simulated run tests half the
stake against the floor before placing all of it).

For a balance: the highest goal that a session still reaches in the chosen
share of sessions, and of the base units that reach it, the one with the
least expected loss. (Among all goals that meet the chance the least expected
loss is always the smallest goal, as a session stakes more the further it
aims, so the goal at the chosen chance is the highest one.)

Neither the chance of the goal nor the share below the floor is monotone in
the loss limit (a limit that just covers one more losing stake changes where
the run stops), so nothing here bisects: the grid of loss limits (or goals)
is scanned in steps of the base unit, or of a stated step, up to the budget,
and the first point that meets the wish is the smallest one. Each point is
one exact analysis of the simulated run at that setting; the points of one
base unit share the stretches below their best balances (`SharedStretches`),
which depend only on a balance's height above the loss floor.
"""

from __future__ import annotations

import decimal
import os
import time
from dataclasses import dataclass, field

from tovrek_columns import risk
from tovrek_columns.money_text import amount_as_option, readable_amount
from tovrek_columns.worker_threads import run_on_threads
from tovrek_columns.exact_odds import (
    DEFAULT_MAX_STATES,
    RunSettings,
    SharedStretches,
    StateBudgetExceeded,
    budget_text,
    eligible,
    exact_odds,
    flat_beside,
)

GOAL, BALANCE = "goal", "balance"
OVER_BUDGET = "over the state budget"
SKIPPED = "skipped (the base unit is above the goal, the balance or the loss limit)"


@dataclass
class PlanPoint(RunSettings):
    """One setting of the search and, once analysed, its figures."""

    odds: object = None  # ExactOdds
    risk: dict | None = None
    status: str = "not analysed"  # "ok", OVER_BUDGET, SKIPPED, or why it failed

    @property
    def solved(self) -> bool:
        return self.risk is not None

    @property
    def bring(self):
        """The balance that covers every session: the worst loss a session can have."""
        if self.risk is None:
            return None
        return _plain(_exact(round(max(self.max_loss, self.risk["worst_loss"] or 0), 2)))

    def as_dict(self) -> dict:
        values = {
            **self.settings_dict(),
            "status": self.status,
            "bring": self.bring,
            "states": None if self.odds is None else self.odds.states,
        }
        if self.risk is not None:
            values.update({k: v for k, v in self.risk.items() if k != "live_rule"})
        return values


@dataclass
class UnitSearch:
    """What was searched for one base unit: its grid, how far it went, what it found."""

    base_unit: int | float
    values: list  # the grid of loss limits (goal question) or goals (balance question)
    points: list = field(default_factory=list)  # the points analysed, ascending
    found: PlanPoint | None = None  # the point that answers for this unit
    stopped: str | None = None  # why the scan ended before the grid did
    skipped: int = 0  # grid points the optimal search would skip, not analysed

    def as_dict(self) -> dict:
        return {
            "base_unit": self.base_unit,
            "grid": grid_text(self.values),
            "analysed": len(self.points),
            "grid_points": len(self.values),
            "found": None if self.found is None else self.found.as_dict(),
            "stopped": self.stopped,
            "skipped": self.skipped,
        }


@dataclass
class Plan:
    question: str  # GOAL or BALANCE
    wish: dict  # chance (0-1) and/or below_floor (0-1), and the fixed amounts
    units: list  # UnitSearch per base unit, in the order given
    answer: PlanPoint | None
    seconds: float = 0.0
    full_scan: bool = False  # every grid point analysed, not only up to the first that meets

    @property
    def analysed(self) -> int:
        return sum(len(unit.points) for unit in self.units)

    @property
    def best_missed(self) -> PlanPoint | None:
        """With no answer: the analysed point that came nearest the wish."""
        solved = [p for unit in self.units for p in unit.points if p.solved]
        if not solved:
            return None
        if self.wish.get("chance") is not None:
            return max(solved, key=lambda p: p.risk["goal_probability"])
        return min(solved, key=lambda p: p.risk["below_floor_probability"])


# --- the grid ----------------------------------------------------------------------


def _exact(value) -> decimal.Decimal:
    return decimal.Decimal(str(value))


def _plain(value: decimal.Decimal):
    return int(value) if value == value.to_integral_value() else float(value)


def grid(step, budget) -> list:
    """step, 2 x step, ... up to and with `budget`, in exact decimals (0.5 stays 0.5)."""
    step = _exact(step)
    return [_plain(step * k) for k in range(1, _steps(step, budget) + 1)]


def _steps(step, budget) -> int:
    return int(_exact(budget) / _exact(step))


def grid_text(values) -> str:
    if not values:
        return "none"
    if len(values) == 1:
        return readable_amount(values[0])
    step = _plain(_exact(values[1]) - _exact(values[0]))
    return (
        f"{readable_amount(values[0])} to {readable_amount(values[-1])} in steps of "
        f"{readable_amount(step)}"
    )


def grid_size(base_units, step, budget) -> int:
    """The points of the scans of `base_units`, counted without building them."""
    return sum(_steps(step or unit, budget) for unit in base_units)


# --- the analysis -------------------------------------------------------------------


def analyse(
    point: PlanPoint, max_states, threads=None, cancelled=None, rule=None, shared=None
) -> PlanPoint:
    """The point's figures; with `shared` (the `SharedStretches` of its base unit, the
    simulated rule) from the stretches shared with the other points, the same figures, the
    distribution left out (`in_full` gives it)."""
    # The optimal search's own test: a plan does not answer with a unit it would skip.
    if not eligible(*point.settings):
        point.status = SKIPPED
        return point
    try:
        if shared is not None:
            odds = shared.exact_odds(
                point.balance,
                point.goal,
                point.max_loss,
                max_states=max_states,
                threads=threads,
                cancelled=cancelled,
                distribution=False,
            )
        else:
            odds = exact_odds(
                *point.settings,
                max_states=max_states,
                threads=threads,
                cancelled=cancelled,
                **(rule or {}),
            )
    except StateBudgetExceeded:
        point.status = OVER_BUDGET
        return point
    except (ValueError, OverflowError) as error:
        point.status = str(error)
        return point
    point.odds, point.risk, point.status = odds, risk.figures(odds), "ok"
    return point


def in_full(point: PlanPoint, scan) -> PlanPoint:
    """The solved point with its odds' distribution, analysed again where it was left out
    (the same figures). Should the default budget's timed estimate refuse it this time, the
    odds stay without it: nothing the plan says needs it."""
    if point.odds.end_figures is not None:
        try:
            point.odds = exact_odds(
                *point.settings,
                max_states=scan.max_states,
                threads=scan.threads,
                **(scan.rule or {}),
            )
        except (StateBudgetExceeded, ValueError, OverflowError):
            pass
    return point


def _add_flat(answer: PlanPoint):
    """The answer's risk figures with flat betting's beside them."""
    answer.risk = risk.figures(answer.odds, flat_beside(answer.odds))


def meets(point: PlanPoint, chance=None, below_floor=None) -> bool:
    """Whether a solved point reaches the goal in at least `chance` of sessions and
    ends below the floor in at most `below_floor` (both shares 0-1, None: no wish)."""
    if not point.solved:
        return False
    figures = point.risk
    if chance is not None and figures["goal_probability"] < chance:
        return False
    if below_floor is not None and figures["below_floor_probability"] > below_floor:
        return False
    return True


@dataclass(frozen=True)
class Scan:
    """How a plan's analyses run: each within `max_states`, on `threads` (default: every
    core), `workers` base units side by side (default: one per core), `progress` (a
    `progress.Progress` or None) stepped once a setting."""

    max_states: int | None = DEFAULT_MAX_STATES
    workers: int | None = None
    progress: object = None
    threads: int | None = None
    # The `rule` and `column_max` of `exact_odds` (None: the simulated run's).
    rule: dict | None = None


def _walk(unit: UnitSearch, make, scan: Scan, stop, cancelled=None, shared=None):
    """Analyses the unit's grid in ascending order until `stop(point)` or the state budget
    (a larger setting only takes more states); `shared` as `analyse` takes it."""
    max_states, progress = scan.max_states, scan.progress
    for position, value in enumerate(unit.values):
        point = analyse(
            make(unit.base_unit, value), max_states, scan.threads, cancelled, scan.rule, shared
        )
        if progress:
            progress.step()
        if point.status == SKIPPED:
            unit.skipped += 1
            continue
        unit.points.append(point)
        if point.status == OVER_BUDGET:
            unit.stopped = f"over {budget_text(max_states)} from {readable_amount(value)}"
            if progress:
                progress.step(len(unit.values) - position - 1)
            return unit
        if stop is not None and stop(point):
            if progress:
                progress.step(len(unit.values) - position - 1)
            return unit
    return unit


def _shared_for(unit: UnitSearch, make, scan: Scan) -> SharedStretches | None:
    """The stretches the unit's points share, made from its last point (its goal the
    highest above the floor); None for the live rule, whose points are analysed alone."""
    rule = scan.rule or {}
    if rule.get("rule", "simulated") != "simulated" or rule.get("column_max") or not unit.values:
        return None
    widest = make(unit.base_unit, unit.values[-1])
    try:
        return SharedStretches(*widest.settings)
    except (ValueError, OverflowError):
        return None  # each point then says its own error


def _scan(units, make, scan: Scan, stop, after=None):
    """Every unit's walk, the units side by side on a pool of threads (the native
    analysis lets go of the interpreter lock); Ctrl-C stops the walks under way. A unit's
    analyses share their stretches; `after(unit, shared, cancelled)`, where given, follows
    its walk on the same thread with the same stretches."""

    def walk(unit, cancelled):
        shared = _shared_for(unit, make, scan)
        _walk(unit, make, scan, stop, cancelled, shared)
        if after is not None:
            after(unit, shared, cancelled)

    run_on_threads(walk, units, scan.workers or os.cpu_count() or 1)


def _first(points, chance, below_floor):
    return next((p for p in points if meets(p, chance, below_floor)), None)


def plan_for_goal(
    goal,
    base_units,
    *,
    chance=None,
    below_floor=None,
    step=None,
    budget,
    full_scan=False,
    scan=Scan(),
) -> Plan:
    """The smallest loss limit up to `budget` (and its base unit) that reaches `goal` in at
    least `chance` of sessions and/or ends below the floor in at most `below_floor`.

    Each base unit's loss limits are `step` (default: the unit), 2 x step, ... up to
    `budget`, analysed in ascending order up to the first that meets the wish (all of
    them with `full_scan`). Each point is analysed with the loss limit as its balance;
    the answer is analysed again with the balance to bring, so its figures are those
    of the session the user would play. Among units, the smallest loss limit wins, then
    the smallest balance to bring, then the least expected loss.
    """
    if chance is None and below_floor is None:
        raise ValueError("a plan for a goal needs a chance or a below-floor share")
    started = time.perf_counter()
    units = [UnitSearch(unit, grid(step or unit, budget)) for unit in base_units]

    def make(unit, max_loss):
        return PlanPoint(unit, max_loss, goal, max_loss)

    def found(point):
        return meets(point, chance, below_floor)

    _scan(units, make, scan, None if full_scan else found)
    for unit in units:
        unit.found = _first(unit.points, chance, below_floor)
    candidates = [u.found for u in units if u.found is not None]
    answer = None
    if candidates:
        best = min(candidates, key=lambda p: (p.max_loss, p.bring, p.risk["expected_loss"]))
        # The same session started from the balance that covers its worst loss.
        answer = analyse(
            PlanPoint(best.base_unit, best.bring, goal, best.max_loss),
            scan.max_states,
            scan.threads,
            rule=scan.rule,
        )
        if not answer.solved:
            answer = in_full(best, scan)
        _add_flat(answer)
    wish = {
        "goal": goal,
        "chance": chance,
        "below_floor": below_floor,
        "budget": budget,
        "step": step,
    }
    return Plan(GOAL, wish, units, answer, time.perf_counter() - started, full_scan)


def plan_for_balance(
    balance,
    base_units,
    *,
    chance,
    max_loss=None,
    step=None,
    budget=None,
    scan=Scan(),
) -> Plan:
    """Among the goals `step` (default: the unit), 2 x step, ... up to `budget` (default:
    the balance), the highest that a session reaches in at least `chance` of sessions with
    the loss limit `max_loss` (default: the whole balance), and of the base units that reach
    it, the one with the least expected loss. The whole grid is analysed: a higher goal may
    meet the chance where a lower one does not. Every plan offered fits in `balance`, the
    last losing spin's overshoot past the loss floor included: without `max_loss` a goal's
    loss limit is lowered until it does; with it, a plan that does not fit is not offered."""
    started = time.perf_counter()
    adjustable = max_loss is None
    max_loss = balance if max_loss is None else max_loss
    budget = balance if budget is None else budget
    units = [UnitSearch(unit, grid(step or unit, budget)) for unit in base_units]

    def make(unit, goal):
        return PlanPoint(unit, balance, goal, max_loss)

    def fit(unit, shared, cancelled):
        meeting = sorted(
            (p for p in unit.points if meets(p, chance)), key=lambda p: p.goal, reverse=True
        )
        for point in meeting:
            fitted = _fitting(point, balance, scan, shared, cancelled) if adjustable else None
            if point.bring <= balance:
                fitted = point
            if fitted is not None and meets(fitted, chance):
                unit.found = fitted
                break

    _scan(units, make, scan, None, after=fit)
    unfit = sum(any(meets(p, chance) for p in u.points) and u.found is None for u in units)
    candidates = [u.found for u in units if u.found is not None]
    answer = None
    if candidates:
        answer = in_full(max(candidates, key=lambda p: (p.goal, -p.risk["expected_loss"])), scan)
        _add_flat(answer)
    wish = {
        "balance": balance,
        "max_loss": max_loss,
        "chance": chance,
        "below_floor": None,
        "budget": budget,
        "step": step,
        # Base units whose goals met the chance only with a plan that needs more than the balance.
        "unfit": unfit,
    }
    return Plan(BALANCE, wish, units, answer, time.perf_counter() - started, True)


# Loss limits tried for one goal before it is given up as not fitting.
FITTING_TRIES = 8


def _fitting(
    point: PlanPoint, balance, scan: Scan, shared=None, cancelled=None
) -> PlanPoint | None:
    """The point's session with its loss limit lowered, in steps of the base unit, until the
    balance it needs (its worst loss) is at most `balance`; None when none is found. Its
    analyses share `shared` (`analyse`), the stretches of the unit's scan."""
    unit, max_loss = _exact(point.base_unit), _exact(point.max_loss)
    current = point
    for _ in range(FITTING_TRIES):
        if not current.solved:
            return None
        excess = _exact(current.bring) - _exact(balance)
        if excess <= 0:
            return current
        max_loss -= unit * max(1, -(-excess // unit))
        if max_loss < unit:
            return None
        current = analyse(
            PlanPoint(point.base_unit, point.balance, point.goal, _plain(max_loss)),
            scan.max_states,
            scan.threads,
            cancelled,
            scan.rule,
            shared,
        )
    return None


# --- what it says -------------------------------------------------------------------


def wish_text(plan: Plan) -> str:
    parts = []
    if plan.wish.get("chance") is not None:
        parts.append(
            f"reaches the goal in at least {risk.percent(plan.wish['chance'])} of sessions"
        )
    if plan.wish.get("below_floor") is not None:
        parts.append(
            f"ends below the loss floor in at most {risk.percent(plan.wish['below_floor'])}"
        )
    return " and ".join(parts)


def verdict(plan: Plan) -> str:
    """One sentence: the answer and what it costs, or that there is none and what came nearest."""
    wish = plan.wish
    answer = plan.answer
    if plan.question == GOAL:
        goal = readable_amount(wish["goal"])
        if answer is None:
            text = (
                f"No base unit searched plays a session that {wish_text(plan)} of "
                f"+{goal} with a loss limit up to {readable_amount(wish['budget'])}"
            )
            nearest = plan.best_missed
            if nearest is not None:
                text += (
                    f"; the nearest is base unit {readable_amount(nearest.base_unit)} with a loss "
                    f"limit of {readable_amount(nearest.max_loss)}: goal in "
                    f"{risk.percent(nearest.risk['goal_probability'])}, below the floor in "
                    f"{risk.percent(nearest.risk['below_floor_probability'])}"
                )
            return text + "."
        figures = answer.risk
        return (
            f"To aim for +{goal}, bring {readable_amount(answer.balance)} and play base unit "
            f"{readable_amount(answer.base_unit)} with a loss limit of "
            f"{readable_amount(answer.max_loss)}: the goal is reached in "
            f"{risk.percent(figures['goal_probability'])} of sessions, "
            f"{risk.percent(figures['below_floor_probability'])} end below the loss floor, "
            f"and on average a session loses {readable_amount(figures['expected_loss'])}."
        )
    balance = readable_amount(wish["balance"])
    if answer is None:
        text = (
            f"With {balance} and a loss limit of {readable_amount(wish['max_loss'])} no goal up "
            f"to {readable_amount(wish['budget'])} is reached in "
            f"{risk.percent(wish['chance'])} of sessions"
        )
        if wish.get("unfit"):
            text += (
                f" by a plan that fits in {balance} (the last losing spin's overshoot past the "
                f"loss floor included)"
            )
        nearest = plan.best_missed
        if nearest is not None:
            text += (
                f"; the likeliest searched is +{readable_amount(nearest.goal)} with base unit "
                f"{readable_amount(nearest.base_unit)}, in "
                f"{risk.percent(nearest.risk['goal_probability'])}"
            )
        return text + "."
    figures = answer.risk
    return (
        f"With {balance} and a loss limit of {readable_amount(answer.max_loss)}, aim for at most "
        f"+{readable_amount(answer.goal)} to reach it in at least {risk.percent(wish['chance'])} "
        f"of sessions: base unit {readable_amount(answer.base_unit)} reaches it in "
        f"{risk.percent(figures['goal_probability'])}, "
        f"{risk.percent(figures['below_floor_probability'])} end below the loss floor, and on "
        f"average a session loses {readable_amount(figures['expected_loss'])}."
    )


def searched_text(plan: Plan) -> str:
    """What the search covered, in one line."""
    what = "loss limits" if plan.question == GOAL else "goals"
    how = "every point" if plan.full_scan else "in ascending order up to the first that meets it"
    step = plan.wish.get("step")
    stepping = "the base unit" if step is None else readable_amount(step)
    return (
        f"{what} in steps of {stepping} up to {readable_amount(plan.wish['budget'])} for base "
        f"unit{'s' if len(plan.units) > 1 else ''} "
        f"{', '.join(amount_as_option(u.base_unit) for u in plan.units)}, {how}: "
        f"{plan.analysed} exact analyses in {plan.seconds:.2f} s"
    )


def as_dict(plan: Plan) -> dict:
    answer = plan.answer
    return {
        "command": "plan",
        "question": plan.question,
        "wish": {k: v for k, v in plan.wish.items()},
        "searched": {
            "text": searched_text(plan),
            "full_scan": plan.full_scan,
            "analyses": plan.analysed,
            "seconds": plan.seconds,
            "units": [unit.as_dict() for unit in plan.units],
        },
        "answer": None
        if answer is None
        else dict(
            answer.as_dict(),
            risk={k: v for k, v in answer.risk.items()},
            goal_probability=answer.risk["goal_probability"],
        ),
        "verdict": verdict(plan),
        "points": [point.as_dict() for unit in plan.units for point in unit.points],
    }
