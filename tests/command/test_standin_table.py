"""The simulated table behind the stand-in host: its operations as the strategy calls
them, its rounds on the clock, its ledger, its records and reports, and a full
seeded session of the strategy on it."""

import email
import email.policy
import itertools
import random
import re
import socket
import sqlite3
import subprocess

import pytest

from support.standin import load_standin
from tovrek_columns.simulated_table import (
    CurrencySetup,
    RoundTiming,
    SpinsExhausted,
    column_of,
    fewest_chips,
    read_spins_file,
)

VERSION = "layout 7"


@pytest.fixture
def table(rondavo):
    return rondavo.open_table("Casino A", "Table 1", seed=7, balance=100)


def simulated(rondavo, handles):
    return rondavo.get_table(*handles)


# --- what the strategy relies on ---------------------------------------------------


def test_operations_answer_what_the_strategy_relies_on(rondavo, table):
    casino, name = table
    number = rondavo.result_check(casino, name, 1)
    assert type(number) is int and 0 <= number <= 36
    assert all(0 <= rondavo.result_check(casino, name, p) <= 36 for p in range(1, 14))

    limits = rondavo.max_bets(casino, name)
    assert limits[5] == 1000 and isinstance(limits[5], (int, float))

    assert rondavo.is_light(casino, name) is False
    assert rondavo.can_I_bet(casino, name) is True
    assert rondavo.bet_time_closed(casino, name) is True

    combination = rondavo.find_best_combination(casino, name, "EUR", 38.5, VERSION)
    assert all(type(count) is int for count in combination.values())
    assert sum(chip * count for chip, count in combination.items()) == 38.5

    units = rondavo.get_base_units(casino, name, "EUR")
    assert list(units) == [units[k] for k in range(len(units))] == [0.5, 1, 2, 5, 10, 25]
    assert rondavo.format_time(59) == "0:00:59"
    assert rondavo.mute(casino, name) is None and simulated(rondavo, table).muted


BASE_UNITS_BY_CURRENCY = {
    "EUR": CurrencySetup(chips=(1, 5, 25), base_units=(1, 5)),
    "SEK": CurrencySetup(chips=(10, 50), base_units=(10, 20, 50)),
}


def test_base_units_and_chips_follow_the_currency(rondavo):
    handles = rondavo.open_table("Casino A", "Nordic", currencies=BASE_UNITS_BY_CURRENCY)
    assert rondavo.get_base_units(*handles, "SEK") == [10, 20, 50]
    assert rondavo.get_base_units(*handles, "EUR") == [1, 5]
    assert rondavo.find_best_combination(*handles, "SEK", 110, VERSION) == {50: 2, 10: 1}
    with pytest.raises(ValueError, match="no currency 'USD'"):
        rondavo.get_base_units(*handles, "USD")


# --- chips --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "chips, stake, expected",
    [
        ((0.5, 1, 2, 5, 10, 25, 100, 500), 1, {1: 1}),
        ((0.5, 1, 2, 5, 10, 25, 100, 500), 38.5, {25: 1, 10: 1, 2: 1, 1: 1, 0.5: 1}),
        ((0.5, 1, 2, 5, 10, 25, 100, 500), 1234, {500: 2, 100: 2, 25: 1, 5: 1, 2: 2}),
        ((1, 3, 4), 6, {3: 2}),  # greedy would take 4 + 1 + 1
        ((0.1, 0.25), 0.3, {0.1: 3}),
        ((5, 2), 11, {5: 1, 2: 3}),  # greedy would be stuck at 5 + 5 + 1
    ],
)
def test_find_best_combination_makes_the_stake_with_fewest_chips(rondavo, chips, stake, expected):
    handles = rondavo.open_table(
        "Casino A", "T", currencies={"EUR": CurrencySetup(chips=chips, base_units=(1,))}
    )
    combination = rondavo.find_best_combination(*handles, "EUR", stake, VERSION)
    assert combination == expected
    assert list(combination) == sorted(combination, reverse=True)


def test_fewest_chips_agrees_with_an_exhaustive_search():
    chips = (700, 500, 200, 100)  # in cents: a set where greedy is not always optimal
    for amount in range(100, 3001, 100):
        best = min(
            (
                combo
                for n in range(1, 12)
                for combo in itertools.combinations_with_replacement(chips, n)
                if sum(combo) == amount
            ),
            key=len,
            default=None,
        )
        counts = fewest_chips(amount, chips)
        assert sum(c * k for c, k in zip(chips, counts)) == amount
        assert sum(counts) == len(best), amount


