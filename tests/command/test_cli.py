"""The `tovrek-columns` command as installed: its console script, run in a clean
environment from an empty folder."""

import email
import email.policy
import importlib.util
import json
import os
import re
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from support.command_line import (
    SCRIPT,
    json_of,
    play_json,
    run_command,
    started_command,
    succeeded,
)
from support.interpreters import interruptible, press_ctrl_c, run_python

CANDIDATES = [0.5, 1, 2, 5, 10, 25]
PLOTTING = (
    importlib.util.find_spec("matplotlib") is not None
)  # the command runs in this interpreter
SPIN_LINE = re.compile(
    r"spin +(\d+) +number +(\d+) \((col \d|zero)\) +columns ([123])\+([123]) +stake (\S+) +"
    r"(win |loss) +tracked +(\S+) +table +(\S+)$"
)


@pytest.fixture(scope="module", autouse=True)
def installed():
    if SCRIPT is None:
        pytest.fail("the console script tovrek-columns is not installed for this interpreter")


# --- help and wrong settings --------------------------------------------------------------


@pytest.mark.parametrize(
    "args, mentions",
    [
        (["--help"], ["play", "estimate", "optimal"]),
        (
            ["play", "--help"],
            ["--base-unit", "--seed", "--real-time", "--out", "--json", "--no-chart"],
        ),
        (["estimate", "--help"], ["--base-unit", "--balance", "--goal", "--max-loss", "--json"]),
        (["optimal", "--help"], ["--currency", "--balance", "--goal", "--max-loss", "--json"]),
    ],
)
def test_help_everywhere(tmp_path, args, mentions):
    result = run_command(*args, cwd=tmp_path)
    assert result.returncode == 0 and result.stderr == ""
    assert result.stdout.startswith("usage: tovrek-columns")
    for option in mentions:
        assert option in result.stdout


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "the following arguments are required: COMMAND"),
        (["spin"], "invalid choice: 'spin'"),
        (["play", "--goal", "x"], "argument --goal: not a number: 'x'"),
        (["play", "--balance", "inf"], "argument --balance: not a finite number"),
        (["play", "--base-unit", "0"], "--base-unit must be positive"),
        (["play", "--base-unit", "0.3"], "--base-unit 0.3 cannot be made from the table's chips"),
        (["play", "--base-unit", "0.505"], "not a whole number of cents"),
        (["play", "--max-loss", "150"], "--max-loss 150 is more than the balance 100"),
        (["play", "--goal", "0"], "--goal must be positive"),
        (["play", "--currency", "XYZ"], "argument --currency: invalid choice: 'XYZ'"),
        (["play", "--to", "nobody"], "--to 'nobody' is not an e-mail address"),
        (["play", "--seed", "1.5"], "argument --seed: invalid int value"),
        (["play", "--open-seconds", "0"], "--open-seconds must be positive"),
        (["play", "--no-chart", "--show-chart"], "not allowed with argument"),
        (["estimate", "--base-unit", "-1"], "--base-unit must be positive"),
        (["estimate", "--balance", "0"], "--balance must be positive"),
        (["optimal", "--max-loss", "-5"], "--max-loss must be positive, not -5"),
        (["estimate", "--goal", "0"], "--goal must be positive, not 0"),
        # A stake that rounds to 0.00 never grows: the run would never end.
        (["estimate", "--base-unit", "0.001"], "--base-unit 0.001 is too small"),
        (["optimal", "--candidates", "1,0.002"], "--candidates 0.002 is too small"),
        (["sweep", "--base-units", "0.002"], "--base-units 0.002 is too small"),
        (["estimate", "--balance", "1e400"], "argument --balance: too large: '1e400'"),
        (["play", "--max-loss", "1e400"], "argument --max-loss: too large"),
        (["estimate", "--base-unit=-1e400"], "argument --base-unit: too large"),
        (
            ["estimate", "--exact", "--max-states", "99999999999999999999"],
            "--max-states 99999999999999999999 is more than the analysis can take",
        ),
        (["play", "--max-states", "5"], "unrecognized arguments: --max-states 5"),
        (["estimate", "--exact", "--threads", "0"], "--threads must be positive, not 0"),
        (["sweep", "--threads", "-2"], "--threads must be positive, not -2"),
        (
            ["plan", "--goal", "50", "--chance", "50", "--threads", "0"],
            "--threads must be positive, not 0",
        ),
        (["play", "--threads", "2"], "unrecognized arguments: --threads 2"),
        (["play", "--light-seconds", "1e9"], "argument --light-seconds: more than a day: '1e9'"),
        (["sweep", "--goals", "1:5"], "argument --goals: not a range start:stop:step"),
        (["sweep", "--max-losses", "0:50:10"], "--max-losses must be positive, not 0"),
        (["sweep", "--goals", "1:2000:1"], "has 2000 values, more than 1000"),
        (["sweep", "--rank", "luck"], "argument --rank: invalid choice: 'luck'"),
        # A mistyped name gets the nearest the command knows.
        (["play", "--gaol", "30"], "unrecognized arguments: --gaol 30; did you mean --goal?"),
        (["sweep", "--plto=x.png"], "unrecognized arguments: --plto=x.png; did you mean --plot?"),
        (["plya"], "); did you mean play?"),
        (["play", "--zzz"], "unrecognized arguments: --zzz"),
    ],
)
def test_wrong_settings_get_a_one_line_error_and_status_2(tmp_path, args, message):
    result = run_command(*args, cwd=tmp_path)
    assert result.returncode == 2 and result.stdout == ""
    [error] = result.stderr.splitlines()  # no usage text before it
    assert error.startswith("tovrek-columns: error: ") and message in error
    assert list(tmp_path.iterdir()) == []  # nothing was played or stored

    as_json = run_command(*args, "--json", cwd=tmp_path)
    assert as_json.returncode == 2 and as_json.stderr == result.stderr
    assert json_of(as_json)["error"] == error.removeprefix("tovrek-columns: error: ")


