"""The command's settings checks, in process: the grid lists and ranges, the
endless-run rule against the exact analysis, and the JSON writer."""

import argparse
import io
import json
import signal

import pytest

from tovrek_columns import _exact_odds, cli, output, settings


@pytest.mark.parametrize(
    "text, values",
    [
        ("0.5,1,2", [0.5, 1, 2]),
        (" 25 ", [25]),
        ("0.1:0.3:0.1", [0.1, 0.2, 0.3]),  # decimal steps: no 0.30000000000000004
        ("1:2:0.5", [1, 1.5, 2]),
        ("10:35:10", [10, 20, 30]),  # the stop is a bound, not always a value
        ("5:5:1", [5]),
        ("0.01:0.05:0.02", [0.01, 0.03, 0.05]),
    ],
)
def test_grid_values(text, values):
    result = settings.parse_amounts(text)
    assert result == values
    assert [type(v) for v in result] == [type(v) for v in values]


@pytest.mark.parametrize(
    "text, message",
    [
        ("1:2", "not a range start:stop:step"),
        ("2:1:1", "runs backwards"),
        ("1:2:0", "step of '1:2:0' must be positive"),
        ("1,,2", "not a list a,b,c"),
        ("1,x", "not a number: 'x'"),
        ("1,1.0", "names a value twice"),
        ("0:1000:0.5", "has 2001 values, more than 1000"),
        ("1:2:1e-999999", r"has about 1e\+999999 values, more than 1000"),
        ("1e400", "too large"),
        ("1,nan", "not a finite number"),
    ],
)
def test_grid_errors(text, message):
    with pytest.raises(argparse.ArgumentTypeError, match=message):
        settings.parse_amounts(text)


@pytest.mark.parametrize("base_unit", [0.001, 0.002, 0.0024, 0.0025, 0.0026, 0.005, 0.01, 1])
def test_a_base_unit_is_refused_exactly_when_its_run_never_ends(base_unit):
    try:
        _exact_odds.analyse(base_unit, 1, 0.05, 0.1, 1_000_000, "auto")
    except ValueError as error:
        assert "never" in str(error)
        endless = True
    else:
        endless = False
    if endless:
        with pytest.raises(settings.SettingsError, match="the run would never end"):
            settings.check_base_unit("--base-unit", base_unit)
    else:
        settings.check_base_unit("--base-unit", base_unit)


def test_the_parser_reports_one_line_instead_of_usage():
    with pytest.raises(settings.SettingsError, match=r"^argument --goal: too large: '1e400'"):
        cli.build_parser().parse_args(["estimate", "--goal", "1e400"])


@pytest.mark.parametrize(
    "argv, wanted",
    [
        (["estimate", "--json"], True),
        (["estimate", "--js"], True),
        (["estimate", "--j"], True),
        (["estimate"], False),
        (["estimate", "--", "--json"], False),
        (["estimate", "--jsonx"], False),
    ],
)
def test_json_is_seen_before_parsing(argv, wanted):
    assert output.wants_json(argv) is wanted


def test_json_is_written_whole_even_when_interrupted_while_writing():
    class Interrupting(io.StringIO):
        """A stream whose first write is interrupted by Ctrl-C."""

        def write(self, text):
            signal.raise_signal(signal.SIGINT)
            return super().write(text)

    stream = Interrupting()
    # Python's own handler, also when the run started with SIGINT ignored, as a
    # script's background job does.
    inherited = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            output.write_json({"rows": list(range(1000))}, stream)
        assert json.loads(stream.getvalue()) == {"rows": list(range(1000))}
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    finally:
        signal.signal(signal.SIGINT, inherited)


def test_a_value_that_cannot_be_written_leaves_nothing():
    stream = io.StringIO()
    with pytest.raises(ValueError):
        output.write_json({"ok": 1, "bad": float("nan")}, stream)
    assert stream.getvalue() == ""


# --- the page's fields and the command's options ------------------------------------


def _built(build, words=str):
    try:
        return build()
    except settings.SettingsError as error:
        return f"error: {words(error)}"