@pytest.mark.parametrize(
    "stake, message",
    [
        (
            0.3,
            r"no combination of the chips 500, 100, 25, 10, 5, 2, 1, 0\.5 \(EUR\) makes the stake 0\.3",
        ),
        (1.005, "not a whole number of cents"),
        (0, "stake 0 is not positive"),
        (-2, "stake -2 is not positive"),
        (float("nan"), "must be finite"),
    ],
)
def test_find_best_combination_refuses_a_stake_it_cannot_make(rondavo, table, stake, message):
    with pytest.raises(ValueError, match=message):
        rondavo.find_best_combination(*table, "EUR", stake, VERSION)


@pytest.mark.parametrize("stake", ["2", None, True])
def test_find_best_combination_refuses_a_stake_that_is_no_number(rondavo, table, stake):
    with pytest.raises(TypeError, match="stake must be a number"):
        rondavo.find_best_combination(*table, "EUR", stake, VERSION)


# --- bad input ------------------------------------------------------------------------

HANDLE_OPERATIONS = [
    ("result_check", (1,)),
    ("max_bets", ()),
    ("is_light", ()),
    ("mute", ()),
    ("find_best_combination", ("EUR", 2, VERSION)),
    ("can_I_bet", ()),
    ("click_at_base_unit", ("EUR", 1, 100, 100, VERSION)),
    ("click_on_column", (1,)),
    ("bet_time_closed", ()),
    ("get_base_units", ("EUR",)),
]


@pytest.mark.parametrize(
    "operation, rest", HANDLE_OPERATIONS, ids=[op for op, _ in HANDLE_OPERATIONS]
)
@pytest.mark.parametrize(
    "casino, name, message",
    [
        ("Casino B", "Table 1", "unknown casino handle 'Casino B'"),
        ("Casino A", "Table 9", "unknown table handle 'Table 9' at 'Casino A'"),
        (["Casino A"], "Table 1", "unknown casino handle"),
    ],
)
def test_unknown_handles_are_refused(rondavo, table, operation, rest, casino, name, message):
    with pytest.raises(ValueError, match=message):
        getattr(rondavo, operation)(casino, name, *rest)


@pytest.mark.parametrize(
    "column, error, message",
    [
        (0, ValueError, "column 0 is outside 1 to 3"),
        (4, ValueError, "column 4 is outside 1 to 3"),
        (-1, ValueError, "outside 1 to 3"),
        (2.0, TypeError, "column must be an integer"),
        ("2", TypeError, "column must be an integer"),
        (True, TypeError, "column must be an integer"),
    ],
)
def test_click_on_column_refuses_a_column_outside_1_to_3(rondavo, table, column, error, message):
    rondavo.click_at_base_unit(*table, "EUR", 1, 100, 100, VERSION)
    with pytest.raises(error, match=message):
        rondavo.click_on_column(*table, column)
    assert simulated(rondavo, table).ledger.entries == []


@pytest.mark.parametrize("chip", [3, 0.25, 1000])
def test_click_at_base_unit_refuses_a_chip_the_table_does_not_have(rondavo, table, chip):
    with pytest.raises(ValueError, match=f"no chip of value {chip} in EUR"):
        rondavo.click_at_base_unit(*table, "EUR", chip, 100, 100, VERSION)


def test_a_chip_is_selected_as_the_table_names_it(rondavo, table):
    rondavo.click_at_base_unit(*table, "EUR", 2.0, 100, 100, VERSION)
    rondavo.click_on_column(*table, 3)
    assert simulated(rondavo, table).ledger.staked_cents == 200


def test_clicking_before_selecting_a_chip_is_an_error(rondavo, table):
    with pytest.raises(RuntimeError, match="no chip is selected"):
        rondavo.click_on_column(*table, 1)


@pytest.mark.parametrize(
    "position, error",
    [(0, ValueError), (-1, ValueError), (1000, ValueError), (1.0, TypeError), ("1", TypeError)],
)
def test_result_check_refuses_a_position_outside_the_history(rondavo, table, position, error):
    with pytest.raises(error, match="position"):
        rondavo.result_check(*table, position)


def test_a_table_cannot_be_opened_twice(rondavo, table):
    with pytest.raises(ValueError, match="already open"):
        rondavo.open_table(*table)


# --- the wheel ---------------------------------------------------------------------------


def play_rounds(rondavo, handles, count):
    """Lets `count` rounds land and returns their numbers, oldest first."""
    numbers = []
    for _ in range(count):
        assert rondavo.bet_time_closed(*handles) and rondavo.can_I_bet(*handles)
        numbers.append(rondavo.result_check(*handles, 1))
    return numbers


