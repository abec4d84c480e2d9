"""`tovrek-columns play` as a user reads it: why a session stopped, a line for every
spin, replayed spin logs, batches of sessions, the seed, and the database."""

import importlib.util
import csv
import json
import os
import random
import re
import shutil
import sqlite3
import subprocess
import sys
import time
from collections import Counter
from contextlib import closing
from pathlib import Path

import pytest

from support.command_line import (
    SCRIPT,
    folder_outside_the_code_page,
    json_of,
    play_json,
    run_command,
    succeeded,
)
from support.installer import without_override
from support.interpreters import (
    group_left_running,
    interruptible,
    press_ctrl_c,
    run_python,
    start_in_group,
)
from tovrek_columns import play_session, records, session_batch, settings

PLOTTING = importlib.util.find_spec("matplotlib") is not None
DATABASE = Path("tovrek-columns-out") / "tovrek-columns.sqlite3"
BEFORE_VERSIONS = Path(__file__).resolve().parent / "fixtures" / "before-versions.sqlite3"
LONG_SESSION = ("--seed", 1, "--balance", 10000, "--goal", 2000, "--max-loss", 10000, "--no-chart")


def rows(path, query):
    with sqlite3.connect(path) as connection:
        connection.row_factory = sqlite3.Row
        return [dict(row) for row in connection.execute(query)]


# --- why a session stopped ----------------------------------------------------------------


@pytest.mark.parametrize(
    "settings, kind, outcome",
    [
        (["--goal", "1"], "goal reached", "Won"),
        (["--goal", "1000"], "loss floor", "Lost"),
        (["--goal", "1000", "--column-max", "3"], "table limit", "Table Limit"),
    ],
)
def test_the_stop_reason_gives_the_test_that_ended_the_session_with_its_numbers(
    tmp_path, settings, kind, outcome
):
    result = play_json(tmp_path, "--seed", "3", *settings)
    stop = result["stop_reason"]
    assert (stop["kind"], result["outcome"]) == (kind, outcome)
    balance, stake = result["tracked_balance"], stop["next_stake"]
    assert stop["balance"] == balance
    if kind == "goal reached":
        assert balance >= stop["goal_balance"] == 101
        assert (
            stop["text"]
            == f"goal reached: the balance {balance:,.2f} is at least 100.00 + 1.00 = 101.00"
        )
    elif kind == "loss floor":
        assert stop["needed"] == stop["loss_floor"] + stake > balance and stop["loss_floor"] == 50
        assert stop["text"] == (
            f"loss floor: the next stake {stake:.2f}+{stake:.2f} needs a balance "
            f"of {50 + stake:.2f} (loss floor 50.00 + {stake:.2f}); the balance is "
            f"{balance:.2f}"
        )
    else:
        assert stake > 3 and stop["text"] == (
            f"table limit: the next stake of {stake:.2f} per "
            f"column is above the column maximum of 3.00"
        )
    # The next stake is the one the strategy would have asked the chips for: one
    # unit more per column after a loss, back to one unit after a win at the best.
    last = result["spin_log"][-1]
    won = last["number"] % 3 in {c % 3 for c in last["columns"]} and last["number"] != 0
    assert stake == (1 if won else last["stakes"][0] + 1) or (won and stake == last["stakes"][0])

    text = succeeded(
        run_command("play", "--no-chart", "--seed", "3", *settings, cwd=tmp_path), "the live run"
    ).stdout
    assert f"stopped: {stop['text']}\n" in text
    [session] = rows(tmp_path / DATABASE, "SELECT * FROM sessions WHERE id = 2")
    assert (session["stop_reason"], session["outcome"]) == (stop["text"], outcome)


def test_every_spin_has_a_line_also_when_no_chip_was_placed(tmp_path):
    result = succeeded(run_command("play", *LONG_SESSION, cwd=tmp_path), "the live run")
    lines = [line for line in result.stdout.splitlines() if line.startswith("spin ")]
    assert [int(line.split()[1]) for line in lines] == list(range(1, 3685))
    empty = [line for line in lines if "no chip placed" in line]
    assert empty and all(
        re.search(
            r"number +\d+ \((col \d|zero)\) +no chip placed \(the balance "
            r"does not cover the chip\)  tracked +-?[\d,]+\.\d\d  table +0\.00",
            line,
        )
        for line in empty
    )
    [spins, _] = rows(tmp_path / DATABASE, "SELECT points FROM point_lists ORDER BY id")
    assert json.loads(spins["points"])[-1] == len(lines) == 3684
    assert "outcome: Lost after 3684 spins" in result.stdout


# --- the seed -------------------------------------------------------------------------------


def test_without_a_seed_one_is_drawn_printed_and_repeats_the_session(tmp_path):
    drawn = [play_json(tmp_path) for _ in range(2)]
    assert all(run["seed_drawn"] for run in drawn) and drawn[0]["seed"] != drawn[1]["seed"]
    again = play_json(tmp_path, "--seed", str(drawn[0]["seed"]))
    assert not again["seed_drawn"] and again["spin_log"] == drawn[0]["spin_log"]
    seeds = [row["seed"] for row in rows(tmp_path / DATABASE, "SELECT seed FROM sessions")]
    assert seeds == [drawn[0]["seed"], drawn[1]["seed"], drawn[0]["seed"]]

    text = succeeded(run_command("play", "--no-chart", cwd=tmp_path), "the live run").stdout
    seed = re.search(
        r"seed (\d+) \(drawn from the operating system; --seed \1 repeats this "
        r"session\)",
        text.splitlines()[0],
    )
    assert (
        seed
        and text.splitlines()[-1]
        == f"seed:    {seed[1]} (drawn; give --seed to repeat the session)"
    )


# --- the database ---------------------------------------------------------------------------


def test_each_session_is_recorded_with_its_settings_and_owns_its_records(tmp_path):
    out = tmp_path / "tovrek-columns-out"
    out.mkdir()
    shutil.copy(BEFORE_VERSIONS, out / "tovrek-columns.sqlite3")
    result = play_json(
        tmp_path, "--seed", "5", "--base-unit", "2", "--currency", "GBP", "--column-max", "500"
    )
    database = out / "tovrek-columns.sqlite3"
    [session] = rows(database, "SELECT * FROM sessions")
    assert session["id"] == result["records"]["session"]
    expected = {
        "base_unit": 2,
        "initial_balance": 100,
        "goal": 20,
        "max_loss": 50,
        "currency": "GBP",
        "seed": 5,
        "column_max": 500,
        "casino": "Stand-in Casino",
        "table_name": "Table 1",
        "clock": "virtual",
    }
    assert {k: session[k] for k in expected} == expected
    assert session["spins"] == result["spins"] and session["outcome"] == result["outcome"]
    assert session["final_balance"] == result["tracked_balance"]
    # Wall clock and table clock: the table's ran on by the session's length.
    assert session["wall_started"] <= session["wall_ended"]
    assert session["table_started"] < session["table_ended"]
    runs = rows(database, "SELECT id, session_id FROM runs ORDER BY id")
    lists = rows(database, "SELECT id, session_id FROM point_lists ORDER BY id")
    assert [r["session_id"] for r in runs] == [None, None, session["id"]]  # two from before
    assert [r["session_id"] for r in lists] == [None] * 4 + [session["id"]] * 2
    assert result["records"]["runs"] == [3] and result["records"]["point_lists"] == [5, 6]


