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


def interruptible(command, *, own_group=False, **options):
    """Starts `command` (as `subprocess.Popen` does) so that Ctrl-C reaches it as a user's
    does (`press_ctrl_c`). On POSIX with SIGINT's default action, so that it turns into
    KeyboardInterrupt in a child interpreter also when this process ignores it, as a
    script's background job does: an ignored SIGINT is inherited, and an interpreter
    that starts with it ignored never raises KeyboardInterrupt. `own_group`: in a
    session of its own, which the Ctrl-C of `press_ctrl_c(..., whole_group=True)` reaches
    as a terminal's does. On Windows every child shares this process's console, which
    is where Ctrl-C comes from there."""
    if sys.platform == "win32":
        return subprocess.Popen(command, **options)
    return subprocess.Popen(
        command, preexec_fn=_default_sigint, start_new_session=own_group, **options
    )


def _default_sigint():
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def press_ctrl_c(process, *, whole_group=False):
    """Ctrl-C for a child that `interruptible` started: to it alone, or with
    `whole_group` to everything it started too, as at a terminal. On Windows the
    console's Ctrl-C, which reaches every process attached to it: this one holds it
    aside, and children that must not hear it are started with a console of their own
    (`support.windows_console.OWN_CONSOLE`)."""
    if sys.platform == "win32":
        from support.windows_console import console_ctrl_c

        console_ctrl_c()
    elif whole_group:
        os.killpg(process.pid, signal.SIGINT)
    else:
        process.send_signal(signal.SIGINT)


def start_in_group(command, **options):
    """`command` started (as `subprocess.Popen` does) so that whatever it starts can be found
    once it has ended (`group_left_running`): on POSIX in a session of its own, on Windows
    in a job object of its own. (Give a Windows interpreter, not a launcher program, which
    would start its own child before the job holds it.)"""
    if sys.platform == "win32":
        from support.windows_console import in_new_job

        process = subprocess.Popen(command, **options)
        process.job = in_new_job(process)
        return process
    return subprocess.Popen(command, start_new_session=True, **options)


def group_left_running(process):
    """Whether a process that `start_in_group` started, and that has ended, left any of the
    processes it started running."""
    if sys.platform == "win32":
        from support.windows_console import active_processes

        return active_processes(process.job) > 0
    try:
        os.killpg(process.pid, 0)
    except ProcessLookupError:
        return False
    return True


def running(pid):
    """Whether process `pid` is still running (on Windows os.kill would end it)."""
    if sys.platform == "win32":
        from support.windows_console import running_process

        return running_process(pid)
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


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