def test_the_wheel_is_seeded_apart_from_the_shared_generator(rondavo):
    random.seed(99)
    shared = random.getstate()
    first = rondavo.open_table("Casino A", "One", seed=5)
    numbers = play_rounds(rondavo, first, 40)
    assert random.getstate() == shared  # the table never draws from `random`

    random.seed(12345)  # and seeding `random` does not change the table
    again = rondavo.open_table("Casino A", "Two", seed=5)
    assert play_rounds(rondavo, again, 40) == numbers
    other = rondavo.open_table("Casino A", "Three", seed=6)
    assert play_rounds(rondavo, other, 40) != numbers
    assert set(numbers) <= set(range(37))


def test_the_history_is_read_by_position_newest_first(rondavo, table):
    before = [rondavo.result_check(*table, p) for p in range(1, 14)]
    [landed] = play_rounds(rondavo, table, 1)
    after = [rondavo.result_check(*table, p) for p in range(1, 15)]
    assert after == [landed] + before


def test_the_latest_results_hold_two_columns_for_the_column_mapping(rondavo):
    for seed in range(200):
        handles = rondavo.open_table("Casino A", f"T{seed}", seed=seed)
        columns = {column_of(rondavo.result_check(*handles, p)) for p in range(1, 14)}
        assert len(columns - {None}) >= 2


# --- rounds on the clock --------------------------------------------------------------------


def test_a_pass_of_the_strategy_meets_one_round(rondavo, table_clock):
    """Bet while open, pause, wait for the close, wait for the next opening, read."""
    handles = rondavo.open_table(
        "Casino A", "T", seed=3, balance=100, timing=RoundTiming(open_seconds=15, closed_seconds=10)
    )
    table = simulated(rondavo, handles)
    for k in range(5):
        assert rondavo.find_best_combination(*handles, "EUR", 1, VERSION) == {1: 1}
        assert rondavo.can_I_bet(*handles) is True
        assert table_clock.monotonic() == pytest.approx(25 * k)  # the round had just opened
        rondavo.click_at_base_unit(*handles, "EUR", 1, 100, 100, VERSION)
        for column in (1, 2):
            rondavo.click_on_column(*handles, column)
            table_clock.sleep(0.01)
        table_clock.sleep(1)
        assert rondavo.bet_time_closed(*handles) is True
        assert table_clock.monotonic() == pytest.approx(25 * k + 15)
        assert rondavo.can_I_bet(*handles) is True
        assert table_clock.monotonic() == pytest.approx(25 * (k + 1))
        number = rondavo.result_check(*handles, 1)
        assert table.spins[-1].round == k and table.spins[-1].number == number
    assert [spin.stakes for spin in table.spins] == [{1: 100, 2: 100}] * 5
    assert not table.ledger.refused


def test_a_session_started_whole_seconds_later_reads_the_clock_moved_by_just_those(rondavo):
    # The batch's sessions played apart are put in a row by moving their times: the strategy's
    # own differences of two readings, and the table's rounds, may not move with them.
    from tovrek_columns.clock import VirtualClock

    def readings(later):
        clock = VirtualClock(start=1_800_000_000.123456789)
        clock.sleep(later)
        rondavo.reset()
        rondavo.configure(clock=clock)
        handles = rondavo.open_table("Casino A", "T", timing=RoundTiming(open_seconds=7.3))
        opened, started, seen, table_moments = clock.monotonic_ns(), clock.time(), [], []
        pauses = random.Random(3)
        for _ in range(200):
            clock.sleep(pauses.choice((0.01, 0.37, 1, 1e-7 * pauses.random())))
            if pauses.random() < 0.1:
                rondavo.can_I_bet(*handles)
                rondavo.bet_time_closed(*handles)
            seen.append(clock.time())
            table_moments.append(clock.monotonic_ns() - opened)
        return [moment - started for moment in seen], seen, table_moments

    differences, moments, table_moments = readings(0)
    for later in (1, 86_399, 3_000_017):
        moved_differences, moved, moved_table_moments = readings(later)
        assert moved_table_moments == table_moments
        assert moved_differences == differences
        assert moved == [moment + later for moment in moments]


def test_waits_answer_false_after_the_time_out(rondavo, table_clock):
    handles = rondavo.open_table(
        "Casino A", "T", timing=RoundTiming(open_seconds=15, closed_seconds=10, wait_timeout=4)
    )
    assert rondavo.bet_time_closed(*handles) is False  # closes at 15, gives up at 4
    assert table_clock.monotonic() == pytest.approx(4)
    table_clock.sleep(11)
    assert rondavo.bet_time_closed(*handles) is True
    assert rondavo.can_I_bet(*handles) is False  # opens at 25, gives up at 19
    assert table_clock.monotonic() == pytest.approx(19)
    table_clock.sleep(3)
    assert rondavo.can_I_bet(*handles) is True
    assert table_clock.monotonic() == pytest.approx(25)


