"""Importing the installer: the host's page gains the strategy's entry after
the Quennel entry, once; the module's lifecycle; the folder the page is looked
for in. Every case imports the built module in a fresh interpreter."""

import os
import shutil
import textwrap

import pytest

from support.installer import (
    FIXTURES,
    NAME,
    UNDECODABLE,
    built_module,
    host_page,
    interpreter_error,
    on_disk,
)
from support.interpreters import (
    SECOND_INTERPRETER_REFUSAL,
    in_second_interpreter,
    on_a_second_module_object,
    run_python,
)

ANCHOR = '<option value="Quennel">Quennel</option> '
ENTRY = '<option value="Tovrek Columns">Tovrek Columns</option>'
CODE1 = "\n" + " " * 44 + ENTRY + "\n"
ATTRIBUTES = [
    "os",
    "sys",
    "add_code_after_line",
    "add_code_after_two_lines",
    "add_code_after_three_lines",
    "code1",
    "base_path",
    "file_path_html",
    "file_path_js",
]


def patched(text):
    """`text` with the entry after the first line holding the anchor."""
    line_end = text.index("\n", text.index(ANCHOR))
    return text[:line_end] + CODE1 + text[line_end + 1 :]


def import_installer(folder, before="", after="", cwd=None):
    """Imports the module from `folder` in a fresh interpreter, with `before`
    and `after` run around the import; fails the test on an error exit."""
    code = "\n".join(
        [
            "import sys",
            f"sys.path.insert(0, {str(folder)!r})",
            textwrap.dedent(before),
            f"import {NAME} as m",
            f"assert m.__file__.startswith({str(folder)!r}), m.__file__",
            textwrap.dedent(after),
        ]
    )
    result = run_python(code, cwd=cwd or folder.parent)
    assert result.returncode == 0, result.stderr
    return result.stdout


OPEN_HOOK = """
    import os, re
    opened = []
    sys.addaudithook(lambda event, args: event == "open" and opened.append(args[0]))
"""


def test_import_lists_the_strategy_after_quennel(host_folder):
    script = (host_folder / "scripts.js").read_bytes()
    out = import_installer(
        host_folder,
        before=OPEN_HOOK,
        after="""
        import os as os_module
        print([name for name in vars(m) if not name.startswith("__")])
        print(repr((m.code1, m.base_path, m.file_path_html, m.file_path_js)))
        assert m.os is os_module and m.sys is sys
        assert m.__doc__ is None and m.add_code_after_line.__doc__ is None
        own = [p for p in opened if isinstance(p, str) and os.path.dirname(os.path.abspath(p)) == m.base_path]
        print(sorted({re.sub(r"-\\w+\\.tmp$", "-*.tmp", os.path.basename(p)) for p in own}))
    """,
    )
    lines = out.splitlines()
    assert lines[0] == repr(ATTRIBUTES)
    assert lines[1] == repr(
        (CODE1, str(host_folder), str(host_folder / "index.html"), str(host_folder / "scripts.js"))
    )
    assert lines[2] == repr(
        sorted(["index.html", "index.html.tovrek-columns-*.tmp", "index.html.tovrek-columns.lock"])
    ), "only the page, its replacement and the lock that serialises its rewrites are opened"
    assert len(lines) == 3, "nothing else is printed"
    assert (host_folder / "index.html").read_bytes() == on_disk(patched(host_page()))
    assert (host_folder / "scripts.js").read_bytes() == script
    assert sorted(os.listdir(host_folder)) == sorted(
        [built_module().name, "index.html", "scripts.js"]
    )


def test_the_page_gains_exactly_one_line(host_folder):
    import_installer(host_folder)
    before = on_disk(host_page()).splitlines(keepends=True)
    after = (host_folder / "index.html").read_bytes().splitlines(keepends=True)
    added = [line for line in after if line not in before]
    assert added == [b" " * 44 + ENTRY.encode() + os.linesep.encode()]
    position = after.index(added[0])
    assert ANCHOR.encode() in after[position - 1]
    assert after[:position] + after[position + 1 :] == before


def test_the_page_is_looked_for_in_the_bundle_folder_when_there_is_one(host_folder, tmp_path):
    bundle = tmp_path / "bundle"
    bundle.mkdir()
    shutil.copy(FIXTURES / "index.html", bundle)
    out = import_installer(
        host_folder,
        before=f"sys._MEIPASS = {str(bundle)!r}",
        after="print(m.base_path, m.file_path_html, m.file_path_js)",
    )
    assert out.split() == [str(bundle), str(bundle / "index.html"), str(bundle / "scripts.js")]
    assert (bundle / "index.html").read_bytes() == on_disk(patched(host_page()))
    assert (host_folder / "index.html").read_bytes() == (FIXTURES / "index.html").read_bytes()


