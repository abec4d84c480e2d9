"""The what-if page's server, started as the user starts it (`tovrek-columns serve`),
and the command whose figures it must give."""

import http.client
import json
import os
import shlex
import subprocess
import sys
import threading
from urllib.parse import urlsplit

from support.interpreters import interruptible, press_ctrl_c

if sys.platform == "win32":
    from support.windows_console import CTRL_BREAK_EVENT, OWN_CONSOLE, deliver

PATIENCE = 180  # a bound for a stuck server, generous for a loaded machine or the sanitizer build


class Server:
    """A running `tovrek-columns serve` and plain HTTP requests to it."""

    def __init__(self, process, url, shielded):
        self.process, self.url, self.shielded = process, url, shielded
        parts = urlsplit(url)
        self.host, self.port = parts.hostname, parts.port
        self.authority = f"{self.host}:{self.port}"

    def request(self, method, path, body=None, headers=None, timeout=PATIENCE):
        """(status, headers, body text) of one request."""
        connection = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            sent = {"Content-Type": "application/json"} if body is not None else {}
            sent.update(headers or {})
            data = None if body is None else json.dumps(body)
            connection.putrequest(method, path, skip_host="Host" in sent)
            for name, value in sent.items():
                connection.putheader(name, value)
            if data is not None:
                connection.putheader("Content-Length", str(len(data.encode())))
            connection.endheaders(data.encode() if data is not None else None)
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read().decode()
        finally:
            connection.close()

    def post(self, path, body, **options):
        status, _, text = self.request("POST", path, body, **options)
        return status, json.loads(text)

    def status(self):
        return json.loads(self.request("GET", "/api/status")[2])


def serve_command(*options):
    """`tovrek-columns serve OPTIONS` in this interpreter, or where TOVREK_SERVE_COMMAND
    says (scripts/check_windows.sh: the Windows interpreter under Wine, for the browser)."""
    command = os.environ.get("TOVREK_SERVE_COMMAND")
    prefix = shlex.split(command) if command else [sys.executable, "-m", "tovrek_columns"]
    return [*prefix, "serve", *options]


def start_server(*options, shielded=False):
    """The server, once it has printed its address. `shielded`: out of reach of other
    tests' Ctrl-C. On Windows, where the console's Ctrl-C reaches every process attached
    to it, the server then has a console of its own, and `stop_server` gives it Ctrl-Break instead."""
    group = {"creationflags": OWN_CONSOLE} if shielded and sys.platform == "win32" else {}
    process = interruptible(
        serve_command(*options), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **group
    )
    lines = []
    reader = threading.Thread(target=lambda: lines.append(process.stdout.readline()), daemon=True)
    reader.start()
    reader.join(PATIENCE)
    if not lines or not lines[0].startswith("http://"):
        process.kill()
        raise AssertionError(f"serve printed no address first: {lines} {process.stderr.read()}")
    return Server(process, lines[0].strip(), shielded)


def stop_server(server):
    """Ctrl-C, as a user stops it (Ctrl-Break for a shielded server on Windows, which
    the command takes as Ctrl-C); (exit status, rest of stdout, stderr)."""
    if server.shielded and sys.platform == "win32":
        deliver(server.process, CTRL_BREAK_EVENT)
    else:
        press_ctrl_c(server.process)
    out, err = server.process.communicate(timeout=PATIENCE)
    return server.process.returncode, out, err


def command_json(*arguments, cwd=None):
    """The JSON answer of `tovrek-columns ARGUMENTS --json`."""
    done = subprocess.run(
        [sys.executable, "-m", "tovrek_columns", *arguments, "--json"],
        capture_output=True,
        text=True,
        timeout=300,
        cwd=cwd,
        env=dict(os.environ, PYTHONUTF8="1"),
    )
    return json.loads(done.stdout.strip().splitlines()[-1])
