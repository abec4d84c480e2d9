"""The page's API through plain HTTP: the command's figures and errors, superseded
solves ended, other sites and rebound names refused, and Ctrl-C."""

import http.client
import json
import os
import signal
import sys
import threading
import time

import pytest

from support.interpreters import press_ctrl_c, run_python, running
from support.web_server import PATIENCE, command_json, start_server, stop_server
from tovrek_columns.web.fields import page_words

for _library in ("starlette", "uvicorn", "plotly"):  # the web extra
    pytest.importorskip(_library)

# About a minute for the native solver: long enough to be superseded mid-solve.
# Some seconds of solving on every core.
SLOW = {
    "base_unit": "0.01",
    "balance": "100",
    "goal": "50",
    "max_loss": "100",
    "max_states": str(2**40),
}
# What differs between two solves of the same settings, or is the command's own.
NOT_COMPARED = ("seconds", "estimate", "plot")


def options_of(settings):
    flags = {
        "base_unit": "--base-unit",
        "balance": "--balance",
        "goal": "--goal",
        "max_loss": "--max-loss",
        "rule": "--rule",
        "column_max": "--column-max",
        "max_states": "--max-states",
    }
    return [f"{flags[name]}={value}" for name, value in settings.items()]


@pytest.mark.parametrize(
    "settings",
    [
        {},
        {"base_unit": "0.5", "balance": "200", "goal": "35", "max_loss": "80"},
        {"base_unit": "0.25", "goal": "10", "max_loss": "30", "rule": "live"},
        {"rule": "live", "column_max": "5"},
        {"base_unit": "0.01", "goal": "100"},  # over the state budget
    ],
    ids=["defaults", "half-unit", "live-rule", "column-max", "over-budget"],
)
def test_exact_figures_are_the_commands(server, settings):
    status, figures = server.post("/api/exact", {"client": "tab", **settings})
    command = command_json("estimate", "--exact", *options_of(settings))["exact"]
    assert status == (422 if "error" in command else 200)
    for key in NOT_COMPARED + ("server_ms",):
        figures.pop(key, None)
        command.pop(key, None)
    if "error" in command:  # over the budget: the command's refusal, in the page's words
        command["error"] = page_words(command["error"])
        assert figures["error"].endswith("; a larger State budget may help")
    assert figures == command


@pytest.mark.parametrize(
    "settings, words",
    [
        ({"goal": "-3"}, "Goal must be positive, not -3"),
        ({"base_unit": "0.001"}, "Base unit 0.001 is too small: "),
        ({"balance": "lots"}, "Balance: not a number: 'lots'"),
        ({"base_unit": "1,5"}, "Base unit: not a number: '1,5'"),
        ({"rule": "other"}, "Rule: invalid choice: 'other'"),
        ({"max_states": "0"}, "State budget must be positive, not 0"),
        ({"max_states": "x"}, "State budget: not a whole number: 'x'"),
        ({"max_loss": "1e99"}, "Loss limit: too large: '1e99'"),
        ({"goal": "5 --plot=/tmp/x.png"}, "Goal: not a number: "),
    ],
)
def test_refused_settings_give_the_commands_error_in_the_pages_words(server, settings, words):
    status, answer = server.post("/api/exact", {"client": "tab", **settings})
    command = command_json("estimate", "--exact", *options_of(settings))
    assert (status, answer) == (400, {"error": page_words(command["error"])})
    # No option's name outside the value quoted back.
    assert answer["error"].startswith(words) and "--" not in answer["error"].split("'")[0]
    assert "\n" not in answer["error"]


@pytest.mark.parametrize(
    "body, error",
    [
        ({"goal": "20"}, "the request names no tab (client)"),
        ({"client": "tab", "goal": {"a": 1}}, "Goal must be a number or a word, not dict"),
        ({"client": "tab", "goal": "1" * 100}, "Goal is too long (100 characters)"),
    ],
)
def test_requests_outside_the_commands_options_are_refused(server, body, error):
    assert server.post("/api/exact", body) == (400, {"error": error})


