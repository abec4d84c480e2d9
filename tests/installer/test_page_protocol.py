"""The host page's protocol has two sides that must agree: the installer module's
(Add_strategy_Tovrek_Columns/) and the command's (tovrek_columns.page_protocol, which
`host check` and `host uninstall` use): the same names and lines, and one lock between them."""

import ast
import os
import re
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from support.interpreters import child_environment
from tovrek_columns import file_replace, page_protocol
from tovrek_columns.errors import Refused

NATIVE = Path(__file__).resolve().parents[2] / "Add_strategy_Tovrek_Columns"


def native_constant(name):
    """A constexpr string, double or array of doubles of the installer's sources."""
    text = "".join(path.read_text(encoding="utf-8") for path in sorted(NATIVE.glob("*.cpp")))
    string = re.search(rf'constexpr const char {name}\[\] =\s*((?:"(?:[^"\\]|\\.)*"\s*)+);', text)
    if string:
        return "".join(
            ast.literal_eval(part) for part in re.findall(r'"(?:[^"\\]|\\.)*"', string.group(1))
        )
    numbers = re.search(rf"constexpr double {name}(\[\])? =\s*\{{?([^;}}]*)\}}?;", text)
    assert numbers, f"{name} is not in {NATIVE}"
    values = tuple(float(value) for value in numbers.group(2).split(","))
    return values if numbers.group(1) else values[0]


@pytest.mark.parametrize(
    "name, command_side",
    [
        ("anchor_text", page_protocol.ANCHOR),
        ("entry_element", page_protocol.ENTRY_ELEMENT),
        ("entry_text", "\n" + page_protocol.ENTRY_LINE + "\n"),
        ("temporary_infix", page_protocol.TEMPORARY_INFIX),
        ("temporary_suffix", page_protocol.TEMPORARY_SUFFIX),
        ("lock_suffix", page_protocol.LOCK_SUFFIX),
        ("lock_patience", page_protocol.LOCK_PATIENCE),
        ("replace_pauses", file_replace.REPLACE_PAUSES),
    ],
)
def test_both_sides_name_and_write_the_same(name, command_side):
    assert native_constant(name) == command_side


# The installer's rewrite of a page in a child; with "stuck", it stops before its new file is
# synced (its lock held) until its standard input ends.
INSTALLER_REWRITE = """
    import contextlib, io, os, sys
    page, folder, how = sys.argv[1:4]
    sys._MEIPASS = folder
    with contextlib.redirect_stdout(io.StringIO()):
        import Add_strategy_Tovrek_Columns as installer
    if how == "stuck":
        real_fsync = os.fsync
        def stuck(descriptor):
            print("writing", flush=True)
            sys.stdin.read()
            real_fsync(descriptor)
        os.fsync = stuck
    print("started", flush=True)
    installer.add_code_after_line(page, "X", "a")
    print("done", flush=True)
"""


def installer_rewrite(tmp_path, page, how):
    empty = tmp_path / "no-page"
    empty.mkdir(exist_ok=True)
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(INSTALLER_REWRITE), str(page), str(empty), how],
        env=child_environment(),
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )


def finished(child):
    out, _ = child.communicate(timeout=60)
    return child.returncode, out


def test_the_installer_waits_for_the_commands_lock_and_the_command_for_the_installers(
    tmp_path, monkeypatch
):
    page = tmp_path / "page.txt"
    page.write_text("a\nb\n")
    target = os.fsdecode(os.path.realpath(page))

    # The command holds the lock: the installer's rewrite waits for it.
    with page_protocol.page_lock(target) as locked:
        assert locked
        child = installer_rewrite(tmp_path, page, "free")
        assert child.stdout.readline() == "started\n"
        time.sleep(1.0)
        assert child.poll() is None and page.read_text() == "a\nb\n"
    assert finished(child) == (0, "done\n")
    assert page.read_text() == "aXb\n"

    # The installer holds it: the command's rewrite does not go ahead.
    child = installer_rewrite(tmp_path, page, "stuck")
    try:
        assert child.stdout.readline() == "started\n"
        assert child.stdout.readline() == "writing\n"
        monkeypatch.setattr(page_protocol, "LOCK_PATIENCE", 0.3)
        with pytest.raises(Refused):
            page_protocol.rewrite(page, "the command's\n")
        assert page.read_text() == "aXb\n"
    finally:
        child.stdin.close()
        returncode = child.wait(timeout=60)
        child.stdout.close()
    assert returncode == 0 and page.read_text().count("X") == 2  # its rewrite went ahead after
    page_protocol.rewrite(page, "the command's\n")
    assert page.read_text() == "the command's\n"
