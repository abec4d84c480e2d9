"""The live run against the recording host: the calls it makes, in order, with
their arguments, on every path through start-up, the passes and the end."""

import itertools
import subprocess
import textwrap
import types

import pytest

from support.live import Stop, clicked_columns, passes, play, play_results, shown, table, typed
from support.virtual_clock import VirtualClock
from support.interpreters import run_python
from support.leaks import allocated_growth, counts_blocks


C, T, CUR, V = "casino", "table", "EUR", "v2"
NAME = "Tovrek Columns"
SENDER = "reports@tovrek-columns.invalid"


def call(operation, *args, **kwargs):
    return (operation, args, kwargs)


def actual(calls):
    return typed([(c.operation, c.snapshot, c.kwargs) for c in calls])


def expect(calls):
    return typed(calls)


def start_up(balance=100, live=True):
    calls = [call("time"), call("max_bets", C, T), call("is_light", C, T)]
    if live:
        calls += [
            call("LiveGraph", "Live Stats", NAME, "assets/Rondavo_logo.ico", balance),
            call("update_graph", NAME, [0], [balance], 0),
            call("keep_alive"),
        ]
    return calls


def walk(column, balance, chips, initial_balance=100):
    calls = []
    for value, count in chips:
        calls.append(call("click_at_base_unit", C, T, CUR, value, balance, initial_balance, V))
        for _ in range(count):
            calls += [call("click_on_column", C, T, column), call("sleep", 0.01)]
    return calls


def end_of_run(
    spins, balances, outcome, seconds, goal, base_unit=1, live=True, initial_balance=100
):
    calls = []
    if live:
        calls += [call("update_graph", NAME, spins, balances, 0), call("keep_alive")]
    total = f"T{seconds}"
    calls += [
        call("time"),
        call("format_time", seconds),
        call("now"),
        call("save_balance", spins),
        call("save_balance", balances),
        call(
            "save_data",
            ["07/03/2026", C, NAME, base_unit, initial_balance, goal, balances[-1], outcome, total],
        ),
        call(
            "send_email",
            C,
            T,
            "player@example.org",
            outcome,
            CUR,
            base_unit,
            initial_balance,
            balances[-1],
            goal,
            total,
            NAME,
            from_addr=SENDER,
        ),
    ]
    if live:
        calls.append(call("run"))
    return calls


def python_error(action):
    """The interpreter's own exception type and message for `action`."""
    try:
        action()
    except Exception as exc:
        return type(exc), str(exc)
    raise AssertionError("no error")


# Whole runs.


@pytest.mark.parametrize("live", [True, False])
@pytest.mark.parametrize(
    "overrides, max_dozen, outcome",
    [
        (dict(goal=0), 1000, "Won"),
        (dict(goal=-5), 1000, "Won"),
        (dict(), 0.5, "Table Limit"),  # the first per-column stake is above the maximum
        (dict(max_loss=0.5), 1000, "Tied"),  # less than one per-column stake may be lost
    ],
)
def test_run_without_a_pass(strategy, host, module_clock, live, overrides, max_dozen, outcome):
    table(host, [], max_dozen=max_dozen)
    assert play(strategy, liveStats=live, **overrides) is None
    goal = round(overrides.get("goal", 10), 2)
    assert actual(host.trace) == expect(
        start_up(live=live) + end_of_run([0], [100], outcome, 0, goal, live=live)
    )


def test_one_winning_pass(strategy, host, module_clock):
    # History 1, 2 gives the pair (1, 2); 5 wins and reaches the goal of 1.
    table(host, [5])
    play(strategy, goal=1)
    assert actual(host.trace) == expect(
        start_up()
        + [
            call("find_best_combination", C, T, CUR, 1.0, V),
            call("can_I_bet", C, T),
            call("result_check", C, T, 1),
            call("result_check", C, T, 2),
        ]
        + walk(1, 100, [(1.0, 1)])
        + walk(2, 100, [(1.0, 1)])
        + [
            call("sleep", 1),
            call("bet_time_closed", C, T),
            call("can_I_bet", C, T),
            call("result_check", C, T, 1),
        ]
        + end_of_run([0, 1], [100, 101.0], "Won", 1, 1)
    )


