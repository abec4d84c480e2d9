"""`tovrek-columns host install | check | uninstall`: the plug-in's modules in a host's folder,
the entry the installer module writes into the host's page, and taking both out again."""

import contextlib
import importlib.metadata
import json
import os
import shutil
import stat
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from support.command_line import run_command
from support.installer import (
    FIXTURES,
    built_module,
    host_page,
    locking_fails,
    on_disk,
    without_override,
)
from support.interpreters import installed_command, run_python
from tovrek_columns import cli, file_replace, host_files, page_protocol

MODULES = ["Tovrek_Columns", "Add_strategy_Tovrek_Columns"]
ANCHOR = '<option value="Quennel">Quennel</option> '
ENTRY = " " * 44 + '<option value="Tovrek Columns">Tovrek Columns</option>'
SCRIPT = installed_command()


def module_files():
    return sorted(built_module(name).name for name in MODULES)


def library_files():
    """The runtime DLLs the installed wheel vendors for the modules: none but on Windows."""
    return [build.file_name for build in host_files.vendored_libraries()]


def placed_files():
    return sorted([*library_files(), *module_files()])


def listed(text):
    """`text` with the entry after the first line holding the anchor."""
    line_end = text.index("\n", text.index(ANCHOR))
    return text[: line_end + 1] + ENTRY + "\n" + text[line_end + 1 :]


@pytest.fixture
def page_folder(tmp_path):
    """A host folder: the host's page and script, with the page's line ends as the installer
    writes them, so that an install and an uninstall give back the same bytes."""
    folder = tmp_path / "host"
    folder.mkdir()
    (folder / "index.html").write_bytes(on_disk(host_page()))
    shutil.copy(FIXTURES / "scripts.js", folder)
    return folder


def snapshot(folder):
    """Every file under `folder` with its bytes and permission bits."""
    found = {}
    for path in sorted(folder.rglob("*")):
        info = path.lstat()
        content = path.read_bytes() if path.is_file() and not path.is_symlink() else None
        found[str(path.relative_to(folder))] = (stat.S_IMODE(info.st_mode), content)
    return found


def host_command(capsys, *args):
    """The command run in this process: exit status, stdout, stderr."""
    status = cli.main(["host", *map(str, args)])
    out, err = capsys.readouterr()
    return status, out, err


def refused(capsys, *args):
    status, out, err = host_command(capsys, *args)
    assert status == 2 and out == "", (status, out, err)
    assert err.count("\n") == 1 and err.startswith("tovrek-columns: error: "), err
    return err


# --- install -------------------------------------------------------------------------------


def test_install_copies_both_modules_and_lets_the_copied_installer_list_the_strategy(
    capsys, page_folder
):
    script = (page_folder / "scripts.js").read_bytes()
    status, out, err = host_command(capsys, "install", page_folder)
    assert (status, err) == (0, "")
    lines = out.splitlines()
    installer = page_folder / built_module("Add_strategy_Tovrek_Columns").name
    assert lines == [
        *(f"copied {name} into {page_folder}" for name in library_files()),
        f"copied {built_module('Tovrek_Columns').name} into {page_folder}",
        f"copied {installer.name} into {page_folder}",
        f"imported {installer} in a fresh interpreter",
        "index.html lists Tovrek Columns directly after the Quennel line",
    ]
    assert (page_folder / "index.html").read_bytes() == on_disk(listed(host_page()))
    assert (page_folder / "scripts.js").read_bytes() == script
    for name in MODULES:
        assert (page_folder / built_module(name).name).read_bytes() == built_module(
            name
        ).read_bytes()
    assert sorted(os.listdir(page_folder)) == sorted(["index.html", "scripts.js", *placed_files()])

    status, out, err = host_command(capsys, "install", page_folder, "--json")
    assert (status, err) == (0, "")
    report = json.loads(out)
    assert report["ok"] is True
    assert [step.get("copied") for step in report["steps"][:-2]] == [False] * len(placed_files())
    assert report["steps"][-1]["step"] == "index.html lists Tovrek Columns already; left as it was"
    assert (page_folder / "index.html").read_bytes() == on_disk(listed(host_page()))


def test_the_console_script_installs_checks_and_uninstalls(page_folder):
    original = snapshot(page_folder)
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    for action, status in (("install", 0), ("check", 0), ("uninstall", 0), ("check", 1)):
        result = subprocess.run(
            [SCRIPT, "host", action, str(page_folder)],
            capture_output=True,
            text=True,
            env=environment,
            cwd=page_folder.parent,
            timeout=300,
        )
        assert (action, result.returncode, result.stderr) == (action, status, "")
    assert snapshot(page_folder) == original