def _newer_database(path):
    shutil.copy(BEFORE_VERSIONS, path)
    with sqlite3.connect(path) as connection:
        connection.execute("PRAGMA user_version = 99")


def _damaged_database(path):
    """A database of many pages with 4 KiB of random bytes over one in its middle."""
    store = records.RunStore(path)
    with store.transaction():
        for seed in range(300):
            store.begin_session(seed=seed, casino="c" * 200, wall_started="w", table_started="t")
    store.close()
    data = bytearray(path.read_bytes())
    middle = len(data) // 2 // 4096 * 4096
    data[middle : middle + 4096] = random.Random(4).randbytes(4096)
    path.write_bytes(data)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda path: path.write_text("date,balance\n"), "is not an SQLite database"),
        (_newer_database, "was written by a newer tovrek-columns (database layout 99"),
        (_damaged_database, "is damaged (SQLite's quick_check: "),
    ],
)
def test_a_database_it_cannot_use_is_refused_before_anything_is_played(tmp_path, make, message):
    out = tmp_path / "tovrek-columns-out"
    out.mkdir()
    database = out / "tovrek-columns.sqlite3"
    make(database)
    before = database.read_bytes()
    result = run_command("play", "--no-chart", cwd=tmp_path)
    assert result.returncode == 2 and result.stdout == ""
    [error] = [line for line in result.stderr.splitlines() if "error:" in line]
    assert (
        error.startswith(
            f"tovrek-columns: error: --out tovrek-columns-out: the database "
            f"{Path('tovrek-columns-out') / 'tovrek-columns.sqlite3'}"
        )
        and message in error
    )
    assert database.read_bytes() == before and sorted(p.name for p in out.iterdir()) == [
        database.name
    ]


@pytest.mark.skipif(os.name == "nt", reason="POSIX permission bits")
@pytest.mark.parametrize(
    "lock, message",
    [
        ("file", "is read-only"),
        ("folder", "cannot be written: its folder tovrek-columns-out is read-only"),
    ],
)
def test_a_database_it_cannot_write_is_refused_before_anything_is_played(tmp_path, lock, message):
    succeeded(run_command("play", "--no-chart", "--seed", "1", cwd=tmp_path), "the first session")
    out = tmp_path / "tovrek-columns-out"
    database = out / "tovrek-columns.sqlite3"
    before = database.read_bytes()
    (database if lock == "file" else out).chmod(0o444 if lock == "file" else 0o555)
    command = without_override([SCRIPT, "play", "--no-chart", "--seed", "2"])
    try:
        if command is None:
            pytest.skip("running as root without setpriv to drop the override")
        result = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    finally:
        out.chmod(0o755)
    assert result.returncode == 2 and result.stdout == "", result.stderr
    assert result.stderr.count("\n") == 1 and message in result.stderr, result.stderr
    assert database.read_bytes() == before


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX file-size limits")
def test_a_file_size_limit_reached_mid_batch_ends_it_in_one_line_and_leaves_the_file_whole(
    tmp_path,
):
    import resource

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (512 * 1024, resource.RLIM_INFINITY))

    result = subprocess.run(
        [SCRIPT, "play", "--sessions", "5000", "--seed", "1"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
        preexec_fn=limited,
    )
    database = tmp_path / DATABASE
    errors = [line for line in result.stderr.splitlines() if "error" in line.lower()]
    assert result.returncode == 1 and len(errors) == 1, result.stderr
    assert errors[0].startswith(f"tovrek-columns: error: cannot record in {database}: ")
    assert "Traceback" not in result.stderr
    with closing(sqlite3.connect(database)) as connection:
        assert connection.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        assert 0 < connection.execute("SELECT COUNT(*) FROM sessions").fetchone()[0] < 5000


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="FIFOs and /dev/zero")
@pytest.mark.parametrize(
    "kind, message",
    [
        ("fifo", "is not a regular file"),  # no one writes to it: opening it would wait for ever
        ("device", "is not a regular file"),  # /dev/zero: reading it would take all memory
        ("huge", "is larger than 64 MiB, more than a spins file holds"),
    ],
)
def test_a_spins_file_that_is_no_file_of_numbers_is_refused_at_once(tmp_path, kind, message):
    path = {"device": Path("/dev/zero")}.get(kind, tmp_path / "spins")
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "huge":
        with open(path, "wb") as file:
            file.truncate(64 * 2**20 + 1)  # sparse: no disk taken
    result = run_command("play", "--spins-file", path, cwd=tmp_path, timeout=60)
    assert result.returncode == 2 and result.stdout == "", result.stderr
    assert result.stderr == f"tovrek-columns: error: --spins-file {path} {message}" + (
        "; give a file of winning numbers\n" if "regular" in message else "\n"
    )


# --- settings refused at once ---------------------------------------------------------------


@pytest.mark.parametrize(
    "args, message",
    [
        (
            ["--light-seconds", "1e9"],
            "argument --light-seconds: more than a day: '1e9' (at most 86400 s)",
        ),
        (["--sessions", "0"], "--sessions must be 1 to 1000000, not 0"),
        (["--sessions", "3", "--show-chart"], "--sessions cannot be combined with --show-chart"),
        (["--plot", "h.png"], "--plot draws the histogram of --sessions; give --sessions N"),
        (["--csv", "s.csv"], "--csv writes the sessions of --sessions; give --sessions N"),
        (["--workers", "2"], "--workers plays the sessions of --sessions; give --sessions N"),
        (["--sessions", "5", "--workers", "0"], "--workers must be positive, not 0"),
        (["--sessions", "2", "--csv", "."], "--csv . is a folder, not a file"),
        (["--spins-file", "missing.txt"], "--spins-file missing.txt: No such file or directory"),
        (
            ["--balance", "1e308"],
            "argument --balance: too large: '1e308' (amounts go up to 1000000000)",
        ),
        (
            ["--column-max", "500001"],
            "--column-max 500001 is more than the table can stake: at most "
            "500000 (1000 of its largest chip, 500)",
        ),
        (["--seed", str(2**63)], f"--seed must be 0 to {2**63 - 1}, not {2**63}"),
        (["--seed", "-1"], f"--seed must be 0 to {2**63 - 1}, not -1"),
        (
            ["--seed", str(2**63 - 2), "--sessions", "3"],
            f"--seed must be 0 to {2**63 - 1} less the sessions after the first, not {2**63 - 2}",
        ),
    ],
)
def test_play_settings_it_cannot_play_are_refused_in_one_line(tmp_path, args, message):
    result = run_command("play", *args, cwd=tmp_path)
    assert result.returncode == 2 and result.stdout == ""
    assert result.stderr.splitlines()[-1].endswith(f"error: {message}")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.skipif(shutil.which("espeak-ng") is not None, reason="espeak-ng is installed here")
