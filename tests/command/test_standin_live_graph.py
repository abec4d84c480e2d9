"""The stand-in live window: a chart of the balance per spin, rewritten at every update."""

import os
import stat
import sys
import types

import pytest
from PIL import Image  # a dependency of matplotlib

from support.command_line import folder_outside_the_code_page
from support.standin import load_standin

BLUE = (31, 119, 180)  # the balance line


def blue_pixels(path):
    with Image.open(path) as image:
        colours = image.convert("RGB").getcolors(1 << 24)
    return sum(
        count for count, colour in colours if sum(abs(a - b) for a, b in zip(colour, BLUE)) < 40
    )


def new_graph(module, starting_balance=100):
    return module.LiveGraph(
        "Live Stats", "Tovrek Columns", "assets/Rondavo_logo.ico", starting_balance
    )


def test_the_chart_is_drawn_at_once_and_rewritten_at_every_update(live_graph, tmp_path):
    path = tmp_path / "chart.png"
    graph = new_graph(live_graph)
    with Image.open(path) as image:
        assert image.format == "PNG" and image.size[0] > image.size[1] > 100
    drawn = [path.read_bytes()]
    spins, balances = [0], [100]
    for spin, balance in enumerate([98, 101, 99, 95, 101, 103], start=1):
        spins.append(spin)
        balances.append(balance)
        assert graph.update_graph("Tovrek Columns", spins, balances, 2) is None
        assert graph.keep_alive() is None
        drawn.append(path.read_bytes())
    assert len(set(drawn)) == len(drawn)  # every update changed the picture
    assert graph.updates == 6
    assert [p.name for p in tmp_path.iterdir()] == ["chart.png"]  # no partial file left


def test_the_balance_line_is_in_the_picture(live_graph, tmp_path):
    graph = new_graph(live_graph)
    alone = blue_pixels(tmp_path / "chart.png")
    graph.update_graph("Tovrek Columns", list(range(40)), [100 + (k % 9) for k in range(40)], 2)
    assert blue_pixels(tmp_path / "chart.png") > alone + 200


def test_start_goal_and_loss_floor_are_marked(live_graph):
    live_graph.configure(goal=20, max_loss=50)
    graph = new_graph(live_graph, 100)
    marked = {line.get_label(): line.get_ydata()[0] for line in graph.axes.lines[:-1]}
    assert marked == {"start 100.00": 100, "goal 120.00": 120, "loss floor 50.00": 50}
    low, high = graph.axes.get_ylim()
    assert low < 50 and high > 120


def test_without_a_goal_only_the_start_is_marked(live_graph):
    graph = new_graph(live_graph, 80)
    assert [line.get_label() for line in graph.axes.lines] == ["start 80.00", "tracked balance"]


def test_the_axes_grow_to_hold_every_point(live_graph):
    live_graph.configure(goal=10, max_loss=10)
    graph = new_graph(live_graph)
    spins = list(range(300))
    balances = [100 - k for k in range(300)]
    graph.update_graph("Tovrek Columns", spins, balances, 4)
    (x_low, x_high), (y_low, y_high) = graph.axes.get_xlim(), graph.axes.get_ylim()
    assert x_low <= 0 and x_high >= 299 and y_low < -199 and y_high > 110
    assert list(graph.spins) == spins and list(graph.balances) == balances


@pytest.mark.parametrize("name, magic", [("chart.png", b"\x89PNG"), ("chart.svg", b"<?xml")])
def test_the_picture_format_follows_the_file_name(live_graph, tmp_path, name, magic):
    live_graph.configure(image_path=tmp_path / name)
    graph = new_graph(live_graph)
    graph.update_graph("Tovrek Columns", [0, 1], [100, 102], 2)
    assert (tmp_path / name).read_bytes().startswith(magic)


@pytest.mark.parametrize(
    "spins, balances, stake, error",
    [
        ([0, 1], [100], 2, ValueError),
        ([0, "1"], [100, 98], 2, TypeError),
        ([0, 1], [100, None], 2, TypeError),
        ([0, 1], [100, 98], "2", TypeError),
    ],
)
def test_update_graph_refuses_points_it_cannot_draw(live_graph, spins, balances, stake, error):
    graph = new_graph(live_graph)
    with pytest.raises(error):
        graph.update_graph("Tovrek Columns", spins, balances, stake)


