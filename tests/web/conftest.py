"""The page's server, once per test module."""

import pytest

from support.web_server import start_server, stop_server


@pytest.fixture(scope="module")
def server():
    running = start_server(shielded=True)
    yield running
    if running.process.poll() is None:
        stop_server(running)
