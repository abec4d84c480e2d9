"""Code run in a fresh interpreter, in a second interpreter of the process, or
on a second module object, for the loading and lifecycle tests."""

import os
import shutil
import signal
import subprocess
import sys
import sysconfig
import textwrap

from support import IMPORT_PATH


def installed_command():
    """The `tovrek-columns` console script where pip put it for this interpreter
    (beside it in a virtual environment, in Scripts/ of a Windows installation),
    or None."""
    return shutil.which("tovrek-columns", path=sysconfig.get_path("scripts"))


def child_environment(path=()):
    """This process's environment, with `path`, the recording host and `support`
    first on the import path."""
    entries = [*map(str, path), *map(str, IMPORT_PATH), os.environ.get("PYTHONPATH", "")]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in entries if p))


def run_python(code, *, path=(), env=None, cwd=None, timeout=120):
    """Runs `code` in a fresh interpreter with the recording host and `support` importable."""
    environment = child_environment(path)
    environment.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=environment,
        cwd=cwd,
        timeout=timeout,
    )


def interruptible(command, **options):
    """Starts `command` (as `subprocess.Popen` does) with SIGINT's default action, so
    that it turns into KeyboardInterrupt in a child interpreter also when this process
    ignores it, as a script's background job does: an ignored SIGINT is inherited,
    and an interpreter that starts with it ignored never raises KeyboardInterrupt."""
    return subprocess.Popen(command, preexec_fn=_default_sigint, **options)


def _default_sigint():
    signal.signal(signal.SIGINT, signal.SIG_DFL)


# What a module that loads into one interpreter only says to a second one.
SECOND_INTERPRETER_REFUSAL = (
    "<class 'ImportError'>: Interpreter change detected - this module can only be loaded into one "
    "interpreter per process."
)


def in_second_interpreter(statement):
    """Code that runs `statement` in a second interpreter of the process and
    prints the error it ends with."""
    return textwrap.dedent(f"""
        import _xxsubinterpreters as interpreters
        interp = interpreters.create(isolated=False)
        try:
            interpreters.run_string(interp, {statement!r})
        except interpreters.RunFailedError as error:
            print(error)
        finally:
            interpreters.destroy(interp)
    """)


def on_a_second_module_object(name):
    """Code that executes module `name` into one module object, again into the
    same one, then into a second object, printing the error of the last step;
    `first` is then the initialised module."""
    return textwrap.dedent(f"""
        import importlib.util
        spec = importlib.util.find_spec({name!r})
        first = importlib.util.module_from_spec(spec)
        other = importlib.util.module_from_spec(spec)
        assert first is not other
        spec.loader.exec_module(first)
        spec.loader.exec_module(first)  # the initialised object itself: nothing happens
        try:
            spec.loader.exec_module(other)
        except RuntimeError as error:
            print(error)
        assert importlib.util.module_from_spec(spec) is first
    """)
