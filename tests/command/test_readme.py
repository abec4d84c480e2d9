"""The README's first screen holds true: its example's output is the command's, its
pictures are in the repository, the sample spins file it names plays, and the plain
line about what every setting loses comes first."""

import re
from pathlib import Path

import pytest

from support.command_line import run_command, succeeded
from tovrek_columns.simulated_table import read_spins_file

ROOT = Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text(encoding="utf-8")
FIRST_SCREEN = README[: README.index("## What it is")]
PNG = b"\x89PNG\r\n\x1a\n"


def test_the_first_screen_says_what_every_setting_loses_before_anything_else():
    intro = FIRST_SCREEN[: FIRST_SCREEN.index("## What it answers")]
    assert "Every setting loses on average 1/37 (2.7 %) of what it stakes" in intro
    assert "not a way to win" in intro


def test_the_example_output_is_the_commands(tmp_path):
    [(argv, shown)] = re.findall(
        r"```console\n\$ tovrek-columns ([^\n]*)\n(.*?)```", FIRST_SCREEN, re.S
    )
    out = succeeded(run_command(*argv.split(), cwd=tmp_path), argv).stdout
    # The lines that carry the answer; the analysis's milliseconds vary from run to run.
    for key in ("exact chance:", "expected loss:", "in short:"):
        [line] = [line for line in shown.splitlines() if line.startswith(key)]
        assert line in out.splitlines(), "made again by scripts/readme_pictures.sh"


@pytest.mark.parametrize("picture", re.findall(r"\]\((docs/images/[^)]+)\)", FIRST_SCREEN))
def test_the_pictures_are_in_the_repository(picture):
    assert (ROOT / picture).read_bytes().startswith(PNG)


def test_the_sample_spins_file_is_one_the_command_plays():
    assert "examples/spins.csv" in FIRST_SCREEN
    numbers = read_spins_file(ROOT / "examples" / "spins.csv")
    assert len(numbers) == 2000 and set(numbers) == set(range(37))
