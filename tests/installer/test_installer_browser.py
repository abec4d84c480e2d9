"""The host's page after the installer ran, as a real browser shows it: the
strategies drop-down offers "Tovrek Columns" right after "Quennel", and the
page's own script works with the new entry. The installer and the command run in
this interpreter, or in the one TOVREK_HOST_PYTHON names (scripts/check_windows.sh:
the Windows interpreter under Wine, since no browser runs there)."""

import os
import shlex
import shutil
import subprocess

import pytest

from support.browser import DevTools, chromium_executable
from support.installer import FIXTURES, NAME
from support.interpreters import installed_command, run_python


@pytest.fixture(scope="module")
def chromium():
    return chromium_executable()


@pytest.fixture(scope="module")
def browser(chromium, tmp_path_factory):
    tools = DevTools(chromium, tmp_path_factory.mktemp("chromium-profile"))
    yield tools
    tools.close()


HOST_PYTHON = shlex.split(os.environ.get("TOVREK_HOST_PYTHON", ""))


def host_path(path):
    """`path` as the host's interpreter names it: under Wine, drive Z: is the root."""
    return f"Z:{path}".replace("/", "\\") if HOST_PYTHON else str(path)


def installed_host(folder):
    """The host's page in `folder` once the installer was imported next to it,
    in a fresh interpreter."""
    if not HOST_PYTHON:
        result = run_python(f"import sys; sys.path.insert(0, {str(folder)!r}); import {NAME}")
    else:  # that interpreter's own build of the installer, copied in beside the page
        where = host_path(folder)
        code = (
            f"import importlib.util, shutil, sys; "
            f"shutil.copy(importlib.util.find_spec({NAME!r}).origin, {where!r}); "
            f"sys.path.insert(0, {where!r}); import {NAME}"
        )
        result = subprocess.run(
            [*HOST_PYTHON, "-c", code], capture_output=True, text=True, timeout=300
        )
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    return folder / "index.html"


def host_command(*arguments):
    """The command as a user of the host's interpreter runs it."""
    if HOST_PYTHON:
        return [*HOST_PYTHON, "-m", "tovrek_columns", *arguments]
    return [installed_command(), *arguments]


OPTIONS = "Array.from(document.getElementById('{}').options, o => [o.value, o.text])"


def test_the_strategies_drop_down_offers_the_strategy_after_quennel(browser, host_folder):
    shown = browser.open((FIXTURES / "index.html").as_uri())
    original = browser.evaluate(shown, OPTIONS.format("strategy"))
    assert ["Quennel", "Quennel"] in original and [
        "Tovrek Columns",
        "Tovrek Columns",
    ] not in original

    page = installed_host(host_folder)
    session = browser.open(page.as_uri())
    options = browser.evaluate(session, OPTIONS.format("strategy"))
    after = original.index(["Quennel", "Quennel"]) + 1
    assert options == original[:after] + [["Tovrek Columns", "Tovrek Columns"]] + original[after:]
    for other in ("casino", "table"):
        assert browser.evaluate(session, OPTIONS.format(other)) == browser.evaluate(
            shown, OPTIONS.format(other)
        )


def test_the_page_script_takes_the_new_entry(browser, host_folder):
    session = browser.open(installed_host(host_folder).as_uri())
    chosen = browser.evaluate(
        session,
        """(() => {
        const strategy = document.getElementById('strategy');
        strategy.value = 'Tovrek Columns';
        strategy.dispatchEvent(new Event('change'));
        return [strategy.selectedIndex, strategy.options[strategy.selectedIndex - 1].value,
                document.getElementById('status').textContent];
    })()""",
    )
    assert chosen[1:] == ["Quennel", "Strategy: Tovrek Columns"]
    started = browser.evaluate(
        session,
        """(() => {
        document.getElementById('start').click();
        return document.getElementById('status').textContent;
    })()""",
    )
    assert started == "Starting Tovrek Columns ..."


def test_host_install_lists_the_strategy_and_uninstall_takes_it_out(browser, tmp_path):
    folder = tmp_path / "host"
    folder.mkdir()
    shutil.copy(FIXTURES / "index.html", folder)
    shutil.copy(FIXTURES / "scripts.js", folder)
    page = (folder / "index.html").as_uri()
    original = browser.evaluate(browser.open(page), OPTIONS.format("strategy"))
    after = original.index(["Quennel", "Quennel"]) + 1

    for action, expected in (
        ("install", original[:after] + [["Tovrek Columns", "Tovrek Columns"]] + original[after:]),
        ("uninstall", original),
    ):
        done = subprocess.run(
            host_command("host", action, host_path(folder)),
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert (done.returncode, done.stderr) == (0, ""), action
        assert browser.evaluate(browser.open(page), OPTIONS.format("strategy")) == expected, action
