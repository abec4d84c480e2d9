"""The what-if page in a real headless Chromium: the figure shown is the command's,
before and after a setting changes, a grid cell's click loads its point, and a
dry run is drawn with its stop reason; on a desktop's window and on a phone's
screen. Each view is kept as a screenshot of both sizes in the folder
TOVREK_SCREENSHOTS names, when it is set."""

import json
import os
import re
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


DESKTOP, PHONE = (1280, 800), (390, 844)


@pytest.fixture
def phone(browser, page):
    """The page on a phone's screen, touched rather than clicked."""
    browser.view(page, *PHONE, phone=True)
    yield page
    browser.view(page, *DESKTOP)


def screenshot(browser, session, name, tmp_path, *, phone=False):
    """The view as a desktop's window shows it, and (or with `phone` only) as a phone does."""
    sizes = [("phone", PHONE)] if phone else [("desktop", DESKTOP), ("phone", PHONE)]
    for size, (width, height) in sizes:
        shot = browser.screenshot(
            session, tmp_path / f"{name}-{size}.png", width, height, phone=size == "phone"
        )
        keep = os.environ.get("TOVREK_SCREENSHOTS")
        if keep:
            Path(keep).mkdir(parents=True, exist_ok=True)
            shutil.copy(shot, Path(keep) / shot.name)
        assert shot.stat().st_size > 10_000  # a drawn page, not a blank one
    if not phone:
        browser.view(session, *DESKTOP)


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


def type_keys(browser, session, field, text):
    """Types `text` into a field key by key, as fast as a person types: each key's
    input event comes before the last key's figures are in."""
    browser.evaluate(
        session,
        f"""(() => {{
        delete document.body.dataset.updateMs;
        const input = document.getElementById({json.dumps(field)});
        for (const end of {json.dumps(list(range(1, len(text) + 1)))}) {{
            input.value = {json.dumps(text)}.slice(0, end);
            input.dispatchEvent(new Event('input'));
        }}
    }})()""",
    )


def status_after_a_while(browser, session, seconds=1.5):
    """The what-if status and whether the figures are greyed, some time after the figures
    came: a status still counting the seconds of a replaced request shows here."""
    time.sleep(seconds)
    return browser.evaluate(
        session,
        """[document.getElementById('whatif-status').textContent,
            document.getElementById('figures').classList.contains('stale'),
            document.getElementById('distribution-chart').classList.contains('stale')]""",
    )


def centre_of_cell(browser, session, chart, goal, max_loss):
    """The viewport point at the centre of a heat map's cell."""
    return browser.evaluate(
        session,
        f"""(() => {{
        const chart = document.getElementById({json.dumps(chart)});
        chart.scrollIntoView({{block: 'center'}});
        const layout = chart._fullLayout, box = chart.getBoundingClientRect();
        return [box.left + layout.xaxis._offset + layout.xaxis.l2p({goal}),
                box.top + layout.yaxis._offset + layout.yaxis.l2p({max_loss})];
    }})()""",
    )


def test_the_figures_shown_are_the_commands(browser, page, tmp_path):
    figures = exact()
    assert shown(browser, page, "fig-chance") == [
        f"{figures['percentage']:.4f} %",
        figures["goal_probability"],
    ]
    assert shown(browser, page, "fig-loss")[1] == figures["risk"]["expected_loss"]
    risk = figures["risk"]
    assert shown(browser, page, "fig-worst")[0] == (
        f"{risk['worst_final_balance']:.2f} (a loss of {risk['worst_loss']:.2f})"
    )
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


def test_typing_key_by_key_ends_with_the_newest_figures_and_their_time(browser, page):
    type_keys(browser, page, "goal", "35")
    browser.wait_until(page, "document.body.dataset.updateMs", "the figures of goal 35")
    status, greyed, chart_greyed = status_after_a_while(browser, page)
    assert re.fullmatch(r"updated in \d+ ms: .*", status), status
    assert not greyed and not chart_greyed
    assert shown(browser, page, "fig-chance")[1] == exact("--goal=35")["goal_probability"]
    # Nor does a replaced request's count come back in another view.
    browser.evaluate(page, "document.querySelector('nav button[data-view=grid]').click()")
    browser.evaluate(page, "document.querySelector('nav button[data-view=whatif]').click()")
    assert status_after_a_while(browser, page, 0.5)[0] == status