def test_a_bad_sender_address_in_the_environment_is_a_wrong_setting(tmp_path):
    result = run_command("play", cwd=tmp_path, env={"TOVREK_COLUMNS_SENDER": "reports at home"})
    assert result.returncode == 2 and "TOVREK_COLUMNS_SENDER" in result.stderr.splitlines()[-1]


def test_an_output_folder_that_is_a_file_is_a_wrong_setting(tmp_path):
    (tmp_path / "taken").write_text("a file, not a folder")
    result = run_command("play", "--out", "taken", cwd=tmp_path)
    assert result.returncode == 2
    assert result.stderr.splitlines()[-1].endswith("error: --out taken is a file, not a folder")


def test_a_run_that_cannot_store_its_records_fails_with_one_line(tmp_path):
    (tmp_path / "taken").write_text("a file, not a folder")
    result = run_command("play", "--out", "taken/sub", cwd=tmp_path)
    assert result.returncode == 1 and result.stdout == ""
    [line] = result.stderr.splitlines()
    assert line.startswith(
        f"tovrek-columns: error: cannot make the output folder {tmp_path / 'taken' / 'sub'}: "
    )


# --- play -------------------------------------------------------------------------------


def test_play_runs_a_complete_dry_run_with_the_defaults(tmp_path):
    result = succeeded(run_command("play", cwd=tmp_path), "the live run")
    lines = result.stdout.splitlines()
    spins = [SPIN_LINE.match(line) for line in lines if line.startswith("spin ")]
    assert spins and all(spins), [line for line in lines if line.startswith("spin ")]
    assert [int(m[1]) for m in spins] == list(range(1, len(spins) + 1))
    for match in spins:
        assert match[4] != match[5]  # two different columns
        assert match[8] == match[9]  # tracked and table balance agree
        landed = match[3]
        covered = {match[4], match[5]}
        assert (match[7] == "win ") == (landed != "zero " and landed[-1] in covered)

    summary = dict(line.split(":", 1) for line in lines[len(spins) + 2 :])
    assert summary["outcome"].split()[0] in ("Won", "Lost", "Table Limit", "Tied")
    assert f"after {len(spins)} spins" in summary["outcome"]
    assert summary["balance"].endswith("difference none")
    out = tmp_path / "tovrek-columns-out"
    report, chart = Path(summary["report"].strip()), Path(summary["chart"].strip())
    assert report.parent == out / "outbox" and report.suffix == ".eml" and report.is_file()
    if PLOTTING:
        assert chart == out / "live-stats.png" and chart.read_bytes().startswith(b"\x89PNG")
    else:
        assert summary["chart"].strip().startswith("not drawn (matplotlib is not installed")
    assert (
        summary["records"].strip()
        == f"session #1, run record #1 and 2 point lists in {out / 'tovrek-columns.sqlite3'}"
    )

    with sqlite3.connect(out / "tovrek-columns.sqlite3") as connection:
        [(casino, strategy, balance, outcome)] = connection.execute(
            "SELECT casino, strategy, balance, outcome FROM runs"
        ).fetchall()
        [(spin_points,), (balance_points,)] = connection.execute(
            "SELECT points FROM point_lists ORDER BY id"
        ).fetchall()
    assert (casino, strategy) == ("Stand-in Casino", "Tovrek Columns")
    assert outcome == summary["outcome"].split(" after")[0].strip()
    assert json.loads(spin_points) == list(range(len(spins) + 1))
    assert json.loads(balance_points)[1:] == [float(m[8]) for m in spins]
    assert f"{balance:.2f}" == spins[-1][8]

    message = email.message_from_bytes(report.read_bytes(), policy=email.policy.default)
    assert message["To"] == "player@example.com"
    assert message["From"] == "reports@tovrek-columns.invalid"
    assert f"Outcome: {outcome}" in message.get_content()