def test_an_empty_bundle_folder_is_taken_as_given(host_folder, tmp_path):
    # Only a missing attribute selects the module's folder; "" joins to a
    # path relative to the working folder.
    work = tmp_path / "work"
    work.mkdir()
    shutil.copy(FIXTURES / "index.html", work)
    out = import_installer(
        host_folder, before='sys._MEIPASS = ""', after="print(repr(m.file_path_html))", cwd=work
    )
    assert out.strip() == repr("index.html")
    assert (work / "index.html").read_bytes() == on_disk(patched(host_page()))
    assert (host_folder / "index.html").read_bytes() == (FIXTURES / "index.html").read_bytes()


def page_variant(kind):
    text = host_page()
    if kind == "no blank after the anchor":
        return text.replace(ANCHOR, ANCHOR.rstrip()), None
    if kind == "anchor on several lines":
        second = text.replace('<select id="table"', '<select id="fallback"').replace(
            '<option value="lightning">Lightning</option>', ANCHOR.strip() + " "
        )
        assert second.count(ANCHOR) == 2 and second.index(ANCHOR) < text.index(ANCHOR)
        return second, patched(second)
    if kind == "crlf line ends":
        return text.replace("\n", "\r\n"), patched(text)
    if kind == "already listed":
        return patched(text), None
    if kind == "listed elsewhere":
        return text.replace("</select>", "    " + ENTRY + "\n</select>", 1), None
    raise ValueError(kind)


@pytest.mark.parametrize(
    "kind, printed",
    [
        (
            "no blank after the anchor",
            f"Target line '{ANCHOR}' not found in file. Code not added.\n",
        ),
        ("anchor on several lines", ""),
        ("crlf line ends", ""),
        ("already listed", ""),
        ("listed elsewhere", ""),
    ],
)
def test_host_pages(host_folder, kind, printed):
    text, expected = page_variant(kind)
    original = text.encode()
    (host_folder / "index.html").write_bytes(original)
    assert import_installer(host_folder) == printed
    assert (host_folder / "index.html").read_bytes() == (
        original if expected is None else on_disk(expected)
    )


def test_a_restarted_host_keeps_one_entry(host_folder):
    for _ in range(3):
        assert import_installer(host_folder) == ""
    page = (host_folder / "index.html").read_bytes()
    assert page == on_disk(patched(host_page()))
    assert page.count(ENTRY.encode()) == 1


def test_the_functions_still_add_again_when_called(host_folder):
    import_installer(
        host_folder, after="m.add_code_after_line(m.file_path_html, m.code1, " + repr(ANCHOR) + ")"
    )
    assert (host_folder / "index.html").read_bytes() == on_disk(patched(patched(host_page())))
    assert (host_folder / "index.html").read_bytes().count(ENTRY.encode()) == 2


def test_without_the_script_the_run_is_the_same(host_folder):
    (host_folder / "scripts.js").unlink()
    assert import_installer(host_folder, after="print(m.file_path_js)").strip() == str(
        host_folder / "scripts.js"
    )
    assert (host_folder / "index.html").read_bytes() == on_disk(patched(host_page()))
    assert not (host_folder / "scripts.js").exists()


@pytest.mark.parametrize("make", ["missing", "folder", "undecodable"])
def test_a_page_problem_is_printed_and_the_import_succeeds(host_folder, make):
    page = host_folder / "index.html"
    page.unlink()
    if make == "folder":
        page.mkdir()
    elif make == "undecodable":
        page.write_bytes(
            on_disk(host_page()).replace(b"Table Control", b"Table " + UNDECODABLE + b" Control")
        )
    before = sorted(os.listdir(host_folder))
    expected = interpreter_error(lambda: open(str(page)).readlines())
    assert import_installer(host_folder, after=f"assert sys.modules[{NAME!r}] is m") == expected
    assert sorted(os.listdir(host_folder)) == before


def test_a_second_import_in_the_same_process_runs_nothing(host_folder):
    out = import_installer(
        host_folder,
        after=f"""
        import importlib, shutil
        shutil.copy({str(FIXTURES / "index.html")!r}, m.file_path_html)
        import {NAME} as again
        assert again is m and importlib.reload(m) is m
        del sys.modules[{NAME!r}]
        import {NAME} as after_removal
        assert after_removal is m and after_removal.add_code_after_line is m.add_code_after_line
    """,
    )
    assert out == ""
    assert (host_folder / "index.html").read_bytes() == (FIXTURES / "index.html").read_bytes()