@pytest.mark.parametrize(
    "field, value, words",
    [
        ("base-unit", "0.001", "Base unit 0.001 is too small: "),
        ("base-unit", "1,5", "Base unit: not a number: '1,5'"),
        ("max-states", "10", "; a larger State budget may help"),
    ],
)
def test_a_refused_setting_shows_the_commands_error_in_the_pages_words(
    browser, page, field, value, words
):
    change(browser, page, field, value)
    error = browser.wait_until(
        page,
        """(() => {
        const error = document.getElementById('whatif-error');
        return !error.hidden && error.textContent;
    })()""",
        "the error",
    )
    assert words in error and "--" not in error.split("'")[0]
    # Back to a setting that has figures, for the next test.
    change(browser, page, field, {"base-unit": "1", "max-states": ""}[field])
    browser.wait_until(page, "document.body.dataset.updateMs", "the figures again")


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
    x, y = centre_of_cell(browser, page, "heat-chance", 40, 70)
    browser.command("Input.dispatchMouseEvent", page, type="mouseMoved", x=x, y=y)
    hover = browser.wait_until(
        page,
        "(document.querySelector('#heat-chance .hovertext') || {}).textContent",
        "the cell's figures on hover",
    )
    figures = exact("--goal=40", "--max-loss=70")
    assert hover.startswith("goal 40, loss limit 70")
    # The grid shown, to take away: every point in JSON, a row each in CSV.
    saved, table = browser.evaluate(
        page,
        """Promise.all(['download-grid-json', 'download-grid-csv'].map(
            (id) => document.getElementById(id).blob.text()))""",
    )
    points = json.loads(saved)
    assert any(p["goal"] == 40 and p["max_loss"] == 70 for p in points)
    assert table.startswith("rank,base_unit,") and table.count("\n") == len(points) + 1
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


def test_the_grid_says_why_a_cell_has_no_figures(browser, page):
    browser.evaluate(page, "document.querySelector('nav button[data-view=grid]').click()")
    browser.wait_until(page, "document.getElementById('heat-chance').data", "the heat maps")
    browser.evaluate(
        page,
        """(() => {
        const goals = document.getElementById('grid-goals');
        goals.value = '1,2,10';
        goals.dispatchEvent(new Event('input'));
        const unit = document.getElementById('grid-base-unit');
        unit.value = '5';
        unit.dispatchEvent(new Event('input'));
    })()""",
    )
    note = browser.wait_until(
        page, "document.getElementById('grid-note').textContent", "the grid's note"
    )
    assert note.startswith("Grey cells have no figures: ") and (
        "skipped (base unit above the goal)" in note
    )
    # The grey cells are drawn, with their reason on hover.
    skipped = browser.evaluate(page, "document.getElementById('heat-chance').data[1].text[0][0]")
    assert skipped.endswith("skipped (base unit above the goal)")
    browser.evaluate(
        page,
        """(() => {
        for (const [id, value] of [['grid-goals', '10:100:10'], ['grid-base-unit', '1']]) {
            const input = document.getElementById(id);
            input.value = value;
            input.dispatchEvent(new Event('input'));
        }
        document.querySelector('nav button[data-view=whatif]').click();
    })()""",
    )