def test_a_request_names_no_file(server):
    # Only the listed fields are taken: a folder or file named by the page is not used.
    status, answer = server.post(
        "/api/batch",
        {"client": "tab", "sessions": "2", "seed": "1", "out": "/", "plot": "/tmp/plot.png"},
    )
    assert status == 200
    assert answer["sessions"] == 2
    assert not any(key in answer for key in ("database", "plot", "records"))
    assert not os.path.exists("/tmp/plot.png")


def test_bad_host_and_cross_site_requests_are_refused(server):
    own = f"http://{server.authority}"
    for headers in (
        {"Host": f"attacker.example:{server.port}"},
        {"Host": f"127.0.0.1:{server.port + 1}"},
        {"Origin": "http://attacker.example"},
        {"Origin": own.replace("127.0.0.1", "127.0.0.2")},
        {"Sec-Fetch-Site": "cross-site"},
    ):
        for method, path, body in (("GET", "/", None), ("POST", "/api/exact", {"client": "t"})):
            status, _, text = server.request(method, path, body, headers=headers)
            assert status == 403, (headers, path)
            assert text.startswith("refused: "), text
    for headers in (
        {"Origin": own},
        {"Host": f"localhost:{server.port}"},
        {"Sec-Fetch-Site": "same-origin", "Origin": own},
    ):
        assert server.request("POST", "/api/exact", {"client": "t"}, headers=headers)[0] == 200


def test_a_post_must_be_json(server):
    status, _, text = server.request(
        "POST", "/api/exact", None, headers={"Content-Type": "text/plain"}
    )
    assert status == 400 and "application/json" in text


def raw_post(server, data, length=None):
    """(status, headers, body) of a POST of the bytes `data`; a `length` beyond them leaves
    the body unfinished and hangs up (None then)."""
    connection = http.client.HTTPConnection(server.host, server.port, timeout=PATIENCE)
    try:
        connection.putrequest("POST", "/api/exact")
        connection.putheader("Content-Type", "application/json")
        connection.putheader("Content-Length", str(len(data) if length is None else length))
        connection.endheaders(data)
        if length is not None:
            return None
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read().decode()
    finally:
        connection.close()


@pytest.mark.parametrize("depth", [100, 6000])
def test_json_nested_too_deep_is_not_json(server, depth):
    status, headers, text = raw_post(server, b"[" * depth + b"]" * depth)
    words = "the settings must be a JSON object" if depth < 1000 else "the settings are not JSON"
    assert (status, json.loads(text)) == (400, {"error": words})
    assert "frame-ancestors" in headers["content-security-policy"]


def wait_for(condition, what, seconds=PATIENCE):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"never: {what}")
        time.sleep(0.05)


def gone(pid):
    return not running(pid)


def slow_solve_running(server, client):
    """Starts the slow solve for `client` on a thread; its worker's pid and the thread's answer."""
    answers = []
    thread = threading.Thread(
        target=lambda: answers.append(server.post("/api/exact", {"client": client, **SLOW})),
        daemon=True,
    )
    before = set(server.status()["busy"])
    thread.start()
    wait_for(lambda: set(server.status()["busy"]) - before, "a busy worker")
    (pid,) = set(server.status()["busy"]) - before
    return pid, thread, answers


def test_a_newer_setting_ends_the_older_solve(server):
    pid, thread, answers = slow_solve_running(server, "tab-a")
    # Another tab's request is answered meanwhile and supersedes nothing.
    assert server.post("/api/exact", {"client": "tab-b"})[0] == 200
    assert thread.is_alive() and not gone(pid)
    started = time.monotonic()
    status, figures = server.post("/api/exact", {"client": "tab-a", "goal": "30"})
    assert status == 200 and figures["goal"] == 30
    thread.join(PATIENCE)
    assert answers == [(409, {"error": "superseded by a newer setting", "superseded": True})]
    wait_for(lambda: gone(pid), "the superseded solve's worker ended", 10)
    assert time.monotonic() - started < 10
    wait_for(lambda: len(server.status()["idle"]) == server.status()["size"], "a full pool again")


