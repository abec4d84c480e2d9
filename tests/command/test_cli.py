"""The `tovrek-columns` command as installed: its console script, run in a clean
environment from an empty folder."""

import email
import email.policy
import importlib.util
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = shutil.which("tovrek-columns", path=str(Path(sys.executable).parent))
CANDIDATES = [0.5, 1, 2, 5, 10, 25]
PLOTTING = importlib.util.find_spec("matplotlib") is not None  # the command runs in this interpreter
SPIN_LINE = re.compile(
    r"spin +(\d+) +number +(\d+) \((col \d|zero )\) +columns ([123])\+([123]) +stake (\S+) +"
    r"(win |loss) +tracked +(\S+) +table +(\S+)$")


@pytest.fixture(scope="module", autouse=True)
def installed():
    if SCRIPT is None:
        pytest.fail(f"the console script tovrek-columns is not installed beside {sys.executable}")


def run_command(*args, cwd, env=None, timeout=180):
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("PYTHONPATH", "TOVREK_COLUMNS_SENDER", "DISPLAY", "WAYLAND_DISPLAY")}
    environment.update(env or {})
    return subprocess.run([SCRIPT, *map(str, args)], cwd=cwd, env=environment, capture_output=True,
                          text=True, timeout=timeout)


def succeeded(result, what):
    assert result.returncode == 0, f"{what}: {result.stderr}"
    return result


def json_of(result):
    assert result.stdout.count("\n") == 1, result.stdout
    return json.loads(result.stdout)


# --- help and wrong settings --------------------------------------------------------------

@pytest.mark.parametrize("args, mentions", [
    (["--help"], ["play", "estimate", "optimal"]),
    (["play", "--help"], ["--base-unit", "--seed", "--real-time", "--out", "--json", "--no-chart"]),
    (["estimate", "--help"], ["--base-unit", "--balance", "--goal", "--max-loss", "--json"]),
    (["optimal", "--help"], ["--currency", "--balance", "--goal", "--max-loss", "--json"]),
])
def test_help_everywhere(tmp_path, args, mentions):
    result = run_command(*args, cwd=tmp_path)
    assert result.returncode == 0 and result.stderr == ""
    assert result.stdout.startswith("usage: tovrek-columns")
    for option in mentions:
        assert option in result.stdout


@pytest.mark.parametrize("args, message", [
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
    (["optimal", "--max-loss", "-5"], "--max-loss must not be negative"),
])
def test_wrong_settings_get_a_one_line_error_and_status_2(tmp_path, args, message):
    result = run_command(*args, cwd=tmp_path)
    assert result.returncode == 2 and result.stdout == ""
    [error] = [line for line in result.stderr.splitlines() if "error:" in line]
    assert error.startswith("tovrek-columns") and message in error
    assert list(tmp_path.iterdir()) == []  # nothing was played or stored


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
    assert line.startswith(f"tovrek-columns: error: cannot make the output folder {tmp_path / 'taken' / 'sub'}: ")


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

    summary = dict(line.split(":", 1) for line in lines[-5:])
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
    assert summary["records"].strip() == f"run record #1 and 2 point lists in {out / 'tovrek-columns.sqlite3'}"

    with sqlite3.connect(out / "tovrek-columns.sqlite3") as connection:
        [(casino, strategy, balance, outcome)] = connection.execute(
            "SELECT casino, strategy, balance, outcome FROM runs").fetchall()
        [(spin_points,), (balance_points,)] = connection.execute(
            "SELECT points FROM point_lists ORDER BY id").fetchall()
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
    first = json_of(succeeded(run_command("play", "--json", "--no-chart", cwd=tmp_path), "the live run"))
    again = json_of(run_command("play", "--json", "--no-chart", cwd=tmp_path))
    other = json_of(run_command("play", "--json", "--no-chart", "--seed", "2", cwd=tmp_path))

    assert first["command"] == "play" and first["clock"] == "virtual" and first["seed"] == 1
    assert first["difference"] == 0 and first["tracked_balance"] == first["table_balance"]
    assert first["refused_clicks"] == [] and first["chart"] is None
    assert first["spins"] == len(first["spin_log"]) > 0
    assert first["chips_placed"] > 0
    assert first["table_balance"] == pytest.approx(
        first["initial_balance"] - first["staked"] + first["paid_out"])
    assert Path(first["report"]).is_file() and Path(first["database"]).is_file()
    assert first["records"] == {"runs": [1], "point_lists": [1, 2]}
    assert again["records"] == {"runs": [2], "point_lists": [3, 4]}
    assert again["spin_log"] == first["spin_log"] and again["outcome"] == first["outcome"]
    assert other["spin_log"] != first["spin_log"]


def test_play_waits_out_a_light_table_and_speaks_on_the_console(tmp_path):
    result = succeeded(run_command("play", "--light-seconds", "12", "--speech", "console",
                                   "--no-chart", cwd=tmp_path), "the live run")
    speech = [line for line in result.stdout.splitlines() if line.startswith("[speech] ")]
    assert len(speech) == 2  # once when the wait starts, once seven seconds later
    assert "difference none" in result.stdout

    quiet = json_of(run_command("play", "--json", "--light-seconds", "12", "--speech", "console",
                                "--no-chart", cwd=tmp_path))
    assert quiet["difference"] == 0


