"""The installer's rewrite of a page under a hostile file system: a replace the platform refuses
for a while, a folder that takes no new file, a run killed in the middle of a rewrite, and several
hosts starting at once."""

import contextlib
import io
import os
import re
import shutil
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from support.installer import (
    FIXTURES,
    NAME,
    built_module,
    load_installer,
    locking_fails,
    without_override,
)
from support.interpreters import child_environment

ANCHOR = '<option value="Quennel">Quennel</option> '
ENTRY = '<option value="Tovrek Columns">Tovrek Columns</option>'
# What a rewrite of page.txt may leave beside it while it runs: its new file and its lock.
TEMPORARY = re.compile(r"page\.txt\.tovrek-columns-\w+\.tmp")


@pytest.fixture(scope="module")
def installer(tmp_path_factory):
    return load_installer(tmp_path_factory.mktemp("installer-run"))


def page(folder, text="a\nb\n"):
    path = folder / "page.txt"
    path.write_bytes(text.replace("\n", os.linesep).encode())
    return path


def on_disk(text):
    return text.replace("\n", os.linesep).encode()


def call(installer, *args):
    with contextlib.redirect_stdout(io.StringIO()) as printed:
        assert installer.add_code_after_line(*args) is None
    return printed.getvalue()


def host_with_page(folder):
    folder.mkdir()
    shutil.copy(built_module(), folder)
    shutil.copy(FIXTURES / "index.html", folder)
    return folder


def patched_page():
    text = (FIXTURES / "index.html").read_text(encoding="utf-8")
    line_end = text.index("\n", text.index(ANCHOR))
    return on_disk(text[: line_end + 1] + " " * 44 + ENTRY + "\n" + text[line_end + 1 :])


def python(code, *args):
    environment = child_environment()
    return [sys.executable, "-c", textwrap.dedent(code), *map(str, args)], environment


# --- a replace the platform refuses for a while ----------------------------------------------


@pytest.mark.parametrize("refusals", [3, None])
def test_a_sharing_violation_on_replace_is_retried_for_about_a_second(
    installer, tmp_path, monkeypatch, refusals
):
    path = page(tmp_path)
    real_replace, attempts, pauses = os.replace, [], []

    def held_open(source, destination):
        attempts.append(Path(source).name)
        if refusals is None or len(attempts) <= refusals:
            raise PermissionError(13, "The process cannot access the file", destination)
        real_replace(source, destination)

    monkeypatch.setattr(os, "replace", held_open)
    monkeypatch.setattr(time, "sleep", pauses.append)
    printed = call(installer, str(path), "X", "a")
    assert os.listdir(tmp_path) == [path.name]
    assert all(TEMPORARY.fullmatch(name) for name in attempts), attempts
    if refusals is not None:
        assert printed == "" and path.read_bytes() == on_disk("aXb\n")
        assert pauses == [0.01, 0.02, 0.04]
    else:
        assert (
            printed == f"An error occurred: [Errno 13] The process cannot access the file: "
            f"{os.path.realpath(path)!r}\n"
        )
        assert path.read_bytes() == on_disk("a\nb\n")
        assert len(attempts) == 8 and pauses == sorted(pauses) and sum(pauses) == pytest.approx(1.0)


# --- a lock that cannot be taken ----------------------------------------------------------


def test_a_lock_that_cannot_be_taken_is_reported_and_the_page_left_as_it_was(
    installer, tmp_path, monkeypatch
):
    path = page(tmp_path)
    error = locking_fails(monkeypatch)
    printed = call(installer, str(path), "X", "a")
    lock = os.path.realpath(path) + ".tovrek-columns.lock"
    assert printed.startswith(f"An error occurred: cannot take the page's lock {lock}: {error}")
    assert printed.count("\n") == 1
    assert path.read_bytes() == on_disk("a\nb\n")
    assert set(os.listdir(tmp_path)) <= {path.name, Path(lock).name}


# --- a folder that takes no new file ---------------------------------------------------------


@pytest.mark.skipif(os.name == "nt", reason="POSIX permission bits")
def test_a_writable_page_in_a_folder_that_takes_no_new_file_is_written_in_place(tmp_path):
    host = host_with_page(tmp_path / "host")
    (host / "index.html").chmod(0o666)
    before = sorted(os.listdir(host))
    code, environment = python(
        f"""
        import sys
        sys.path.insert(0, sys.argv[1])
        import {NAME}
    """,
        host,
    )
    command = without_override(code)
    if command is None:
        pytest.skip("running as root without setpriv to drop the override")
    host.chmod(0o555)
    try:
        result = subprocess.run(
            command, capture_output=True, text=True, env=environment, timeout=120
        )
    finally:
        host.chmod(0o755)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert (host / "index.html").read_bytes() == patched_page()
    assert sorted(os.listdir(host)) == before