def test_speech_says_when_espeak_ng_is_not_there(tmp_path):
    result = succeeded(
        run_command(
            *"play --no-chart --speech espeak --light-seconds 8 --goal 1".split(),
            cwd=tmp_path,
        ),
        "the live run",
    )
    assert result.stderr.splitlines()[0] == (
        "tovrek-columns: note: --speech espeak: espeak-ng is not installed; the table's spoken "
        "messages go to the console"
    )
    assert result.stdout.count("[speech] ") == 2


# --- replaying recorded numbers -------------------------------------------------------------


@pytest.mark.parametrize(
    "name, text",
    [
        ("spins.txt", "1\n2\n0\n5\n33\n"),
        (
            "spins.csv",
            "time,number,table\n20:00,1,A\n20:01,2,A\n20:02,0,A\n20:03,5,A\n20:04,33,A\n",
        ),
    ],
)
def test_a_spins_file_is_replayed_and_the_session_stops_at_its_end(tmp_path, name, text):
    (tmp_path / name).write_text(text)
    result = play_json(tmp_path, "--seed", "3", "--spins-file", name, "--goal", "1000")
    assert [spin["number"] for spin in result["spin_log"]] == [1, 2, 0, 5, 33]
    assert result["stop_reason"] == {
        "kind": "end of spins file",
        "spins": 5,
        "file": name,
        "text": f"end of spins file: all 5 numbers of {name} played",
    }
    assert result["outcome"] is None and result["records"]["runs"] == []  # no record handed over
    assert result["difference"] == 0 and result["spins_file"] == name
    [session] = rows(tmp_path / DATABASE, "SELECT spins, stop_reason, spins_file FROM sessions")
    assert session == {"spins": 5, "stop_reason": result["stop_reason"]["text"], "spins_file": name}


def test_a_spins_file_that_reaches_the_goal_stops_there(tmp_path):
    (tmp_path / "spins.txt").write_text("\n".join(["2", "5", "8"] * 50) + "\n")
    result = play_json(tmp_path, "--seed", "3", "--spins-file", "spins.txt", "--goal", "5")
    assert result["stop_reason"]["kind"] in ("goal reached", "loss floor")
    assert result["spins"] < 150 and result["outcome"] in ("Won", "Lost")


@pytest.mark.parametrize(
    "text, message",
    [
        ("1\n2\n37\n", "line 3: '37' is not a winning number 0 to 36"),
        # A row with more fields than its header names is not read as its first number.
        ("number\n1\n2,3\n", "line 3: 2 fields where the header has 1"),
        ("when,number\nmon,1\ntue,2,3\n", "line 3: 3 fields where the header has 2"),
    ],
)
def test_a_bad_line_of_a_spins_file_is_refused_before_play(tmp_path, text, message):
    (tmp_path / "spins.txt").write_text(text)
    result = run_command("play", "--spins-file", "spins.txt", cwd=tmp_path)
    assert result.returncode == 2 and result.stdout == ""
    assert result.stderr.splitlines()[-1].endswith(f"error: --spins-file spins.txt, {message}")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["spins.txt"]


