"""The installer's three insertion functions: where the text goes, what is
printed, the interpreter's own argument errors and text-file semantics, and a
rewrite that never loses the original file."""

import builtins
import contextlib
import functools
import io
import os
import random
import stat
import subprocess
import sys
import textwrap

import pytest

from support.interpreters import run_python
from support.installer import UNDECODABLE, interpreter_error, load_installer, without_override
from support.leaks import allocated_growth, counts_blocks


FUNCTIONS = ["add_code_after_line", "add_code_after_two_lines", "add_code_after_three_lines"]


@pytest.fixture(scope="module")
def installer(tmp_path_factory):
    return load_installer(tmp_path_factory.mktemp("installer-run"))


def write_bytes(path, data):
    path.write_bytes(data)
    return path


def page(tmp_path, text, name="page.txt"):
    """A file holding `text` with the platform's line ends, as the functions write them."""
    return write_bytes(tmp_path / name, text.replace("\n", os.linesep).encode())


def run(installer, function, *args, **kwargs):
    """Calls the function; returns its result and what it printed."""
    with contextlib.redirect_stdout(io.StringIO()) as printed:
        result = getattr(installer, function)(*args, **kwargs)
    return result, printed.getvalue()


def not_found(target):
    return f"Target line '{target}' not found in file. Code not added.\n"


# --- placement ----------------------------------------------------------------

PLACEMENTS = [
    # function, page, text, target, page afterwards (None: unchanged and the not-found line)
    ("add_code_after_line", "a\nb\nc\n", "\nX\n", "b", "a\nb\nX\nc\n"),
    ("add_code_after_line", "a\nb\nc\n", "X", "b", "a\nbXc\n"),  # continues the line
    ("add_code_after_line", "a\nb1\nb2\n", "\nX\n", "b", "a\nb1\nX\nb2\n"),  # first match only
    ("add_code_after_line", "a\nb", "\nX\n", "b", "a\nb\nX\n"),  # last line, no line end
    ("add_code_after_line", "a\nb", "X", "b", "a\nbX"),
    ("add_code_after_line", "a\nb\n", "\nX\n", "", "a\nX\nb\n"),  # empty target: first line
    ("add_code_after_line", "a\nb\n", "\nX\n", "a\n", "a\nX\nb\n"),  # the line end is tested
    ("add_code_after_line", "a\nb", "\nX\n", "b\n", None),
    ("add_code_after_line", "a\nb\n", "\nX\n", "a\nb", None),  # never across lines
    ("add_code_after_line", "Quennel\n", "\nX\n", "quennel", None),  # case-sensitive
    ("add_code_after_line", "xx<b> yy\n", "|", "<b> ", "xx<b> yy|"),  # anywhere in the line
    ("add_code_after_line", "", "\nX\n", "a", None),  # empty file
    ("add_code_after_line", "", "\nX\n", "", None),
    ("add_code_after_two_lines", "a\nb\nc\nd\n", "\nX\n", "b", "a\nb\nc\n\nX\nd\n"),
    ("add_code_after_two_lines", "a\nb\n", "\nX\n", "b", "a\nb\n\nX\n"),  # target on the last line
    ("add_code_after_two_lines", "a\nb", "\nX\n", "b", "a\nb\nX\n"),
    (
        "add_code_after_two_lines",
        "b\nb\nb\n",
        "X",
        "b",
        "b\nb\nXb\n",
    ),  # look-ahead line not retested
    ("add_code_after_two_lines", "a\n", "\nX\n", "z", None),
    ("add_code_after_three_lines", "t\n1\n2\n3\n4\n", "\nX\n", "t", "t\n1\n2\n3\n\nX\n4\n"),
    ("add_code_after_three_lines", "t\n1\n2\n3", "X", "t", "t\n1\n2\n3X"),
    ("add_code_after_three_lines", "a\nt\nz\n", "\nX\n", "t", "a\nt\n\nX\nz\n"),  # second-to-last
    ("add_code_after_three_lines", "t\n1\n2\n", "X", "t", "t\nX1\n2\n"),
    ("add_code_after_three_lines", "t\nt\nt\nt\nt\n", "X", "t", "t\nt\nt\nt\nXt\n"),
    ("add_code_after_three_lines", "a\n", "X", "t", None),
]