def window_library(monkeypatch, complaint):
    """tkinter in place of the real one (which not every Python has), whose window
    fails the test."""

    def no_window(*args, **kwargs):
        raise AssertionError(complaint)

    monkeypatch.setitem(
        sys.modules, "tkinter", types.SimpleNamespace(Tk=no_window, TclError=RuntimeError)
    )


def test_run_returns_at_once_without_a_display(live_graph, monkeypatch):
    window_library(monkeypatch, "a window was opened without a display")
    monkeypatch.setattr(live_graph.sys, "platform", "linux")
    monkeypatch.delenv("DISPLAY", raising=False)
    monkeypatch.delenv("WAYLAND_DISPLAY", raising=False)
    live_graph.configure(show_window=True)
    graph = new_graph(live_graph)
    assert graph.run() is None


def test_run_opens_no_window_unless_asked(live_graph, monkeypatch):
    window_library(monkeypatch, "a window was opened")
    monkeypatch.setenv("DISPLAY", ":0")
    assert new_graph(live_graph).run() is None


def test_the_host_module_loads_without_matplotlib(monkeypatch):
    import sys

    for name in ("matplotlib", "matplotlib.figure", "matplotlib.backends.backend_agg"):
        monkeypatch.setitem(sys.modules, name, None)  # makes the import fail
    module = load_standin("Live_Graph")
    with pytest.raises(ImportError):
        new_graph(module)


def test_updates_are_drawn_at_a_bounded_rate_and_always_at_the_end(live_graph, tmp_path):
    live_graph.configure(redraw_seconds=3600)
    graph = new_graph(live_graph)
    first = (tmp_path / "chart.png").read_bytes()
    spins, balances = [0], [100]
    for spin in range(1, 200):
        spins.append(spin)
        balances.append(100 + spin % 7)
        graph.update_graph("Tovrek Columns", spins, balances, 2)
    assert graph.updates == 199 and graph.drawings == 1
    assert (tmp_path / "chart.png").read_bytes() == first
    graph.run()
    assert graph.drawings == 2 and (tmp_path / "chart.png").read_bytes() != first
    assert list(graph._painter.line.get_xdata()) == spins


def test_the_chart_shows_the_table_balance_the_stakes_and_the_outcome(live_graph, tmp_path):
    table = [100, 98, 101, 97]
    live_graph.configure(goal=20, max_loss=50, table_balances=lambda: table)
    graph = new_graph(live_graph)
    graph.update_graph("Tovrek Columns", [0, 1], [100, 98], 2)
    graph.update_graph("Tovrek Columns", [0, 1, 2], [100, 98, 101], 4)
    graph.update_graph("Tovrek Columns", [0, 1, 2, 3], [100, 98, 101, 95], 0)
    live_graph.finish("Lost: the next stake 3+3 needs 53")
    labels = [line.get_label() for line in graph.axes.lines]
    assert labels == [
        "start 100.00",
        "goal 120.00",
        "loss floor 50.00",
        "table balance",
        "tracked balance",
    ]
    assert list(graph._painter.table_line.get_ydata()) == table
    # Handed over at points 1 and 2, before spins 2 and 3: drawn at those spins' numbers.
    stakes = graph._painter.stake_line.get_data()
    assert (list(stakes[0]), list(stakes[1])) == ([2, 3], [2, 4])  # the closing 0 is no bet
    assert graph._painter.outcome_text.get_text() == "Lost: the next stake 3+3 needs 53"
    assert "table 97.00" in graph._painter.status.get_text()


def test_the_chart_reads_plainly_with_a_long_outcome(live_graph, tmp_path):
    live_graph.configure(goal=20, max_loss=50, currency="EUR")
    graph = new_graph(live_graph)
    graph.update_graph("Tovrek Columns", list(range(10)), [100 + k % 3 for k in range(10)], 2)
    long = (
        "Lost: loss floor: the next stake 12.00+12.00 needs a balance of 62.00 (loss floor "
        "50.00 + 12.00); the balance is 61.00, and the words go on well past one line"
    )
    live_graph.finish(long)
    painter = graph._painter
    assert painter.axes.get_ylabel() == "balance (EUR)"
    assert painter.stake_axes.get_ylabel() == "stake (EUR)"
    # Whole spins on the axis, never 2.5.
    ticks = [tick for tick in painter.stake_axes.get_xticks() if tick == tick]
    assert ticks and all(float(tick).is_integer() for tick in ticks)
    # The outcome in at most two lines, inside the figure and above the legend.
    text = painter.outcome_text
    assert text.get_text().replace("\n", " ") == long and text.get_text().count("\n") <= 1
    renderer = painter.figure.canvas.get_renderer()
    box = text.get_window_extent(renderer)
    figure_box = painter.figure.bbox
    legend_box = painter.axes.get_legend().get_window_extent(renderer)
    assert figure_box.x0 <= box.x0 and box.x1 <= figure_box.x1
    assert box.y0 > legend_box.y1