def test_the_insertion_uses_the_module_globals_of_that_moment(host_folder):
    # os.path.join runs between binding and the insertion; the module is
    # already listed in sys.modules then, so it can be rebound there.
    out = import_installer(
        host_folder,
        before=f"""
        import os.path
        real_join = os.path.join
        joined, calls = [], []
        def join(*parts):
            joined.append(parts[1:])
            if parts[1:] == ("scripts.js",):
                module = sys.modules[{NAME!r}]
                module.code1 = "\\nREBOUND\\n"
                module.add_code_after_line = lambda *args: calls.append(args)
            return real_join(*parts)
        os.path.join = join
    """,
        after="""
        os.path.join = real_join
        print(joined[-2:])
        print(calls == [(m.file_path_html, "\\nREBOUND\\n", %r)])
    """
        % ANCHOR,
    )
    assert out.splitlines() == ["[('index.html',), ('scripts.js',)]", "True"]
    assert (host_folder / "index.html").read_bytes() == (FIXTURES / "index.html").read_bytes()


@pytest.mark.parametrize("bundle", [None, "BUNDLE"])
def test_a_module_without_a_file_fails_to_load_and_can_be_imported_later(
    host_folder, tmp_path, bundle
):
    setting = "" if bundle is None else f"sys._MEIPASS = {str(host_folder)!r}"
    out = import_installer(
        host_folder,
        before=f"""
        import importlib.util
        {setting}
        spec = importlib.util.find_spec({NAME!r})
        broken = spec.loader.create_module(spec)
        del broken.__file__
        try:
            spec.loader.exec_module(broken)
        except NameError as error:
            print(error)
        assert {NAME!r} not in sys.modules
        print(open({str(host_folder / "index.html")!r}).read() == open({str(FIXTURES / "index.html")!r}).read())
    """,
        after="print(m is not broken)",
    )
    assert out.splitlines() == ["name '__file__' is not defined", "True", "True"]
    assert (host_folder / "index.html").read_bytes() == on_disk(patched(host_page()))


@pytest.mark.parametrize(
    "value, message",
    [
        ("None", "TypeError: expected str, bytes or os.PathLike object, not NoneType"),
        ("5", "TypeError: expected str, bytes or os.PathLike object, not int"),
    ],
)
def test_a_failing_body_leaves_the_module_importable_again(host_folder, value, message):
    out = import_installer(
        host_folder,
        before=f"""
        sys._MEIPASS = {value}
        try:
            import {NAME}
        except Exception as error:
            print(type(error).__name__ + ": " + str(error))
        assert {NAME!r} not in sys.modules
        del sys._MEIPASS
    """,
        after="print(m.base_path)",
    )
    assert out.splitlines() == [message, str(host_folder)]
    assert (host_folder / "index.html").read_bytes() == on_disk(patched(host_page()))


def test_execution_on_a_second_module_object_is_refused(host_folder):
    out = import_installer(
        host_folder, before=on_a_second_module_object(NAME), after="assert m is first"
    )
    assert out.strip() == (
        f"Module '{NAME}' has already been imported. Re-initialisation is not supported."
    )
    assert (host_folder / "index.html").read_bytes().count(ENTRY.encode()) == 1


def test_a_second_interpreter_is_refused(host_folder):
    out = import_installer(
        host_folder,
        after=in_second_interpreter(
            f"import sys; sys.path.insert(0, {str(host_folder)!r}); import {NAME}"
        ),
    )
    assert out.strip() == SECOND_INTERPRETER_REFUSAL


def test_member_of_a_package_is_also_listed_under_its_bare_name(host_folder, tmp_path):
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    shutil.move(host_folder / built_module().name, package)
    shutil.move(host_folder / "index.html", package)
    code = f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        import pkg.{NAME} as member
        assert member.__name__ == "pkg.{NAME}" and member.__package__ == "pkg"
        assert member.add_code_after_line.__module__ == "pkg.{NAME}"
        assert not hasattr(member, "__path__")
        assert sys.modules["{NAME}"] is member
        import {NAME}
        assert {NAME} is member
        print(member.base_path)
    """
    result = run_python(code, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(package)
    assert (package / "index.html").read_bytes() == on_disk(patched(host_page()))