def test_a_dry_run_is_drawn_with_its_stop_reason(browser, page, tmp_path):
    hidden = browser.evaluate(
        page,
        """(() => {
        document.querySelector('nav button[data-view=table]').click();
        return ['play-chart', 'batch-chart'].map((id) => document.getElementById(id).offsetHeight);
    })()""",
    )
    assert hidden == [0, 0]  # no empty chart frames before anything was played
    browser.evaluate(
        page,
        """(() => {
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
    assert re.search(r"on average \d+\.\d\d, a result of [-+]\d+\.\d\d a session", summary)
    # The batch's results replace the dry run's: no stop reason of the run above them.
    shown_now = browser.evaluate(
        page,
        """['stop-reason', 'play-chart', 'batch-chart'].map((id) => {
            const e = document.getElementById(id);
            return e.id === 'stop-reason' ? e.textContent : e.offsetHeight > 0;
        })""",
    )
    assert shown_now == ["", False, True]
    # Histograms of the final balances (by outcome) and of the spins, not box plots.
    traces = browser.evaluate(
        page, "document.getElementById('batch-chart').data.map((t) => [t.type, t.name])"
    )
    assert {kind for kind, _ in traces} == {"histogram"}
    assert {name.split(" (")[0] for _, name in traces} <= {"Won", "Lost", "Table Limit", "spins"}
    screenshot(browser, page, "table", tmp_path)


def test_every_view_works_on_a_phone(browser, phone, tmp_path):
    def fits():
        return browser.evaluate(
            phone,
            """(() => {
            const view = document.querySelector('.view:not([hidden])');
            const widths = Array.from(view.querySelectorAll('.results, .chart'))
                .filter((e) => e.offsetHeight > 0).map((e) => e.getBoundingClientRect().width);
            return [document.documentElement.scrollWidth, Math.min(...widths)];
        })()""",
        )

    # One column as wide as the screen: no sideways scrolling, no squeezed results.
    page_width, narrowest = fits()
    assert page_width <= PHONE[0] and narrowest >= 300
    screenshot(browser, phone, "what-if", tmp_path, phone=True)
    browser.evaluate(phone, "document.querySelector('nav button[data-view=grid]').click()")
    browser.wait_until(phone, "document.getElementById('heat-chance').data", "the heat maps")
    time.sleep(0.5)
    page_width, narrowest = fits()
    assert page_width <= PHONE[0] and narrowest >= 300
    screenshot(browser, phone, "grid", tmp_path, phone=True)
    # A tap on a cell loads its point, as a click does.
    x, y = centre_of_cell(browser, phone, "heat-chance", 40, 70)
    assert 0 < x < PHONE[0] and 0 < y < PHONE[1]
    browser.evaluate(phone, "delete document.body.dataset.updateMs")
    browser.tap(phone, x, y)
    browser.wait_until(phone, "!document.getElementById('view-whatif').hidden", "the what-if view")
    browser.wait_until(phone, "document.body.dataset.updateMs", "the tapped point's figures")
    assert browser.evaluate(
        phone, "['goal', 'max-loss'].map(id => document.getElementById(id).value)"
    ) == ["40", "70"]
    browser.evaluate(phone, "document.querySelector('nav button[data-view=table]').click()")
    page_width, _ = fits()
    assert page_width <= PHONE[0]


def test_the_column_maximum_shows_its_share_flat_betting_and_downloads(browser, page):
    change(browser, page, "whatif-column-max", "5")
    browser.wait_until(page, "document.body.dataset.updateMs", "the figures at a maximum of 5")
    figures = exact("--column-max=5")
    assert shown(browser, page, "fig-chance")[1] == figures["goal_probability"]
    assert shown(browser, page, "fig-limit") == [
        "67.8 % (column maximum 5.00)",
        figures["table_limit_probability"],
    ]
    assert shown(browser, page, "fig-flat")[0] == figures["risk"]["flat"]["line"]
    assert shown(browser, page, "fig-cost")[0] == (
        f"{figures['risk']['cost']}; flat betting: {figures['risk']['flat']['cost']}"
    )
    downloaded = browser.evaluate(
        page,
        """(async () => {
        // The page's own content policy keeps fetch() from blob: addresses; the link's
        // file is read as the browser saves it.
        const get = (id) => document.getElementById(id).blob.text();
        return [await get('download-figures-json'), await get('download-figures-csv')];
    })()""",
    )
    saved, table = downloaded
    assert json.loads(saved)["table_limit_probability"] == figures["table_limit_probability"]
    assert table.startswith("figure,value\n") and "table_limit_probability," in table
