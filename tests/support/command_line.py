"""The `tovrek-columns` command in tests: its installed console script run as a person runs it, in
a clean environment (no PYTHONPATH, no sender, no display) from a folder of the test's; and a
command line parsed as the command parses it."""

import json
import os
import subprocess
import sys

from support.interpreters import installed_command

SCRIPT = installed_command()


def run_command(*args, cwd, env=None, timeout=180, stdout=subprocess.PIPE):
    """The command's exit status and output (its standard output to `stdout` when given)."""
    environment = {
        name: value
        for name, value in os.environ.items()
        if name not in ("PYTHONPATH", "TOVREK_COLUMNS_SENDER", "DISPLAY", "WAYLAND_DISPLAY")
    }
    environment.update(env or {})
    return subprocess.run(
        [SCRIPT, *map(str, args)],
        cwd=cwd,
        env=environment,
        stdout=stdout,
        stderr=subprocess.PIPE,
        text=True,
        timeout=timeout,
    )


def succeeded(result, what):
    assert result.returncode == 0, f"{what}: {result.stderr}"
    return result


def json_of(result):
    assert result.stdout.count("\n") == 1, result.stdout
    return json.loads(result.stdout)


def play_json(cwd, *args):
    """The JSON object of a `play --json --no-chart ARGS` that succeeded."""
    return json_of(
        succeeded(run_command("play", "--json", "--no-chart", *args, cwd=cwd), "the live run")
    )


def command_line(*argv, command="estimate"):
    """The settings of `tovrek-columns COMMAND ARGV`, as the command parses them."""
    from tovrek_columns import cli

    return cli.build_parser().parse_args([command, *argv])


# The command as the console script runs it, saying "ready" on stderr once its
# interpreter has started and imported it (under Wine that takes a good part of a second).
SAYS_READY = (
    "import sys; from tovrek_columns import cli; "
    "print('ready', file=sys.stderr, flush=True); sys.exit(cli.main(sys.argv[1:]))"
)


def started_command(*args, cwd, **options):
    """`tovrek-columns ARGS` started to be interrupted (`support.interpreters.interruptible`),
    with text pipes, returned once it is ready; its stderr then holds what follows "ready"."""
    from support.interpreters import interruptible

    environment = {name: value for name, value in os.environ.items() if name != "PYTHONPATH"}
    child = interruptible(
        [sys.executable, "-c", SAYS_READY, *map(str, args)],
        cwd=cwd,
        env=environment,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        **options,
    )
    ready = child.stderr.readline()
    assert ready == "ready\n", ready + child.stderr.read()
    return child


def checked(*argv, command="estimate"):
    """The settings that the checks of `tovrek-columns COMMAND ARGV` give."""
    args = command_line(*argv, command=command)
    return args.check(args)


def folder_outside_the_code_page(parent):
    """A new folder whose name the text encoding of a pipe cannot write: letters outside a
    Western Windows' code page there; elsewhere bytes that the file system's encoding cannot
    decode."""
    name = "名前 Дмитрий" if sys.platform == "win32" else os.fsdecode(b"caf\xff\x81 x")
    folder = parent / name
    folder.mkdir()
    return folder