def test_play_settings_reach_the_table_and_the_strategy(tmp_path):
    result = json_of(succeeded(run_command(
        "play", "--json", "--no-chart", "--base-unit", "2.5", "--balance", "300", "--goal", "40",
        "--max-loss", "250", "--column-max", "10", "--currency", "GBP", "--seed", "4",
        "--to", "someone@example.org", "--out", "elsewhere", cwd=tmp_path), "the live run"))
    stakes = {stake for spin in result["spin_log"] for stake in spin["stakes"]}
    assert stakes and all(stake % 2.5 == 0 and stake <= 10 for stake in stakes)
    assert result["initial_balance"] == 300 and result["difference"] == 0
    assert result["outcome"] in ("Won", "Lost", "Table Limit", "Tied")
    assert Path(result["report"]).parent == tmp_path / "elsewhere" / "outbox"
    message = email.message_from_bytes(Path(result["report"]).read_bytes(), policy=email.policy.default)
    assert message["To"] == "someone@example.org" and "Currency: GBP" in message.get_content()


def test_play_in_real_time(tmp_path):
    result = json_of(succeeded(run_command(
        "play", "--json", "--no-chart", "--real-time", "--open-seconds", "2",
        "--closed-seconds", "0.1", "--goal", "1", "--seed", "1", cwd=tmp_path), "the live run"))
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
    assert {k: value[k] for k in ("base_unit", "balance", "goal", "max_loss")} == \
        {"base_unit": 1, "balance": 100, "goal": 20, "max_loss": 50}


@pytest.mark.parametrize("settings, percentage", [
    (["--goal", "0"], 100.0),  # reached before any spin
    (["--goal", "30", "--max-loss", "0.5"], 0.0),  # the first stake is already too much
])
def test_estimate_passes_the_settings_in_their_places(tmp_path, settings, percentage):
    value = json_of(succeeded(run_command("estimate", "--json", *settings, cwd=tmp_path), "the estimate"))
    assert value["percentage"] == percentage


def test_optimal_searches_the_tables_base_units(tmp_path):
    result = succeeded(run_command("optimal", "--json", "--seed", "3", cwd=tmp_path), "the search")
    value = json_of(result)
    assert result.stderr == "Please wait while calculating the optimal base unit ...\n"
    assert value["candidates"] == CANDIDATES and value["base_unit"] in CANDIDATES
    assert 0 < value["percentage"] <= 100

    nothing_fits = json_of(run_command("optimal", "--json", "--goal", "0.25", cwd=tmp_path))
    assert (nothing_fits["base_unit"], nothing_fits["percentage"]) == (0.5, 0.0)

    readable = run_command("optimal", "--seed", "3", "--currency", "USD", cwd=tmp_path)
    assert readable.stdout.splitlines()[-1].startswith(
        f"optimal base unit: {value['base_unit']} USD, win percentage {value['percentage']}%")


# --- the installed package -----------------------------------------------------------------

def test_the_stand_in_modules_are_not_installed_as_top_level_modules(tmp_path):
    probe = ("import importlib.util, tovrek_columns\n"
             "print(importlib.util.find_spec('Rondavo'), importlib.util.find_spec('Live_Graph'))\n"
             "print(sorted(p.name for p in tovrek_columns.STANDIN_HOST_DIR.glob('*.py')))\n")
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    result = subprocess.run([sys.executable, "-c", probe], cwd=tmp_path, env=environment,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["None None", "['Live_Graph.py', 'Rondavo.py']"]


# --- exact odds beside the estimates ------------------------------------------------------

def test_estimate_exact_gives_the_exact_figures_beside_the_estimate(tmp_path):
    text = succeeded(run_command("estimate", "--exact", "--seed", 3, cwd=tmp_path), "estimate")
    assert re.search(r"^exact chance: +\d+\.\d+% reach the goal$", text.stdout, re.M)
    assert "95% Wilson interval" in text.stdout
    data = json_of(succeeded(run_command("estimate", "--exact", "--json", "--seed", 3, cwd=tmp_path),
                             "estimate"))
    exact = data["exact"]
    assert 0 < exact["goal_probability"] < 1
    assert sum(p for _, p in exact["distribution"]) == pytest.approx(1)
    low, high = exact["estimate"]["wilson_95"]
    assert low <= data["percentage"] <= high


@pytest.mark.skipif(not PLOTTING, reason="matplotlib is not installed")
def test_optimal_exact_plots_every_candidate(tmp_path):
    image = tmp_path / "search.png"
    data = json_of(succeeded(run_command("optimal", "--json", "--seed", 1, "--plot", image,
                                         cwd=tmp_path), "optimal"))
    assert data["base_unit"] in CANDIDATES and "exact" in data
    assert image.read_bytes().startswith(b"\x89PNG")


def test_exact_needs_a_positive_state_budget(tmp_path):
    result = run_command("estimate", "--exact", "--max-states", 0, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stderr.strip().splitlines()[-1].endswith("--max-states must be positive, not 0")
