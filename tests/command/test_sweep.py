"""What a session risks (the risk figures beside the exact chance) and the sweep
over base units, goals and loss limits, in process."""

import csv
import io
import os

import pytest

from support.command_line import checked
from support.plotting import kept_figures
from tovrek_columns import charts, cli, exact_figures, risk, sweep_grid
from tovrek_columns.commands import exact_options, sweep
from tovrek_columns.exact_odds import exact_odds

PNG = b"\x89PNG\r\n\x1a\n"


# --- the risk figures -------------------------------------------------------------------


def test_the_default_session_in_figures():
    figures = risk.figures(exact_odds(1, 100, 20, 50))
    assert round(figures["expected_loss"], 2) == 6.36
    assert round(figures["below_floor_probability"], 3) == 0.125
    assert figures["worst_final_balance"] == 27 and figures["worst_loss"] == 73
    assert figures["below_zero_probability"] == 0
    assert figures["summary"] == (
        "on average a session loses 6.36; it reaches +20.00 in 61.3 % of "
        "sessions and ends below the loss floor in 12.5 %"
    )
    # With the whole balance at stake the last stake can take the balance below zero.
    assert round(risk.figures(exact_odds(1, 100, 20, 100))["below_zero_probability"], 3) == 0.083


@pytest.mark.parametrize(
    "settings",
    [
        (1, 100, 20, 50),
        (2, 100, 50, 100),
        (5, 250, 40, 120),
        (1, 30, 7, 13),
        (0.5, 100, 20, 50),
    ],
)
def test_the_expected_loss_is_the_house_edge_of_the_expected_stakes(settings):
    # A column bet returns 36/37 of its stake on average; with whole units no
    # payout is rounded, so a session loses exactly 1/37 of what it stakes.
    figures = risk.figures(exact_odds(*settings))
    assert figures["expected_loss"] == pytest.approx(figures["expected_staked"] / 37, rel=1e-9)
    assert figures["house_edge"] == pytest.approx(1 / 37, rel=1e-9)


@pytest.mark.parametrize("base_unit, departs", [(1, False), (0.25, False), (0.005, True)])
def test_the_note_says_where_the_live_rule_pays_otherwise(base_unit, departs):
    note = risk.live_rule_note(base_unit)
    assert "column maximum" in note
    assert ("pays a win" in note) is departs


@pytest.mark.parametrize("settings, never", [((1, 100, 30, 0.5), True), ((1, 100, 20, 50), False)])
def test_a_run_that_never_bets_says_so(settings, never):
    figures = risk.figures(exact_odds(*settings))
    assert figures["never_bets"] is never
    assert (
        figures["summary"].startswith(
            "the run never bets: its first stake 1.00+1.00 needs a balance of 100.50 (loss floor 99.50 "
            "+ 1.00); the balance is 100.00"
        )
        is never
    )


@pytest.mark.parametrize(
    "chance, shown",
    [
        (5.5e-25, "< 0.001 %"),
        (0.0, "0.0 %"),
        (4.2e-5, "0.0042 %"),
        (0.613, "61.3 %"),
        (1 - 1e-9, "99.9 %+"),
        (1.0, "100.0 %"),
    ],
)
def test_a_chance_is_shown_in_plain_decimals(chance, shown):
    assert risk.percent(chance) == shown


# --- the sweep --------------------------------------------------------------------------


def sweep_args(*argv):
    args = cli.build_parser().parse_args(["sweep", *argv])
    return args.check(args)


def analysed(args):
    points = sweep_grid.grid(args.base_units, args.balance, args.goals, args.max_losses)
    return sweep_grid.run_points(points, args.max_states, args.workers)


def test_every_point_gets_its_own_figures_whatever_the_threads():
    args = sweep_args(
        "--base-units", "1,2", "--goals", "10:30:10", "--max-losses", "20,50", "--workers", "4"
    )
    points = analysed(args)
    assert [(p.base_unit, p.goal, p.max_loss) for p in points] == [
        (u, g, m) for u in (1, 2) for g in (10, 20, 30) for m in (20, 50)
    ]
    for point in points:
        assert point.status == "ok"
        assert point.risk == risk.figures(
            exact_odds(point.base_unit, 100, point.goal, point.max_loss)
        )


def test_the_default_budget_solves_a_grid_of_large_points():
    # 32 of these 50 points were over the old default of 5,000,000 states.
    args = sweep_args(
        *"--balance 1000 --base-units 1,2 --goals 100:500:100 --max-losses 200:1000:200".split()
    )
    assert args.max_states is None
    points = sweep_grid.run_points(
        sweep_grid.grid(args.base_units, args.balance, args.goals, args.max_losses),
        args.max_states,
        args.workers,
        threads=args.threads,
    )
    assert len(points) == 50 and all(p.status == "ok" for p in points)
    assert sum(p.states > 5_000_000 for p in points) >= 30


