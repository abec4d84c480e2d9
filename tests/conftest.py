"""Shared test set-up: the recording host comes first on the import path."""

import contextlib
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent
RECORDING_HOST = TESTS / "recording_host"
sys.path.insert(0, str(RECORDING_HOST))

from host_recorder import recorder  # noqa: E402


@pytest.fixture
def host():
    """The recording host, reset to its default answers."""
    recorder.reset()
    yield recorder
    recorder.reset()


@contextlib.contextmanager
def globals_restored(module):
    """Gives `module` back with exactly the globals it had, whatever the test rebound."""
    saved = dict(vars(module))
    try:
        yield module
    finally:
        for name in list(vars(module)):
            if name not in saved:
                delattr(module, name)
        for name, value in saved.items():
            setattr(module, name, value)


@pytest.fixture
def strategy(host):
    """The strategy module, with its host and standard globals restored after the test."""
    import Tovrek_Columns

    with globals_restored(Tovrek_Columns):
        yield Tovrek_Columns


def run_python(code, *, path=(), env=None, cwd=None, timeout=120):
    """Runs `code` in a fresh interpreter with the recording host importable."""
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join([*map(str, path), str(RECORDING_HOST)])
    environment.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, env=environment, cwd=cwd, timeout=timeout,
    )


# What a module that loads into one interpreter only says to a second one.
SECOND_INTERPRETER_REFUSAL = (
    "<class 'ImportError'>: Interpreter change detected - this module can only be loaded into one "
    "interpreter per process.")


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
