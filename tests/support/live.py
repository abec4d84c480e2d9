"""Helpers for the live-run tests: settings, scripted tables, traces."""

import pytest

from support.typed import typed

SETTINGS = dict(
    casino="casino",
    table="table",
    currency="EUR",
    base_unit=1,
    initial_balance=100,
    goal=10,
    max_loss=20,
    number=7,
    to_addr="player@example.org",
    version="v2",
    liveStats=True,
)

# Host, window and clock operations that tests look at as "the run's calls".
CLOCK = ("time", "sleep", "now")


def settings(**overrides):
    return {**SETTINGS, **overrides}


def play(strategy, **overrides):
    """Runs the strategy with the default settings, keyword by keyword."""
    return strategy.Tovrek_Columns_Strategy(**settings(**overrides))


def table(host, results, history=(1, 2), max_dozen=1000):
    """The column mapping reads `history` (newest first), then the run reads `results`."""
    host.answer_each("result_check", [*history, *results])
    host.answer("max_bets", [0, 0, 0, 0, 0, max_dozen])


def passes(host):
    """The trace cut into passes: each pass starts at a find_best_combination."""
    trace = host.trace
    starts = [i for i, c in enumerate(trace) if c.operation == "find_best_combination"]
    return [trace[a:b] for a, b in zip(starts, starts[1:] + [_end_of_loop(trace)])]


def _end_of_loop(trace):
    # The end of the run: the final window update, or else the clock read that
    # follows the outcome (the last "time" after the first).
    times = [i for i, c in enumerate(trace) if c.operation == "time"]
    if len(times) < 2:
        return len(trace)
    j = times[-1]
    while j > 0 and trace[j - 1].operation in ("update_graph", "keep_alive"):
        j -= 1
    return j


def shown(call):
    """An update_graph call as (spins, balances, stake), from its snapshot."""
    _, spins, balances, stake = call.snapshot
    return spins, balances, stake


def clicked_columns(pass_calls):
    return [c.args[2] for c in pass_calls if c.operation == "click_on_column"]


class Stop(Exception):
    """Ends a scripted run at a chosen host call."""


def play_results(strategy, host, results, history=(1, 2), **overrides):
    """Plays until the run reads one number more than `results`; returns the passes."""
    table(host, results, history)
    host.fail_at("result_check", len(history) + len(results) + 1, Stop())
    with pytest.raises(Stop):
        play(strategy, **{"goal": 1000, "max_loss": 1000, **overrides})
    return passes(host)


def pass_view(pass_calls):
    """What a pass shows: (per-column stake asked for, balance at the bet, columns)."""
    stake = pass_calls[0].snapshot[3]
    balances = [c.snapshot[4] for c in pass_calls if c.operation == "click_at_base_unit"]
    columns = tuple(dict.fromkeys(clicked_columns(pass_calls)))
    return typed(stake), typed(balances[0]) if balances else None, columns
