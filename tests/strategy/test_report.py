"""The end of a live run: outcome label, duration, date, saved lists, run
record and report e-mail."""

import datetime

import pytest

from support.interpreters import run_python
from support.live import play, table, typed
from support.virtual_clock import VirtualClock

SENDER_VARIABLE = "TOVREK_COLUMNS_SENDER"
DEFAULT_SENDER = "reports@tovrek-columns.invalid"


def outcome(host):
    record = host.calls("save_data")[0].args[0]
    email = host.calls("send_email")[0].args
    assert record[7] == email[3]
    return record[7]


@pytest.mark.parametrize(
    "results, overrides, max_dozen, label",
    [
        ([5], dict(goal=1), 1000, "Won"),
        ([], dict(goal=0), 0.5, "Won"),  # whatever the other tests say
        ([0, 0, 0], dict(max_loss=5), 1000, "Lost"),  # 94, below the floor of 95
        ([0, 0, 0], dict(max_loss=20), 2, "Table Limit"),  # 94 >= 80 + 6
        ([0, 0, 0], dict(max_loss=10), 2, "Lost"),  # 93 <= 94 < 90 + 6: not the limit
        ([], dict(max_loss=0.5), 1000, "Tied"),  # ended at the starting balance
        ([], dict(max_loss=0.5), 0.5, "Table Limit"),
        ([], dict(max_loss=0.5, initial_balance=100.001), 1000, "Tied"),  # rounded to 100.0
    ],
)
def test_outcome_label(strategy, host, module_clock, results, overrides, max_dozen, label):
    table(host, results, max_dozen=max_dozen)
    play(strategy, **overrides)
    assert outcome(host) == label


@pytest.mark.parametrize("elapsed, seconds", [(59.9, 59), (0.999, 0), (60, 60), (-1.5, -1)])
def test_duration_is_cut_to_whole_seconds(strategy, host, module_clock, elapsed, seconds):
    host.answer("max_bets", lambda casino, table: module_clock.advance(elapsed) or [0] * 5 + [1000])
    play(strategy, goal=0)
    (argument,) = host.calls("format_time")[0].args
    assert type(argument) is int and argument == seconds


def test_duration_spans_the_whole_run(strategy, host, module_clock):
    # Three passes (0 loses, 4 wins back to 100, 4 wins to 101): 7 s of
    # light-table wait, 3 x 1 s of pauses, 12 clicks of 0.01 s, and 3 x 1.75 s
    # spent in the host: 15.37 s.
    host.answer_each("is_light", [True, False])
    host.answer("find_best_combination", lambda *args: {args[3]: 2})
    host.answer("bet_time_closed", lambda casino, table: module_clock.advance(1.75) or True)
    table(host, [0, 4])
    play(strategy, goal=0.5)
    assert len(host.calls("find_best_combination")) == 3
    assert host.calls("format_time")[0].args == (15,)


def test_clock_and_date_are_the_module_globals_at_the_end(strategy, host):
    VirtualClock(start=1000.0, recorder=host).install(strategy)
    late = VirtualClock(start=5000.5, today=datetime.datetime(1999, 12, 31, 23, 59))

    def swap(casino, table):
        late.install(strategy)
        return [0] * 5 + [1000]

    host.answer("max_bets", swap)
    play(strategy, goal=0)
    assert host.calls("format_time")[0].args == (4000,)
    assert host.calls("save_data")[0].args[0][0] == "31/12/1999"


def test_record_and_email(strategy, host, module_clock):
    casino, table_handle, currency, version, total = (
        object(),
        object(),
        object(),
        object(),
        object(),
    )
    host.answer("format_time", lambda seconds: total)
    host.answer("max_bets", [0, 0, 0, 0, 0, 0.01])
    strategy.Tovrek_Columns_Strategy(
        casino,
        table_handle,
        currency,
        0.125,
        100.004,
        10.555,
        3,
        9,
        "player@example.org",
        version,
        False,
    )
    (record,) = host.calls("save_data")[0].args
    # the record puts the goal before the balance; the base unit is never rounded
    assert typed(record) == typed(
        [
            "07/03/2026",
            casino,
            "Tovrek Columns",
            0.125,
            100.0,
            round(10.555, 2),
            100.0,
            "Table Limit",
            total,
        ]
    )
    assert record[1] is casino and record[8] is total
    email = host.calls("send_email")[0]
    assert typed(email.args) == typed(
        (
            casino,
            table_handle,
            "player@example.org",
            "Table Limit",
            currency,
            0.125,
            100.0,
            100.0,
            round(10.555, 2),
            total,
            "Tovrek Columns",
        )
    )
    assert email.args[0] is casino and email.args[1] is table_handle
    assert email.args[4] is currency and email.args[9] is total
    assert email.kwargs == {"from_addr": DEFAULT_SENDER}
    assert typed([c.args for c in host.calls("save_balance")]) == typed([([0],), ([100.0],)])


def test_report_order(strategy, host, module_clock):
    table(host, [0, 0, 0], max_dozen=2)
    play(strategy, liveStats=False)
    assert host.operations()[-8:] == [
        "result_check",
        "time",
        "format_time",
        "now",
        "save_balance",
        "save_balance",
        "save_data",
        "send_email",
    ]
    record = host.calls("save_data")[0].args[0]
    email = host.calls("send_email")[0].args
    assert typed(record[4:7]) == typed([100, 10, 94])
    assert typed(email[6:9]) == typed((100, 94, 10))


@pytest.mark.parametrize(
    "value, sender",
    [
        (None, DEFAULT_SENDER),
        ("", DEFAULT_SENDER),
        ("desk@casino.example", "desk@casino.example"),
        ("Zoë <zoe@example.org>", "Zoë <zoe@example.org>"),
    ],
)
def test_report_sender(strategy, host, module_clock, monkeypatch, value, sender):
    if value is None:
        monkeypatch.delenv(SENDER_VARIABLE, raising=False)
    else:
        monkeypatch.setenv(SENDER_VARIABLE, value)
    play(strategy, goal=0)
    assert host.calls("send_email")[0].kwargs == {"from_addr": sender}


def test_report_sender_is_read_when_the_report_is_sent(strategy, host, module_clock, monkeypatch):
    monkeypatch.setenv(SENDER_VARIABLE, "early@example.org")
    host.answer("save_data", lambda record: monkeypatch.setenv(SENDER_VARIABLE, "late@example.org"))
    play(strategy, goal=0)
    assert host.calls("send_email")[0].kwargs == {"from_addr": "late@example.org"}


def test_report_sender_reaches_a_fresh_interpreter(run_python_env):
    result = run_python_env(SENDER_VARIABLE, "ops@example.net")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ops@example.net"


@pytest.fixture
def run_python_env():
    def run(name, value):
        return run_python(
            """
            import Tovrek_Columns, host_recorder
            host = host_recorder.recorder
            class Clock:
                def time(self): return 0.0
                def sleep(self, seconds): pass
            Tovrek_Columns.time = Clock()
            Tovrek_Columns.Tovrek_Columns_Strategy("c", "t", "E", 1, 100, 0, 20, 0, "to", "v", False)
            print(host.calls("send_email")[0].kwargs["from_addr"])
        """,
            env={name: value},
            path=__import__("sys").path,
        )

    return run
