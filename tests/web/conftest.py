"""The page's server, once per test module."""

import sys

import pytest

from support.web_server import start_server, stop_server


@pytest.fixture(scope="session", autouse=True)
def posix_signals():
    """The server is started with SIGINT's default action and stopped with SIGINT, as a
    user's Ctrl-C in a POSIX shell does; Windows has neither for a child process."""
    if sys.platform == "win32":
        pytest.skip("the server is started and stopped through POSIX signals (SIGINT)")


@pytest.fixture(scope="module")
def server():
    running = start_server()
    yield running
    if running.process.poll() is None:
        stop_server(running)
