"""The what-if page in a real headless Chromium: the figure shown is the command's,
before and after a setting changes, a grid cell's click loads its point, and a
dry run is drawn with its stop reason. Each view is kept as a screenshot in
the folder TOVREK_SCREENSHOTS names, when it is set."""

import json
import os
import shutil
import time
from pathlib import Path

import pytest

from support.browser import PATIENCE, DevTools, chromium_executable
from support.web_server import command_json

for _library in ("starlette", "uvicorn", "plotly"):  # the web extra
    pytest.importorskip(_library)


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    tools = DevTools(chromium_executable(), tmp_path_factory.mktemp("chromium-profile"))
    yield tools
    tools.close()


@pytest.fixture
def page(browser, server):
    session = browser.open(server.url)
    browser.wait_until(
        session,
        "document.body.dataset.updateMs && !document.body.dataset.pending",
        "the first figures",
    )
    return session


def screenshot(browser, session, name, tmp_path):
    shot = browser.screenshot(session, tmp_path / f"{name}.png")
    keep = os.environ.get("TOVREK_SCREENSHOTS")
    if keep:
        Path(keep).mkdir(parents=True, exist_ok=True)
        shutil.copy(shot, Path(keep) / shot.name)
    assert shot.stat().st_size > 10_000  # a drawn page, not a blank one


def shown(browser, session, cell):
    """The figure of a cell: its text and the value behind it."""
    return browser.evaluate(
        session,
        f"""(() => {{
        const cell = document.getElementById({json.dumps(cell)});
        return [cell.textContent, JSON.parse(cell.dataset.value)];
    }})()""",
    )


def change(browser, session, field, value):
    """Types `value` into a field, as the page sees a user's typing, and waits for
    the figures of the new setting."""
    before = browser.evaluate(session, "document.body.dataset.updateMs")
    browser.evaluate(
        session,
        f"""(() => {{
        delete document.body.dataset.updateMs;
        const input = document.getElementById({json.dumps(field)});
        input.value = {json.dumps(value)};
        input.dispatchEvent(new Event('input'));
    }})()""",
    )
    return before


def exact(*options):
    return command_json("estimate", "--exact", *options)["exact"]


def test_the_figures_shown_are_the_commands(browser, page, tmp_path):
    figures = exact()
    assert shown(browser, page, "fig-chance") == [
        f"{figures['percentage']:.4f} %",
        figures["goal_probability"],
    ]
    assert shown(browser, page, "fig-loss")[1] == figures["risk"]["expected_loss"]
    verdict = browser.evaluate(page, "document.getElementById('verdict').textContent")
    assert verdict == f"In short: {figures['risk']['summary']}."
    screenshot(browser, page, "what-if", tmp_path)

    change(browser, page, "goal", "35")
    browser.wait_until(page, "document.body.dataset.updateMs", "the figures of goal 35")
    figures = exact("--goal=35")
    assert shown(browser, page, "fig-chance") == [
        f"{figures['percentage']:.4f} %",
        figures["goal_probability"],
    ]
    # The slider follows the typed value, and moving it asks again.
    change(browser, page, "max-loss-range", "70")
    browser.wait_until(page, "document.body.dataset.updateMs", "the figures of loss limit 70")
    assert browser.evaluate(page, "document.getElementById('max-loss').value") == "70"
    figures = exact("--goal=35", "--max-loss=70")
    assert shown(browser, page, "fig-chance")[1] == figures["goal_probability"]
    print(
        f"update time in the browser: {browser.evaluate(page, 'document.body.dataset.updateMs')} ms"
    )


def test_a_refused_setting_shows_the_commands_error(browser, page):
    change(browser, page, "base-unit", "0.001")
    error = browser.wait_until(
        page,
        """(() => {
        const error = document.getElementById('whatif-error');
        return !error.hidden && error.textContent;
    })()""",
        "the error",
    )
    assert error == command_json("estimate", "--exact", "--base-unit=0.001")["error"]