def test_play_json_prints_one_object_and_a_seed_repeats_its_session(tmp_path):
    first = json_of(
        succeeded(
            run_command("play", "--json", "--no-chart", "--seed", "1", cwd=tmp_path), "the live run"
        )
    )
    again = json_of(run_command("play", "--json", "--no-chart", "--seed", "1", cwd=tmp_path))
    other = json_of(run_command("play", "--json", "--no-chart", "--seed", "2", cwd=tmp_path))

    assert first["command"] == "play" and first["clock"] == "virtual" and first["seed"] == 1
    assert first["difference"] == 0 and first["tracked_balance"] == first["table_balance"]
    assert first["refused_clicks"] == [] and first["chart"] is None
    assert first["spins"] == len(first["spin_log"]) > 0
    assert first["chips_placed"] > 0
    assert first["table_balance"] == pytest.approx(
        first["initial_balance"] - first["staked"] + first["paid_out"]
    )
    assert Path(first["report"]).is_file() and Path(first["database"]).is_file()
    assert first["records"] == {"session": 1, "runs": [1], "point_lists": [1, 2]}
    assert again["records"] == {"session": 2, "runs": [2], "point_lists": [3, 4]}
    assert again["spin_log"] == first["spin_log"] and again["outcome"] == first["outcome"]
    assert other["spin_log"] != first["spin_log"]


def test_play_waits_out_a_light_table_and_speaks_on_the_console(tmp_path):
    result = succeeded(
        run_command(
            "play", "--light-seconds", "12", "--speech", "console", "--no-chart", cwd=tmp_path
        ),
        "the live run",
    )
    speech = [line for line in result.stdout.splitlines() if line.startswith("[speech] ")]
    assert len(speech) == 2  # once when the wait starts, once seven seconds later
    assert "difference none" in result.stdout

    quiet = json_of(
        run_command(
            *"play --json --light-seconds 12 --speech console --no-chart".split(),
            cwd=tmp_path,
        )
    )
    assert quiet["difference"] == 0


def test_play_settings_reach_the_table_and_the_strategy(tmp_path):
    settings = (
        "--base-unit 2.5 --balance 300 --goal 40 --max-loss 250 --column-max 10 --currency GBP"
        " --seed 4 --to someone@example.org --out elsewhere"
    )
    result = play_json(tmp_path, *settings.split())
    stakes = {stake for spin in result["spin_log"] for stake in spin["stakes"]}
    assert stakes and all(stake % 2.5 == 0 and stake <= 10 for stake in stakes)
    assert result["initial_balance"] == 300 and result["difference"] == 0
    assert result["outcome"] in ("Won", "Lost", "Table Limit", "Tied")
    assert Path(result["report"]).parent == tmp_path / "elsewhere" / "outbox"
    message = email.message_from_bytes(
        Path(result["report"]).read_bytes(), policy=email.policy.default
    )
    assert message["To"] == "someone@example.org" and "Currency: GBP" in message.get_content()