@pytest.mark.parametrize(
    "action, output",
    [
        ("install", "in a code page without its letters"),
        ("install", "a closed pipe"),
        ("uninstall", "a closed pipe"),
    ],
)
def test_output_that_fails_never_leaves_the_host_folder_half_changed(tmp_path, action, output):
    """Piped, the output's encoding is the code page: a folder's letters outside it are
    written escaped. An output that fails (a closed pipe) fails once the folder is as the
    command leaves it, never between its steps."""
    folder = tmp_path / "Müller host"
    folder.mkdir()
    (folder / "index.html").write_bytes(on_disk(host_page()))
    if action == "uninstall":
        run_command("host", "install", folder, cwd=tmp_path)
    if output == "a closed pipe":
        reader, writer = os.pipe()
        os.close(reader)
        try:
            result = run_command("host", action, folder, cwd=tmp_path, stdout=writer)
        finally:
            os.close(writer)
        # Its reader gone, the command ends quietly, as after `| head`; Windows may report
        # the pipe as a plain write error instead.
        assert result.returncode == 1
        if sys.platform != "win32" or not result.stderr:
            assert result.stderr == ""
        else:
            assert result.stderr.startswith("tovrek-columns: error: cannot write the output: ")
            assert result.stderr.count("\n") == 1
    else:
        result = run_command(
            "host", action, folder, cwd=tmp_path, env={"PYTHONIOENCODING": "ascii"}
        )
        assert (result.returncode, result.stderr) == (0, "")
        assert "M\\xfcller host" in result.stdout
    check = run_command("host", "check", folder, cwd=tmp_path).stdout.splitlines()[-1]
    assert check == ("all in place" if action == "install" else "not all in place")
    if action == "uninstall":
        assert sorted(os.listdir(folder)) == ["index.html"]
        assert (folder / "index.html").read_bytes() == on_disk(host_page())


def long_paths_work():
    """Whether this system takes paths over 259 characters: everywhere but on a Windows whose
    long paths are not enabled."""
    from tovrek_columns.host_steps import _long_paths_enabled

    return os.name != "nt" or _long_paths_enabled()


def test_a_host_folder_whose_paths_are_too_long_for_the_system_is_refused_in_one_line(
    capsys, tmp_path
):
    folder = tmp_path.joinpath(*[f"a-rather-long-folder-name-{k:02}" for k in range(10)], "host")
    folder.mkdir(parents=True)
    (folder / "index.html").write_bytes(on_disk(host_page()))
    assert len(str(folder)) > 260
    if long_paths_work():
        assert host_command(capsys, "install", folder)[0] == 0
        status, out, _ = host_command(capsys, "check", folder)
        assert (status, out.splitlines()[-1]) == (0, "all in place")
        return
    for action in ("install", "check", "uninstall"):
        says = refused(capsys, action, folder)
        assert says.startswith(f"tovrek-columns: error: the path {folder} is too long: ")
        assert "over Windows' limit of 259 (MAX_PATH; long paths are not enabled" in says
    assert os.listdir(folder) == ["index.html"]


def page_variant(kind, folder):
    page = folder / "index.html"
    text = host_page()
    if kind == "no blank after the anchor":
        page.write_bytes(on_disk(text.replace(ANCHOR, ANCHOR.rstrip())))
        return "has no anchor line; the page needs a line holding " + repr(ANCHOR)
    if kind == "undecodable":
        # Bytes that no common default encoding decodes: 0x81 is undefined in cp1252 too.
        page.write_bytes(on_disk(text).replace(b"Table Control", b"Table \x81\xff Control"))
        return "does not decode as"
    if kind == "missing":
        page.unlink()
        return "there is no index.html in"
    if kind == "a folder":
        page.unlink()
        page.mkdir()
        return "is a folder, not the host's page"
    if kind == "a broken link":
        page.unlink()
        page.symlink_to(folder / "gone.html")
        return "is a broken link"
    raise ValueError(kind)


PAGE_KINDS = [
    "no blank after the anchor",
    "undecodable",
    "missing",
    "a folder",
    pytest.param(
        "a broken link",
        marks=pytest.mark.skipif(
            os.name == "nt", reason="symbolic links need privileges on Windows"
        ),
    ),
]