@pytest.mark.parametrize("function, before, text, target, after", PLACEMENTS)
def test_text_goes_where_the_function_places_it(
    installer, tmp_path, function, before, text, target, after
):
    path = page(tmp_path, before)
    original = path.read_bytes()
    result, printed = run(installer, function, str(path), text, target)
    assert result is None
    if after is None:
        assert printed == not_found(target)
        assert path.read_bytes() == original
    else:
        assert printed == ""
        assert path.read_bytes() == after.replace("\n", os.linesep).encode()
    assert sorted(os.listdir(tmp_path)) == [path.name], "no file is left beside the page"


def plain_python(function, file_path, code_to_add, target_line):
    """The functions' documented behaviour as plain Python, writing in place."""
    try:
        with open(file_path, "r") as file:
            lines = file.readlines()
        new_lines, found, i = [], False, 0
        while i < len(lines):
            line = lines[i]
            new_lines.append(line)
            if target_line in line and not found:
                if function == "add_code_after_line" and line.endswith("\n"):
                    new_lines[-1] = line[:-1]
                follow = {"add_code_after_two_lines": 1, "add_code_after_three_lines": 3}.get(
                    function, 0
                )
                if follow and i + follow < len(lines):
                    new_lines.extend(lines[i + 1 : i + 1 + follow])
                    i += follow
                new_lines.append(code_to_add)
                found = True
            i += 1
        if not found:
            print(f"Target line '{target_line}' not found in file. Code not added.")
            return
        with open(file_path, "w") as file:
            file.writelines(new_lines)
    except Exception as error:
        print(f"An error occurred: {error}")


@pytest.mark.parametrize("seed", range(4))
def test_random_files_come_out_as_plain_python_writes_them(installer, tmp_path, seed):
    rng = random.Random(seed)
    path = tmp_path / "page.txt"
    for _ in range(150):
        data = "".join(
            rng.choice(["a", "b", "ab", "\n", "\r\n", "\r", " "]) for _ in range(rng.randrange(12))
        )
        target = "".join(rng.choice(["a", "b", "\n", " "]) for _ in range(rng.randrange(3)))
        code = "".join(rng.choice(["X", "\n"]) for _ in range(rng.randrange(4)))
        function = rng.choice(FUNCTIONS)
        outcomes = []
        for implementation in (
            functools.partial(plain_python, function),
            getattr(installer, function),
        ):
            path.write_bytes(data.encode())
            with contextlib.redirect_stdout(io.StringIO()) as printed:
                implementation(str(path), code, target)
            outcomes.append((printed.getvalue(), path.read_bytes()))
        assert outcomes[1] == outcomes[0], (function, data, target, code)


def test_no_function_looks_for_an_earlier_insertion(installer, tmp_path):
    path = page(tmp_path, "<p> \nq\n")
    for text in ("\nfirst\n", "\nsecond\n"):
        run(installer, "add_code_after_line", str(path), text, "<p> ")
    assert path.read_bytes() == "<p> \nsecond\nfirst\nq\n".replace("\n", os.linesep).encode()


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("PAGE", "|", "b"), {}),
        ((), {"target_line": "b", "file_path": "PAGE", "code_to_add": "|"}),
        (("PAGE",), {"target_line": "b", "code_to_add": "|"}),
        (("PAGE", "|"), {"target_line": "b"}),
    ],
)
@pytest.mark.parametrize("function", FUNCTIONS)
def test_positional_and_keyword_arguments_bind_alike(installer, tmp_path, function, args, kwargs):
    path = page(tmp_path, "a\nb\nc\nd\ne\n")
    fill = lambda value: str(path) if value == "PAGE" else value
    result, printed = run(
        installer, function, *map(fill, args), **{k: fill(v) for k, v in kwargs.items()}
    )
    assert (result, printed) == (None, "")
    expected = {
        "add_code_after_line": "a\nb|c\nd\ne\n",
        "add_code_after_two_lines": "a\nb\nc\n|d\ne\n",
        "add_code_after_three_lines": "a\nb\nc\nd\ne\n|",
    }[function]
    assert path.read_bytes() == expected.replace("\n", os.linesep).encode()