def test_a_closed_page_ends_its_solve(server):
    answers = []
    before = set(server.status()["busy"])

    def ask_and_hang_up():
        try:
            server.request("POST", "/api/exact", {"client": "tab-c", **SLOW}, timeout=1)
        except OSError as error:  # the client's time-out closes the connection
            answers.append(type(error).__name__)

    threading.Thread(target=ask_and_hang_up, daemon=True).start()
    wait_for(lambda: set(server.status()["busy"]) - before, "a busy worker")
    (pid,) = set(server.status()["busy"]) - before
    wait_for(lambda: gone(pid), "the abandoned solve's worker ended", 15)
    assert answers == ["TimeoutError"]


@pytest.mark.parametrize(
    "rule", [{}, {"rule": "live", "column_max": "3"}], ids=["simulated", "column-max"]
)
def test_the_grid_is_the_sweeps(server, rule):
    status, grid = server.post(
        "/api/grid",
        {
            "client": "tab",
            "base_unit": "0.5",
            "balance": "120",
            "goals": "10,25",
            "max_losses": "20:60:20",
            **rule,
        },
    )
    sweep = command_json(
        "sweep",
        "--base-units=0.5",
        "--balance=120",
        "--goals=10,25",
        "--max-losses=20:60:20",
        *options_of(rule),
    )
    assert status == 200
    key = lambda p: (p["goal"], p["max_loss"])  # noqa: E731
    ours = {key(p): p for p in grid["points"]}
    theirs = {key(p): p for p in sweep["points"]}
    assert list(ours) == [(10, 20), (10, 40), (10, 60), (25, 20), (25, 40), (25, 60)]
    for point, figures in theirs.items():
        for name in (
            "goal_probability",
            "expected_loss",
            "below_floor_probability",
            "status",
            "worst_final_balance",
            "expected_staked",
            "table_limit_probability",
            "column_max",
        ):
            assert ours[point][name] == figures[name], (point, name)
    if rule:
        assert any(p["table_limit_probability"] > 0 for p in grid["points"])


@pytest.mark.parametrize(
    "body, error",
    [
        (
            {"base_unit": "1", "goals": "1:100:1", "max_losses": "1:100:1"},
            "the grid has 10000 points, more than the page's 625; fewer goals or loss limits",
        ),
        ({"goals": "10,20", "max_losses": "10"}, "the grid takes one base unit"),
        ({"base_unit": "1", "goals": "10,10"}, None),
    ],
)
def test_grid_errors(server, body, error):
    status, answer = server.post("/api/grid", {"client": "tab", **body})
    if error is None:  # the sweep's own error
        error = page_words(command_json("sweep", "--base-units=1", "--goals=10,10")["error"])
    assert (status, answer) == (400, {"error": error})


def events(text):
    """(name, data) of each event of an event stream."""
    found = []
    for block in text.strip().split("\n\n"):
        fields = dict(line.split(": ", 1) for line in block.splitlines())
        found.append((fields["event"], json.loads(fields["data"])))
    return found


def test_a_dry_run_streams_the_commands_spins_and_stop_reason(server, tmp_path):
    status, headers, text = server.request("GET", "/api/play?client=tab&seed=7&goal=30")
    command = command_json(
        "play", "--seed=7", "--goal=30", "--no-chart", "--speech=off", f"--out={tmp_path}"
    )
    assert status == 200 and headers["content-type"].startswith("text/event-stream")
    stream = events(text)
    assert stream[0] == ("started", {})
    assert [data for name, data in stream if name == "spin"] == command["spin_log"]
    name, summary = stream[-1]
    assert name == "summary"
    for key in ("stop_reason", "outcome", "spins", "tracked_balance", "seed", "staked"):
        assert summary[key] == command[key], key
    assert "database" not in summary and "report" not in summary


def test_a_refused_dry_run_streams_the_commands_error(server, tmp_path):
    _, _, text = server.request("GET", "/api/play?client=tab&base_unit=0.3")
    command = command_json("play", "--base-unit=0.3", f"--out={tmp_path}")
    assert events(text) == [("failed", {"error": page_words(command["error"])})]