def test_a_light_table_takes_time_to_look_at_until_it_goes_live(rondavo, table_clock):
    handles = rondavo.open_table(
        "Casino A", "T", timing=RoundTiming(light_seconds=3, look_seconds=0.5)
    )
    answers = list(itertools.takewhile(bool, (rondavo.is_light(*handles) for _ in range(100))))
    assert len(answers) == 6 and table_clock.monotonic() == pytest.approx(3)
    assert rondavo.is_light(*handles) is False
    assert rondavo.can_I_bet(*handles) is True and table_clock.monotonic() == pytest.approx(3)


def test_no_round_is_played_while_the_table_is_light(rondavo, table_clock):
    handles = rondavo.open_table("Casino A", "T", seed=1, timing=RoundTiming(light_seconds=100))
    before = rondavo.result_check(*handles, 1)
    rondavo.click_at_base_unit(*handles, "EUR", 1, 100, 100, VERSION)
    rondavo.click_on_column(*handles, 1)
    table_clock.sleep(99)
    assert rondavo.result_check(*handles, 1) == before
    [refused] = simulated(rondavo, handles).ledger.refused
    assert refused.reason == "the table is not live yet"


def test_rounds_go_on_while_nobody_asks(rondavo, table_clock, table):
    landed = len(simulated(rondavo, table).history)
    table_clock.sleep(25 * 10 + 1)
    rondavo.result_check(*table, 1)
    assert len(simulated(rondavo, table).history) == landed + 10


# --- the ledger -----------------------------------------------------------------------------


def bet(rondavo, handles, chip, *columns):
    rondavo.click_at_base_unit(*handles, "EUR", chip, 0, 0, VERSION)
    for column in columns:
        rondavo.click_on_column(*handles, column)


def test_the_ledger_charges_every_chip_and_pays_a_winning_column_2_to_1(rondavo):
    table = rondavo.open_table("Casino A", "T", seed=11, balance=1000)
    ledger = simulated(rondavo, table).ledger
    results = []
    for _ in range(30):
        rondavo.can_I_bet(*table)
        bet(rondavo, table, 2, 1, 1)  # two chips of 2 on column 1
        bet(rondavo, table, 0.5, 3)
        results.extend(play_rounds(rondavo, table, 1))
    expected = 100000 - 30 * 450
    expected += sum(3 * 400 for n in results if column_of(n) == 1)
    expected += sum(3 * 50 for n in results if column_of(n) == 3)
    assert ledger.balance_cents == expected
    assert ledger.chips_placed == 90 and ledger.staked_cents == 30 * 450
    assert [s.number for s in simulated(rondavo, table).spins] == results


@pytest.mark.parametrize(
    "setting, chip, clicks, reason",
    [
        ({"limits": (1, 1, 1, 1, 1, 5, 1)}, 2, 3, "the column maximum of 5 would be exceeded"),
        ({"balance": 3}, 2, 2, "the balance does not cover the chip"),
    ],
)
def test_a_click_the_table_does_not_accept_is_refused_and_recorded(
    rondavo, setting, chip, clicks, reason
):
    handles = rondavo.open_table("Casino A", "T", **{"balance": 100, **setting})
    bet(rondavo, handles, chip, *[1] * clicks)
    ledger = simulated(rondavo, handles).ledger
    assert [entry.reason for entry in ledger.refused] == [reason]
    assert ledger.chips_placed == clicks - 1


def test_a_click_after_betting_closed_is_refused(rondavo, table):
    rondavo.bet_time_closed(*table)
    bet(rondavo, table, 1, 2)
    ledger = simulated(rondavo, table).ledger
    assert ledger.balance_cents == 10000 and ledger.refused[0].reason == "betting is closed"


def test_the_balance_reported_with_a_chip_belongs_to_the_latest_spin(rondavo, table):
    rondavo.can_I_bet(*table)
    bet(rondavo, table, 1, 1)
    play_rounds(rondavo, table, 1)
    rondavo.click_at_base_unit(*table, "EUR", 1, 123.5, 100, VERSION)
    rondavo.click_at_base_unit(*table, "EUR", 1, 999, 100, VERSION)  # only the first counts
    assert simulated(rondavo, table).spins[-1].tracked_balance == 123.5


# --- time, records, report ------------------------------------------------------------------


@pytest.mark.parametrize(
    "seconds, text",
    [
        (0, "0:00:00"),
        (59, "0:00:59"),
        (60, "0:01:00"),
        (3599, "0:59:59"),
        (3600, "1:00:00"),
        (90061, "25:01:01"),
    ],
)
def test_format_time_gives_hours_minutes_seconds(rondavo, seconds, text):
    assert rondavo.format_time(seconds) == text


