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


# The longest path the Windows file functions take where long paths are not enabled, the
# terminating NUL included.
MAX_PATH = 260


def placed_path(folder, build):
    return folder / build.file_name


def path_too_long(folder, names):
    """Why Windows cannot take the files `names` (and their temporaries) in `folder`: paths
    over MAX_PATH on a system without long paths enabled; else None."""
    if os.name != "nt":
        return None
    # A temporary's unique part is eight letters (tempfile's).
    longest = max(
        len(os.path.join(folder, f"{name}{TEMPORARY_INFIX}xxxxxxxx{TEMPORARY_SUFFIX}"))
        for name in names
    )
    if longest < MAX_PATH or _long_paths_enabled():
        return None
    return (
        f"the path {folder} is too long: the plug-in's files would have paths of up to "
        f"{longest} characters there, over Windows' limit of {MAX_PATH - 1} (MAX_PATH; long "
        f"paths are not enabled on this system); use a host folder with a shorter path"
    )


def _long_paths_enabled():
    import ctypes

    try:
        enabled = ctypes.WinDLL("ntdll").RtlAreLongPathsEnabled
    except AttributeError:  # before Windows 10 1607 (and under Wine): none
        return False
    enabled.restype = ctypes.c_ubyte
    return bool(enabled())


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