@pytest.mark.parametrize("kind", PAGE_KINDS)
def test_install_refuses_a_page_it_cannot_use_and_touches_nothing(capsys, page_folder, kind):
    says = page_variant(kind, page_folder)
    before = snapshot(page_folder)
    assert says in refused(capsys, "install", page_folder)
    assert snapshot(page_folder) == before


@pytest.mark.parametrize("where", ["missing", "a file"])
def test_install_refuses_a_host_folder_that_is_not_one(capsys, tmp_path, where):
    target = tmp_path / "host"
    if where == "a file":
        target.write_text("x")
    says = refused(capsys, "install", target)
    assert str(target) in says
    assert sorted(os.listdir(tmp_path)) == (["host"] if where == "a file" else [])


def test_install_refuses_another_build_unless_forced(capsys, page_folder):
    other = page_folder / built_module("Add_strategy_Tovrek_Columns").name
    other.write_bytes(b"an older build")
    before = snapshot(page_folder)
    says = refused(capsys, "install", page_folder)
    assert f"{other} is a different build of the plug-in; --force replaces it" in says
    assert snapshot(page_folder) == before

    status, out, err = host_command(capsys, "install", page_folder, "--force")
    assert (status, err) == (0, "")
    assert f"copied {other.name} into {page_folder}" in out.splitlines()
    assert other.read_bytes() == built_module("Add_strategy_Tovrek_Columns").read_bytes()
    assert (page_folder / "index.html").read_bytes().count(ENTRY.encode()) == 1


def test_the_installer_is_imported_from_the_host_folder_only(capsys, page_folder, monkeypatch):
    # The command's own interpreter would find the site-packages copy first.
    monkeypatch.setenv("PYTHONPATH", str(built_module("Add_strategy_Tovrek_Columns").parent))
    status, out, err = host_command(capsys, "install", page_folder)
    assert (status, err) == (0, "")
    assert (
        f"imported {page_folder / built_module('Add_strategy_Tovrek_Columns').name} in a fresh interpreter"
        in out
    )
    site_page = built_module("Add_strategy_Tovrek_Columns").parent / "index.html"
    assert not site_page.exists()


def test_a_failing_installer_puts_the_folder_back(capsys, page_folder, monkeypatch):
    # A module that does not load (another platform's, say): the copies are taken out again.
    build = host_files.installed_builds()
    broken = host_files.Build(build[1].module, page_folder.parent / build[1].file_name, "0")
    broken.source.write_bytes(b"not a module")
    monkeypatch.setattr(host_files, "installed_builds", lambda: [build[0], broken])
    before = snapshot(page_folder)
    status, out, err = host_command(capsys, "install", page_folder)
    assert status == 2 and out.splitlines()[-1] == "took the copied modules out again"
    assert err.count("\n") == 1 and "the installer failed: ImportError" in err
    assert snapshot(page_folder) == before


# --- the runtime the Windows wheel vendors ---------------------------------------------------

RUNTIME = "msvcp140-abc.dll"


class VendoringDistribution:
    """The installed distribution as the repaired Windows wheel leaves it: the C++ runtime under
    a hashed name in site-packages (or a `.libs` folder), and files that must stay behind."""

    def __init__(self, site, runtime_at):
        self.site = site
        names = [
            runtime_at,
            str(Path(runtime_at).parent / ".load-order-tovrek_columns-0.1.0"),
            "tovrek_columns/__init__.py",
            "tovrek_columns-0.1.0.dist-info/RECORD",
        ]
        self.files = [importlib.metadata.PackagePath(name) for name in names]
        for name in names:
            (site / name).parent.mkdir(parents=True, exist_ok=True)
            (site / name).write_bytes(b"MZ the runtime" if name == runtime_at else b"")

    def locate_file(self, path):
        return self.site / path


@pytest.fixture
def vendoring(tmp_path, monkeypatch):
    """Makes the installed distribution one that vendors the runtime at the given place."""
    real = importlib.metadata.distribution

    def make(runtime_at):
        fake = VendoringDistribution(tmp_path / "site", runtime_at)
        monkeypatch.setattr(
            importlib.metadata,
            "distribution",
            lambda name: fake if name == "tovrek-columns" else real(name),
        )
        return fake.locate_file(runtime_at)

    return make