@pytest.mark.parametrize("function", FUNCTIONS)
def test_paths_may_be_bytes_or_path_objects(installer, tmp_path, function):
    for kind in (os.fsencode, lambda p: p):
        path = page(tmp_path, "a\nb\n")
        assert run(installer, function, kind(path), "!", "a") == (None, "")
        assert b"!" in path.read_bytes()


# --- the interpreter's text-file semantics ----------------------------------------


@pytest.mark.parametrize(
    "raw",
    [
        b"one\r\ntwo\r\nthree\r\n",  # CR LF
        b"one\ntwo\nthree\n",  # LF
        b"one\rtwo\rthree\r",  # CR
        b"one\r\ntwo\rthree\n",  # mixed
    ],
)
def test_line_ends_are_read_universally_and_written_as_the_platform_separator(
    installer, tmp_path, raw
):
    path = write_bytes(tmp_path / "page.txt", raw)
    assert run(installer, "add_code_after_line", str(path), "\nX\n", "two") == (None, "")
    assert path.read_bytes() == "one\ntwo\nX\nthree\n".replace("\n", os.linesep).encode()


def test_a_carriage_return_inside_the_anchor_never_matches(installer, tmp_path):
    path = write_bytes(tmp_path / "page.txt", b"one\r\ntwo\r\n")
    assert run(installer, "add_code_after_line", str(path), "X", "one\r") == (
        None,
        not_found("one\r"),
    )
    assert path.read_bytes() == b"one\r\ntwo\r\n"


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("make", ["missing", "folder", "undecodable"])
def test_read_errors_are_printed_with_the_interpreter_text(installer, tmp_path, function, make):
    path = tmp_path / "page.txt"
    if make == "folder":
        path.mkdir()
    elif make == "undecodable":
        path.write_bytes(b"ok\n" + UNDECODABLE + b" bad\n")
    before = sorted(os.listdir(tmp_path))
    expected = interpreter_error(lambda: open(str(path)).readlines())
    assert run(installer, function, str(path), "X", "ok") == (None, expected)
    assert sorted(os.listdir(tmp_path)) == before, "no file is created"
    if make == "undecodable":
        assert path.read_bytes() == b"ok\n" + UNDECODABLE + b" bad\n"


def encode_error(text):
    """The interpreter's error for writing `text` in the default text encoding."""
    with open(os.devnull, "w") as sink:
        try:
            sink.write(text)
        except UnicodeEncodeError as error:
            return str(error)
    raise AssertionError(f"{text!r} is written without an error")


@pytest.mark.parametrize(
    "code_to_add, target, message",
    [
        ("X", 5, "'in <string>' requires string as left operand, not int"),
        (7, "b", "write() argument must be str, not int"),
        ("\udc80", "b", encode_error("\udc80")),
        (None, "b", "write() argument must be str, not None"),
    ],
)
@pytest.mark.parametrize("function", FUNCTIONS)
def test_errors_while_matching_or_writing_leave_the_file_whole(
    installer, tmp_path, function, code_to_add, target, message
):
    path = page(tmp_path, "a\nb\nc\nd\ne\n")
    original = path.read_bytes()
    assert run(installer, function, str(path), code_to_add, target) == (
        None,
        f"An error occurred: {message}\n",
    )
    assert path.read_bytes() == original
    assert os.listdir(tmp_path) == [path.name], "the new file is removed again"