@pytest.mark.parametrize("seconds, error", [(-1, ValueError), (1.5, TypeError), ("60", TypeError)])
def test_format_time_refuses_what_is_no_duration(rondavo, seconds, error):
    with pytest.raises(error):
        rondavo.format_time(seconds)


RECORD = ["07/03/2027", "Casino A", "Tovrek Columns", 0.5, 100, 20, 120.5, "Won", "0:12:30"]


def test_save_balance_and_save_data_store_into_the_database(rondavo, tmp_path):
    rondavo.save_balance([0, 1, 2])
    rondavo.save_balance([100, 98, 101.5])
    hostile = ["x'); DROP TABLE runs; --"] + RECORD[1:]
    rondavo.save_data(RECORD)
    rondavo.save_data(hostile)
    with sqlite3.connect(tmp_path / "runs.sqlite3") as connection:
        runs = connection.execute(
            "SELECT date, casino, strategy, base_unit, initial_balance, goal, balance, outcome, "
            "total_time FROM runs ORDER BY id"
        ).fetchall()
        lists = connection.execute("SELECT points FROM point_lists ORDER BY id").fetchall()
    assert runs == [tuple(RECORD), tuple(hostile)]
    assert lists == [("[0, 1, 2]",), ("[100, 98, 101.5]",)]


@pytest.mark.parametrize(
    "record, error, message",
    [
        (RECORD[:8], ValueError, "has 9 entries"),
        (RECORD + ["extra"], ValueError, "has 9 entries"),
        (RECORD[:6] + ["lots"] + RECORD[7:], TypeError, "'balance' is 'lots', not a number"),
        ([object()] + RECORD[1:], TypeError, "'date'"),
        ("Won", TypeError, "list of 9 entries"),
    ],
)
def test_save_data_refuses_a_record_it_cannot_store(rondavo, record, error, message):
    with pytest.raises(error, match=message):
        rondavo.save_data(record)


def test_save_balance_refuses_a_list_of_non_numbers(rondavo):
    with pytest.raises(TypeError, match="point 1"):
        rondavo.save_balance([0, "1"])


def test_storing_without_a_database_is_an_error(table_clock):
    bare = load_standin("Rondavo")
    with pytest.raises(RuntimeError, match="no database"):
        bare.save_data(RECORD)
    with pytest.raises(RuntimeError, match="no outbox"):
        bare.send_email(*EMAIL, from_addr="reports@example.org")


EMAIL = (
    "Casino A",
    "Table 1",
    "player@example.com",
    "Won",
    "EUR",
    0.5,
    100,
    120.5,
    20,
    "0:12:30",
    "Tovrek Columns",
)


def test_send_email_writes_an_rfc_5322_message_and_sends_nothing(rondavo, tmp_path, monkeypatch):
    def no_network(*args, **kwargs):
        raise AssertionError("the stand-in host must not open a connection")

    monkeypatch.setattr(socket, "socket", no_network)
    monkeypatch.setattr(socket, "create_connection", no_network)
    monkeypatch.setattr(socket, "getfqdn", no_network)
    rondavo.send_email(*EMAIL, from_addr="reports@tovrek-columns.invalid")

    [path] = list((tmp_path / "outbox").glob("*.eml"))
    assert rondavo.session().sent_emails == [path]
    data = path.read_bytes()
    assert b"\r\n" in data and b"\n" not in data.replace(b"\r\n", b"")
    message = email.message_from_bytes(data, policy=email.policy.default)
    assert message["From"] == "reports@tovrek-columns.invalid"
    assert message["To"] == "player@example.com"
    assert message["Subject"] == "Tovrek Columns: Won at Casino A, Table 1"
    assert message["Date"].datetime.timestamp() == pytest.approx(1_800_000_000)
    assert message["Message-ID"].endswith("@tovrek-columns.invalid>")
    assert not message.defects
    body = message.get_content()
    for line in (
        "Outcome: Won",
        "Currency: EUR",
        "Base unit: 0.5",
        "Initial balance: 100",
        "Final balance: 120.5",
        "Goal: 20",
        "Duration: 0:12:30",
    ):
        assert line in body.splitlines()


def test_reports_never_overwrite_each_other(rondavo, tmp_path):
    for _ in range(3):
        rondavo.send_email(*EMAIL, from_addr="reports@example.org")
    assert (
        len(set(rondavo.session().sent_emails)) == len(list((tmp_path / "outbox").iterdir())) == 3
    )