@pytest.mark.parametrize(
    "kind, body",
    [
        ("exact", {}),
        ("exact", {"base_unit": "0.5", "goal": " 35 ", "rule": "live"}),
        ("exact", {"goal": "-3"}),
        ("exact", {"balance": "lots"}),
        ("exact", {"rule": "other"}),
        ("exact", {"max_states": "0"}),
        ("exact", {"max_states": "x"}),
        ("exact", {"max_loss": "1e99"}),
        ("exact", {"goal": "5 --plot=/tmp/x.png"}),
        ("grid", {"base_unit": "1", "goals": "10,30", "max_losses": "20:60:20"}),
        ("grid", {"base_unit": "1", "goals": "10,10"}),
        ("grid", {"base_unit": "1", "currency": "XYZ"}),
        ("play", {"seed": "7", "goal": "30", "column_max": "250"}),
        ("play", {"base_unit": "0.3"}),
        ("play", {"seed": "-1"}),
        ("batch", {"sessions": "25", "seed": "3"}),
        ("batch", {"sessions": "0"}),
    ],
)
def test_the_page_builds_the_settings_the_command_builds(tmp_path, kind, body):
    from tovrek_columns.web import fields as web_fields

    command, fields, fixed = {
        "exact": ("estimate", web_fields.EXACT, ["--exact"]),
        "grid": ("sweep", web_fields.GRID, []),
        "play": ("play", web_fields.PLAY, ["--no-chart", "--speech=off", f"--out={tmp_path}"]),
        "batch": ("play", web_fields.BATCH, ["--no-chart", "--speech=off", f"--out={tmp_path}"]),
    }[kind]
    line = [command, *fixed] + [f"--{fields[name][2:]}={value}" for name, value in body.items()]

    def from_command():
        args = cli.build_parser().parse_args(line)
        return args.check(args)

    page = {
        "exact": lambda: web_fields.exact(body),
        "grid": lambda: web_fields.grid(body),
        "play": lambda: web_fields.play(body, tmp_path),
        "batch": lambda: web_fields.play(body, tmp_path, batch=True),
    }[kind]
    # The same settings, or the command's refusal in the page's words.
    assert _built(page) == _built(from_command, web_fields.page_words)


def test_the_sessions_defaults_are_the_simulated_tables():
    from tovrek_columns import simulated_table

    session = settings.SessionSettings()
    assert session.column_max == simulated_table.DEFAULT_LIMITS[simulated_table.COLUMN_LIMIT]
    assert session.currency in simulated_table.DEFAULT_CURRENCIES


@pytest.mark.parametrize(
    "kind, changes",
    [
        (settings.ExactSettings, {"goal": 30, "rule": "live", "column_max": 500}),
        (settings.GridSettings, {"goals": (10, 20), "workers": 2}),
        (settings.PlanSettings, {"goal": 20, "chance": 90, "base_units": (1, 2)}),
        (settings.SessionSettings, {"seed": 7, "out": "elsewhere", "balance": 200}),
    ],
)
def test_the_settings_behave_as_frozen_dataclasses_of_the_same_fields(kind, changes):
    import copy
    import dataclasses
    import pickle

    from tovrek_columns.frozen import fields

    twin = dataclasses.make_dataclass(
        kind.__name__,
        [(item.name, object, dataclasses.field(default=item.default)) for item in fields(kind)],
        frozen=True,
    )
    if issubclass(kind, settings.RunMoney):  # a base class's fields first
        assert fields(kind)[:4] == fields(settings.RunMoney)
    for made, reference in ((kind(), twin()), (kind(**changes), twin(**changes))):
        assert repr(made) == repr(reference)
        assert hash(made) == hash(dataclasses.astuple(reference))
        for again in (pickle.loads(pickle.dumps(made)), copy.deepcopy(made)):
            assert again == made and hash(again) == hash(made)
    changed = kind().replace(**changes)
    assert changed == kind(**changes) != kind()
    assert kind() == kind() and kind() != twin() and changed.replace() == changed
    for name in ("goal" if kind is not settings.GridSettings else "goals", "other"):
        with pytest.raises(AttributeError, match="cannot assign"):
            setattr(changed, name, 1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'nothing'"):
        kind(nothing=1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'nothing'"):
        changed.replace(nothing=1)


def test_a_default_built_later_is_the_classs_own_from_its_first_use():
    from pathlib import Path

    assert settings.SessionSettings.out == Path("tovrek-columns-out")
    assert settings.SessionSettings().out == Path("tovrek-columns-out")
    assert settings.Option(int) == settings.Option(parse=int, choices=None)
    with pytest.raises(TypeError, match="missing required argument 'parse'"):
        settings.Option()