@pytest.mark.parametrize("runtime_at", [RUNTIME, f"tovrek_columns.libs/{RUNTIME}"])
def test_the_vendored_runtime_goes_in_beside_the_modules_and_out_again(
    capsys, page_folder, vendoring, runtime_at
):
    runtime = vendoring(runtime_at)
    before = snapshot(page_folder)
    status, out, err = host_command(capsys, "install", page_folder)
    assert (status, err) == (0, "")
    assert out.splitlines()[:3] == [
        f"copied {name} into {page_folder}"
        for name in [RUNTIME, *(built_module(m).name for m in MODULES)]
    ]
    assert (page_folder / RUNTIME).read_bytes() == runtime.read_bytes()
    assert sorted(os.listdir(page_folder)) == sorted(
        ["index.html", "scripts.js", RUNTIME, *module_files()]
    )
    status, out, _ = host_command(capsys, "check", page_folder)
    assert status == 0 and f"ok    {RUNTIME}: the installed build" in out.splitlines()

    status, out, err = host_command(capsys, "uninstall", page_folder)
    assert (status, err) == (0, "")
    assert out.splitlines()[1:] == [
        *(f"removed {built_module(m).name}" for m in MODULES),
        f"removed {RUNTIME}",
    ]
    assert snapshot(page_folder) == before
    status, out, _ = host_command(capsys, "uninstall", page_folder)
    assert status == 0 and out.startswith("nothing to do")
    assert snapshot(page_folder) == before


def test_a_missing_or_other_runtime_is_found_and_put_right(capsys, page_folder, vendoring):
    runtime = vendoring(RUNTIME)
    host_command(capsys, "install", page_folder)
    placed = page_folder / RUNTIME
    placed.write_bytes(b"MZ another build")
    status, out, _ = host_command(capsys, "check", page_folder, "--json")
    assert status == 1
    assert json.loads(out)["libraries"] == [
        {"file": RUNTIME, "present": True, "installed_build": False}
    ]
    before = snapshot(page_folder)
    assert f"{placed} is a different build of the plug-in; --force replaces it" in refused(
        capsys, "install", page_folder
    )
    assert snapshot(page_folder) == before
    status, out, _ = host_command(capsys, "install", page_folder, "--force")
    assert status == 0 and out.splitlines()[0] == f"copied {RUNTIME} into {page_folder}"
    assert placed.read_bytes() == runtime.read_bytes()

    placed.unlink()
    status, out, _ = host_command(capsys, "check", page_folder)
    assert status == 1 and f"FAIL  {RUNTIME}: missing" in out.splitlines()
    status, out, _ = host_command(capsys, "install", page_folder)
    assert status == 0
    assert out.splitlines()[:2] == [
        f"copied {RUNTIME} into {page_folder}",
        f"{built_module('Tovrek_Columns').name} is there already, the installed build",
    ]
    assert placed.read_bytes() == runtime.read_bytes()


# --- check ---------------------------------------------------------------------------------


def test_check_tells_what_holds(capsys, page_folder):
    status, out, _ = host_command(capsys, "check", page_folder)
    assert status == 1
    assert out.splitlines() == [
        *(f"FAIL  {name}: missing" for name in library_files()),
        f"FAIL  {built_module('Tovrek_Columns').name}: missing",
        f"FAIL  {built_module('Add_strategy_Tovrek_Columns').name}: missing",
        "ok    index.html decodes as " + page_protocol.text_encoding(),
        "ok    index.html has the anchor line",
        "FAIL  index.html lists Tovrek Columns nowhere",
        "not all in place",
    ]
    host_command(capsys, "install", page_folder)
    status, out, _ = host_command(capsys, "check", page_folder, "--json")
    report = json.loads(out)
    assert status == 0 and report["ok"] is True
    assert [m["installed_build"] for m in report["modules"]] == [True, True]
    assert report["page"] == {
        "file": "index.html",
        "decodes": True,
        "problem": None,
        "anchor": True,
        "entries": 1,
        "after_anchor": True,
    }