@pytest.mark.parametrize(
    "rank, key, best_first",
    [
        ("chance", "goal_probability", max),
        ("expected-loss", "expected_loss", min),
        ("below-floor", "below_floor_probability", min),
    ],
)
def test_points_are_ranked_and_those_over_the_budget_come_last_unranked(rank, key, best_first):
    args = sweep_args(
        *"--base-units 1,5 --goals 10,40 --max-losses 10,80 --max-states 3000 --rank".split(),
        rank,
    )
    order = sweep_grid.ranked(analysed(args), rank)
    solved = [p for p in order if p.solved]
    over = [p for p in order if not p.solved]
    assert over and all(p.status == "over the state budget" and p.rank is None for p in over)
    assert order[: len(solved)] == solved and [p.rank for p in solved] == list(
        range(1, len(solved) + 1)
    )
    values = [p.risk[key] for p in solved]
    assert values[0] == best_first(values)
    assert values == sorted(values, reverse=best_first is max)

    text = io.StringIO()
    sweep.print_table(order, args, 25, 0.1, text)
    assert "over the state budget of 3000 states" in text.getvalue()
    assert "best by " in text.getvalue()


@pytest.mark.parametrize(
    "balance, goal, max_loss, why",
    [
        (100, 10, 50, "above the goal"),
        (20, 30, 10, "above the balance"),
        (100, 30, 10, "above the loss limit"),
    ],
)
def test_the_sweep_skips_the_base_units_optimal_skips_and_says_why(balance, goal, max_loss, why):
    args = sweep_args(
        "--base-units",
        "1,25",
        "--balance",
        str(balance),
        "--goals",
        str(goal),
        "--max-losses",
        str(max_loss),
    )
    order = sweep_grid.ranked(analysed(args), "chance")
    skipped = f"skipped (base unit {why})"
    assert [(p.base_unit, p.rank, p.status) for p in order] == [(1, 1, "ok"), (25, None, skipped)]
    assert not order[1].solved
    text = io.StringIO()
    sweep.print_table(order, args, 25, 0.1, text)
    assert (
        f"  base unit 25.00, goal {goal:.2f}, max loss {max_loss:.2f}: {skipped}" in text.getvalue()
    )
    assert list(csv.DictReader(io.StringIO(sweep_grid.csv_text(order))))[1]["status"] == skipped

    optimal = checked(
        "--exact",
        "--balance",
        str(balance),
        "--goal",
        str(goal),
        "--max-loss",
        str(max_loss),
        command="optimal",
    )
    listing = io.StringIO()
    exact_options.print_optimal_figures(
        exact_figures.optimal_figures(optimal, [1, 25], 1, 50.0), listing
    )
    assert f"     25.00  {skipped}\n" in listing.getvalue()


@pytest.mark.parametrize(
    "units, goals, losses, head",
    [
        ("1", "10", "20", "sweep: 1 point (1 base unit x 1 goal x 1 loss limit), "),
        ("1,2", "10,20", "20,30", "sweep: 8 points (2 base units x 2 goals x 2 loss limits), "),
    ],
)
def test_the_sweep_counts_its_grid_in_words(units, goals, losses, head):
    args = sweep_args("--base-units", units, "--goals", goals, "--max-losses", losses)
    text = io.StringIO()
    sweep.print_table(sweep_grid.ranked(analysed(args), "chance"), args, 25, 0.1, text)
    assert text.getvalue().startswith(head)


def test_the_csv_has_one_row_per_point_with_every_figure():
    args = sweep_args(
        "--base-units", "1", "--goals", "10,20", "--max-losses", "10,80", "--max-states", "3000"
    )
    order = sweep_grid.ranked(analysed(args), "chance")
    rows = list(csv.DictReader(io.StringIO(sweep_grid.csv_text(order))))
    assert len(rows) == 4
    assert list(rows[0])[:4] == ["base_unit", "balance", "goal", "max_loss"]
    assert set(risk.FIELDS) <= set(rows[0])
    by_point = {(r["goal"], r["max_loss"]): r for r in rows}
    solved = by_point["10", "10"]
    odds = exact_odds(1, 100, 10, 10)
    assert float(solved["goal_probability"]) == odds.goal_probability
    assert solved["status"] == "ok"
    assert by_point["20", "80"]["status"] == "over the state budget"
    assert by_point["20", "80"]["expected_loss"] == ""


def test_heat_maps_are_drawn_per_base_unit(tmp_path):
    args = sweep_args(
        *"--base-units 1,2 --goals 10,20,30 --max-losses 10,20 --max-states 2000".split()
    )
    points = analysed(args)
    assert any(not p.solved for p in points)  # over-budget cells are drawn as such
    path = charts.plot_sweep(points, args.goals, args.max_losses, tmp_path / "sweep.png")
    assert path.read_bytes().startswith(PNG)