@pytest.mark.parametrize(
    "args, from_addr, error, message",
    [
        (EMAIL[:10], "reports@example.org", TypeError, "11 positional arguments"),
        (
            EMAIL[:2] + ("not an address",) + EMAIL[3:],
            "reports@example.org",
            ValueError,
            "recipient",
        ),
        (EMAIL, "reports@example.org\r\nBcc: someone@example.org", ValueError, "sender"),
        (EMAIL, None, TypeError, "sender"),
    ],
)
def test_send_email_refuses_a_report_it_cannot_write(
    rondavo, tmp_path, args, from_addr, error, message
):
    with pytest.raises(error, match=message):
        rondavo.send_email(*args, from_addr=from_addr)
    assert not (tmp_path / "outbox").exists()


@pytest.mark.parametrize(
    "changes, written_directly",
    [
        ({}, True),
        ({"casino": "Casino Zürich"}, False),  # not ASCII: encoded words
        ({"casino": "Casino " + "A" * 60}, False),  # a folded subject
        ({"casino": "=?utf-8?q?A?="}, False),  # looks like an encoded word
        ({"casino": "Casino  A"}, False),  # two spaces
        ({"to_addr": "first.last+tag@mail.example.org"}, True),
        ({"to_addr": '"first last"@example.org'}, False),  # a quoted local part
        ({"total_time": "x" * 80}, False),  # a body line over 78 characters
    ],
)
def test_a_report_written_directly_is_what_the_email_package_writes(
    monkeypatch, changes, written_directly
):
    from datetime import datetime, timedelta, timezone
    from email.message import EmailMessage

    from tovrek_columns import records

    report = {**dict(zip(("casino", "table", "to_addr"), EMAIL)), **REPORT_FIELDS, **changes}
    sender = records.parse_address("reports@tovrek-columns.invalid", "sender address")
    recipient = records.parse_address(report["to_addr"], "recipient address")
    sent_at = datetime(2027, 1, 4, 23, 59, 58, 123456, timezone(timedelta(hours=1)))
    expected = EmailMessage()
    expected["From"], expected["To"] = sender, recipient
    expected["Subject"] = f"Tovrek Columns: Won at {report['casino']}, Table 1"
    expected["Date"], expected["Message-ID"] = sent_at, "<1.2.3@x.invalid>"
    names = ("Strategy", "Casino", "Table", "Outcome", "Currency", "Base unit")
    names += ("Initial balance", "Final balance", "Goal", "Duration")
    keys = ("strategy", "casino", "table", "outcome", "currency", "base_unit")
    keys += ("initial_balance", "balance", "goal", "total_time")
    expected.set_content("".join(f"{n}: {report[k]}\n" for n, k in zip(names, keys)))
    if written_directly:
        monkeypatch.setattr(records, "_composed_message", None)
    data, stem = records.report_message(report, sender, recipient, sent_at, "<1.2.3@x.invalid>")
    assert data == expected.as_bytes(policy=email.policy.SMTP)
    assert stem == "report-20270104-235958-Won"


REPORT_FIELDS = dict(
    zip(
        ("outcome", "currency", "base_unit", "initial_balance", "balance", "goal", "total_time"),
        EMAIL[3:10],
    ),
    strategy="Tovrek Columns",
)


# --- speech ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "mode, espeak, printed, ran",
    [
        ("console", "/usr/bin/espeak-ng", True, False),
        ("off", "/usr/bin/espeak-ng", False, False),
        ("auto", None, True, False),
        ("auto", "/usr/bin/espeak-ng", False, True),
        ("espeak", None, True, False),
    ],
)
def test_speak_message_goes_to_espeak_ng_or_the_console(
    rondavo, monkeypatch, capsys, mode, espeak, printed, ran
):
    runs = []
    monkeypatch.setattr(
        rondavo.shutil, "which", lambda name: espeak if name == "espeak-ng" else None
    )
    monkeypatch.setattr(subprocess, "run", lambda command, **kwargs: runs.append(command))
    rondavo.configure(speech=mode)
    assert rondavo.speak_message() is None
    assert ("[speech] " in capsys.readouterr().out) is printed
    assert runs == ([[espeak, rondavo.SPOKEN_MESSAGE]] if ran else [])


def test_speech_falls_back_to_the_console_when_espeak_ng_fails(rondavo, monkeypatch, capsys):
    def broken(command, **kwargs):
        raise OSError("no sound device")

    monkeypatch.setattr(rondavo.shutil, "which", lambda name: "/usr/bin/espeak-ng")
    monkeypatch.setattr(subprocess, "run", broken)
    rondavo.configure(speech="auto")
    rondavo.speak_message()
    assert capsys.readouterr().out == f"[speech] {rondavo.SPOKEN_MESSAGE}\n"


