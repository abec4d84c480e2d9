"""The steps of `host install` and `host uninstall` that change a host's folder: the plug-in's
files copied in whole (and out again on a failure), and the installer module imported from the
folder in a fresh interpreter, as the host imports it.
"""

from __future__ import annotations

import contextlib
import os
import stat
import subprocess
import sys

from tovrek_columns.errors import Refused
from tovrek_columns.file_replace import write_beside
from tovrek_columns.host_files import INSTALLER
from tovrek_columns.page_protocol import TEMPORARY_INFIX, TEMPORARY_SUFFIX

# A stuck import must not hang the command.
INSTALLER_TIMEOUT = 300


def placed_path(folder, build):
    return folder / build.file_name


def copy_modules(folder, builds):
    """Copies the modules in; each lands whole (copied beside its place first, then moved in).
    Returns what puts the folder back as it was. On a failure nothing is left changed."""
    placed = []  # (path, previous bytes or None)

    def undo():
        for path, previous in reversed(placed):
            with contextlib.suppress(OSError):
                if previous is None:
                    os.remove(path)
                else:
                    place_bytes(path, previous)

    try:
        for build in builds:
            target = placed_path(folder, build)
            previous = target.read_bytes() if target.exists() else None
            place_bytes(target, build.source.read_bytes())
            placed.append((target, previous))
    except OSError as error:
        undo()
        raise Refused(file_error(error, "cannot copy the module into the host folder")) from None
    return undo


def place_bytes(target, data):
    def fill(temporary):
        with open(temporary, "wb") as file:
            file.write(data)
        os.chmod(temporary, 0o755 if os.name != "nt" else stat.S_IWRITE | stat.S_IREAD)

    write_beside(target, fill, prefix=target.name + TEMPORARY_INFIX, suffix=TEMPORARY_SUFFIX)


def file_error(error, what):
    where = f" ({error.filename})" if getattr(error, "filename", None) else ""
    if isinstance(error, PermissionError):
        return (
            f"{what}{where}: permission denied; the folder or the file is read-only, or a "
            f"running host holds the module"
        )
    return f"{what}{where}: {error.strerror or error}"


# Imports the installer from the host folder only, so that what it does to the page is what the
# host's own import does; any other copy found first is refused before anything runs.
INSTALLER_RUN = f"""
import importlib.util, os, sys
folder = os.path.normcase(os.path.realpath(sys.argv[1]))
sys.path.insert(0, sys.argv[1])
def folder_of(path):
    return os.path.normcase(os.path.dirname(os.path.realpath(path)))
spec = importlib.util.find_spec({INSTALLER!r})
if spec is None or spec.origin is None or folder_of(spec.origin) != folder:
    sys.exit("the installer would be imported from " + repr(spec and spec.origin))
import {INSTALLER} as installer
if folder_of(installer.__file__) != folder:
    sys.exit("the installer was imported from " + repr(installer.__file__))
sys.stderr.write("\\0" + installer.__file__)
"""


def run_installer(folder):
    environment = dict(os.environ, PYTHONIOENCODING="utf-8")
    try:
        done = subprocess.run(
            [sys.executable, "-c", INSTALLER_RUN, str(folder)],
            cwd=folder,
            env=environment,
            capture_output=True,
            encoding="utf-8",
            errors="replace",
            timeout=INSTALLER_TIMEOUT,
        )
    except subprocess.TimeoutExpired:
        raise Refused(f"the installer did not finish within {INSTALLER_TIMEOUT} s") from None
    said = " / ".join(line for line in done.stdout.splitlines() if line.strip())
    errors, _, imported = done.stderr.rpartition("\0")
    if done.returncode != 0 or not imported:
        last = [line for line in done.stderr.replace("\0", "\n").splitlines() if line.strip()]
        raise Refused(
            f"the installer failed: {last[-1] if last else f'exit status {done.returncode}'}"
        )
    if said:
        raise Refused(f"the installer said: {said}")
    return imported