def test_the_heat_maps_also_map_the_chance_of_ending_below_the_floor(monkeypatch, tmp_path):
    kept = kept_figures(monkeypatch)
    args = sweep_args("--base-units", "1", "--goals", "10,20", "--max-losses", "10,20,30")
    points = analysed(args)
    charts.plot_sweep(points, args.goals, args.max_losses, tmp_path / "sweep.png")
    panels = [axes for axes in kept[-1].axes if axes.get_title()]
    assert [axes.get_title() for axes in panels] == [
        "base unit 1.00: chance of reaching the goal",
        "base unit 1.00: chance of ending below the floor",
        "base unit 1.00: expected loss",
    ]
    below = panels[1]
    at = {(p.goal, p.max_loss): p for p in points}
    # The cell of goal 20, loss limit 10: column 1, row 0.
    [labels] = [c for c in below.collections if hasattr(c, "cell_texts")]
    assert labels.cell_texts[1.5, 0.5] == f"{100 * at[20, 10].risk['below_floor_probability']:.0f}"


def test_the_heat_maps_read_plainly_and_frame_the_best_point(monkeypatch, tmp_path):
    kept = kept_figures(monkeypatch)
    args = sweep_args("--base-units", "1,5", "--goals", "1:20:1", "--max-losses", "10:100:10")
    points = analysed(args)
    best = sweep_grid.ranked(points, "chance")[0]
    charts.plot_sweep(points, args.goals, args.max_losses, tmp_path / "s.png", best, "chance")
    figure = kept[-1]
    renderer = figure.canvas.get_renderer()
    panels = [axes for axes in figure.axes if axes.get_title()]
    for axes in panels:
        # The goals along the axis stand apart, each label clear of the next.
        boxes = [label.get_window_extent(renderer) for label in axes.get_xticklabels()]
        assert len(boxes) <= charts.AXIS_LABELS
        assert all(a.x1 < b.x0 for a, b in zip(boxes, boxes[1:])), axes.get_title()
        # No note runs out of its cell: a skipped cell is plain grey.
        for labels in (c for c in axes.collections if hasattr(c, "cell_texts")):
            assert "skipped" not in labels.cell_texts.values()
    # The best point is framed in its base unit's three maps, and named.
    framed = [(axes, patch.get_xy()) for axes in panels for patch in axes.patches]
    spot = (args.goals.index(best.goal), args.max_losses.index(best.max_loss))
    assert [xy for _, xy in framed] == [spot] * 3
    assert {axes.get_title().split(":")[0] for axes, _ in framed} == {"base unit 1.00"}
    note = " ".join(text.get_text() for text in figure.texts)
    assert "framed: the best by chance, base unit 1.00, goal 1.00, max loss 100.00" in note
    assert "grey: 40 points skipped (base unit above the goal)" in note


def test_a_long_sweep_shows_its_progress_on_a_terminal_only(monkeypatch):
    class Terminal(io.StringIO):
        def isatty(self):
            return True

    monkeypatch.setattr(sweep_grid.Progress, "DELAY", 0)
    shown, hidden = Terminal(), io.StringIO()
    for stream in (shown, hidden):
        progress = sweep_grid.Progress(4, stream)
        for _ in range(4):
            progress.step()
        progress.close()
    assert shown.getvalue().split("\r")[1:] == [
        f"sweep [{'#' * (30 * i // 4)}{'.' * (30 - 30 * i // 4)}] {i}/4 points" for i in range(1, 4)
    ] + [f"sweep [{'#' * 30}] 4/4 points\n"]
    assert hidden.getvalue() == ""


def test_a_point_out_of_memory_is_marked_and_the_rest_go_on(monkeypatch):
    solve = sweep_grid.exact_odds

    def short_of_memory(base_unit, *args, **kwargs):
        if base_unit == 2:
            raise MemoryError
        return solve(base_unit, *args, **kwargs)

    monkeypatch.setattr(sweep_grid, "exact_odds", short_of_memory)
    args = sweep_args(
        "--base-units", "1,2,3", "--goals", "10", "--max-losses", "20", "--workers", "2"
    )
    order = sweep_grid.ranked(analysed(args), "chance")
    assert [(p.base_unit, p.status) for p in order] == [
        (1, "ok"),
        (3, "ok"),
        (2, sweep_grid.OUT_OF_MEMORY),
    ]
    text = io.StringIO()
    sweep.print_table(order, args, 25, 0.1, text)
    assert (
        f"not solved: base unit 2.00, goal 10.00, max loss 20.00: {sweep_grid.OUT_OF_MEMORY}"
        in text.getvalue().splitlines()
    )


def test_more_workers_than_cores_are_capped_with_a_note(capsys):
    cores = os.cpu_count() or 1
    args = sweep_args("--base-units", "1", "--workers", "100000")
    assert args.workers == cores
    assert capsys.readouterr().err == (
        f"tovrek-columns: note: --workers 100000 is more than the "
        f"{cores} cores; {cores} analyses run at once\n"
    )