@pytest.mark.skipif(not PLOTTING, reason="the chart needs matplotlib")
def test_a_session_that_ends_with_its_spins_file_has_its_chart_written_before_it_returns(tmp_path):
    (tmp_path / "spins.txt").write_text("1\n" * 11 + "0\n")
    (tmp_path / "sf12").mkdir()
    (tmp_path / "sf12" / "live-stats.png").write_bytes(b"an older chart")
    # In a group of its own: whatever it started and left running is found there.
    environment = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "DISPLAY")}
    command = [SCRIPT] if sys.platform != "win32" else [sys.executable, "-m", "tovrek_columns"]
    process = start_in_group(
        [*command, "play", "--spins-file", "spins.txt", "--seed", "1", "--out", "sf12"],
        cwd=tmp_path,
        env=environment,
        text=True,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    out, err = process.communicate(timeout=180)
    assert not group_left_running(process)  # no process it started outlives the command
    assert process.returncode == 0, err
    chart = tmp_path / "sf12" / "live-stats.png"
    assert f"chart:   {chart}" in out.splitlines()
    assert "outcome: none (the spins file ended before the run did) after 12 spins" in out
    assert re.search(r"^spin  12  number  0 \(zero\)   columns ", out, re.MULTILINE)
    from PIL import Image  # matplotlib's own dependency

    with Image.open(chart) as picture:
        picture.verify()  # this session's picture, not the older file
    assert [p.name for p in chart.parent.iterdir() if p.name.startswith(".")] == []


# --- many sessions ---------------------------------------------------------------------------


def test_sessions_in_a_row_give_the_spread_of_their_results_and_are_all_recorded(tmp_path):
    args = ["play", "--sessions", "40", "--seed", "11", "--json"]
    if PLOTTING:
        args += ["--plot", "spread.png"]
    result = succeeded(run_command(*args, cwd=tmp_path), "the sessions")
    summary = json_of(result)
    assert result.stderr == ""  # no progress bar off a terminal
    assert summary["sessions"] == 40 and summary["seeds"] == [11, 50]
    assert sum(summary["outcomes"].values()) == pytest.approx(1)
    assert set(summary["stop_reasons"]) <= {"goal reached", "loss floor", "table limit"}
    spread = summary["tracked_balance"]
    assert spread == summary["table_balance"] and summary["ended_on_refused_chip"] == 0
    assert spread["min"] <= spread["q1"] <= spread["median"] <= spread["q3"] <= spread["max"]
    assert spread["max"] < 100 + 20 + 20 and summary["spins"]["min"] >= 1
    assert summary["table_seconds"]["min"] >= 25 * summary["spins"]["min"]

    sessions = rows(tmp_path / DATABASE, "SELECT * FROM sessions ORDER BY id")
    assert [s["seed"] for s in sessions] == list(range(11, 51))
    assert max(s["largest_drawdown"] for s in sessions) == summary["largest_drawdown"]["amount"]
    counts = rows(
        tmp_path / DATABASE, "SELECT session_id, COUNT(*) AS n FROM point_lists GROUP BY session_id"
    )
    assert [c["n"] for c in counts] == [2] * 40
    assert len(rows(tmp_path / DATABASE, "SELECT id FROM runs WHERE session_id IS NOT NULL")) == 40
    # The same seed in a single session gives the same result as in the batch.
    single = play_json(tmp_path, "--seed", "13")
    assert (single["outcome"], single["spins"], single["tracked_balance"]) == (
        sessions[2]["outcome"],
        sessions[2]["spins"],
        sessions[2]["final_balance"],
    )
    if PLOTTING:
        assert (tmp_path / "spread.png").read_bytes().startswith(b"\x89PNG")

    text = succeeded(
        run_command("play", "--sessions", "5", "--seed", "11", cwd=tmp_path), "the sessions"
    ).stdout.splitlines()
    assert text[0] == "5 sessions at Stand-in Casino, Table 1: seeds 11 to 15"
    for prefix in (
        "outcomes:",
        "stop reasons:",
        "tracked balance:",
        "table balance:",
        "spins:",
        "table clock:",
        "largest drawdown:",
        "records: sessions #42 to #46",
    ):
        assert any(line.startswith(prefix) for line in text), prefix


# A batch with sys.stderr swapped after the command was imported: a terminal, or a
# redirection (as the page's worker makes) in front of one.
PROGRESS_ON = """
    import contextlib, io, sys
    from tovrek_columns import cli

    class Terminal(io.StringIO):
        def isatty(self):
            return True

    terminal = sys.stderr = Terminal()
    with contextlib.redirect_stdout(io.StringIO()):
        if sys.argv[1] == "redirected":
            with contextlib.redirect_stderr(io.StringIO()):
                cli.main(["play", "--sessions", "3", "--seed", "11", "--json"])
        else:
            cli.main(["play", "--sessions", "3", "--seed", "11", "--json"])
    print(repr(terminal.getvalue()), file=sys.__stdout__)
"""


@pytest.mark.parametrize("where, bar", [("terminal", True), ("redirected", False)])
def test_a_batchs_progress_bar_goes_to_a_terminal_only(tmp_path, where, bar):
    code = PROGRESS_ON.replace("sys.argv[1]", repr(where))
    done = run_python(code, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert ("sessions [" in done.stdout and "3/3" in done.stdout) is bar, done.stdout


@pytest.mark.skipif(not PLOTTING, reason="the histogram needs matplotlib")
def test_a_batchs_histogram_marks_the_goal_and_the_mean_result_in_money(tmp_path):
    code = """
        import sys
        from matplotlib.figure import Figure
        from tovrek_columns import cli

        def shown(figure, *args, **kwargs):
            axes = figure.axes[0]
            print(axes.get_xlabel(), *(t.get_text() for t in axes.get_legend().get_texts()),
                  sep="\\n")

        Figure.savefig = shown
        cli.main(["play", "--sessions", "20", "--seed", "11", "--plot", "h.png", "--json"])
    """
    done = run_python(code, cwd=tmp_path)
    lines = done.stdout.splitlines()
    summary = json.loads(lines[-1])
    mean = summary["table_balance"]["mean"]
    assert lines[0] == "final balance at the table (EUR)"
    assert "goal 120.00" in lines
    assert f"mean {mean:.2f}, {mean - 100:+.2f} a session" in lines


def test_a_batch_keeps_no_session_once_it_is_counted(tmp_path):
    # What a batch holds when its last session is done: memory that grew with every session
    # (about 88 KiB each, most of it the spin log) would cap --sessions far below its limit.
    code = """
        import gc, sys
        from tovrek_columns import cli, play_session, session_batch

        batch = session_batch.play_batch

        def counted(*args):
            kept = batch(*args)
            gc.collect()
            logs = sum(isinstance(o, play_session.SpinLog) for o in gc.get_objects())
            sessions = sum(isinstance(o, play_session.Session) for o in gc.get_objects())
            print(f"kept {logs} spin logs and {sessions} sessions", file=sys.stderr)
            return kept

        session_batch.play_batch = counted
        sys.exit(cli.main(["play", "--sessions", "30", "--seed", "11", "--json"]))
    """
    done = run_python(code, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    # The host's last table keeps its own log until the next session replaces it.
    assert "kept 1 spin logs and 0 sessions" in done.stderr.splitlines()
    assert json.loads(done.stdout)["sessions"] == 30


# --- sessions on worker processes --------------------------------------------------------

# The batch with its table clock starting half an hour before the local midnight, so that its
# sessions' dates change within it.
BEFORE_MIDNIGHT = """
import datetime, functools, sys
from tovrek_columns import cli, standin_session

midnight = datetime.datetime.combine(datetime.date.today(), datetime.time(23, 30))
standin_session.VirtualClock = functools.partial(
    standin_session.VirtualClock, start=midnight.timestamp() + 0.123456789
)
sys.exit(cli.main(sys.argv[1:]))
"""


def played_apart(folder, workers, settings):
    """A batch before midnight, the folder's database, reports and CSV left in `folder`."""
    folder.mkdir()
    argv = [sys.executable, "-c", BEFORE_MIDNIGHT, "play", "--sessions", "12", "--seed", "5"]
    argv += ["--workers", workers, "--json", "--csv", "s.csv", "--out", ".", *settings]
    done = subprocess.run(argv, cwd=folder, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    summary = json.loads(done.stdout)
    for path in ("database", "csv"):
        summary.pop(path)
    database = folder / records.DATABASE_NAME
    sessions = [
        {name: value for name, value in row.items() if not name.startswith("wall_")}
        for row in rows(database, "SELECT * FROM sessions ORDER BY id")
    ]
    reports = {
        path.name: re.sub(rb"Message-ID: [^\r]*", b"", path.read_bytes())
        for path in (folder / "outbox").iterdir()
    }
    return {
        "summary": summary,
        "speech": done.stderr,
        "csv": (folder / "s.csv").read_bytes(),
        "sessions": sessions,
        "runs": rows(database, "SELECT * FROM runs ORDER BY id"),
        "point lists": rows(database, "SELECT * FROM point_lists ORDER BY id"),
        "reports": reports,
    }


@pytest.mark.parametrize(
    "settings",
    [
        [],
        ["--goal", "60", "--max-loss", "100", "--column-max", "20"],
        ["--light-seconds", "2", "--speech", "console", "--open-seconds", "7.3"],
    ],
)
def test_sessions_on_workers_are_written_as_one_process_writes_them(tmp_path, settings):
    alone = played_apart(tmp_path / "alone", "1", settings)
    apart = played_apart(tmp_path / "apart", "3", settings)
    for part in alone:
        assert apart[part] == alone[part], part
    days = {s[clock][:10] for s in alone["sessions"] for clock in ("table_started", "table_ended")}
    assert len(days) == 2  # the batch passed midnight
    assert len(alone["reports"]) == 12


def test_a_backtest_stays_in_order_whatever_the_workers(tmp_path):
    spins = Path(__file__).resolve().parents[2] / "examples" / "spins.csv"
    tables = []
    for workers in ("1", "3"):
        argv = ["play", "--sessions", "40", "--seed", "2", "--spins-file", str(spins)]
        argv += ["--workers", workers, "--csv", f"{workers}.csv", "--out", workers]
        succeeded(run_command(*argv, cwd=tmp_path), "the backtest")
        tables.append((tmp_path / f"{workers}.csv").read_bytes())
    assert tables[0] == tables[1]
    played = csv_rows(tmp_path / "3.csv")
    starts = [int(row["first_number"]) for row in played]
    assert starts[0] == 1 and all(
        later == start + int(row["numbers_played"])
        for start, later, row in zip(starts, starts[1:], played)
    )


def test_a_batch_gives_both_balances_and_counts_the_sessions_that_ended_on_a_refused_chip(tmp_path):
    # Session 1 (seed 1278) ends on a chip its balance does not cover: the strategy
    # tracks -20 while the table holds 0. Session 2 ends as the two agree.
    argv = ["play", "--sessions", "2", "--seed", "1278", "--max-loss", "100"]
    summary = json_of(succeeded(run_command(*argv, "--json", cwd=tmp_path), "the sessions"))
    assert (summary["tracked_balance"]["min"], summary["table_balance"]["min"]) == (-20, 0)
    assert summary["ended_on_refused_chip"] == 1
    text = succeeded(run_command(*argv, cwd=tmp_path), "the sessions").stdout.splitlines()
    assert [line.split()[:4] for line in text if "balance:" in line] == [
        ["tracked", "balance:", "min", "-20.00"],
        ["table", "balance:", "min", "0.00"],
    ]
    assert (
        "ended on a refused chip: 1 of 2 sessions (the balance did not cover the chip; the "
        "table's balance is the one that counts)" in text
    )


def csv_rows(path):
    with open(path, newline="", encoding="utf-8") as file:
        return list(csv.DictReader(file))


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="POSIX named pipes")
@pytest.mark.parametrize(
    "command",
    [
        ["play", "--sessions", "2", "--csv", "node"],
        ["sweep", "--base-units", "5", "--goals", "10", "--max-losses", "20", "--csv", "node"],
    ],
)
def test_a_destination_that_is_not_a_regular_file_is_refused_before_anything_runs(
    tmp_path, command
):
    os.mkfifo(tmp_path / "node")
    result = run_command(*command, cwd=tmp_path)
    assert result.returncode == 2 and result.stdout == ""
    assert result.stderr.endswith("error: --csv node: cannot write it (not a regular file)\n")
    assert (tmp_path / "node").is_fifo() and not (tmp_path / "tovrek-columns-out").exists()


@pytest.mark.skipif(os.name == "nt", reason="POSIX permission bits")
def test_a_csv_into_a_folder_that_takes_no_file_is_refused_before_anything_is_played(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir(mode=0o555)
    command = without_override([SCRIPT, "play", "--sessions", "2", "--csv", "locked/s.csv"])
    if command is None:
        pytest.skip("running as root without setpriv to drop the override")
    result = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert result.returncode == 2 and result.stdout == "", result.stderr
    assert "error: --csv locked/s.csv: cannot write it (Permission denied)" in result.stderr
    assert not (tmp_path / "tovrek-columns-out").exists()


@pytest.mark.skipif(os.name == "nt", reason="links need a privilege on Windows")
def test_a_link_planted_beside_the_csv_is_not_followed(tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("kept")
    # The name the temporary once had, and one a guess might take.
    for name in (".s.csv.tovrek-columns-partial", ".s.csv.partial"):
        (tmp_path / name).symlink_to(victim)
    succeeded(run_command("play", "--sessions", "3", "--csv", "s.csv", cwd=tmp_path), "the batch")
    table = tmp_path / "s.csv"
    assert victim.read_text() == "kept" and not table.is_symlink()
    assert len(csv_rows(table)) == 3
    umask = os.umask(0o022)
    os.umask(umask)
    assert table.stat().st_mode & 0o777 == 0o666 & ~umask
    assert sorted(path.name for path in tmp_path.iterdir() if path.name.startswith(".s.csv")) == [
        ".s.csv.partial",
        ".s.csv.tovrek-columns-partial",
    ]


def test_a_csv_that_fails_after_the_sessions_leaves_their_summary(tmp_path):
    for as_json in (False, True):
        done = run_python(
            f"""
            import sys
            from tovrek_columns import cli, file_replace

            def full(source, destination):
                raise OSError(28, "No space left on device")

            file_replace.replace_with_retry = full
            sys.exit(cli.main(["play", "--sessions", "3", "--seed", "4", "--csv", "s.csv"]
                              + ["--json"] * {as_json}))
            """,
            cwd=tmp_path,
        )
        assert done.returncode == 1, done.stderr
        assert done.stderr.splitlines()[-1] == (
            "tovrek-columns: error: cannot write s.csv: No space left on device"
        )
        if as_json:
            summary = json.loads(done.stdout)
            assert summary["sessions"] == 3 and summary["csv"] is None
            assert summary["csv_error"] == "cannot write s.csv: No space left on device"
        else:
            assert "largest drawdown:" in done.stdout and "sessions as CSV" not in done.stdout
    assert [path.name for path in tmp_path.iterdir()] == ["tovrek-columns-out"]


def test_the_sessions_as_csv_are_the_batchs_sessions(tmp_path):
    play_json(tmp_path, "--seed", "1")  # the folder holds a session already
    summary = json_of(
        succeeded(
            run_command(
                "play", "--sessions", "30", "--seed", "5", "--json", "--csv", "s.csv", cwd=tmp_path
            ),
            "the sessions",
        )
    )
    table = csv_rows(tmp_path / "s.csv")
    assert summary["csv"] == str(tmp_path / "s.csv")
    assert [int(row["seed"]) for row in table] == list(range(5, 35))
    recorded = rows(tmp_path / DATABASE, "SELECT * FROM sessions ORDER BY id")[1:]
    assert [int(row["session"]) for row in table] == list(range(1, 31))  # each file from 1
    for row, session in zip(table, recorded, strict=True):
        assert int(row["spins"]) == session["spins"]
        assert float(row["tracked_balance"]) == session["final_balance"]
        assert float(row["table_balance"]) == session["table_balance"]
        assert float(row["largest_drawdown"]) == session["largest_drawdown"]
        assert (row["base_unit"], row["balance"], row["goal"], row["max_loss"]) == (
            "1.00",
            "100.00",
            "20.00",
            "50.00",
        )
        money = [row[name] for name in session_batch.CSV_MONEY]
        assert all(re.fullmatch(r"-?\d+\.\d\d", value) for value in money), money
        assert float(row["staked"]) > 0 and row["stop_reason"] in ("goal reached", "loss floor")
    outcomes = Counter(row["outcome"] for row in table)
    assert {k: round(v / 30, 4) for k, v in outcomes.items()} == summary["outcomes"]
    finals = sorted(float(row["tracked_balance"]) for row in table)
    assert (finals[0], finals[-1]) == (
        summary["tracked_balance"]["min"],
        summary["tracked_balance"]["max"],
    )
    # Written whole beside, then moved over: no partial file stays.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["s.csv", "tovrek-columns-out"]


def test_a_backtest_plays_each_session_from_where_the_last_stopped(tmp_path):
    # Columns 1 and 2 only, with one zero: once the table's past is the file's, the pair
    # covers every number, so a goal of one unit takes one spin, and three from the zero on
    # (the loss, a win back to the start, a win of one unit).
    numbers = [1, 2, 4, 5] * 10
    numbers[21] = 0
    (tmp_path / "h.txt").write_text("\n".join(map(str, numbers)) + "\n")
    args = "play --sessions 1000 --seed 2 --spins-file h.txt --goal 1 --csv s.csv".split()
    if PLOTTING:
        args += ["--plot", "spread.png"]
    done = succeeded(run_command(*args, "--json", cwd=tmp_path), "the backtest")
    summary = json_of(done)
    assert done.stderr == ""  # no progress bar off a terminal
    table = csv_rows(tmp_path / "s.csv")
    assert summary["sessions"] == len(table) < 40
    starts = [int(row["first_number"]) for row in table]
    played = [int(row["numbers_played"]) for row in table]
    assert starts[0] == 1
    assert starts[1:] == [start + count for start, count in zip(starts, played)][:-1]
    assert starts[-1] + played[-1] - 1 == len(numbers)
    assert played == [int(row["spins"]) for row in table]  # every number landed was read
    for start, count, row in zip(starts, played, table):
        if start > starts[1]:
            assert count == (3 if start == 22 else 1), row
    history = summary["spins_file"]
    assert history["numbers"] == history["played"] == 40 and history["ended"]
    assert history["shares"] == {
        "column 1": 20 / 40,
        "column 2": 19 / 40,
        "column 3": 0.0,
        "zero": 1 / 40,
    }
    assert history["wheel_shares"]["zero"] == pytest.approx(1 / 37)
    text = succeeded(run_command(*args, cwd=tmp_path), "the backtest").stdout
    assert "spins file:    40 numbers of h.txt, all of them played, the file ended" in text
    assert "zero 2.5% (wheel 2.7%)" in text


# --- interrupted ------------------------------------------------------------------------------

# The command as its console script runs it, touching the file named first at every
# result its session reads: a sign that a spin was played, however long one takes.
NOTING_READS = """
import pathlib, sys
from tovrek_columns import cli, session_batch, simulated_table

marker = pathlib.Path(sys.argv[1])
notify = simulated_table.Table._notify

def noting_reads(table, event, spin):
    notify(table, event, spin)
    if event == "read":
        marker.touch()

simulated_table.Table._notify = noting_reads
# A batch on workers reads its spins elsewhere: here it counts sessions.
add = session_batch.BatchTally.add

def noting_sessions(tally, figures):
    add(tally, figures)
    marker.touch()

session_batch.BatchTally.add = noting_sessions
sys.exit(cli.main(sys.argv[2:]))
"""


def interrupt(process, how):
    """Ctrl-C as at a terminal (the whole process group: the chart's child too), or on
    Windows Ctrl-Break or the console window's closing."""
    if how == "Ctrl-C":
        press_ctrl_c(process, whole_group=True)
    else:
        from support.windows_console import CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, deliver

        deliver(process, {"Ctrl-Break": CTRL_BREAK_EVENT, "closed window": CTRL_CLOSE_EVENT}[how])


def noting_reads(tmp_path, *args):
    """The command started with NOTING_READS, once it has read a spin."""
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    read = tmp_path / "a spin was read"
    process = interruptible(
        [sys.executable, "-c", NOTING_READS, read, *args],
        cwd=tmp_path,
        env=environment,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        own_group=True,
    )
    deadline = time.monotonic() + 120
    while not read.exists():
        if process.poll() is not None or time.monotonic() > deadline:
            process.kill()
            pytest.fail(f"no spin was read: {process.communicate()}")
        time.sleep(0.05)
    return process


WINDOWS_CONSOLE = pytest.mark.skipif(
    sys.platform != "win32", reason="an event of the Windows console"
)


@pytest.mark.parametrize(
    "how, chart",
    [
        ("Ctrl-C", False),
        pytest.param(
            "Ctrl-C",
            True,
            marks=pytest.mark.skipif(not PLOTTING, reason="the chart needs matplotlib"),
        ),
        pytest.param("Ctrl-Break", True, marks=WINDOWS_CONSOLE),
        pytest.param("closed window", True, marks=WINDOWS_CONSOLE),
    ],
)
def test_an_interrupted_session_says_so_and_is_recorded(tmp_path, how, chart):
    process = noting_reads(
        tmp_path,
        "play",
        "--json",
        "--real-time",
        "--open-seconds",
        "0.3",
        "--closed-seconds",
        "0.1",
        "--goal",
        "1000",
        "--seed",
        "2",
        *([] if chart else ["--no-chart"]),
    )
    try:
        interrupt(process, how)
        out, err = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == 130, err
    summary = json.loads(out)
    assert summary["stop_reason"]["kind"] == "interrupted" and summary["spins"] >= 1
    assert (summary["chart"] is not None) is chart
    [session] = rows(tmp_path / DATABASE, "SELECT spins, stop_reason FROM sessions")
    assert session == {
        "spins": summary["spins"],
        "stop_reason": f"interrupted after {summary['spins']} spins",
    }


@pytest.mark.parametrize("workers", ["1", "3"])
def test_ctrl_c_ends_sessions_in_a_row_with_the_played_ones_summed_up_and_recorded(
    tmp_path, workers
):
    process = noting_reads(
        tmp_path, "play", "--sessions", "100000", "--seed", "5", "--json", "--workers", workers
    )
    try:
        time.sleep(0.5)
        interrupt(process, "Ctrl-C")
        out, err = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == 130, err
    summary = json.loads(out)
    assert summary["interrupted"] and 1 <= summary["sessions"] < 100000
    sessions = rows(tmp_path / DATABASE, "SELECT seed FROM sessions ORDER BY id")
    assert [s["seed"] for s in sessions] == list(range(5, 5 + summary["sessions"]))


# A batch interrupted in its third session before that session's run starts (its row
# begun, its table open): where the run's own Ctrl-C handling does not reach.
INTERRUPTED_BEFORE_THE_THIRD_RUN = """
import sys
from tovrek_columns import cli, play_session

opened = play_session.SpinLog.__init__
logs = []

def interrupted_at_the_third(log, *args, **kwargs):
    logs.append(log)
    if len(logs) == 3:
        raise KeyboardInterrupt
    opened(log, *args, **kwargs)

play_session.SpinLog.__init__ = interrupted_at_the_third
sys.exit(cli.main(sys.argv[1:]))
"""


def test_a_batch_interrupted_outside_a_run_records_just_the_sessions_it_sums_up(tmp_path):
    argv = [sys.executable, "-c", INTERRUPTED_BEFORE_THE_THIRD_RUN]
    argv += ["play", "--sessions", "10", "--seed", "5", "--json"]
    done = subprocess.run(argv, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 130, done.stderr
    summary = json.loads(done.stdout)
    assert summary["interrupted"] and summary["sessions"] == 2
    sessions = rows(tmp_path / DATABASE, "SELECT seed FROM sessions ORDER BY id")
    assert [s["seed"] for s in sessions] == [5, 6]


# A batch interrupted between two sessions, outside either's record: after the third is
# counted, as the progress bar is shown (and so mid-way through a commit group).
INTERRUPTED_AFTER_THE_THIRD_SESSION = """
import sys
from tovrek_columns import cli, progress

show = progress.Progress.show

def interrupted_after_the_third(bar, done, final=False):
    show(bar, done, final)
    if done == 3 and not final:
        raise KeyboardInterrupt

progress.Progress.show = interrupted_after_the_third
sys.exit(cli.main(sys.argv[1:]))
"""


def test_a_batch_interrupted_between_sessions_keeps_every_session_it_sums_up(tmp_path):
    argv = [sys.executable, "-c", INTERRUPTED_AFTER_THE_THIRD_SESSION]
    argv += ["play", "--sessions", "10", "--seed", "5", "--json", "--workers", "1"]
    done = subprocess.run(argv, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 130, done.stderr
    summary = json.loads(done.stdout)
    assert summary["interrupted"] and summary["sessions"] == 3
    sessions = rows(tmp_path / DATABASE, "SELECT seed FROM sessions ORDER BY id")
    assert [s["seed"] for s in sessions] == [5, 6, 7]


# The command interrupted by Ctrl-C right after its fifth chip lands on the table.
INTERRUPTED_WITH_CHIPS_DOWN = """
import sys
from tovrek_columns import cli, simulated_table

click = simulated_table.Table.click_column
accepted = []

def interrupted_at_the_fifth_chip(table, column):
    accepted.append(click(table, column))
    if sum(accepted) == 5:
        raise KeyboardInterrupt
    return accepted[-1]

simulated_table.Table.click_column = interrupted_at_the_fifth_chip
sys.exit(cli.main(sys.argv[1:]))
"""


def test_an_interrupt_with_chips_on_the_table_says_why_the_balances_differ(tmp_path):
    argv = [sys.executable, "-c", INTERRUPTED_WITH_CHIPS_DOWN, "play", "--seed", "2", "--no-chart"]
    done = subprocess.run(argv, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 130, done.stderr
    [line] = [line for line in done.stdout.splitlines() if line.startswith("balance:")]
    assert line == (
        "balance: tracked 99.00, table 97.00, difference +2.00 (2.00 in chips lay on the "
        "table for a round the interrupt left unsettled)"
    )
    summary = json.loads(
        subprocess.run(
            argv + ["--json"], cwd=tmp_path, capture_output=True, text=True, timeout=120
        ).stdout
    )
    assert (summary["difference"], summary["unsettled_chips"]) == (2, 2)


# The command with a chart whose every drawing takes longer than a betting window
# when drawn where the session plays.
SLOW_DRAWING = """
import sys, time
from tovrek_columns import cli
from tovrek_columns.standin import load_standin_host

live_graph = load_standin_host()[1]
paint = live_graph._Painter.paint

def slow_paint(painter, state):
    time.sleep(1.5)
    paint(painter, state)

live_graph._Painter.paint = slow_paint
sys.exit(cli.main(sys.argv[1:]))
"""


@pytest.mark.skipif(not PLOTTING, reason="the chart needs matplotlib")
def test_drawing_the_chart_takes_no_time_from_the_tables_rounds(tmp_path):
    (tmp_path / "two.txt").write_text("17\n5\n")
    environment = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "DISPLAY")}
    result = subprocess.run(
        [
            sys.executable,
            "-c",
            SLOW_DRAWING,
            "play",
            "--json",
            "--real-time",
            "--spins-file",
            "two.txt",
            "--open-seconds",
            "1",
            "--closed-seconds",
            "1",
            "--seed",
            "3",
        ],
        cwd=tmp_path,
        env=environment,
        capture_output=True,
        text=True,
        timeout=120,
    )
    summary = json_of(succeeded(result, "the live run"))
    assert [(spin["number"], spin["no_chip_placed"]) for spin in summary["spin_log"]] == [
        (17, None),
        (5, None),
    ]
    assert summary["refused_clicks"] == [] and summary["difference"] == 0
    assert summary["chart"] is not None


# --- the chart's drawing child ----------------------------------------------------------------

# The command with its chart's drawing child disturbed at a point of the test's choosing (its
# first argument): killed at its second picture, or Ctrl-C while the last one is awaited.
DISTURBED_CHART = """
import signal, subprocess, sys
from tovrek_columns import cli
from tovrek_columns.standin import load_standin_host

signal.signal(signal.SIGINT, signal.default_int_handler)  # also where the test ignores it
painter = load_standin_host()[1]._BackgroundPainter
paint, wait = painter.paint, subprocess.Popen.wait
pictures, waits = [], []

def killed_at_the_second(self, state):
    pictures.append(state)
    if len(pictures) == 2:
        self.process.kill()
        self.process.wait()
    paint(self, state)

def ctrl_c_while_waiting(process, timeout=None):
    if process.args[-1] == "--paint" and not waits:
        waits.append(process)
        signal.raise_signal(signal.SIGINT)
    return wait(process, timeout)

if sys.argv[1] == "kill":
    painter.paint = killed_at_the_second
else:
    subprocess.Popen.wait = ctrl_c_while_waiting
sys.exit(cli.main(sys.argv[2:]))
"""


def disturbed_play(tmp_path, disturbance, *args):
    environment = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "DISPLAY")}
    return subprocess.run(
        [
            sys.executable,
            "-c",
            DISTURBED_CHART,
            disturbance,
            "play",
            "--out",
            "out",
            *map(str, args),
        ],
        cwd=tmp_path,
        env=environment,
        capture_output=True,
        text=True,
        timeout=180,
    )


def stored_stop(tmp_path):
    [session] = rows(tmp_path / "out" / records.DATABASE_NAME, "SELECT * FROM sessions")
    return session["outcome"], session["stop_reason"]


@pytest.mark.skipif(not PLOTTING, reason="the chart needs matplotlib")
@pytest.mark.parametrize(
    "disturbance, args, chart_line",
    [
        (
            "kill",
            # Long enough for a picture a second (about three seconds).
            (
                "--seed",
                3,
                "--base-unit",
                0.5,
                "--balance",
                100000,
                "--goal",
                100000,
                "--max-loss",
                100000,
            ),
            r"chart:   not drawn \(the drawing process (was ended by SIGKILL|ended with exit "
            r"status 1)\)",
        ),
        ("ctrl-c", ("--seed", 7), r"chart:   not drawn \(interrupted\)"),
    ],
)
def test_a_session_plays_to_its_end_whatever_becomes_of_its_chart(
    tmp_path, disturbance, args, chart_line
):
    """The drawing child killed mid-session, or Ctrl-C while the finished session waits for
    its last picture: the session keeps its own end, says the chart is not drawn, and leaves
    none of the child's files."""
    result = disturbed_play(tmp_path, disturbance, *args)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    [stopped] = re.findall(r"^stopped: (.*)$", result.stdout, re.MULTILINE)
    assert not stopped.startswith(("interrupted", "the run stopped"))
    outcome = re.search(r"^outcome: (\S+) after", result.stdout, re.MULTILINE).group(1)
    assert stored_stop(tmp_path) == (outcome, stopped)
    assert re.search(f"^{chart_line}$", result.stdout, re.MULTILINE), result.stdout
    assert [p.name for p in (tmp_path / "out").iterdir() if p.name.startswith(".")] == []


@pytest.mark.skipif(not PLOTTING, reason="the chart needs matplotlib")
def test_the_main_job_plays_in_a_folder_outside_the_code_page(tmp_path):
    folder = folder_outside_the_code_page(tmp_path)
    result = succeeded(run_command("play", "--seed", 7, cwd=folder), "the live run")
    chart = folder / "tovrek-columns-out" / "live-stats.png"
    assert re.search(r"^chart:   .*live-stats\.png$", result.stdout, re.MULTILINE)
    assert chart.stat().st_size > 0
    assert [p.name for p in chart.parent.iterdir() if p.name.startswith(".")] == []


def test_output_that_cannot_hold_a_folders_letters_escapes_them(tmp_path):
    """Piped or redirected, the output's encoding is the code page (here ASCII): a path's
    letters outside it are written escaped, and the session is summed up to its end."""
    folder = tmp_path / "Müller café"
    folder.mkdir()
    result = succeeded(
        run_command(
            "play", "--no-chart", "--seed", 7, cwd=folder, env={"PYTHONIOENCODING": "ascii"}
        ),
        "the live run",
    )
    assert "M\\xfcller caf\\xe9" in result.stdout
    assert re.search(r"^seed:    7$", result.stdout, re.MULTILINE)


# --- the live rule's exact chance -----------------------------------------------------------


def test_a_batch_of_sessions_reaches_the_goal_as_often_as_the_live_rules_exact_chance(tmp_path):
    # The default settings never meet the column maximum, nor a stake the balance
    # cannot cover: the table's limits, which the exact analysis leaves aside, stay out.
    runs = 1000
    summary = json_of(
        succeeded(
            run_command("play", "--sessions", runs, "--seed", 7, "--json", cwd=tmp_path),
            "the sessions",
        )
    )
    assert set(summary["stop_reasons"]) <= {"goal reached", "loss floor"}
    exact = json_of(
        succeeded(
            run_command("estimate", "--exact", "--rule", "live", "--json", cwd=tmp_path), "estimate"
        )
    )["exact"]
    assert exact["rule"] == "live"
    chance = exact["goal_probability"]
    share = summary["outcomes"].get("Won", 0)
    assert abs(share - chance) <= 4 * (chance * (1 - chance) / runs) ** 0.5, (share, chance)

    text = succeeded(
        run_command("estimate", "--exact", "--rule", "live", cwd=tmp_path), "estimate"
    ).stdout
    assert (
        f"exact chance:  {100 * chance:.4f}% reach the goal (the live run's rule at a column "
        f"maximum of 1,000.00, the chips aside)" in text
    )
    refused = run_command("estimate", "--rule", "live", cwd=tmp_path)
    assert refused.returncode == 2 and refused.stderr.splitlines()[-1].endswith(
        "--rule live chooses the rule of the exact figures: give --exact (or --plot FILE)"
    )


@pytest.mark.parametrize(
    "shares, shown",
    [
        ({"Won": 0.7445, "Lost": 0.2555}, {"Won": "74.5%", "Lost": "25.5%"}),
        ({"a": 1 / 3, "b": 1 / 3, "c": 1 / 3}, {"a": "33.4%", "b": "33.3%", "c": "33.3%"}),
        ({"Won": 1.0}, {"Won": "100.0%"}),
    ],
)
def test_the_shares_of_a_batch_are_shown_adding_up_to_100(shares, shown):
    assert session_batch.shown_percentages(shares) == shown


def test_sessions_tell_the_highest_stake_they_reached(tmp_path):
    out = tmp_path / "out"
    summary = play_json(
        tmp_path,
        *("--sessions", 60, "--seed", 1, "--column-max", 5, "--out", out),
        *("--csv", tmp_path / "sessions.csv"),
    )
    with open(tmp_path / "sessions.csv", newline="") as rows:
        highest = [float(row["highest_stake"]) for row in csv.DictReader(rows)]
    with closing(sqlite3.connect(out / records.DATABASE_NAME)) as connection:
        stored = [
            row[0] for row in connection.execute("SELECT highest_stake FROM sessions ORDER BY id")
        ]
    assert stored == highest and max(highest) == 5 and min(highest) >= 1
    # A session that stops at the table limit has placed the maximum; some others did too.
    assert summary["met_column_max"] == round(highest.count(5) / 60, 4)
    assert summary["met_column_max"] >= summary["stop_reasons"].get("table limit", 0) > 0
    assert summary["highest_stake"]["max"] == 5

    one = play_json(tmp_path, "--seed", 3, "--out", out)
    placed = [stake for spin in one["spin_log"] for stake in spin["stakes"]]
    assert one["highest_stake"] == max(placed)


def test_a_sessions_every_spin_goes_to_the_spin_log(tmp_path):
    spins = tmp_path / "spins.csv"
    spins.write_text("an older file\n")
    # A session whose last chips the balance no longer covers.
    summary = play_json(
        tmp_path,
        *("--seed", 3, "--balance", 10, "--max-loss", 10, "--goal", 50),
        *("--spin-log", spins, "--out", tmp_path / "out"),
    )
    assert summary["spin_log_file"] == str(spins.resolve())
    with open(spins, newline="") as lines:
        rows = list(csv.DictReader(lines))
    assert list(rows[0]) == [
        "spin",
        "number",
        "columns",
        "stake_per_column",
        "bet",
        "reason",
        "tracked_balance",
        "table_balance",
    ]
    logged = summary["spin_log"]
    assert len(rows) == len(logged) == summary["spins"]
    for row, spin in zip(rows, logged):
        assert int(row["number"]) == spin["number"]
        assert row["columns"] == "+".join(map(str, spin["columns"]))
        assert float(row["table_balance"]) == spin["table_balance"]
        assert float(row["tracked_balance"]) == spin["tracked_balance"]
    bets = Counter(row["bet"] for row in rows)
    assert bets["placed"] and (bets["refused"] or bets["none"])
    assert {row["reason"] for row in rows if row["bet"] != "placed"} == {
        "the balance does not cover the chip"
    }
    assert all(row["reason"] == "" for row in rows if row["bet"] == "placed")

    refused = run_command(
        "play", "--sessions", "2", "--spin-log", spins, "--out", tmp_path / "out", cwd=tmp_path
    )
    assert (
        refused.returncode == 2 and "--spin-log writes the spins of one session" in refused.stderr
    )


@pytest.mark.parametrize(
    "balance, max_loss, final, kind",
    [
        # 1.10 - 1.00 is 0.10000000000000009: the live loop's floor test fails at 0.60,
        # where a floor rounded to 0.10 would pass it and name no test at all.
        (1.1, 1.0, 0.6, play_session.LOSS_FLOOR),
        (1.1, 1.0, 0.61, None),
        (1.1, 1.0, 1.6, play_session.GOAL),
        (100, 50, 50.25, play_session.LOSS_FLOOR),
    ],
)
def test_the_stop_is_told_by_the_live_loops_own_tests(balance, max_loss, final, kind):
    session = settings.SessionSettings(balance=balance, max_loss=max_loss, goal=0.5, base_unit=0.5)
    assert play_session.live_rule(session, [], final)[0] == kind