def test_points_changed_behind_the_chart_are_checked_again(live_graph):
    graph = new_graph(live_graph)
    graph.update_graph("Tovrek Columns", [0, 1], [100, 98], 2)
    with pytest.raises(TypeError, match="balance point"):
        graph.update_graph("Tovrek Columns", [0, 1, 2], ["100", 98, 97], 2)


def test_a_child_process_draws_the_same_picture(live_graph, tmp_path):
    table = [100, 98, 101]
    points = ([0, 1, 2], [100, 98, 101])
    pictures = {}
    for background in (False, True):
        path = tmp_path / f"{background}.png"
        live_graph.configure(
            image_path=path,
            goal=20,
            max_loss=50,
            table_balances=lambda: table,
            background=background,
        )
        graph = new_graph(live_graph)
        graph.update_graph("Tovrek Columns", *points, 2)
        live_graph.finish("Won: goal reached")
        pictures[background] = path.read_bytes()
        assert [p.name for p in tmp_path.iterdir() if p.name.startswith(f".{path.name}")] == []
        live_graph.finish("Won: goal reached")  # nothing new: nothing drawn
        assert graph._painter is None or not background
    assert pictures[True] == pictures[False]


@pytest.mark.parametrize("refusals, replaced", [(3, True), (None, False)])
def test_a_chart_another_process_holds_is_replaced_once_it_lets_go(
    live_graph, tmp_path, monkeypatch, refusals, replaced
):
    """On Windows a picture that another process holds open cannot be replaced for a
    while (PermissionError): the rewrite is retried for about a second, and when the
    picture stays held the error stands with the picture as it was."""
    import os
    import time

    from tovrek_columns.file_replace import REPLACE_PAUSES

    path = tmp_path / "chart.png"
    graph = new_graph(live_graph)
    before = path.read_bytes()
    real_replace, attempts, pauses = os.replace, [], []

    def held(source, destination):
        if os.fspath(destination) == os.fspath(path):
            attempts.append(source)
            if refusals is None or len(attempts) <= refusals:
                raise PermissionError(13, "The process cannot access the file", str(destination))
        real_replace(source, destination)

    monkeypatch.setattr(os, "replace", held)
    monkeypatch.setattr(time, "sleep", pauses.append)
    if replaced:
        graph.update_graph("Tovrek Columns", [0, 1], [100, 104], 2)
        assert path.read_bytes() != before
        assert pauses == list(REPLACE_PAUSES[:refusals])
    else:
        with pytest.raises(PermissionError):
            graph.update_graph("Tovrek Columns", [0, 1], [100, 104], 2)
        assert path.read_bytes() == before
        assert pauses == list(REPLACE_PAUSES)
        assert sum(pauses) == pytest.approx(1.0)
    with Image.open(path) as image:
        image.verify()
    assert [p.name for p in tmp_path.iterdir()] == ["chart.png"]  # no partial file left


@pytest.mark.parametrize("background", [False, True])
def test_a_chart_its_run_let_go_of_is_finished(live_graph, tmp_path, background):
    """A run that ends on an error (the spins file used up) drops its chart without
    calling run(): finish() still draws its last update, and a child that draws is
    done with it, leaving no state file."""
    path = tmp_path / "chart.png"
    live_graph.configure(redraw_seconds=3600, background=background)
    graph = new_graph(live_graph)
    graph.update_graph("Tovrek Columns", list(range(13)), [100 + k for k in range(13)], 2)
    painter = graph._painter
    del graph
    try:
        assert live_graph.finish("end of spins file")
        if background:
            assert painter.process.poll() is not None  # the child has ended
    finally:
        if background and painter.process.poll() is None:
            painter.process.kill()
    [graph] = live_graph._graphs
    assert (graph.spins[-1], graph.balances[-1]) == (12, 112)
    assert blue_pixels(path) > 200
    assert [p.name for p in tmp_path.iterdir()] == ["chart.png"]


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX permission bits")
def test_the_chart_is_as_readable_as_any_new_file(live_graph, tmp_path):
    umask = os.umask(0o022)
    os.umask(umask)
    new_graph(live_graph)
    assert stat.S_IMODE((tmp_path / "chart.png").stat().st_mode) == 0o666 & ~umask