def test_play_in_real_time(tmp_path):
    settings = "--real-time --open-seconds 2 --closed-seconds 0.1 --goal 1 --seed 1"
    result = play_json(tmp_path, *settings.split())
    assert result["clock"] == "real" and result["outcome"] == "Won"
    assert result["difference"] == 0 and result["refused_clicks"] == []


# --- estimate, optimal ---------------------------------------------------------------------


def test_estimate_prints_the_percentage_and_a_seed_repeats_it(tmp_path):
    readable = succeeded(run_command("estimate", "--seed", "5", cwd=tmp_path), "the estimate")
    first, result = readable.stdout.splitlines()
    assert first == "Please wait while calculating the probability ..."
    assert result.startswith("win percentage: ") and "of 1000 simulated runs" in result

    as_json = run_command("estimate", "--seed", "5", "--json", cwd=tmp_path)
    value = json_of(as_json)
    assert as_json.stderr == "Please wait while calculating the probability ...\n"
    assert result.startswith(f"win percentage: {value['percentage']}%")
    assert 0 < value["percentage"] < 100
    assert round(value["percentage"] * 10) == pytest.approx(value["percentage"] * 10)
    assert {k: value[k] for k in ("base_unit", "balance", "goal", "max_loss")} == {
        "base_unit": 1,
        "balance": 100,
        "goal": 20,
        "max_loss": 50,
    }


def test_estimate_passes_the_settings_in_their_places(tmp_path):
    # The first stake is already too much for the loss limit.
    value = json_of(
        succeeded(
            run_command("estimate", "--json", "--goal", "30", "--max-loss", "0.5", cwd=tmp_path),
            "the estimate",
        )
    )
    assert value["percentage"] == 0.0


def test_optimal_searches_the_tables_base_units(tmp_path):
    result = succeeded(run_command("optimal", "--json", "--seed", "3", cwd=tmp_path), "the search")
    value = json_of(result)
    assert result.stderr == "Please wait while calculating the optimal base unit ...\n"
    assert value["candidates"] == CANDIDATES and value["base_unit"] in CANDIDATES
    assert 0 < value["percentage"] <= 100

    nothing_fits = json_of(run_command("optimal", "--json", "--goal", "0.25", cwd=tmp_path))
    assert (nothing_fits["base_unit"], nothing_fits["percentage"]) == (None, None)
    assert nothing_fits["eligible"] == [] and nothing_fits["search_returned"] == [0.5, 0.0]
    text = run_command("optimal", "--goal", "0.25", "--exact", cwd=tmp_path).stdout
    assert "optimal base unit: none; no candidate is at most the goal" in text
    assert "exact best:    none" in text and "pick" not in text

    readable = run_command("optimal", "--seed", "3", "--currency", "USD", cwd=tmp_path)
    assert readable.stdout.splitlines()[-1].startswith(
        f"optimal base unit: {value['base_unit']} USD, win percentage {value['percentage']}%"
    )


# --- the installed package -----------------------------------------------------------------