def test_a_batch_gives_the_commands_spread(server, tmp_path):
    status, batch = server.post("/api/batch", {"client": "tab", "sessions": "25", "seed": "3"})
    command = command_json("play", "--sessions=25", "--seed=3", f"--out={tmp_path}")
    assert status == 200
    for key in (
        "outcomes",
        "stop_reasons",
        "tracked_balance",
        "table_balance",
        "ended_on_refused_chip",
        "spins",
        "seeds",
    ):
        assert batch[key] == command[key], key
    status, answer = server.post("/api/batch", {"client": "tab", "sessions": "5000"})
    assert (status, answer) == (
        400,
        {"error": "Sessions 5000 is more than the page plays at once (2000)"},
    )


def test_the_page_and_its_scripts_are_served_from_the_package(server):
    status, headers, page = server.request("GET", "/")
    assert status == 200 and "script-src" not in headers["content-security-policy"]
    assert "default-src 'self'" in headers["content-security-policy"]
    for script in ("/static/app.js", "/static/plotly.min.js", "/static/app.css"):
        assert script in page
        status, _, text = server.request("GET", script)
        assert status == 200 and len(text) > 1000, script
    assert "http" not in page.replace("http-equiv", "")  # nothing from another address
    assert server.request("GET", "/static/..%2F__init__.py")[0] == 404
    # The icon a browser asks for by itself.
    for icon in ("/favicon.ico", "/static/favicon.svg"):
        status, headers, text = server.request("GET", icon)
        assert (status, headers["content-type"]) == (200, "image/svg+xml"), icon
        assert text.startswith("<svg")


@pytest.mark.parametrize(
    "method, path, body, headers, status",
    [
        ("GET", "/", None, {}, 200),
        ("GET", "/static/nothing.js", None, {}, 404),
        ("GET", "/no/such/route", None, {}, 404),
        ("GET", "/api/exact", None, {}, 405),
        ("POST", "/api/exact", {"goal": "20"}, {}, 400),
        ("GET", "/", None, {"Origin": "http://attacker.example"}, 403),
    ],
)
def test_every_answer_carries_the_security_headers(server, method, path, body, headers, status):
    answered, sent, _ = server.request(method, path, body, headers=headers)
    assert answered == status
    assert "frame-ancestors 'none'" in sent["content-security-policy"]
    assert sent["x-content-type-options"] == "nosniff"


def test_ctrl_c_stops_the_server_and_its_workers():
    running = start_server()
    workers = running.status()["idle"]
    assert len(workers) >= 2
    status, out, err = stop_server(running)
    assert (status, err) == (0, "")
    assert out.splitlines()[-1] == "stopped"
    for pid in workers:
        wait_for(lambda: gone(pid), f"worker {pid} ended", 10)


def test_a_page_that_goes_away_mid_request_or_mid_stream_is_no_error():
    running = start_server()
    raw_post(running, b'{"client": "t", "goal"', length=1000)  # hung up mid-body
    connection = http.client.HTTPConnection(running.host, running.port, timeout=PATIENCE)
    connection.request("GET", "/api/play?client=gone&seed=1&balance=10000&goal=10000")
    response = connection.getresponse()
    assert response.status == 200 and response.read(len(b"event: started")) == b"event: started"
    connection.close()  # the tab closed while its dry run streams
    wait_for(lambda: not running.status()["busy"], "the closed tab's run ended")
    time.sleep(0.5)  # for its end to be read
    assert stop_server(running)[::2] == (0, "")