# --- the drawing child ---------------------------------------------------------------------


def leftovers(folder, picture="chart.png"):
    """What the chart's drawing left beside its picture: state files, partial pictures."""
    return sorted(p.name for p in folder.iterdir() if p.name.startswith(f".{picture}."))


def test_a_child_draws_into_a_folder_outside_the_code_page(live_graph, tmp_path):
    folder = folder_outside_the_code_page(tmp_path)
    live_graph.configure(image_path=folder / "chart.png", background=True)
    graph = new_graph(live_graph)
    graph.update_graph("Tovrek Columns", list(range(13)), [100 + k for k in range(13)], 2)
    assert live_graph.finish("Won: goal reached") and live_graph.problem() is None
    assert blue_pixels(folder / "chart.png") > 200
    assert leftovers(folder) == []


def sleeps(live_graph, monkeypatch):
    """Makes the drawing child one that never reads its lines and never ends."""
    monkeypatch.setattr(
        live_graph, "_child_command", lambda: [sys.executable, "-c", "import time; time.sleep(600)"]
    )


def in_time(action, seconds=60):
    """action() in a thread; fails when it has not returned within `seconds`."""
    import threading

    outcome = {}
    worker = threading.Thread(target=lambda: outcome.update(value=action()), daemon=True)
    worker.start()
    worker.join(seconds)
    assert not worker.is_alive(), f"{action} did not return within {seconds} s"
    return outcome.get("value")


@pytest.mark.parametrize(
    "fault, problem",
    [
        ("killed", r"the drawing process (was ended by SIGKILL|ended with exit status 1)$"),
        pytest.param(
            "stopped",
            r"the drawing process did not finish within 1 s$",
            marks=pytest.mark.skipif(sys.platform == "win32", reason="SIGSTOP is POSIX"),
        ),
        ("never reads", r"the drawing process did not finish within 1 s$"),
    ],
)
def test_a_drawing_child_that_is_killed_or_stuck_leaves_the_session_playing(
    live_graph, tmp_path, monkeypatch, fault, problem
):
    """The session's updates never wait for the child nor fail with it; finish() waits for
    the last picture a bounded time, ends the child and says why the picture is missing."""
    import re
    import signal

    monkeypatch.setattr(live_graph, "FINISH_PATIENCE", 1)
    if fault == "never reads":
        sleeps(live_graph, monkeypatch)
    live_graph.configure(background=True)
    graph = new_graph(live_graph)
    process = graph._painter.process
    if fault == "killed":
        process.kill()
        process.wait()
    elif fault == "stopped":
        os.kill(process.pid, signal.SIGSTOP)
    spins, balances = [0], [100]

    def play():
        # More lines than a pipe holds, for a child that reads none of them.
        for spin in range(1, 1500):
            spins.append(spin)
            balances.append(100 + spin % 7)
            graph.update_graph("Tovrek Columns", spins, balances, 2)

    in_time(play)
    assert in_time(lambda: live_graph.finish("Won: goal reached")) is False
    assert re.match(problem, live_graph.problem()), live_graph.problem()
    assert process.poll() is not None
    assert leftovers(tmp_path) == []


def test_ctrl_c_while_the_last_picture_is_awaited_ends_the_child_at_once(
    live_graph, tmp_path, monkeypatch
):
    sleeps(live_graph, monkeypatch)
    live_graph.configure(background=True)
    graph = new_graph(live_graph)
    process = graph._painter.process
    graph.update_graph("Tovrek Columns", [0, 1], [100, 102], 2)
    # Ctrl-C in the third of finish()'s short waits for the child. (A real interrupt from a
    # timer is lost now and then: one that lands in a finaliser is only reported.)
    short_waits, wait = [], process.wait

    def interrupted_wait(timeout=None):
        if timeout is not None:
            short_waits.append(timeout)
            if len(short_waits) == 3:
                raise KeyboardInterrupt
        return wait(timeout)

    monkeypatch.setattr(process, "wait", interrupted_wait)
    with pytest.raises(KeyboardInterrupt):
        live_graph.finish("Won: goal reached")
    assert process.poll() is not None
    assert live_graph.problem() == "interrupted"
    assert live_graph.finish("Won: goal reached") is False
    assert graph._painter is None  # nothing more is drawn
    assert leftovers(tmp_path) == []