def test_espeak_asked_by_name_says_when_it_cannot_speak(rondavo, monkeypatch, capsys):
    def broken(command, **kwargs):
        raise OSError("no sound device")

    monkeypatch.setattr(rondavo.shutil, "which", lambda name: None)
    rondavo.configure(speech="espeak")
    assert rondavo.speech_unavailable() == "espeak-ng is not installed"
    monkeypatch.setattr(rondavo.shutil, "which", lambda name: "/usr/bin/espeak-ng")
    assert rondavo.speech_unavailable() is None
    monkeypatch.setattr(subprocess, "run", broken)
    rondavo.speak_message()
    rondavo.speak_message()
    assert capsys.readouterr().out.splitlines() == [
        "[speech] espeak-ng cannot speak (no sound device); spoken messages go to the console",
        f"[speech] {rondavo.SPOKEN_MESSAGE}",
        f"[speech] {rondavo.SPOKEN_MESSAGE}",
    ]
    rondavo.configure(speech="console")
    assert rondavo.speech_unavailable() is None


# --- a full session of the strategy on the table -------------------------------------------------


def play_session(
    strategy,
    rondavo,
    live_graph,
    table_clock,
    *,
    seed,
    base_unit,
    balance,
    goal,
    max_loss,
    live_stats,
):
    handles = rondavo.open_table("Casino A", "Table 1", seed=seed, balance=balance)
    strategy.Rondavo, strategy.Live_Graph = rondavo, live_graph
    strategy.time, strategy.datetime = table_clock, table_clock.datetime
    strategy.Tovrek_Columns_Strategy(
        *handles,
        "EUR",
        base_unit,
        balance,
        goal,
        max_loss,
        0,
        "player@example.com",
        VERSION,
        live_stats,
    )
    return simulated(rondavo, handles)


@pytest.mark.parametrize(
    "seed, base_unit, balance, goal, max_loss",
    [
        (1, 1, 100, 20, 50),
        (2, 0.5, 60, 15, 40),
        (3, 2.5, 250.5, 40, 200),
        (4, 1, 100, 60, 95),
        (5, 5, 500, 100, 300),
    ],
)
def test_the_ledger_agrees_with_the_tracked_balance_over_a_seeded_session(
    strategy, rondavo, table_clock, tmp_path, seed, base_unit, balance, goal, max_loss
):
    live_graph = load_standin("Live_Graph")
    live_graph.configure(image_path=tmp_path / "chart.png", goal=goal, max_loss=max_loss)
    table = play_session(
        strategy,
        rondavo,
        live_graph,
        table_clock,
        seed=seed,
        base_unit=base_unit,
        balance=balance,
        goal=goal,
        max_loss=max_loss,
        live_stats=seed == 1,
    )
    session = rondavo.session()
    [(_, record)] = session.saved_runs
    (_, spins), (_, balances) = session.saved_point_lists
    final = record[6]

    assert not table.ledger.refused
    assert round(final * 100) == table.ledger.balance_cents
    # One spin per pass: every placed bet saw the next number.
    assert spins == list(range(len(table.spins))) + [len(table.spins)]
    assert [s.round for s in table.spins] == list(range(len(table.spins)))
    # The balance the strategy tracked before each bet is the table's after the spin before.
    table_before = [balance * 100] + [s.table_balance_cents for s in table.spins]
    assert [round(b * 100) for b in balances] == table_before
    stakes = [{c: cents for c, cents in s.stakes.items()} for s in table.spins]
    assert all(len(s) == 2 and len(set(s.values())) == 1 for s in stakes)
    assert record[7] in ("Won", "Lost", "Table Limit", "Tied")
    assert len(session.sent_emails) == 1
    assert (tmp_path / "chart.png").exists() == (seed == 1)


# --- large stakes, every spin read, replayed numbers ----------------------------------------------


def _fewest_by_search(amount, chips):
    best = [0] + [None] * amount
    for total in range(1, amount + 1):
        options = [
            best[total - chip] for chip in chips if chip <= total and best[total - chip] is not None
        ]
        best[total] = min(options) + 1 if options else None
    return best[amount]