def test_several_passes_with_window_updates(strategy, host, module_clock):
    # 0 loses (stake 4); 9 loses and rotates (1, 2) to (3, 1); 3 wins twice:
    # 88 + 9 = 97 stays below 100, then 91 + 9 = 100 resets the stake; 3 keeps
    # winning one unit a pass up to the goal of 105.
    table(host, [0, 9, 3], max_dozen=3)
    play(strategy, goal=5, max_loss=20)
    runs = passes(host)
    assert actual(runs[1]) == expect(
        [
            call("find_best_combination", C, T, CUR, 2.0, V),
            call("can_I_bet", C, T),
            call("update_graph", NAME, [0, 1], [100, 98], 4),
            call("keep_alive"),
        ]
        + walk(1, 98, [(2.0, 1)])
        + walk(2, 98, [(2.0, 1)])
        + [
            call("sleep", 1),
            call("bet_time_closed", C, T),
            call("can_I_bet", C, T),
            call("result_check", C, T, 1),
        ]
    )
    assert [clicked_columns(p) for p in runs[:4]] == [[1, 2], [1, 2], [3, 1], [3, 1]]
    assert [typed(shown(p[2])[2]) for p in runs[1:]] == typed([4, 6, 6, 2, 2, 2, 2, 2])
    assert shown(runs[4][2]) == ([0, 1, 2, 3, 4], [100, 98, 94, 97.0, 100.0], 2)
    end = end_of_run(
        list(range(10)), [100, 98, 94, 97.0, 100.0, 101.0, 102.0, 103.0, 104.0, 105.0], "Won", 9, 5
    )
    assert actual(host.trace[-len(end) :]) == expect(end)


def test_loss_above_the_table_maximum_ends_before_the_next_combination(
    strategy, host, module_clock
):
    table(host, [0, 0, 0], max_dozen=2)
    play(strategy)
    assert [c.snapshot[3] for c in host.calls("find_best_combination")] == [1.0, 2.0]
    assert host.calls("send_email")[0].args[3] == "Table Limit"


def test_the_last_losing_pass_may_go_below_the_loss_floor(strategy, host, module_clock):
    # Floor 95: 100 >= 95 + 1 allows 2 (-> 98); 98 >= 95 + 2 allows 4 (-> 94).
    table(host, [0, 0, 0])
    play(strategy, max_loss=5)
    assert len(host.calls("find_best_combination")) == 2
    assert [c.snapshot for c in host.calls("save_balance")] == [([0, 1, 2],), ([100, 98, 94],)]


# Placement and result checks.


@pytest.mark.parametrize("number", [0, 5, 9])
def test_a_number_read_before_any_bet_is_not_scored(strategy, host, module_clock, number):
    # The placement check fails in pass 1, the result checks pass: the number
    # is read (spin advances) and the charge stands, but no pair exists to
    # score it against.
    host.answer_each("can_I_bet", [False, True])
    table(host, [number, 1, 2, 4], history=())
    host.fail_at("result_check", 5, Stop())
    with pytest.raises(Stop):
        play(strategy, goal=100)
    first, second = passes(host)[:2]
    assert actual(first) == expect(
        [
            call("find_best_combination", C, T, CUR, 1.0, V),
            call("can_I_bet", C, T),
            call("sleep", 1),
            call("bet_time_closed", C, T),
            call("can_I_bet", C, T),
            call("result_check", C, T, 1),
        ]
    )
    # The first bet comes in pass 2 and updates the window; the mapping reads
    # the history only now.
    assert actual(second[:6]) == expect(
        [
            call("find_best_combination", C, T, CUR, 1.0, V),
            call("can_I_bet", C, T),
            call("update_graph", NAME, [1], [98], 2),
            call("keep_alive"),
            call("result_check", C, T, 1),
            call("result_check", C, T, 2),
        ]
    )
    assert clicked_columns(second) == [1, 2]