def test_a_slow_setting_counts_its_seconds_until_a_newer_change_takes_over(
    browser, page, server, tmp_path
):
    change(browser, page, "max-states", str(2**40))
    browser.wait_until(page, "document.body.dataset.updateMs", "the figures with the larger budget")
    change(browser, page, "goal", "50")
    change(browser, page, "max-loss", "100")
    change(browser, page, "base-unit", "0.01")  # some seconds on every core
    status = browser.wait_until(
        page,
        """(() => {
        const text = document.getElementById('whatif-status').textContent;
        return text.startsWith('solving') && text;
    })()""",
        "the progress of the slow solve",
    )
    assert status.endswith(" s")
    busy = set(server.status()["busy"])
    assert busy
    screenshot(browser, page, "what-if-solving", tmp_path)
    change(browser, page, "base-unit", "2")
    browser.wait_until(page, "document.body.dataset.updateMs", "the figures of the newer setting")
    assert (
        shown(browser, page, "fig-chance")[1]
        == exact("--base-unit=2", "--goal=50", "--max-loss=100")["goal_probability"]
    )
    deadline = time.monotonic() + PATIENCE
    while busy & (set(server.status()["busy"]) | set(server.status()["idle"])):
        assert time.monotonic() < deadline, "the superseded solve's worker still runs"
        time.sleep(0.05)


def test_a_grid_cell_click_loads_its_point(browser, page, tmp_path):
    browser.evaluate(page, "document.querySelector('nav button[data-view=grid]').click()")
    browser.wait_until(page, "document.getElementById('heat-chance').data", "the heat maps")
    screenshot(browser, page, "grid", tmp_path)
    # The centre of the cell goal 40 x loss limit 70 of the first map, in the viewport.
    x, y = browser.evaluate(
        page,
        """(() => {
        const chart = document.getElementById('heat-chance');
        const layout = chart._fullLayout, box = chart.getBoundingClientRect();
        return [box.left + layout.xaxis._offset + layout.xaxis.l2p(40),
                box.top + layout.yaxis._offset + layout.yaxis.l2p(70)];
    })()""",
    )
    browser.command("Input.dispatchMouseEvent", page, type="mouseMoved", x=x, y=y)
    hover = browser.wait_until(
        page,
        "(document.querySelector('#heat-chance .hovertext') || {}).textContent",
        "the cell's figures on hover",
    )
    figures = exact("--goal=40", "--max-loss=70")
    assert hover.startswith("goal 40, loss limit 70")
    assert f"expected loss {figures['risk']['expected_loss']:.2f}" in hover
    browser.evaluate(page, "delete document.body.dataset.updateMs")
    browser.click(page, x, y)
    browser.wait_until(page, "!document.getElementById('view-whatif').hidden", "the what-if view")
    browser.wait_until(page, "document.body.dataset.updateMs", "the clicked point's figures")
    settings = browser.evaluate(
        page, "['goal', 'max-loss'].map(id => document.getElementById(id).value)"
    )
    assert settings == ["40", "70"]
    assert shown(browser, page, "fig-chance")[1] == figures["goal_probability"]


def test_a_dry_run_is_drawn_with_its_stop_reason(browser, page, tmp_path):
    browser.evaluate(
        page,
        """(() => {
        document.querySelector('nav button[data-view=table]').click();
        document.getElementById('seed').value = '11';
        document.getElementById('play-one').click();
    })()""",
    )
    reason = browser.wait_until(
        page, "document.getElementById('stop-reason').textContent", "the stop reason"
    )
    command = command_json(
        "play", "--seed=11", "--no-chart", "--speech=off", f"--out={tmp_path / 'out'}"
    )
    assert reason == f"Stopped: {command['stop_reason']['text']}."
    drawn = browser.evaluate(page, "document.getElementById('play-chart').data[0].y")
    assert drawn == [100] + [row["tracked_balance"] for row in command["spin_log"]]
    browser.evaluate(
        page,
        """(() => {
        document.getElementById('sessions').value = '100';
        document.getElementById('play-batch').click();
    })()""",
    )
    summary = browser.wait_until(
        page, "document.getElementById('batch-summary').textContent", "the batch's spread"
    )
    assert summary.startswith("100 sessions: ")
    screenshot(browser, page, "table", tmp_path)
