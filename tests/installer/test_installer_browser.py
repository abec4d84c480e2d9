"""The host's page after the installer ran, as a real browser shows it: the
strategies drop-down offers "Tovrek Columns" right after "Quennel", and the
page's own script works with the new entry."""

import json
import os
import select
import shutil
import subprocess
import sys
import time

import pytest

from support.installer import FIXTURES, NAME
from support.interpreters import installed_command, run_python

# A bound on each wait for the browser, so a stuck browser fails the test
# instead of hanging the run.
PATIENCE = 60


def in_ci():
    return os.environ.get("CI", "").strip().lower() not in ("", "0", "false", "no")


@pytest.fixture(scope="module")
def chromium():
    if not sys.platform.startswith("linux"):
        pytest.skip("the browser is driven through POSIX pipe descriptors, on Linux")
    executable = shutil.which("chromium")
    if executable is None:
        if in_ci():
            pytest.fail("chromium is not installed; .ci/install-browser.sh installs it")
        pytest.skip("chromium is not installed (Debian: .ci/install-browser.sh)")
    return executable


class DevTools:
    """A headless Chromium driven through the DevTools protocol on the pipe
    of --remote-debugging-pipe: it reads commands on its descriptor 3 and
    answers on 4, each message JSON ended by a NUL byte."""

    def __init__(self, executable, profile):
        commands_read, self._commands = os.pipe()
        self._answers, answers_write = os.pipe()

        def wire():
            # Through fresh copies, in case a pipe end already holds 3 or 4.
            commands, answers = os.dup(commands_read), os.dup(answers_write)
            os.dup2(commands, 3)
            os.dup2(answers, 4)

        # The sanitizer runtime that may be preloaded into the tests is not for the browser.
        environment = {k: v for k, v in os.environ.items()
                       if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "PYTHONMALLOC")}
        self.process = subprocess.Popen(
            [executable, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--no-default-browser-check", "--disable-extensions", "--remote-debugging-pipe",
             f"--user-data-dir={profile}", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            close_fds=False, preexec_fn=wire, env=environment)
        os.close(commands_read)
        os.close(answers_write)
        self._buffer = b""
        self._next_id = 0
        self._events = []

    def _receive(self, deadline):
        while b"\0" not in self._buffer:
            ready, _, _ = select.select([self._answers], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                raise TimeoutError("the browser did not answer")
            chunk = os.read(self._answers, 1 << 16)
            if not chunk:
                raise EOFError("the browser closed its pipe")
            self._buffer += chunk
        raw, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(raw)

    def command(self, method, session=None, **params):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params}
        if session is not None:
            message["sessionId"] = session
        os.write(self._commands, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + PATIENCE
        while True:
            answer = self._receive(deadline)
            if answer.get("id") == self._next_id:
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error']}")
                return answer["result"]
            if "method" in answer:
                self._events.append(answer)

    def wait_for(self, event, session):
        deadline = time.monotonic() + PATIENCE
        while True:
            for index, seen in enumerate(self._events):
                if seen["method"] == event and seen.get("sessionId") == session:
                    return self._events.pop(index)
            answer = self._receive(deadline)
            if "method" in answer:
                self._events.append(answer)

    def open(self, url):
        """A new tab showing `url` once loaded; returns its session."""
        target = self.command("Target.createTarget", url="about:blank")["targetId"]
        session = self.command("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        self.command("Page.enable", session)
        self.command("Page.navigate", session, url=url)
        self.wait_for("Page.loadEventFired", session)
        return session

    def evaluate(self, session, expression):
        result = self.command("Runtime.evaluate", session, expression=expression, returnByValue=True,
                              awaitPromise=True)
        if "exceptionDetails" in result:
            raise RuntimeError(result["exceptionDetails"])
        return result["result"].get("value")

    def close(self):
        try:
            self.command("Browser.close")
            self.process.wait(timeout=PATIENCE)
        except Exception:
            self.process.kill()
            self.process.wait()
        finally:
            os.close(self._commands)
            os.close(self._answers)


@pytest.fixture(scope="module")
def browser(chromium, tmp_path_factory):
    tools = DevTools(chromium, tmp_path_factory.mktemp("chromium-profile"))
    yield tools
    tools.close()


def installed_host(folder):
    """The host's page in `folder` once the installer was imported next to it,
    in a fresh interpreter."""
    result = run_python(f"import sys; sys.path.insert(0, {str(folder)!r}); import {NAME}")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    return folder / "index.html"


OPTIONS = "Array.from(document.getElementById('{}').options, o => [o.value, o.text])"


def test_the_strategies_drop_down_offers_the_strategy_after_quennel(browser, host_folder):
    shown = browser.open((FIXTURES / "index.html").as_uri())
    original = browser.evaluate(shown, OPTIONS.format("strategy"))
    assert ["Quennel", "Quennel"] in original and ["Tovrek Columns", "Tovrek Columns"] not in original

    page = installed_host(host_folder)
    session = browser.open(page.as_uri())
    options = browser.evaluate(session, OPTIONS.format("strategy"))
    after = original.index(["Quennel", "Quennel"]) + 1
    assert options == original[:after] + [["Tovrek Columns", "Tovrek Columns"]] + original[after:]
    for other in ("casino", "table"):
        assert browser.evaluate(session, OPTIONS.format(other)) == browser.evaluate(shown, OPTIONS.format(other))


def test_the_page_script_takes_the_new_entry(browser, host_folder):
    session = browser.open(installed_host(host_folder).as_uri())
    chosen = browser.evaluate(session, """(() => {
        const strategy = document.getElementById('strategy');
        strategy.value = 'Tovrek Columns';
        strategy.dispatchEvent(new Event('change'));
        return [strategy.selectedIndex, strategy.options[strategy.selectedIndex - 1].value,
                document.getElementById('status').textContent];
    })()""")
    assert chosen[1:] == ["Quennel", "Strategy: Tovrek Columns"]
    started = browser.evaluate(session, """(() => {
        document.getElementById('start').click();
        return document.getElementById('status').textContent;
    })()""")
    assert started == "Starting Tovrek Columns ..."


def test_host_install_lists_the_strategy_and_uninstall_takes_it_out(browser, tmp_path):
    folder = tmp_path / "host"
    folder.mkdir()
    shutil.copy(FIXTURES / "index.html", folder)
    shutil.copy(FIXTURES / "scripts.js", folder)
    command = installed_command()
    page = (folder / "index.html").as_uri()
    original = browser.evaluate(browser.open(page), OPTIONS.format("strategy"))
    after = original.index(["Quennel", "Quennel"]) + 1

    for action, expected in (("install", original[:after] + [["Tovrek Columns", "Tovrek Columns"]]
                              + original[after:]), ("uninstall", original)):
        done = subprocess.run([command, "host", action, str(folder)], capture_output=True, text=True,
                              timeout=300)
        assert (done.returncode, done.stderr) == (0, ""), action
        assert browser.evaluate(browser.open(page), OPTIONS.format("strategy")) == expected, action