@pytest.mark.parametrize(
    "change, finding",
    [
        (
            "two entries",
            "FAIL  index.html lists Tovrek Columns 2 times, directly after the Quennel line",
        ),
        (
            "entry elsewhere",
            "FAIL  index.html lists Tovrek Columns once, not directly after the Quennel line",
        ),
        ("other build", "FAIL  {module}: a different build"),
        ("undecodable", "FAIL  {page} does not decode as"),
    ],
)
def test_check_finds_what_is_wrong(capsys, page_folder, change, finding):
    host_command(capsys, "install", page_folder)
    page = page_folder / "index.html"
    text = page.read_bytes()
    entry_line = (ENTRY + os.linesep).encode()
    if change == "two entries":
        page.write_bytes(text.replace(entry_line, entry_line * 2))
    elif change == "entry elsewhere":
        page.write_bytes(text.replace(entry_line, b"").replace(b"</body>", entry_line + b"</body>"))
    elif change == "other build":
        (page_folder / built_module("Tovrek_Columns").name).write_bytes(b"other")
    else:
        page.write_bytes(text.replace(b"Table Control", b"Table \x81\xff Control"))
    before = snapshot(page_folder)
    status, out, _ = host_command(capsys, "check", page_folder)
    assert status == 1
    expected = finding.format(module=built_module("Tovrek_Columns").name, page=page)
    assert any(line.startswith(expected) for line in out.splitlines()), out
    assert snapshot(page_folder) == before


# --- uninstall -----------------------------------------------------------------------------


def test_install_then_uninstall_gives_back_the_folder_byte_for_byte(capsys, page_folder):
    (page_folder / "index.html").chmod(0o640)
    before = snapshot(page_folder)
    host_command(capsys, "install", page_folder)
    status, out, err = host_command(capsys, "uninstall", page_folder)
    assert (status, err) == (0, "")
    assert out.splitlines() == [
        "took the entry line out of index.html",
        *[f"removed {built_module(name).name}" for name in MODULES],
        *[f"removed {name}" for name in library_files()],
    ]
    assert snapshot(page_folder) == before

    status, out, err = host_command(capsys, "uninstall", page_folder)
    assert (status, err) == (0, "")
    assert (
        out
        == f"nothing to do: {page_folder} has no entry in index.html and none of the plug-in's modules\n"
    )
    assert snapshot(page_folder) == before


def test_uninstall_takes_out_every_line_that_holds_only_the_entry(capsys, page_folder):
    text = host_page().replace("\n", "\r\n")
    line_end = text.index("\r\n", text.index(ANCHOR)) + 2
    element = ENTRY.lstrip()
    entries = (
        ENTRY
        + "\r\n"  # as the installer writes it
        + "\t"
        + element
        + "\n"  # an editor's tab
        + " " * 40
        + element
        + "\r"  # indented otherwise
        + ENTRY
        + " \t\r\n"  # blanks after it
        + element
        + "\r\n"
    )  # no indentation
    page = page_folder / "index.html"
    page.write_bytes((text[:line_end] + entries + text[line_end:] + "\t" + element).encode())
    status, out, _ = host_command(capsys, "check", page_folder)
    assert "FAIL  index.html lists Tovrek Columns 6 times, directly after the Quennel line" in out
    status, out, _ = host_command(capsys, "uninstall", page_folder)
    assert status == 0 and out == "took 6 entry lines out of index.html\n"
    # The other lines and their line ends as they were.
    assert page.read_bytes() == (text[:line_end] + text[line_end:]).encode()
    status, out, _ = host_command(capsys, "check", page_folder)
    assert "FAIL  index.html lists Tovrek Columns nowhere" in out


def test_uninstall_says_when_the_entry_is_still_there(capsys, page_folder):
    host_command(capsys, "install", page_folder)
    page = page_folder / "index.html"
    commented = "<!-- " + ENTRY.lstrip() + " -->\n"  # a line no rewrite may drop
    page.write_bytes(page.read_bytes() + commented.encode())
    status, out, _ = host_command(capsys, "uninstall", page_folder)
    assert status == 1
    assert out.splitlines()[0] == "took the entry line out of index.html"
    assert out.splitlines()[-1] == (
        "index.html still lists Tovrek Columns, on a line that holds "
        "other text as well; take it out there by hand"
    )
    assert page.read_bytes().endswith(commented.encode())