def test_refused_placement_charges_and_scores(strategy, host, module_clock):
    # Pass 2's placement is refused: nothing appended, shown or clicked, yet
    # it is charged and its number (9, a loss that rotates) is scored.
    host.answer_each("can_I_bet", [True, True, False, True, True])
    play_results(strategy, host, [0, 9])
    first, second, third = passes(host)
    assert actual(second) == expect(
        [
            call("find_best_combination", C, T, CUR, 2.0, V),
            call("can_I_bet", C, T),
            call("sleep", 1),
            call("bet_time_closed", C, T),
            call("can_I_bet", C, T),
            call("result_check", C, T, 1),
        ]
    )
    assert shown(third[2]) == ([0, 2], [100, 94], 6)
    assert clicked_columns(third) == [3, 1]


@pytest.mark.parametrize(
    "closed, can_bet, checks",
    [
        ([False, True], [True], ["bet_time_closed"]),
        ([True], [True, False, True], ["bet_time_closed", "can_I_bet"]),
    ],
)
def test_failed_result_check_reads_nothing(strategy, host, module_clock, closed, can_bet, checks):
    host.answer_each("bet_time_closed", closed)
    host.answer_each("can_I_bet", can_bet)
    play_results(strategy, host, [0])
    first, second, third = passes(host)
    assert [c.operation for c in first[-len(checks) - 1 :]] == ["sleep"] + checks
    # spin did not advance: the same point again; the charge stood
    assert shown(second[2]) == ([0, 0], [100, 98], 2)
    assert shown(third[2]) == ([0, 0, 1], [100, 98, 96], 4)


# Light table, window, liveStats.


@pytest.mark.parametrize(
    "lit",
    [
        [True, True, True, False],
        ["yes", 1, [0], 0],
        [True, False],
    ],
)
def test_light_table_wait(strategy, host, module_clock, lit):
    host.answer_each("is_light", lit)
    table(host, [5])
    play(strategy, goal=1)
    head = [
        call("time"),
        call("max_bets", C, T),
        call("is_light", C, T),
        call("mute", C, T),
        call("speak_message"),
        call("sleep", 7),
        call("speak_message"),
    ]
    head += [call("is_light", C, T)] * (len(lit) - 1)
    assert actual(host.trace[: len(head)]) == expect(head)
    assert host.trace[len(head)].operation == "LiveGraph"
    assert len(host.calls("is_light")) == len(lit)
    assert module_clock.sleeps[0] == 7


@pytest.mark.parametrize("live", [False, 0, "", [], None])
def test_no_window_when_live_stats_is_false(strategy, host, module_clock, live):
    table(host, [0, 5, 9, 1])
    play(strategy, liveStats=live)
    window = {"LiveGraph", "update_graph", "keep_alive", "run"}
    assert not window & set(host.operations())
    assert host.calls("send_email")