def test_fewest_chips_of_any_size_agree_with_a_full_search_and_stay_quick():
    chips = (700, 500, 200, 100)
    for amount in range(100, 40001, 300):
        counts = fewest_chips(amount, chips)
        assert sum(c * k for c, k in zip(chips, counts)) == amount
        assert sum(counts) == _fewest_by_search(amount // 100, (7, 5, 2, 1)), amount
    standard = CurrencySetup(chips=(0.5, 1, 2, 5, 10, 25, 100, 500), base_units=(1,)).chip_cents
    counts = fewest_chips(10**14 + 4250, standard)  # a trillion and 42.50, in cents
    assert dict(zip(standard, counts)) == {
        50000: 2 * 10**9,
        10000: 0,
        2500: 1,
        1000: 1,
        500: 1,
        200: 1,
        100: 0,
        50: 1,
    }


def one_pass(rondavo, handles, stake, tracked, columns=(1, 2)):
    """What one pass of the strategy asks of the table, reading the round's result."""
    chips = rondavo.find_best_combination(*handles, "EUR", stake, VERSION)
    assert rondavo.can_I_bet(*handles)
    for column in columns:
        for chip, count in chips.items():
            rondavo.click_at_base_unit(*handles, "EUR", chip, tracked, 0, VERSION)
            for _ in range(count):
                rondavo.click_on_column(*handles, column)
    assert rondavo.bet_time_closed(*handles) and rondavo.can_I_bet(*handles)
    return rondavo.result_check(*handles, 1)


def test_every_result_the_player_reads_is_a_spin_also_without_chips(rondavo):
    handles = rondavo.open_table("Casino A", "T", seed=3, balance=3)
    table = simulated(rondavo, handles)
    numbers = [one_pass(rondavo, handles, 1, 3), one_pass(rondavo, handles, 5, 1)]
    for position in range(1, 14):  # reads of the history are no spins
        rondavo.result_check(*handles, position)
    assert [spin.number for spin in table.reads] == numbers
    first, second = table.reads
    assert first.stakes == {1: 100, 2: 100} and first.refused == () and first.asked_stake == 1
    assert second.stakes == {} and second.columns == (1, 2) and second.asked_stake == 5
    assert second.refused == ("the balance does not cover the chip",)
    assert table.spins == [first]  # only the first held chips
    rondavo.click_at_base_unit(*handles, "EUR", 1, 77, 0, VERSION)
    assert second.tracked_balance == 77 and first.tracked_balance == 1


def test_a_replayed_session_lands_on_the_recorded_numbers_and_stops_after_the_last(rondavo):
    recorded = [0, 36, 5, 5, 17]
    handles = rondavo.open_table("Casino A", "T", seed=3, balance=100, replay=recorded)
    table = simulated(rondavo, handles)
    assert [one_pass(rondavo, handles, 1, 100) for _ in recorded] == recorded
    assert rondavo.find_best_combination(*handles, "EUR", 1, VERSION) == {1: 1}
    assert rondavo.can_I_bet(*handles)
    with pytest.raises(SpinsExhausted, match="the 5 recorded winning numbers are all played"):
        rondavo.click_at_base_unit(*handles, "EUR", 1, 42, 0, VERSION)
    assert table.reads[-1].tracked_balance == 42  # the last spin's balance is still taken
    assert table.ledger.chips_placed == 10
    with pytest.raises(SpinsExhausted):
        rondavo.click_on_column(*handles, 1)


@pytest.mark.parametrize(
    "text, numbers",
    [
        ("17\n0\n36\n", [17, 0, 36]),
        ("17\r\n\r\n 3 \n", [17, 3]),
        ("when,number\n21:00,5\n21:01,0\n", [5, 0]),
        ("\ufeffNumber;table\n12;A\n\n7;A\n", [12, 7]),
        ("number\n9\n", [9]),
    ],
)
def test_a_spins_file_holds_one_number_a_line_or_a_number_column(tmp_path, text, numbers):
    path = tmp_path / "spins.txt"
    path.write_text(text, encoding="utf-8")
    assert read_spins_file(path) == numbers


@pytest.mark.parametrize(
    "text, message",
    [
        ("17\n37\n", r"line 2: '37' is not a winning number 0 to 36"),
        ("17\n\n-1\n", r"line 3: '-1' is not a winning number"),
        ("1\n2.5\n", r"line 2: '2.5' is not"),
        ("1\n00\n", r"line 2: '00' is a double zero, which a single-zero wheel does not have"),
        ("when,result\n1,2\n", r"line 1: the header has no column 'number'"),
        ("when,number\n1,2\n2,x\n", r"line 3: 'x' is not a winning number"),
        ("when,number\n1\n", r"line 2: no value in the column 'number'"),
        ("\n\n", "holds no winning numbers"),
        ("number\n", "holds no winning numbers below its header"),
    ],
)
def test_a_bad_line_of_a_spins_file_is_named(tmp_path, text, message):
    path = tmp_path / "spins.csv"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(ValueError, match=f"^{re.escape(str(path))}.*{message}"):
        read_spins_file(path)