@pytest.mark.parametrize("function", FUNCTIONS)
def test_the_not_found_line_shows_the_target_as_formatted(installer, tmp_path, function):
    # An empty file never tests the target, so any object reaches the message.
    path = page(tmp_path, "")

    class Shown:
        def __format__(self, format_spec):
            return f"shown[{format_spec}]"

    assert run(installer, function, str(path), "X", 5) == (None, not_found(5))
    assert run(installer, function, str(path), "X", Shown()) == (None, not_found("shown[]"))
    assert path.read_bytes() == b""


DEFAULT_ENCODING_CASE = """
    import contextlib, io, os, sys
    sys._MEIPASS = os.getcwd()
    with contextlib.redirect_stdout(io.StringIO()):
        import Add_strategy_Tovrek_Columns as m
    with open("utf8.txt", "wb") as f:
        f.write("caf\\u00e9\\nnext\\n".encode("utf-8"))
    with open("ascii.txt", "wb") as f:
        f.write(b"plain\\nnext\\n")
    m.add_code_after_line("utf8.txt", "!", "next")
    m.add_code_after_line("ascii.txt", "\\u00e9", "plain")
    with open("utf8.txt", "rb") as f, open("ascii.txt", "rb") as g:
        print(f.read(), g.read())
"""


@pytest.mark.skipif(
    os.name == "nt", reason="locale variables select the default encoding on POSIX only"
)
@pytest.mark.parametrize(
    "environment, expected",
    [
        (
            {"LC_ALL": "C", "PYTHONUTF8": "0"},
            [
                "An error occurred: 'ascii' codec can't decode byte 0xc3 in position 3: ordinal not in range(128)",
                "An error occurred: 'ascii' codec can't encode character '\\xe9' in position 0: "
                "ordinal not in range(128)",
                "b'caf\\xc3\\xa9\\nnext\\n' b'plain\\nnext\\n'",
            ],
        ),
        ({"PYTHONUTF8": "1"}, ["b'caf\\xc3\\xa9\\nnext!' b'plain\\xc3\\xa9next\\n'"]),
    ],
)
def test_files_use_the_default_text_encoding_with_strict_errors(tmp_path, environment, expected):
    result = run_python(DEFAULT_ENCODING_CASE, cwd=tmp_path, env=environment)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == expected


# --- argument errors ------------------------------------------------------------------


def model(file_path, code_to_add, target_line):
    pass


BAD_CALLS = [
    ((), {}),
    (("p",), {}),
    (("p", "c"), {}),
    (("p", "c", "t", 4), {}),
    (("p", "c", "t", 4, 5), {}),
    (("p", "c"), {"file_path": "p"}),
    (("p", "c", "t"), {"target_line": "t"}),
    (("p", "c"), {"target_line": "t", "code_to_add": "c"}),
    (("p", "c", "t"), {"x": 1}),
    (("p", "c", "t", 4), {"x": 1}),
    (("p", "c", "t", 4), {"file_path": 1}),
    (("p", "c", "t", 4), {"target_line": 1}),
    ((), {"code_to_add": "c"}),
    ((), {"target_line": "t"}),
    (("p",), {"target_line": "t"}),
    ((), {"file_path": "p", "code_to_add": "c", "bogus": 1, "target_line": "t"}),
    (("p",), {"code_to_add": "c", "target_line": "t", "file_path": "p"}),
    (("p", "c", "t"), {"y": 1, "x": 2}),
    ((), {"File_path": "p", "code_to_add": "c", "target_line": "t"}),
    (("p", "c", "t"), {1: 2}),
]


@pytest.mark.parametrize("args, kwargs", BAD_CALLS)
@pytest.mark.parametrize("function", FUNCTIONS)
def test_wrong_calls_raise_the_interpreter_own_type_error(
    installer, tmp_path, function, args, kwargs
):
    with pytest.raises(TypeError) as expected:
        model(*args, **kwargs)
    missing = str(tmp_path / "missing")
    args = tuple(missing if a == "p" else a for a in args)
    with contextlib.redirect_stdout(io.StringIO()) as printed, pytest.raises(TypeError) as raised:
        getattr(installer, function)(*args, **kwargs)
    assert str(raised.value) == str(expected.value).replace("model()", f"{function}()")
    assert printed.getvalue() == "", "nothing is read or printed"