class Truth:
    """A liveStats value that answers its truth tests from a script."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.asked = 0

    def __bool__(self):
        answer = self.answers[min(self.asked, len(self.answers) - 1)]
        self.asked += 1
        return answer


def test_live_stats_is_tested_at_every_use(strategy, host, module_clock):
    # Four placed bets and a refused placement in pass 3: tested at start-up,
    # at the bets of passes 2, 4 and 5 (not at the first bet, not in pass 3),
    # before the last update and before run().
    host.answer_each("can_I_bet", [True, True, True, True, False, True, True, True])
    live = Truth([True])
    table(host, [0, 4, 0, 4, 4])  # 98, 100 (reset), 98, 100 (reset), 101: the goal
    play(strategy, liveStats=live, goal=1)
    assert len(host.calls("find_best_combination")) == 5
    assert live.asked == 6
    assert len(host.calls("update_graph")) == 5


def test_live_stats_turning_false_stops_the_window(strategy, host, module_clock):
    live = Truth([True, False])
    table(host, [0, 0, 0], max_dozen=3)
    play(strategy, liveStats=live)
    assert [
        c.operation
        for c in host.trace
        if c.operation in ("LiveGraph", "update_graph", "keep_alive", "run")
    ] == ["LiveGraph", "update_graph", "keep_alive"]


def test_live_stats_turning_true_finds_no_window(strategy, host, module_clock):
    live = Truth([False, True])
    table(host, [0, 0])
    with pytest.raises(UnboundLocalError) as raised:
        play(strategy, liveStats=live)

    def reference():  # the same use of a window never made, in plain Python
        if False:
            live_graph = None
        live_graph.run()

    assert python_error(reference) == (UnboundLocalError, str(raised.value))
    assert host.trace[-1].operation == "can_I_bet"


def test_window_gets_the_runs_own_lists(strategy, host, module_clock):
    table(host, [0, 9, 3, 0])
    play(strategy)
    updates = host.calls("update_graph")
    saved = host.calls("save_balance")
    spins, balances = saved[0].args[0], saved[1].args[0]
    assert all(u.args[1] is spins and u.args[2] is balances for u in updates[1:])
    assert updates[0].args[1] is not spins and updates[0].args[2] is not balances
    assert updates[0].args[1] == [0] and updates[0].args[2] == [100]
    assert len(spins) == len(balances) == len(host.calls("find_best_combination")) + 1


# Chip combinations.


class Combination:
    """A mapping that lists its chips in its own order and counts items() calls."""

    def __init__(self, pairs):
        self.pairs = pairs
        self.walks = 0

    def items(self):
        self.walks += 1
        return list(self.pairs)


@pytest.mark.parametrize(
    "chips",
    [
        [(5, 2), (1, 0), (0.5, 3)],
        [(1, 0)],
        [],
        [(2, 1), (1, 1)],
    ],
)
def test_chip_combination_walk(strategy, host, module_clock, chips):
    host.answer("find_best_combination", lambda *args: dict(chips))
    table(host, [5])
    play(strategy, goal=1)
    (first,) = passes(host)
    assert actual(first[4:-4]) == expect(walk(1, 100, chips) + walk(2, 100, chips))
    assert sum(s == 0.01 for s in module_clock.sleeps) == 2 * sum(c for _, c in chips)
    # charged either way: 100 - 2 + 3
    assert host.calls("save_balance")[1].snapshot == ([100, 101.0],)


def test_chip_combination_in_its_own_order(strategy, host, module_clock):
    combination = Combination([(2, 1), (0.5, 2), (1, 1)])
    host.answer("find_best_combination", lambda *args: combination)
    table(host, [5])
    play(strategy, goal=1)
    assert [c.args[3] for c in host.calls("click_at_base_unit")] == [2, 0.5, 1, 2, 0.5, 1]
    assert combination.walks == 2


@pytest.mark.parametrize(
    "combination, walk_it",
    [
        (None, lambda c: c.items()),
        ({1: 2.0}, lambda c: [range(n) for _, n in c.items()]),
        ({1: "2"}, lambda c: [range(n) for _, n in c.items()]),
        (Combination([(1, 1, 1)]), lambda c: [None for v, n in c.items()]),
        (Combination([5]), lambda c: [None for v, n in c.items()]),
        (types.SimpleNamespace(items=lambda: 7), lambda c: [None for v, n in c.items()]),
    ],
)
def test_chip_combination_that_cannot_be_walked(strategy, host, module_clock, combination, walk_it):
    host.answer("find_best_combination", lambda *args: combination)
    table(host, [5])
    with pytest.raises(Exception) as raised:
        play(strategy, goal=1)
    assert (raised.type, str(raised.value)) == python_error(lambda: walk_it(combination))
    # after the points and the column mapping, before any chip is clicked
    operations = host.operations()
    assert operations[-2:] in (
        ["result_check", "result_check"],
        ["result_check", "click_at_base_unit"],
    )
    assert "click_on_column" not in operations and "save_data" not in operations


def test_refused_placement_does_not_walk_the_combination(strategy, host, module_clock):
    host.answer("find_best_combination", lambda *args: None)
    host.answer("can_I_bet", False)
    host.answer("bet_time_closed", False)
    table(host, [], max_dozen=1000)
    play(strategy, max_loss=3)
    assert "click_at_base_unit" not in host.operations()


# The column mapping.


def test_mapping_is_the_module_global_at_the_first_bet(strategy, host, module_clock):
    asked = []

    def mapping(*args, **kwargs):
        asked.append((args, kwargs))
        return [3, 2]

    strategy.get_corresponding_columns = mapping
    table(host, [0, 0, 0], history=(), max_dozen=3)
    play(strategy)
    assert asked == [((C, T), {})]
    assert clicked_columns(host.trace) == [3, 2] * 3
    assert "result_check" not in [c.operation for c in passes(host)[0][:4]]


@pytest.mark.parametrize(
    "answer, unpack",
    [
        (lambda: (1,), "n, m = answer"),
        (lambda: (1, 2, 3), "n, m = answer"),
        (lambda: 5, "n, m = answer"),
        (lambda: iter([2, 1, 3]), "n, m = answer"),
        (lambda: {"a": 1}, "n, m = answer"),
        (lambda: "12", "n, m = answer; [n + k for k in range(0, 36, 3)]"),
    ],
)
def test_mapping_answers_that_do_not_make_a_pair(strategy, host, module_clock, answer, unpack):
    expected = python_error(lambda: exec(unpack, {"answer": answer()}))
    strategy.get_corresponding_columns = lambda casino, table: answer()
    table(host, [0])
    with pytest.raises(Exception) as raised:
        play(strategy)
    assert (raised.type, str(raised.value)) == expected
    assert host.trace[-1].operation == "can_I_bet"


def test_mapping_removed_from_the_module(strategy, host, module_clock):
    del strategy.get_corresponding_columns
    table(host, [0])
    with pytest.raises(NameError, match="name 'get_corresponding_columns' is not defined"):
        play(strategy)
    assert host.trace[-1].operation == "can_I_bet"


def test_no_pair_in_the_history_starts_on_columns_1_and_2(strategy, host, module_clock):
    # Thirteen zeros: the mapping finds no pair; the run plays (1, 2) and goes on.
    table(host, [5], history=[0] * 13)
    play(strategy, goal=1)
    assert len(host.calls("result_check")) == 14
    assert clicked_columns(host.trace) == [1, 2]
    assert host.calls("send_email")[0].args[3] == "Won"
    host.reset()
    host.answer("result_check", 0)
    assert strategy.get_corresponding_columns(C, T) is None


def test_builtins_are_the_ones_resolved_at_load(strategy, host, module_clock, monkeypatch):
    # Decimal amounts go through round(); chip counts through range().
    import builtins
    from decimal import Decimal

    def refuse(*args):
        raise AssertionError("looked up at run time")

    for name in ("round", "range"):
        monkeypatch.setattr(builtins, name, refuse)
        setattr(strategy, name, refuse)
    host.answer("find_best_combination", lambda *args: {args[3]: 2})
    table(host, [5])
    play(strategy, base_unit=Decimal("0.5"), initial_balance=Decimal("100.005"), goal=Decimal(0.5))
    monkeypatch.undo()
    assert len(host.calls("click_on_column")) == 4
    assert host.calls("send_email")[0].args[3] == "Won"


# Failures.


def full_scenario(host):
    host.answer_each("is_light", [True, False])
    host.answer_each("can_I_bet", [True, True, False, True, True, True, True, True])
    host.answer_each("bet_time_closed", [True, True, False, True])
    host.answer("find_best_combination", lambda *args: {2: 0, 1: 2, 0.5: 1})
    table(host, [9, 0, 4, 5], max_dozen=50)


def full_run(strategy, host):
    host.reset()
    full_scenario(host)
    VirtualClock(recorder=host).install(strategy)
    return play(strategy, goal=3)


def test_failure_at_any_call_ends_the_run_there(strategy, host):
    full_run(strategy, host)
    complete = actual(host.trace)
    assert {
        "mute",
        "speak_message",
        "LiveGraph",
        "click_on_column",
        "send_email",
        "run",
        "sleep",
        "now",
    } <= {c[0][1] for c in complete}
    seen = {}
    for index, entry in enumerate(host.trace[:]):
        operation = entry.operation
        seen[operation] = seen.get(operation, 0) + 1
        error = RuntimeError(f"{operation} #{seen[operation]}")
        host.reset()
        full_scenario(host)
        host.fail_at(operation, seen[operation], error)
        VirtualClock(recorder=host).install(strategy)
        with pytest.raises(RuntimeError) as raised:
            play(strategy, goal=3)
        assert raised.value is error
        assert actual(host.trace) == complete[: index + 1]


def test_failure_in_a_truth_test_or_a_money_operation_propagates(strategy, host, module_clock):
    class Unsure:
        def __bool__(self):
            raise ValueError("unsure")

    host.answer("bet_time_closed", lambda casino, table: Unsure())
    table(host, [5])
    with pytest.raises(ValueError, match="unsure"):
        play(strategy)
    assert host.trace[-1].operation == "bet_time_closed"

    host.reset()
    table(host, [5])
    with pytest.raises(TypeError) as raised:
        play(strategy, initial_balance="100")
    assert str(raised.value) == python_error(lambda: round("100", 2))[1]
    assert host.operations() == ["time"]


# References.


def plain_host(fail_at=None):
    """A host without a trace, so that only the module could keep memory. Built
    once; `restart()` rewinds its script for the next run."""
    state = {}

    def restart():
        state["results"] = itertools.cycle([1, 2, 9, 0, 4, 5, 0, 0, 3, 6, 1, 2])
        state["calls"] = 0

    def operation(answer):
        def run(*args, **kwargs):
            state["calls"] += 1
            if state["calls"] == fail_at:
                raise RuntimeError("host failure")
            return answer(*args) if callable(answer) else answer

        return run

    rondavo = types.SimpleNamespace(
        result_check=operation(lambda *args: next(state["results"])),
        max_bets=operation([0, 0, 0, 0, 0, 50]),
        is_light=operation(False),
        mute=operation(None),
        speak_message=operation(None),
        find_best_combination=operation(lambda *args: {2: 0, 1: 2, args[3]: 1}),
        can_I_bet=operation(True),
        click_at_base_unit=operation(None),
        click_on_column=operation(None),
        bet_time_closed=operation(True),
        format_time=operation(str),
        save_balance=operation(None),
        save_data=operation(None),
        send_email=operation(None),
    )

    class LiveGraph:
        def __init__(self, *args):
            pass

        update_graph = keep_alive = run = staticmethod(operation(None))

    restart()
    return rondavo, types.SimpleNamespace(LiveGraph=LiveGraph), restart


@counts_blocks
@pytest.mark.parametrize("fail_at", [None, 3, 20, 45, 80])
@pytest.mark.parametrize("money", [(1, 100), (0.15, 100.005), ("Decimal", "0.5", "100")])
def test_runs_do_not_leak(strategy, fail_at, money):
    from decimal import Decimal

    base_unit, initial_balance = (
        (Decimal(money[1]), Decimal(money[2])) if money[0] == "Decimal" else money
    )
    seconds = {"now": 0.0}

    def sleep(s):
        seconds["now"] += s

    strategy.time = types.SimpleNamespace(time=lambda: seconds["now"], sleep=sleep)
    strategy.datetime = VirtualClock().datetime

    strategy.Rondavo, strategy.Live_Graph, restart = plain_host(fail_at)

    def action():
        restart()
        try:
            strategy.Tovrek_Columns_Strategy(
                C, T, CUR, base_unit, initial_balance, 5, 20, 0, "to", V, True
            )
        except RuntimeError:
            pass

    assert allocated_growth(action) < 100


# Interrupts. Each host keeps the run in one loop whose every call is to a C
# function, so no Python code runs there to notice a signal; the run must
# still end at Ctrl-C (here SIGALRM with the KeyboardInterrupt handler).

INTERRUPTED_RUN = """
    import itertools, operator, signal, time, types
    import Tovrek_Columns

    casino, table = 7, 3  # operator.is_not(casino, table) is True, operator.is_ False
    host = dict(max_bets=lambda *args: [0, 0, 0, 0, 0, 50], mute=operator.is_not,
                speak_message=object)
    host.update(HOST)
    Tovrek_Columns.Rondavo = types.SimpleNamespace(**host)
    Tovrek_Columns.time = types.SimpleNamespace(time=time.time, sleep=abs)
    Tovrek_Columns.get_corresponding_columns = divmod  # columns 2 and 1
    signal.signal(signal.SIGALRM, signal.default_int_handler)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    try:
        Tovrek_Columns.Tovrek_Columns_Strategy(casino, table, "EUR", BASE_UNIT, 100, 50, 100, 0,
                                               "to", "v2", False)
    except KeyboardInterrupt:
        print("interrupted")
