"""The exact figures as `estimate` and `optimal` ask for them: --exact, --plot and
--max-states, the figures beside the 1000-run estimate and the search's pick, and their
readable lines."""

import json
import re

import pytest

from support.command_line import checked, command_line
from tovrek_columns import exact_figures, settings
from tovrek_columns.commands import exact_options
from tovrek_columns.exact_odds import exact_odds, exact_optimal, wilson_interval

PNG = b"\x89PNG\r\n\x1a\n"


class TestCommandGlue:
    def test_exact_is_off_unless_asked(self):
        assert not exact_options.wanted(command_line())
        assert exact_options.wanted(command_line("--exact"))
        assert exact_options.wanted(command_line("--plot", "out.png"))

    @pytest.mark.parametrize(
        "argv, message",
        [
            (("--max-states", "0"), "--max-states must be positive"),
            (("--plot", "no/such/folder/x.png"), "there is no folder"),
            (("--plot", "x.unknown"), "the file name must end in one of"),
        ],
    )
    def test_bad_options_are_one_line_errors(self, argv, message):
        args = command_line(*argv)
        with pytest.raises(settings.SettingsError, match=message):
            args.check(args)

    def test_estimate_figures_beside_the_estimate(self, capsys, tmp_path):
        args = command_line("--base-unit", "2", "--plot", str(tmp_path / "p.png"))
        figures = exact_figures.estimate_figures(args.check(args), 60.1, args.plot)
        json.dumps(figures, allow_nan=False)
        probability = exact_odds(2, 100, 20, 50).goal_probability
        assert figures["goal_probability"] == probability
        estimate = figures["estimate"]
        assert estimate["successes"] == 601 and estimate["runs"] == 1000
        low, high = wilson_interval(601)
        assert estimate["wilson_95"] == [100 * low, 100 * high]
        assert estimate["covers_exact"] == (low <= probability <= high)
        assert (tmp_path / "p.png").read_bytes().startswith(PNG)
        exact_options.print_estimate_figures(figures)
        printed = capsys.readouterr().out
        assert f"{100 * probability:.4f}%" in printed and "Wilson" in printed
        assert re.search(
            r"^analysis: +\d+ states, \d+ peaks \(best balances the run can reach "
            r"with a fresh stake\), [\d.]+ ms$",
            printed,
            re.MULTILINE,
        )
        assert str(tmp_path / "p.png") in printed

    def test_over_the_budget_the_figures_give_the_budget_and_the_states_needed(self, capsys):
        args = checked(
            "--base-unit",
            "0.1",
            "--goal",
            "5",
            "--max-loss",
            "10",
            "--max-states",
            "10000",
            "--exact",
        )
        figures = exact_figures.estimate_figures(args, 50.0)
        assert figures["max_states"] == 10000 and figures["states_needed"] > 10000
        assert f"need {figures['states_needed']} states" in figures["error"]
        exact_options.print_estimate_figures(figures)
        [line] = capsys.readouterr().out.splitlines()
        assert line.startswith("exact chance:  no exact figures: ") and "--max-states" in line

    def test_optimal_figures_beside_the_search(self, capsys):
        args = checked("--exact", command="optimal")
        units = [0.5, 1, 2, 5, 10, 25]
        figures = exact_figures.optimal_figures(args, units, 5, 67.2)
        json.dumps(figures, allow_nan=False)
        search = exact_optimal(units, 100, 20, 50)
        assert figures["best"]["index"] == search.best_index
        assert figures["search"]["index"] == 3 and figures["search"]["successes"] == 672
        assert figures["search"]["exact_percentage"] == search.candidates[3].percentage
        assert [c["eligible"] for c in figures["candidates"]] == [True] * 5 + [False]
        exact_options.print_optimal_figures(figures)
        printed = capsys.readouterr().out
        assert "exact best" in printed and "the search's pick" in printed and "skipped" in printed