def test_a_large_page_is_read_in_one_pass(page_folder):
    # 1,500,000 lines: seconds when each line is found once, hours when every line searches
    # the rest of the page again.
    page = page_folder / "index.html"
    text = host_page()
    line_end = text.index("\n", text.index(ANCHOR)) + 1
    page.write_bytes(
        on_disk(text[:line_end] + ENTRY + "\n" + "<p>x</p>\r" * 1_500_000 + text[line_end:])
    )
    code = f"""
        from pathlib import Path
        from tovrek_columns import page_protocol
        print(page_protocol.page_state(Path({str(page)!r})))
    """
    try:
        done = run_python(code, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("reading the page takes longer than a page's length")
    assert done.stdout == (
        "PageState(problem=None, entries=1, anchor=True, after_anchor=True)\n"
    ), done.stderr


def test_install_refuses_a_page_locked_for_ever_before_it_changes_anything(
    capsys, page_folder, monkeypatch
):
    lock = page_folder / ("index.html" + page_protocol.LOCK_SUFFIX)
    holder = os.open(lock, os.O_RDWR | os.O_CREAT)
    try:
        assert page_protocol._try_lock(holder)
        monkeypatch.setattr(page_protocol, "LOCK_PATIENCE", 0.2)
        before = snapshot(page_folder)
        says = refused(capsys, "install", page_folder)
        assert f"another process keeps {page_folder / 'index.html'} locked ({lock})" in says
        assert snapshot(page_folder) == before
    finally:
        os.close(holder)


@pytest.mark.skipif(os.name == "nt", reason="POSIX permission bits")
@pytest.mark.parametrize(
    "action, lock, says",
    [
        ("install", "page", "is read-only; the installer could not add the entry"),
        ("install", "folder", "cannot copy the module into the host folder"),
        ("uninstall", "page", "is read-only; the entry cannot be taken out"),
        ("uninstall", "folder", "is read-only: the plug-in's modules cannot be removed from it"),
    ],
)
def test_a_read_only_page_or_folder_is_refused_and_left_whole(
    capsys, page_folder, action, lock, says
):
    if action == "uninstall":
        host_command(capsys, "install", page_folder)
    target = page_folder / "index.html" if lock == "page" else page_folder
    target.chmod(0o444 if lock == "page" else 0o555)
    before = snapshot(page_folder)
    command = without_override([SCRIPT, "host", action, str(page_folder)])
    if command is None:
        page_folder.chmod(0o755)
        pytest.skip("running as root without setpriv to drop the override")
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=300)
    finally:
        page_folder.chmod(0o755)
    assert result.returncode == 2 and result.stdout == "", result
    assert result.stderr.count("\n") == 1 and says in result.stderr, result.stderr
    page_folder.chmod(0o555 if lock == "folder" else 0o755)
    try:
        assert snapshot(page_folder) == before
    finally:
        page_folder.chmod(0o755)


@pytest.mark.parametrize(
    "kind",
    [
        "undecodable",
        "a folder",
        pytest.param(
            "a broken link", marks=pytest.mark.skipif(os.name == "nt", reason="symbolic links")
        ),
    ],
)
def test_uninstall_refuses_a_page_it_cannot_read(capsys, page_folder, kind):
    host_command(capsys, "install", page_folder)
    says = page_variant(kind, page_folder)
    before = snapshot(page_folder)
    assert says in refused(capsys, "uninstall", page_folder)
    assert snapshot(page_folder) == before


def test_a_module_held_by_a_running_host_is_reported(capsys, page_folder, monkeypatch):
    host_command(capsys, "install", page_folder)
    real_remove = os.remove

    def held(path, *args, **kwargs):
        if Path(path).name == built_module("Tovrek_Columns").name:
            raise PermissionError(13, "Access is denied", str(path))
        return real_remove(path, *args, **kwargs)

    monkeypatch.setattr(os, "remove", held)
    status, out, err = host_command(capsys, "uninstall", page_folder)
    assert status == 2 and out == "took the entry line out of index.html\n"
    assert err.count("\n") == 1 and "cannot remove the module" in err
    assert "a running host holds the module" in err
    assert (page_folder / built_module("Tovrek_Columns").name).exists()
    monkeypatch.undo()
    status, out, _ = host_command(capsys, "uninstall", page_folder)
    removed = [*(built_module(name).name for name in MODULES), *library_files()]
    assert status == 0 and out == "".join(f"removed {name}\n" for name in removed)


def test_a_failed_rewrite_leaves_the_page_whole(capsys, page_folder, monkeypatch):
    host_command(capsys, "install", page_folder)
    page = (page_folder / "index.html").read_bytes()

    def refuse(source, destination):
        raise OSError(28, "No space left on device", destination)

    monkeypatch.setattr(os, "replace", refuse)
    assert "No space left on device" in refused(capsys, "uninstall", page_folder)
    assert (page_folder / "index.html").read_bytes() == page
    assert sorted(os.listdir(page_folder)) == sorted(["index.html", "scripts.js", *placed_files()])