"""


@pytest.mark.skipif(not hasattr(__import__("signal"), "setitimer"), reason="POSIX interval timers")
@pytest.mark.parametrize(
    "base_unit, host",
    [
        # The table stays lit.
        (1, "dict(is_light=operator.is_not)"),
        # Betting never opens (stakes of zero: the run has no other end).
        (
            0,
            "dict(is_light=operator.is_, can_I_bet=operator.is_, bet_time_closed=operator.is_,"
            " find_best_combination=itertools.chain)",
        ),
        # Endless clicks on a column.
        (
            1,
            "dict(is_light=operator.is_, can_I_bet=operator.is_not,"
            " find_best_combination=lambda *args: {1: 10**15},"
            " click_at_base_unit=itertools.chain, click_on_column=itertools.chain)",
        ),
    ],
    ids=["light table", "closed betting", "clicks"],
)
def test_an_interrupt_ends_a_run_waiting_on_native_host_calls(base_unit, host):
    code = (
        textwrap.dedent(INTERRUPTED_RUN).replace("HOST", host).replace("BASE_UNIT", str(base_unit))
    )
    try:
        done = run_python(code)
    except subprocess.TimeoutExpired:
        pytest.fail("the run went on after the interrupt")
    assert done.stdout == "interrupted\n", done.stderr


def test_the_light_table_wait_lets_a_host_thread_run():
    # `is_light` is a C function (dict.get) whose answer another thread of the
    # host changes; the wait must give that thread its turn.
    code = """
        import operator, threading, time, types
        import Tovrek_Columns

        casino, table = 7, 3
        lit = {casino: True}
        Tovrek_Columns.Rondavo = types.SimpleNamespace(
            max_bets=lambda *args: [0, 0, 0, 0, 0, 50], is_light=lit.get,
            mute=operator.is_not, speak_message=object)
        Tovrek_Columns.time = types.SimpleNamespace(time=time.time, sleep=abs)
        threading.Thread(target=lambda: (time.sleep(0.1), lit.update({casino: False}))).start()
        try:
            Tovrek_Columns.Tovrek_Columns_Strategy(casino, table, "EUR", 1, 100, 50, 100, 0,
                                                   "to", "v2", False)
        except AttributeError as error:  # the first host call after the wait
            print(error.name)
    """
    try:
        done = run_python(code)
    except subprocess.TimeoutExpired:
        pytest.fail("the wait never let the host's thread run")
    assert done.stdout == "find_best_combination\n", done.stderr
