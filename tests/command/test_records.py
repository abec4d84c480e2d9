"""The run database: its layout version, the migration of files from before
versions, sessions linked to their records, and files it must not touch."""

import re
import shutil
import sqlite3
from pathlib import Path

import pytest

from tovrek_columns import records
from tovrek_columns.records import DatabaseRefused, RunStore, check_database

BEFORE_VERSIONS = Path(__file__).resolve().parent / "fixtures" / "before-versions.sqlite3"
RECORD = ["23/12/2026", "Stand-in Casino", "Tovrek Columns", 1, 100, 20, 120, "Won", "0:20:25"]


def _dump(path):
    with sqlite3.connect(path) as connection:
        return {
            table: connection.execute(f"SELECT * FROM {table} ORDER BY id").fetchall()
            for table in ("runs", "point_lists")
        }


def _begin(store, seed):
    """A session of the default settings opened in `store`; its id."""
    return store.begin_session(
        casino="Stand-in Casino",
        table_name="Table 1",
        base_unit=1,
        initial_balance=100,
        goal=20,
        max_loss=50,
        currency="EUR",
        seed=seed,
        wall_started="w",
        table_started="t",
    )


def test_a_file_from_before_versions_is_migrated_keeping_every_row(tmp_path):
    path = tmp_path / "old.sqlite3"
    shutil.copy(BEFORE_VERSIONS, path)
    before = _dump(path)
    assert len(before["runs"]) == 2 and len(before["point_lists"]) == 4

    store = RunStore(path)
    assert store.point_lists() == [[0, 1, 2, 3], [100, 98, 101, 99.5], [0], [250.5]]
    session = _begin(store, seed=7)
    store.save_points([0, 1], "t")
    store.save_run(RECORD, "t")
    store.end_session(
        spins=1, outcome="Won", stop_reason="goal reached", wall_ended="w2", table_ended="t2"
    )
    store.save_run(RECORD, "t")  # after the session: belongs to none
    store.close()

    after = _dump(path)
    # The old rows are there as they were, with no session.
    assert [row[:-1] for row in after["runs"][:2]] == before["runs"]
    assert [row[:-1] for row in after["point_lists"][:4]] == before["point_lists"]
    assert {row[-1] for row in after["runs"][:2] + after["point_lists"][:4]} == {None}
    assert [row[-1] for row in after["runs"][2:]] == [session, None]
    assert after["point_lists"][4][-1] == session
    with sqlite3.connect(path) as connection:
        assert connection.execute("PRAGMA user_version").fetchone()[0] == records.SCHEMA_VERSION
        assert connection.execute("PRAGMA application_id").fetchone()[0] == records.APPLICATION_ID
        for table in ("runs", "point_lists"):
            [link] = connection.execute(f"PRAGMA foreign_key_list({table})").fetchall()
            assert (link[2], link[3], link[4]) == ("sessions", "session_id", "id")
        [row] = connection.execute(
            "SELECT seed, outcome, stop_reason, spins, max_loss, currency FROM sessions"
        ).fetchall()
    assert row == (7, "Won", "goal reached", 1, 50, "EUR")
    # Opening the migrated file again changes nothing.
    assert RunStore(path).runs()[:2] == RunStore(path).runs()[:2]


LAYOUT_1 = Path(__file__).resolve().parent / "fixtures" / "layout-1.sqlite3"


def test_a_file_of_layout_1_gains_the_highest_stake_keeping_every_row(tmp_path):
    path = tmp_path / "layout-1.sqlite3"
    shutil.copy(LAYOUT_1, path)
    with sqlite3.connect(path) as connection:
        assert connection.execute("PRAGMA user_version").fetchone()[0] == 1
        sessions = connection.execute("SELECT * FROM sessions ORDER BY id").fetchall()
    before = _dump(path)

    store = RunStore(path)
    _begin(store, seed=8)
    store.end_session(spins=3, outcome="Won", highest_stake=4, wall_ended="w2", table_ended="t2")
    store.close()

    assert _dump(path) == before
    with sqlite3.connect(path) as connection:
        assert connection.execute("PRAGMA user_version").fetchone()[0] == records.SCHEMA_VERSION
        migrated = connection.execute("SELECT * FROM sessions ORDER BY id").fetchall()
        columns = [row[1] for row in connection.execute("PRAGMA table_info(sessions)")]
    # The old session keeps every value, its highest stake unknown; the new one has it.
    assert [row[:-1] for row in migrated[:1]] == sessions and migrated[0][-1] is None
    assert columns[-1] == "highest_stake" and migrated[1][-1] == 4


def test_the_store_switches_foreign_keys_on(tmp_path):
    store = RunStore(tmp_path / "runs.sqlite3")
    store.save_points([1], "t")
    store.session_id = 99  # a session that was never recorded
    with pytest.raises(sqlite3.IntegrityError, match="FOREIGN KEY"):
        store.save_points([1], "t")
    store.session_id = None
    assert store.point_lists() == [[1]]


def test_a_transaction_stores_all_or_nothing(tmp_path):
    store = RunStore(tmp_path / "runs.sqlite3")
    with pytest.raises(ZeroDivisionError):
        with store.transaction():
            store.save_points([1], "t")
            store.save_run(RECORD, "t")
            1 / 0
    assert store.runs() == [] and store.point_lists() == []
    with store.transaction():
        store.save_points([2], "t")
    assert store.point_lists() == [[2]]


def _foreign_database(path):
    with sqlite3.connect(path) as connection:
        connection.execute("CREATE TABLE contacts (name TEXT)")
        connection.execute("INSERT INTO contacts VALUES ('Ann')")


def _other_program(path):
    with sqlite3.connect(path) as connection:
        connection.execute("PRAGMA application_id = 1234")
        connection.execute("CREATE TABLE runs (x)")


def _newer(path):
    shutil.copy(BEFORE_VERSIONS, path)
    with sqlite3.connect(path) as connection:
        connection.execute(f"PRAGMA user_version = {records.SCHEMA_VERSION + 1}")


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda path: path.write_text("balance,goal\n100,20\n"), "is not an SQLite database"),
        (
            lambda path: path.write_bytes(b"SQLite format 3\x00" + b"\xff" * 200),
            "is not an SQLite database",
        ),
        (_foreign_database, "is not a tovrek-columns database (it holds the tables contacts)"),
        (_other_program, "is the database of another program (application id 0x4d2)"),
        (
            _newer,
            f"was written by a newer tovrek-columns (database layout {records.SCHEMA_VERSION + 1}; "
            f"this one reads up to {records.SCHEMA_VERSION})",
        ),
        (lambda path: path.mkdir(), "is a folder, not a database file"),
    ],
)
def test_a_file_it_cannot_use_is_refused_and_left_untouched(tmp_path, make, message):
    path = tmp_path / "runs.sqlite3"
    make(path)
    before = path.read_bytes() if path.is_file() else None
    with pytest.raises(DatabaseRefused, match=f"^{re.escape(str(path))}") as refused:
        check_database(path)
    assert message in str(refused.value) and "\n" not in str(refused.value)
    with pytest.raises(DatabaseRefused):
        RunStore(path).save_points([1], "t")
    if before is not None:
        assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["runs.sqlite3"]


def test_a_missing_or_empty_file_is_a_new_database(tmp_path):
    check_database(tmp_path / "absent.sqlite3")
    empty = tmp_path / "empty.sqlite3"
    empty.touch()
    check_database(empty)
    store = RunStore(empty)
    store.save_points([3], "t")
    assert store.point_lists() == [[3]]