@pytest.mark.parametrize("failures, succeeds", [(0, True), (3, True), (7, True), (8, False)])
def test_a_refused_replace_is_retried_for_about_a_second(tmp_path, monkeypatch, failures, succeeds):
    source, destination = tmp_path / "new", tmp_path / "old"
    source.write_text("new")
    destination.write_text("old")
    real_replace, attempts, pauses = os.replace, [], []

    def sharing_violation(a, b):
        attempts.append(a)
        if len(attempts) <= failures:
            raise PermissionError(13, "The process cannot access the file", str(b))
        real_replace(a, b)

    monkeypatch.setattr(os, "replace", sharing_violation)
    if succeeds:
        file_replace.replace_with_retry(source, destination, sleep=pauses.append)
        assert destination.read_text() == "new"
    else:
        with pytest.raises(PermissionError):
            file_replace.replace_with_retry(source, destination, sleep=pauses.append)
        assert destination.read_text() == "old"
    assert len(attempts) == min(failures, 7) + 1
    assert pauses == list(file_replace.REPLACE_PAUSES[: len(attempts) - 1])
    assert sum(file_replace.REPLACE_PAUSES) == pytest.approx(1.0)
    assert pauses == sorted(pauses)


def test_a_lock_that_cannot_be_taken_is_refused_and_the_page_left_whole(
    capsys, page_folder, monkeypatch
):
    host_command(capsys, "install", page_folder)
    before = snapshot(page_folder)
    error = locking_fails(monkeypatch)
    lock = os.path.realpath(page_folder / "index.html") + page_protocol.LOCK_SUFFIX
    says = refused(capsys, "uninstall", page_folder)
    assert says.startswith(f"tovrek-columns: error: cannot take the page's lock {lock}: {error}")
    assert {
        name: entry
        for name, entry in snapshot(page_folder).items()
        if not name.endswith(page_protocol.LOCK_SUFFIX)
    } == before


@pytest.mark.parametrize("held_for, succeeds", [(2, True), (None, False)])
def test_a_page_held_open_is_waited_for_then_refused_in_one_line(
    capsys, page_folder, monkeypatch, held_for, succeeds
):
    host_command(capsys, "install", page_folder)
    before = snapshot(page_folder)
    page = page_folder / "index.html"
    checks = []

    def held(path):
        checks.append(path)
        return held_for is None or len(checks) <= held_for

    monkeypatch.setattr(page_protocol, "held_open", held)
    monkeypatch.setattr(page_protocol, "HELD_OPEN_PATIENCE", 0.5 if held_for is None else 2.0)
    if succeeds:
        status, _, _ = host_command(capsys, "uninstall", page_folder)
        assert status == 0 and page.read_bytes() == on_disk(host_page())
    else:
        says = refused(capsys, "uninstall", page_folder)
        assert (
            says == f"tovrek-columns: error: another program holds {page} open; close it and "
            f"run again\n"
        )
        assert snapshot(page_folder) == before


# Another program that holds a page open, as Windows programs do (sharing what `how` says, or
# sharing all with a part of it locked), until its standard input ends.
HOLDER = """
import ctypes, sys
from ctypes import wintypes

kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
kernel32.CreateFileW.restype = wintypes.HANDLE
kernel32.CreateFileW.argtypes = [
    wintypes.LPCWSTR, wintypes.DWORD, wintypes.DWORD, wintypes.LPVOID,
    wintypes.DWORD, wintypes.DWORD, wintypes.HANDLE,
]
kernel32.LockFileEx.argtypes = [
    wintypes.HANDLE, wintypes.DWORD, wintypes.DWORD, wintypes.DWORD, wintypes.DWORD,
    ctypes.c_void_p,
]

class Overlapped(ctypes.Structure):
    _fields_ = [("internal", ctypes.c_void_p), ("internal_high", ctypes.c_void_p),
                ("offset", wintypes.DWORD), ("offset_high", wintypes.DWORD),
                ("event", wintypes.HANDLE)]

page, how = sys.argv[1:]
share = {"no sharing": 0, "read sharing": 1, "read and write sharing": 3, "a locked part": 7}[how]
GENERIC_READ, GENERIC_WRITE, OPEN_EXISTING = 0x80000000, 0x40000000, 3
handle = kernel32.CreateFileW(page, GENERIC_READ | GENERIC_WRITE, share, None, OPEN_EXISTING, 0, None)
if handle in (None, wintypes.HANDLE(-1).value):
    sys.exit(f"CreateFileW failed: {ctypes.get_last_error()}")
# The first kilobyte, exclusively: nobody else reads or writes it.
if how == "a locked part" and not kernel32.LockFileEx(handle, 0x3, 0, 1024, 0, ctypes.byref(Overlapped())):
    sys.exit(f"LockFileEx failed: {ctypes.get_last_error()}")
print("held", flush=True)
sys.stdin.read()
"""