# --- a run killed in the middle of a rewrite -------------------------------------------------

KILLED_IN_A_REWRITE = """
    import contextlib, io, os, sys
    sys._MEIPASS = sys.argv[2]
    with contextlib.redirect_stdout(io.StringIO()):
        import Add_strategy_Tovrek_Columns as m
    def stuck(descriptor):
        print("writing", flush=True)
        sys.stdin.read()
    os.fsync = stuck
    m.add_code_after_line(sys.argv[1], "X", "a")
"""


def test_a_run_killed_in_a_rewrite_leaves_nothing_that_the_next_run_keeps(installer, tmp_path):
    folder = tmp_path / "pages"
    folder.mkdir()
    path = page(folder)
    (folder / "tmpd8f0kq2z").write_text("another program's")
    (folder / "other.txt.tovrek-columns-abcdefgh.tmp").write_text("another page's")
    code, environment = python(KILLED_IN_A_REWRITE, path, tmp_path)
    stuck = subprocess.Popen(
        code, env=environment, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    try:
        assert stuck.stdout.readline() == "writing\n"
    finally:
        stuck.kill()
        stuck.wait()
        stuck.stdin.close()
        stuck.stdout.close()
    left = sorted(
        set(os.listdir(folder))
        - {"page.txt", "tmpd8f0kq2z", "other.txt.tovrek-columns-abcdefgh.tmp"}
    )
    assert any(TEMPORARY.fullmatch(name) for name in left), left
    assert path.read_bytes() == on_disk("a\nb\n")

    assert call(installer, str(path), "Y", "a") == ""
    assert path.read_bytes() == on_disk("aYb\n")
    assert sorted(os.listdir(folder)) == [
        "other.txt.tovrek-columns-abcdefgh.tmp",
        "page.txt",
        "tmpd8f0kq2z",
    ]


# --- several hosts at once -------------------------------------------------------------------

# Each process waits for a common start and takes its time over reading the page: for the
# import, the first process writes before the others read the page a second time; for the calls,
# every process reads the page before any of them has written it.
AT_ONCE = """
    import builtins, contextlib, io, sys, time
    page, start, pauses, how, folder = sys.argv[1:6]
    pauses = [float(pause) for pause in pauses.split(",")]
    real_open = builtins.open
    def slow_open(file, mode="r", *args, **kwargs):
        if file == page and mode == "r" and pauses:
            time.sleep(pauses.pop(0))
        return real_open(file, mode, *args, **kwargs)
    builtins.open = slow_open
    time.sleep(max(0.0, float(start) - time.time()))
    if how == "import":
        sys.path.insert(0, folder)
        import Add_strategy_Tovrek_Columns
    else:
        sys._MEIPASS = folder
        with contextlib.redirect_stdout(io.StringIO()):
            import Add_strategy_Tovrek_Columns as m
        m.add_code_after_line(page, m.code1, sys.argv[6])
"""


@pytest.mark.parametrize("how, entries", [("import", 1), ("call", 8)])
def test_hosts_starting_at_once_leave_one_entry_and_lose_no_change(tmp_path, how, entries):
    host = host_with_page(tmp_path / "host")
    empty = tmp_path / "empty"
    empty.mkdir()
    start = time.time() + 2.0
    runs = []
    for number in range(8):
        pauses = f"0,{0.15 * number}" if how == "import" else "0.3"
        code, environment = python(
            AT_ONCE,
            host / "index.html",
            start,
            pauses,
            how,
            host if how == "import" else empty,
            ANCHOR,
        )
        runs.append(
            subprocess.Popen(
                code, env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
            )
        )
    results = [(run.communicate(timeout=120), run.returncode) for run in runs]
    assert all(result == (("", ""), 0) for result in results), results
    text = (host / "index.html").read_bytes()
    assert text.count(ENTRY.encode()) == entries
    lines = text.splitlines()
    anchor = next(i for i, line in enumerate(lines) if ANCHOR.encode() in line)
    assert all(ENTRY.encode() in line for line in lines[anchor + 1 : anchor + 1 + entries])
    assert sorted(os.listdir(host)) == sorted([built_module().name, "index.html"])
