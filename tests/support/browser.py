"""A headless Chromium driven through the DevTools protocol, for the tests of
the pages the project writes or serves."""

import base64
import json
import os
import select
import shutil
import subprocess
import sys
import time

import pytest

# A bound on each wait for the browser, so a stuck browser fails the test
# instead of hanging the run; generous, for a loaded machine or the sanitizer
# build, where a page's first figures can take a minute.
PATIENCE = 180


def in_ci():
    return os.environ.get("CI", "").strip().lower() not in ("", "0", "false", "no")


def chromium_executable():
    """Debian's chromium; the test is skipped without it, and fails in CI."""
    if not sys.platform.startswith("linux"):
        # scripts/check_windows.sh runs the page's browser tests from Linux on the page that
        # the Windows interpreter serves.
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
        environment = {
            k: v
            for k, v in os.environ.items()
            if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "PYTHONMALLOC")
        }
        self.process = subprocess.Popen(
            [
                executable,
                "--headless",
                "--no-sandbox",
                "--disable-gpu",
                "--no-first-run",
                "--no-default-browser-check",
                "--disable-extensions",
                "--remote-debugging-pipe",
                f"--user-data-dir={profile}",
                "about:blank",
            ],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            close_fds=False,
            preexec_fn=wire,
            env=environment,
        )
        os.close(commands_read)
        os.close(answers_write)
        self._buffer = b""
        self._next_id = 0
        self._events = []

    def _receive(self, deadline):
        while b"\0" not in self._buffer:
            ready, _, _ = select.select(
                [self._answers], [], [], max(0.0, deadline - time.monotonic())
            )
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
        result = self.command(
            "Runtime.evaluate",
            session,
            expression=expression,
            returnByValue=True,
            awaitPromise=True,
        )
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

    def view(self, session, width, height, *, phone=False):
        """Shows the tab as a window of `width` x `height`; with `phone`, as a phone's
        screen that is touched rather than clicked."""
        self.command(
            "Emulation.setDeviceMetricsOverride",
            session,
            width=width,
            height=height,
            deviceScaleFactor=1,
            mobile=phone,
        )
        self.command("Emulation.setTouchEmulationEnabled", session, enabled=phone)
        time.sleep(0.5)  # the page's own response to the resize

    def screenshot(self, session, path, width=1280, height=800, *, phone=False):
        """A PNG of the tab as a window of `width` x `height` shows it."""
        self.view(session, width, height, phone=phone)
        data = self.command("Page.captureScreenshot", session, format="png")["data"]
        path.write_bytes(base64.b64decode(data))
        return path

    def tap(self, session, x, y):
        """A finger's tap at (x, y) of the tab's viewport."""
        point = [{"x": x, "y": y}]
        self.command("Input.dispatchTouchEvent", session, type="touchStart", touchPoints=point)
        self.command("Input.dispatchTouchEvent", session, type="touchEnd", touchPoints=[])

    def click(self, session, x, y):
        """A real mouse click at (x, y) of the tab's viewport."""
        for kind, extra in (
            ("mouseMoved", {}),
            ("mousePressed", {"button": "left", "clickCount": 1}),
            ("mouseReleased", {"button": "left", "clickCount": 1}),
        ):
            self.command("Input.dispatchMouseEvent", session, type=kind, x=x, y=y, **extra)

    def _page_says(self, session):
        """The page's status and error lines, for a wait that failed."""
        return self.evaluate(
            session,
            """Array.from(document.querySelectorAll('[id$=-status], [id$=-error]'))
            .filter((e) => e.textContent.trim()).map((e) => `${e.id}: ${e.textContent.trim()}`)
            .join('; ') || 'no status or error shown'""",
        )

    def wait_until(self, session, expression, what):
        """The value of `expression` once it is truthy, polled until PATIENCE runs out."""
        deadline = time.monotonic() + PATIENCE
        while True:
            value = self.evaluate(session, expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise TimeoutError(f"the page never showed {what} ({self._page_says(session)})")
            time.sleep(0.05)