def test_the_stand_in_modules_are_not_installed_as_top_level_modules(tmp_path):
    probe = (
        "import importlib.util, tovrek_columns\n"
        "print(importlib.util.find_spec('Rondavo'), importlib.util.find_spec('Live_Graph'))\n"
        "print(sorted(p.name for p in tovrek_columns.STANDIN_HOST_DIR.glob('*.py')))\n"
    )
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    result = subprocess.run(
        [sys.executable, "-c", probe],
        cwd=tmp_path,
        env=environment,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["None None", "['Live_Graph.py', 'Rondavo.py']"]


# What only other commands need: the other subcommands, the records (SQLite, e-mail), the
# exact analysis and its threads, the table, the suggestion of a mistyped name; and what only
# a command that writes, draws or speaks needs: file names as paths, temporaries, child
# processes, JSON (the settings are frozen classes without the dataclasses module).
NOT_FOR_ESTIMATE = [
    *(f"tovrek_columns.commands.{name}" for name in ("play", "optimal", "sweep", "plan", "host")),
    "tovrek_columns.commands.serve",
    "sqlite3",
    "email",
    "tovrek_columns.records",
    "tovrek_columns.exact_figures",
    "tovrek_columns.bankroll_plan",
    "concurrent.futures",
    "tovrek_columns.simulated_table",
    "difflib",
    "dataclasses",
    "inspect",
    "pathlib",
    "tempfile",
    "subprocess",
    "json",
]


@pytest.mark.parametrize(
    "argv, unwanted",
    [
        (["--help"], [*NOT_FOR_ESTIMATE, "tovrek_columns.commands.estimate", "Tovrek_Columns"]),
        (["estimate", "--seed", "1"], NOT_FOR_ESTIMATE),
        (["estimate", "--help"], NOT_FOR_ESTIMATE),
    ],
)
def test_a_command_loads_only_what_it_runs(argv, unwanted):
    code = f"""
        import contextlib, io, sys
        from tovrek_columns import cli
        with contextlib.redirect_stdout(io.StringIO()):
            try:
                status = cli.main({argv!r})
            except SystemExit as stop:
                status = stop.code
        print(status, sorted(set({unwanted!r}) & set(sys.modules)))
    """
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split(None, 1) == ["0", "[]\n"]


def test_a_pictures_imports_run_beside_the_work_it_shows(tmp_path):
    # Checked before the work starts, the picture's file name needs no matplotlib; its imports
    # start then on a thread of their own (the first to import it), and the drawing waits for
    # them.
    code = f"""
        import builtins, contextlib, io, sys, threading
        from tovrek_columns import cli
        importing = builtins.__import__
        threads = []

        def noted(name, *args, **kwargs):
            if name.startswith("matplotlib") and not threads:
                threads.append(threading.current_thread().name)
            return importing(name, *args, **kwargs)

        builtins.__import__ = noted
        with contextlib.redirect_stdout(io.StringIO()):
            status = cli.main(["estimate", "--plot", {str(tmp_path / "odds.png")!r}])
        print(status, threads)
    """
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split(None, 1) == ["0", "['picture imports']\n"]
    assert (tmp_path / "odds.png").read_bytes().startswith(b"\x89PNG")


# --- exact odds beside the estimates ------------------------------------------------------


def test_estimate_exact_gives_the_exact_figures_beside_the_estimate(tmp_path):
    text = succeeded(run_command("estimate", "--exact", "--seed", 3, cwd=tmp_path), "estimate")
    assert re.search(
        r"^exact chance: +\d+\.\d+% reach the goal \(the simulated run's rule: no column maximum\)$",
        text.stdout,
        re.M,
    )
    assert "95% Wilson interval" in text.stdout
    data = json_of(
        succeeded(
            run_command("estimate", "--exact", "--json", "--seed", 3, cwd=tmp_path), "estimate"
        )
    )
    exact = data["exact"]
    assert 0 < exact["goal_probability"] < 1
    assert sum(p for _, p in exact["distribution"]) == pytest.approx(1)
    low, high = exact["estimate"]["wilson_95"]
    assert low <= data["percentage"] <= high


def test_optimal_exact_plots_every_candidate(tmp_path):
    image = tmp_path / "search.png"
    data = json_of(
        succeeded(
            run_command("optimal", "--json", "--seed", 1, "--plot", image, cwd=tmp_path), "optimal"
        )
    )
    assert data["base_unit"] in CANDIDATES and "exact" in data
    assert image.read_bytes().startswith(b"\x89PNG")


def test_estimate_exact_shows_what_a_session_risks(tmp_path):
    text = succeeded(
        run_command("estimate", "--exact", "--seed", 3, cwd=tmp_path), "estimate"
    ).stdout
    assert (
        "in short:      on average a session loses 6.36; it reaches +20.00 in 61.3 % of sessions "
        "and ends below the loss floor in 12.5 %"
    ) in text
    assert re.search(
        r"^loss floor: +50\.00; 12\.5 % of sessions end below it, the worst at 27\.00 "
        r"\(a loss of 73\.00\)$",
        text,
        re.M,
    )
    assert "these figures follow the simulated run" in text
    risk = json_of(run_command("estimate", "--exact", "--json", "--seed", 3, cwd=tmp_path))[
        "exact"
    ]["risk"]
    assert round(risk["expected_loss"], 2) == 6.36 and risk["worst_final_balance"] == 27
    assert (
        round(risk["below_floor_probability"], 3) == 0.125 and risk["below_zero_probability"] == 0
    )
    for key in ("expected_staked", "house_edge", "goal_probability", "summary"):
        assert key in risk


@pytest.mark.parametrize(
    "budget",
    [
        ["--max-states", 10],
        # The default budget of time and memory.
        ["--base-unit", 0.01, "--balance", 1000, "--goal", 50, "--max-loss", 1000],
    ],
    ids=["state budget", "default budget"],
)
def test_estimate_over_the_budget_keeps_its_estimate_and_fails(tmp_path, budget):
    result = run_command("estimate", "--exact", *budget, "--json", cwd=tmp_path)
    assert result.returncode == 1, result.stderr
    value = json_of(result)
    assert 0 < value["percentage"] < 100
    exact = value["exact"]
    assert exact["states_needed"] > 10
    # One wording, in the command's own terms.
    assert exact["error"].endswith("; a larger --max-states may help")
    assert "max_states" not in exact["error"] and exact["error"].count("--max-states") == 1
    text = run_command("estimate", "--exact", *budget, cwd=tmp_path)
    assert text.returncode == 1
    # The same line; its figures may differ: near the budget its seconds are timed in each run.
    numbers = re.compile(r"\d[\d.e+]*")
    assert numbers.sub("#", text.stdout.splitlines()[-1]) == numbers.sub(
        "#", f"exact chance:  {exact['error']}"
    )


def test_estimate_takes_a_budget_beyond_what_the_numbering_solvers_take(tmp_path):
    # The dense solver numbers no states, so budgets past 2 ** 30 reach it from the command too.
    exact = json_of(
        succeeded(
            run_command("estimate", "--exact", "--max-states", 2**40, "--json", cwd=tmp_path),
            "estimate",
        )
    )["exact"]
    assert exact["method"] == "dense" and round(exact["percentage"], 2) == 61.32


def test_optimal_takes_its_own_candidates(tmp_path):
    value = json_of(
        succeeded(
            run_command(
                "optimal", "--candidates", "0.5,1,2", "--exact", "--json", "--seed", 4, cwd=tmp_path
            ),
            "optimal",
        )
    )
    assert value["candidates"] == [0.5, 1, 2] and value["base_unit"] in (0.5, 1, 2)
    assert [c["base_unit"] for c in value["exact"]["candidates"]] == [0.5, 1, 2]
    assert value["exact"]["best"]["base_unit"] == 2  # the highest exact chance of the three
    assert value["exact"]["risk"]["expected_loss"] > 0


def test_sweep_ranks_the_grid_and_writes_every_point(tmp_path):
    argv = [
        "sweep",
        "--base-units",
        "1,2",
        "--goals",
        "10:30:10",
        "--max-losses",
        "20,50",
        "--rank",
        "expected-loss",
        "--csv",
        "grid.csv",
    ]
    text = succeeded(run_command(*argv, cwd=tmp_path), "sweep").stdout.splitlines()
    assert text[0].startswith(
        "sweep: 12 points (2 base units x 3 goals x 2 loss limits), "
        "balance 100.00, ranked by expected loss"
    )
    assert text[1].split()[:4] == ["rank", "base", "unit", "goal"]
    assert [line.split()[0] for line in text[2:14]] == [str(i) for i in range(1, 13)]
    assert text[-3].startswith("best by expected loss: base unit ")
    assert text[-1] == f"csv:  {tmp_path / 'grid.csv'}"
    rows = (tmp_path / "grid.csv").read_text().splitlines()
    assert rows[0].startswith("base_unit,balance,goal,max_loss,") and len(rows) == 13

    value = json_of(succeeded(run_command(*argv[:-2], "--json", cwd=tmp_path), "sweep"))
    losses = [point["expected_loss"] for point in value["points"]]
    assert len(losses) == 12 and losses == sorted(losses)
    assert {(p["base_unit"], p["goal"], p["max_loss"]) for p in value["points"]} == {
        (u, g, m) for u in (1, 2) for g in (10, 20, 30) for m in (20, 50)
    }


def test_sweep_marks_points_over_the_budget_and_takes_the_tables_base_units(tmp_path):
    value = json_of(
        succeeded(
            run_command(
                *"sweep --goals 30 --max-losses 50 --max-states 2000 --json".split(),
                cwd=tmp_path,
            ),
            "sweep",
        )
    )
    assert value["base_units"] == CANDIDATES
    statuses = {point["base_unit"]: point["status"] for point in value["points"]}
    assert statuses[0.5] == "over the state budget" and statuses[25] == "ok"
    over = [p for p in value["points"] if p["status"] != "ok"]
    assert value["points"][-len(over) :] == over and all(p["rank"] is None for p in over)


def test_a_sweep_that_cannot_write_its_csv_fails_with_one_line(tmp_path, monkeypatch, capsys):
    from tovrek_columns import cli, file_replace

    def full(source, destination):
        raise OSError(28, "No space left on device")

    (tmp_path / "old.csv").write_text("kept")
    monkeypatch.setattr(file_replace, "replace_with_retry", full)
    monkeypatch.chdir(tmp_path)
    status = cli.main("sweep --base-units 5 --goals 10 --max-losses 20 --csv old.csv".split())
    out, err = capsys.readouterr()
    assert status == 1 and out == ""
    assert err == "tovrek-columns: error: cannot write old.csv: No space left on device\n"
    # The new file went with the failure.
    assert [path.name for path in tmp_path.iterdir()] == ["old.csv"]
    assert (tmp_path / "old.csv").read_text() == "kept"


def test_sweep_draws_heat_maps(tmp_path):
    result = succeeded(
        run_command(
            *"sweep --base-units 2,5 --goals 10,20 --max-losses 20,40 --plot maps.png".split(),
            cwd=tmp_path,
        ),
        "sweep",
    )
    assert result.stdout.splitlines()[-1] == f"plot: {tmp_path / 'maps.png'}"
    assert (tmp_path / "maps.png").read_bytes().startswith(b"\x89PNG")


def test_ctrl_c_while_json_is_written_leaves_it_whole(tmp_path):
    # Far more JSON than a pipe holds: the command blocks in its write until the
    # pipe is read, and the interrupt comes while it waits there.
    child = interruptible(
        [
            SCRIPT,
            *"sweep --base-units 10,25 --goals 10:100:5 --max-losses 10:100:5 --json".split(),
        ],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        bufsize=0,  # the byte read first is the only one taken from the pipe
    )
    # The first byte in the pipe: the write has begun and soon fills it.
    first = []
    reader = threading.Thread(target=lambda: first.append(child.stdout.read(1)), daemon=True)
    reader.start()
    reader.join(120)
    assert first and first[0], "the command wrote nothing in 120 s"
    time.sleep(0.2)
    press_ctrl_c(child)
    out, err = child.communicate(timeout=60)
    out = first[0] + out
    assert len(out) > 200_000, err
    assert len(json.loads(out)["points"]) == 722
    assert child.returncode == 130 and err.decode().strip() == "tovrek-columns: interrupted"


def test_exact_needs_a_positive_state_budget(tmp_path):
    result = run_command("estimate", "--exact", "--max-states", 0, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stderr.strip().splitlines()[-1].endswith("--max-states must be positive, not 0")


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize(
    "args",
    [
        ["estimate"],
        ["sweep", "--base-units", "1", "--goals", "10", "--max-losses", "10"],
        ["sweep", "--base-units", "1", "--goals", "10", "--max-losses", "10", "--json"],
        ["host", "check", "."],
        ["play", "--seed", "1", "--no-chart"],
        ["play", "--max-loss", "-1", "--json"],  # the refusal itself cannot be written
    ],
    ids=["estimate", "sweep", "sweep json", "host check", "play", "play refused"],
)
def test_output_to_a_full_device_is_one_line_on_stderr(tmp_path, args):
    with open("/dev/full", "w") as full:
        result = subprocess.run(
            [SCRIPT, *args],
            cwd=tmp_path,
            stdout=full,
            stderr=subprocess.PIPE,
            text=True,
            timeout=180,
        )
    assert result.returncode == 1, result.stderr
    assert result.stderr.splitlines()[-1:] == [
        "tovrek-columns: error: cannot write the output: No space left on device"
    ]
    assert "Traceback" not in result.stderr and "Exception ignored" not in result.stderr


@pytest.mark.skipif(sys.platform == "win32", reason="a closed pipe is EPIPE on POSIX")
def test_a_closed_output_ends_the_command_quietly(tmp_path):
    # `tovrek-columns play | head -1`, of a session long enough to write after `head` has gone.
    args = ["play", "--seed", 1, "--balance", 10000, "--goal", 2000, "--max-loss", 10000]
    child = subprocess.Popen(
        [SCRIPT, *map(str, args), "--no-chart"],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    assert child.stdout.readline()
    child.stdout.close()
    err = child.stderr.read()
    assert (child.wait(timeout=180), err) == (1, "")


@pytest.mark.parametrize(
    "args",
    [
        "sweep --base-units 0.01 --goals 50,60 --max-losses 100 --csv points.csv --workers 2".split(),
        [
            "plan",
            "--goal",
            "50",
            "--chance",
            "60",
            "--base-units",
            "0.01,0.02",
            "--step",
            "50",
            "--budget",
            "100",
            "--plot",
            "plan.png",
            "--workers",
            "2",
        ],
        "estimate --exact --base-unit 0.01 --goal 50 --max-loss 100 --json".split(),
    ],
    ids=["sweep", "plan", "estimate"],
)
def test_ctrl_c_stops_the_analyses_under_way(tmp_path, args):
    # Each analysis keeps the dense solver busy for minutes; in sweep and plan, on
    # worker threads, where Ctrl-C is not heard.
    child = started_command(*args, "--max-states", 2**40, cwd=tmp_path)
    time.sleep(1.5)  # the analyses are under way
    press_ctrl_c(child)
    try:
        out, err = child.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail("the analyses went on after Ctrl-C")
    assert (child.returncode, out) == (130, "")
    # estimate's 1000-run estimate comes first, saying so
    assert err.replace("Please wait while calculating the probability ...\n", "", 1) == (
        "tovrek-columns: interrupted\n"
    )
    assert list(tmp_path.iterdir()) == []


def windows_arguments(command_line):
    """The arguments a Windows program gets from `command_line` as cmd.exe passes it on: the
    system's own split on Windows; elsewhere its rules for a line without backslashes (blanks
    part arguments, double quotes group and go, single quotes are plain letters)."""
    if sys.platform == "win32":
        import ctypes
        from ctypes import wintypes

        shell32 = ctypes.WinDLL("shell32")
        shell32.CommandLineToArgvW.restype = ctypes.POINTER(wintypes.LPWSTR)
        shell32.CommandLineToArgvW.argtypes = [wintypes.LPCWSTR, ctypes.POINTER(ctypes.c_int)]
        count = ctypes.c_int()
        argv = shell32.CommandLineToArgvW(command_line, ctypes.byref(count))
        try:
            return [argv[k] for k in range(count.value)]
        finally:
            ctypes.windll.kernel32.LocalFree(argv)
    return [word.replace('"', "") for word in re.findall(r'(?:"[^"]*"|[^\s"])+', command_line)]


@pytest.mark.parametrize("hint", ["MATPLOTLIB_HINT", "INSTALL_HINT"])
def test_the_install_hints_work_as_typed_in_every_shell(hint):
    """cmd.exe passes single quotes on as letters: pip would look for a project named
    'tovrek-columns[web]' with its quotes."""
    import shlex

    from tovrek_columns import errors, web

    text = getattr(errors if hint == "MATPLOTLIB_HINT" else web, hint)
    commands = re.findall(r"pip install (?:\"[^\"]*\"|[^\s()]+)", text)
    assert commands
    for command in commands:
        arguments = shlex.split(command)
        assert windows_arguments(command) == arguments
        assert re.fullmatch(r"(\.|[a-z][a-z-]*)(\[[a-z]+\])?", arguments[2]), arguments