# --- the rewrite ----------------------------------------------------------------------


@pytest.mark.skipif(os.name == "nt", reason="POSIX permission bits")
@pytest.mark.parametrize("mode", [0o600, 0o640, 0o664, 0o755])
def test_the_rewritten_file_keeps_its_permission_bits(installer, tmp_path, mode):
    path = page(tmp_path, "a\nb\n")
    path.chmod(mode)
    assert run(installer, "add_code_after_line", str(path), "X", "a") == (None, "")
    assert stat.S_IMODE(path.stat().st_mode) == mode
    assert path.read_bytes() == b"aXb\n"


@pytest.mark.skipif(not hasattr(os, "symlink") or os.name == "nt", reason="symbolic links")
def test_a_linked_file_is_changed_through_its_link(installer, tmp_path):
    real = page(tmp_path, "a\nb\n", name="real.txt")
    (tmp_path / "links").mkdir()
    link = tmp_path / "links" / "page.txt"
    link.symlink_to(real)
    assert run(installer, "add_code_after_line", str(link), "X", "a") == (None, "")
    assert link.is_symlink() and real.read_bytes() == b"aXb\n"
    assert sorted(os.listdir(tmp_path)) == ["links", "real.txt"]


READ_ONLY_CASE = """
    import contextlib, io, os, sys
    sys._MEIPASS = os.getcwd()
    with contextlib.redirect_stdout(io.StringIO()):
        import Add_strategy_Tovrek_Columns as m
    with open("page.txt", "w") as f:
        f.write("a\\nb\\n")
    os.chmod("page.txt", 0o444)
    try:
        open("page.txt", "w")
    except OSError as error:
        print(f"An error occurred: {error}")
    m.add_code_after_line("page.txt", "X", "a")
    with open("page.txt", "rb") as f:
        print(f.read(), sorted(os.listdir(".")))
"""