@pytest.mark.parametrize(
    "number",
    [signal.SIGINT, signal.SIGTERM, getattr(signal, "SIGHUP", None)],
    ids=["ctrl-c", "sigterm", "terminal-closed"],
)
def test_stopping_ends_the_pages_solves_and_streams_first_and_cleans_up(tmp_path, number):
    if number is None:
        pytest.skip("no SIGHUP here")
    if number == signal.SIGTERM and sys.platform == "win32":
        pytest.skip("SIGTERM is TerminateProcess on Windows: no handler runs")
    running = start_server(env={"TMPDIR": str(tmp_path)})
    pid, thread, answers = slow_solve_running(running, "tab-s")
    [scratch] = [path for path in tmp_path.iterdir() if path.name.startswith("tovrek-columns-")]
    stream = http.client.HTTPConnection(running.host, running.port, timeout=PATIENCE)
    stream.request("GET", "/api/play?client=tab-p&seed=1&balance=100000&goal=100000")
    streamed = stream.getresponse()
    started = time.monotonic()
    if number == signal.SIGINT:
        press_ctrl_c(running.process)  # on Windows the console's, as a user presses it
    else:
        running.process.send_signal(number)
    out, err = running.process.communicate(timeout=PATIENCE)
    thread.join(PATIENCE)
    tail = events(streamed.read().decode())[-1]
    assert time.monotonic() - started < 2  # within the server's grace for open streams
    assert answers == [(503, {"error": "the server is stopping"})]
    assert tail == ("failed", {"error": "the server is stopping"})
    assert (running.process.returncode, err, out.splitlines()[-1]) == (0, "", "stopped")
    assert not scratch.exists() and gone(pid)


@pytest.mark.skipif(
    sys.platform not in ("linux", "win32"),
    reason="all of 127/8 reaches this machine on Linux and Windows",
)
def test_every_address_serves_the_machines_own_addresses_and_the_names_given():
    running = start_server("--host", "0.0.0.0", "--allow-host", "tables.example")
    try:
        port = running.port
        for reached, host, expected in [
            ("127.0.0.2", f"127.0.0.2:{port}", 200),  # an interface address no name resolves to
            ("127.0.0.2", f"tables.example:{port}", 200),
            ("127.0.0.2", f"127.0.0.3:{port}", 403),  # another address than the one reached
            ("127.0.0.2", f"rebound.example:{port}", 403),
        ]:
            connection = http.client.HTTPConnection(reached, port, timeout=PATIENCE)
            connection.request("GET", "/api/defaults", headers={"Host": host})
            assert connection.getresponse().status == expected, host
            connection.close()
    finally:
        stop_server(running)


def test_serve_without_the_web_extra_says_how_to_install_it():
    # The web libraries hidden, as when the extra is not installed.
    blocked = (
        "import sys\nfor name in ('starlette', 'uvicorn', 'plotly'): sys.modules[name] = None\n"
    )
    refused = run_python(blocked + "from tovrek_columns.cli import main\nsys.exit(main(['serve']))")
    assert (refused.returncode, refused.stdout) == (2, "")
    assert refused.stderr == (
        "tovrek-columns: error: serve needs starlette, uvicorn, plotly: "
        'pip install "tovrek-columns[web]"\n'
    )
    works = run_python(
        blocked + "from tovrek_columns.cli import main\n"
        "sys.exit(main(['estimate', '--exact', '--json']))"
    )
    assert works.returncode == 0 and json.loads(works.stdout)["exact"]["percentage"] > 0


@pytest.mark.parametrize(
    "host, warned", [("127.0.0.1", False), ("::1", False), ("0.0.0.0", True), ("192.0.2.7", True)]
)
def test_an_address_beyond_loopback_is_served_with_a_warning(monkeypatch, capsys, host, warned):
    import socket

    import uvicorn

    from tovrek_columns.web import server

    # Nothing is bound beyond loopback here: the socket is a loopback one, and the
    # server returns at once, as after Ctrl-C.
    monkeypatch.setattr(server, "bind", lambda host, port: socket.create_server(("127.0.0.1", 0)))
    monkeypatch.setattr(uvicorn.Server, "run", lambda self, sockets: None)
    assert server.serve(host, 0) == 0
    out, err = capsys.readouterr()
    assert out.splitlines()[0].startswith(f"http://{'[::1]' if host == '::1' else host}:")
    if warned:
        assert err.startswith(
            f"warning: --host {host} serves the page to every machine that can reach {host}:"
        )
        assert err.rstrip().endswith("with no sign-in and no encryption")
    else:
        assert err == ""