HOLDS = ["no sharing", "read sharing", "read and write sharing", "a locked part"]


@contextlib.contextmanager
def held(page, how):
    holder = subprocess.Popen(
        [sys.executable, "-c", HOLDER, str(page), how],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert holder.stdout.readline() == "held\n", holder.communicate()
        yield holder
    finally:
        holder.kill()
        holder.wait()
        holder.stdin.close()
        holder.stdout.close()


def readable(page):
    try:
        page.read_bytes()
        return True
    except PermissionError:
        return False


WINDOWS_HOLDS = pytest.mark.skipif(
    os.name != "nt", reason="only Windows keeps a file that is open from being replaced"
)


@WINDOWS_HOLDS
@pytest.mark.parametrize("how", HOLDS)
@pytest.mark.parametrize("action", ["install", "uninstall", "check"])
def test_a_page_another_program_holds_open_is_waited_for_then_refused_and_left_whole(
    capsys, page_folder, monkeypatch, action, how
):
    """Whichever way another program holds the page (Windows errors 32 and 33), a command
    that cannot do its part waits for it, then says so in one line and leaves all as it was;
    `check` says so where it cannot read the page."""
    if action == "uninstall":
        host_command(capsys, "install", page_folder)
    before = snapshot(page_folder)
    page = page_folder / "index.html"
    monkeypatch.setattr(page_protocol, "HELD_OPEN_PATIENCE", 1.0)
    held_open = f"another program holds {page} open; close it and run again"
    with held(page, how):
        assert page_protocol.held_open(page)
        if action == "check":
            status, out, _ = host_command(capsys, "check", page_folder)
            blocks_reading = not readable(page)  # a lock keeps reading out, but not under Wine
        else:
            says = refused(capsys, action, page_folder)
    if action == "check":
        assert blocks_reading is (how == "no sharing") or how == "a locked part"
        assert (f"FAIL  {held_open}" in out.splitlines()) is blocks_reading
    else:
        assert says == f"tovrek-columns: error: {held_open}\n"
    assert snapshot(page_folder) == before
    assert not page_protocol.held_open(page)


@WINDOWS_HOLDS
@pytest.mark.parametrize("how", ["no sharing", "read sharing"])
def test_a_page_another_program_lets_go_of_in_time_is_installed(capsys, page_folder, how):
    page = page_folder / "index.html"
    with held(page, how) as holder:
        threading.Timer(1.0, holder.stdin.close).start()
        status, out, err = host_command(capsys, "install", page_folder)
    assert (status, err) == (0, "")
    assert page.read_bytes() == on_disk(listed(host_page()))


def test_uninstall_shares_the_installer_lock_and_clears_what_a_killed_rewrite_left(
    capsys, page_folder
):
    host_command(capsys, "install", page_folder)
    stale = page_folder / "index.html.tovrek-columns-k1lled00.tmp"
    stale.write_bytes(b"half a page")
    (page_folder / "tmpd8f0kq2z").write_text("another program's")
    status, _, _ = host_command(capsys, "uninstall", page_folder)
    assert status == 0
    assert sorted(os.listdir(page_folder)) == ["index.html", "scripts.js", "tmpd8f0kq2z"]


def test_a_module_held_by_a_running_host_keeps_install_from_changing_anything(
    capsys, page_folder, monkeypatch
):
    held = page_folder / built_module("Add_strategy_Tovrek_Columns").name
    held.write_bytes(b"the build the host has loaded")
    real_replace = os.replace

    def sharing_violation(source, destination):
        if Path(destination) == held:
            raise PermissionError(13, "The process cannot access the file", str(destination))
        real_replace(source, destination)

    monkeypatch.setattr(os, "replace", sharing_violation)
    monkeypatch.setattr(page_protocol.time, "sleep", lambda seconds: None)
    before = snapshot(page_folder)
    says = refused(capsys, "install", page_folder, "--force")
    assert "cannot copy the module into the host folder" in says and "a running host" in says
    assert snapshot(page_folder) == before