@pytest.mark.skipif(os.name == "nt", reason="POSIX permission bits")
def test_a_read_only_file_is_reported_and_left_alone(tmp_path):
    # Root writes anyway unless it gives up overriding file permissions.
    command = without_override([sys.executable, "-c", textwrap.dedent(READ_ONLY_CASE)])
    if command is None:
        pytest.skip("running as root without setpriv to drop the override")
    result = subprocess.run(command, capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert result.returncode == 0, result.stderr
    denied = "An error occurred: [Errno 13] Permission denied: 'page.txt'"
    assert result.stdout.splitlines() == [denied, denied, "b'a\\nb\\n' ['page.txt']"]


class FailingWrites:
    """Wraps the interpreter's open so that writing a file raises `error`
    after part of the text has gone out."""

    def __init__(self, monkeypatch, error):
        real_open = builtins.open
        self.opened = []

        def failing_open(file, mode="r", *args, **kwargs):
            handle = real_open(file, mode, *args, **kwargs)
            self.opened.append((file, mode))
            if mode != "w":
                return handle

            class Handle:
                def __getattr__(self, name):
                    return getattr(handle, name)

                def writelines(self, pieces):
                    handle.write(pieces[0])
                    handle.flush()
                    raise error

            return Handle()

        monkeypatch.setattr(builtins, "open", failing_open)


@pytest.mark.parametrize(
    "error, printed",
    [
        (
            OSError(28, "No space left on device"),
            "An error occurred: [Errno 28] No space left on device\n",
        ),
        (ValueError("half written"), "An error occurred: half written\n"),
    ],
)
@pytest.mark.parametrize("function", FUNCTIONS)
def test_a_failure_while_writing_leaves_the_original_whole(
    installer, tmp_path, monkeypatch, function, error, printed
):
    path = page(tmp_path, "a\nb\nc\nd\ne\n")
    original = path.read_bytes()
    writes = FailingWrites(monkeypatch, error)
    assert run(installer, function, str(path), "X", "a") == (None, printed)
    assert path.read_bytes() == original
    assert os.listdir(tmp_path) == [path.name]
    assert writes.opened[0] == (str(path), "r"), "read through the interpreter's open"


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_while_writing_reaches_the_caller_and_leaves_the_original_whole(
    installer, tmp_path, monkeypatch, error
):
    path = page(tmp_path, "a\nb\n")
    FailingWrites(monkeypatch, error())
    with contextlib.redirect_stdout(io.StringIO()) as printed, pytest.raises(error):
        installer.add_code_after_line(str(path), "X", "a")
    assert printed.getvalue() == ""
    assert path.read_bytes() == b"a\nb\n".replace(b"\n", os.linesep.encode())
    assert os.listdir(tmp_path) == [path.name]


def test_a_failure_to_replace_the_original_leaves_it_whole(installer, tmp_path, monkeypatch):
    path = page(tmp_path, "a\nb\n")

    def refuse(source, destination):
        raise PermissionError(13, "Access is denied", destination)

    monkeypatch.setattr(os, "replace", refuse)
    expected = f"An error occurred: [Errno 13] Access is denied: {os.path.realpath(path)!r}\n"
    assert run(installer, "add_code_after_line", str(path), "X", "a") == (None, expected)
    assert path.read_bytes() == b"a\nb\n".replace(b"\n", os.linesep.encode())
    assert os.listdir(tmp_path) == [path.name]


def test_an_interrupt_while_reading_closes_the_file_and_reaches_the_caller(
    installer, tmp_path, monkeypatch
):
    path = page(tmp_path, "a\nb\n")
    real_open = builtins.open
    handles = []

    def interrupted_open(file, mode="r", *args, **kwargs):
        handle = real_open(file, mode, *args, **kwargs)
        handles.append(handle)

        class Handle:
            def __getattr__(self, name):
                return getattr(handle, name)

            def readlines(self):
                raise KeyboardInterrupt

        return Handle()

    monkeypatch.setattr(builtins, "open", interrupted_open)
    with pytest.raises(KeyboardInterrupt):
        installer.add_code_after_line(str(path), "X", "a")
    assert [handle.closed for handle in handles] == [True]


# --- printing ---------------------------------------------------------------------------


def test_messages_go_through_the_interpreter_print(installer, tmp_path, monkeypatch):
    lines = []
    monkeypatch.setattr(builtins, "print", lambda *args, **kwargs: lines.append((args, kwargs)))
    path = page(tmp_path, "a\n")
    installer.add_code_after_line(str(path), "X", "zzz")
    installer.add_code_after_two_lines(str(tmp_path / "missing"), "X", "a")
    assert lines == [
        (("Target line 'zzz' not found in file. Code not added.",), {}),
        (
            (
                f"An error occurred: [Errno 2] No such file or directory: {str(tmp_path / 'missing')!r}",
            ),
            {},
        ),
    ]


# --- references -------------------------------------------------------------------------


@counts_blocks
@pytest.mark.parametrize("function", FUNCTIONS)
def test_repeated_calls_do_not_leak(installer, tmp_path, function):
    path = tmp_path / "page.txt"
    calls = [
        lambda: (
            path.write_bytes(b"a\nb\nc\nd\n"),
            getattr(installer, function)(str(path), "X", "b"),
        ),
        lambda: getattr(installer, function)(str(path), "X", "nowhere"),
        lambda: getattr(installer, function)(str(tmp_path / "missing"), "X", "b"),
        lambda: getattr(installer, function)(str(path), 5, "b"),
        lambda: getattr(installer, function)(str(path), "X"),
    ]

    def action():
        with contextlib.redirect_stdout(io.StringIO()):
            for call in calls:
                try:
                    call()
                except TypeError:
                    pass

    assert allocated_growth(action, rounds=300) < 100
