"""Installs wheels into a Windows interpreter's folder, as pip would there.

Run on Linux by scripts/check_windows.sh for the embeddable Windows CPython,
which has no pip of its own. Each wheel's RECORD is checked (every file is
listed with the hash and size it has), its files go to Lib/site-packages
(its .data folders to where they belong: purelib and platlib there too,
scripts to Scripts/), and the .dist-info gets INSTALLER and a RECORD of the
files as installed.
"""

from __future__ import annotations

import argparse
import base64
import configparser
import csv
import hashlib
import importlib.resources
import io
import sys
import zipfile
from pathlib import Path, PurePosixPath


class BadWheel(Exception):
    pass


def digest(data: bytes) -> str:
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def windows_path(path: Path) -> str:
    """The path as a Windows program under Wine sees it (drive Z: is /)."""
    return "Z:" + str(path.resolve()).replace("/", "\\")


SCRIPT = """\
import re
import sys
from {module} import {function}
if __name__ == "__main__":
    sys.argv[0] = re.sub(r"(-script\\.pyw|\\.exe)?$", "", sys.argv[0])
    sys.exit({function}())
"""


def console_scripts(archive: zipfile.ZipFile, dist_info: str, prefix: Path) -> list[Path]:
    """Scripts/<name>.exe for each console script, made as pip makes them on
    Windows: distlib's console launcher, a line naming the interpreter, and a
    zip archive whose __main__.py calls the entry point."""
    try:
        text = archive.read(f"{dist_info}/entry_points.txt").decode()
    except KeyError:
        return []
    parser = configparser.ConfigParser(delimiters="=")
    parser.optionxform = str  # names keep their case
    parser.read_string(text)
    if not parser.has_section("console_scripts"):
        return []
    made = []
    for name, value in parser.items("console_scripts"):
        module, _, function = value.strip().partition(":")
        target = prefix / "Scripts" / f"{name}.exe"
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(
            launcher(prefix / "python.exe", SCRIPT.format(module=module, function=function))
        )
        made.append(target)
    return made


def launcher(python: Path, main: str) -> bytes:
    """A Windows program that runs `main` (a __main__.py) in the interpreter `python`."""
    stub = importlib.resources.files("pip._vendor.distlib").joinpath("t64.exe").read_bytes()
    body = io.BytesIO()
    with zipfile.ZipFile(body, "w") as script:
        script.writestr("__main__.py", main)
    return stub + f"#!{windows_path(python)}\r\n".encode() + body.getvalue()


def install(wheel: Path, prefix: Path) -> int:
    site_packages = prefix / "Lib" / "site-packages"
    places = {
        "purelib": site_packages,
        "platlib": site_packages,
        "scripts": prefix / "Scripts",
        "data": prefix,
        "headers": prefix / "Include",
    }
    with zipfile.ZipFile(wheel) as archive:
        names = [n for n in archive.namelist() if not n.endswith("/")]
        record_name = next(
            (
                n
                for n in names
                if PurePosixPath(n).parent.name.endswith(".dist-info")
                and PurePosixPath(n).name == "RECORD"
                and n.count("/") == 1
            ),
            None,
        )
        if record_name is None:
            raise BadWheel(f"{wheel.name}: no .dist-info/RECORD")
        dist_info = record_name.split("/")[0]
        record = {
            row[0]: row
            for row in csv.reader(io.StringIO(archive.read(record_name).decode()))
            if row
        }
        unlisted = sorted(set(names) - set(record))
        if unlisted:
            raise BadWheel(f"{wheel.name}: not in its RECORD: {', '.join(unlisted)}")
        installed = []
        for name in names:
            data = archive.read(name)
            _, hashed, size = record[name]
            if name != record_name and (hashed != digest(data) or size != str(len(data))):
                raise BadWheel(f"{wheel.name}: {name} does not match its RECORD")
            parts = PurePosixPath(name).parts
            if parts[0].endswith(".data") and len(parts) > 2:
                if parts[1] not in places:
                    raise BadWheel(f"{wheel.name}: unknown .data folder {parts[1]}")
                target = places[parts[1]].joinpath(*parts[2:])
            else:
                target = site_packages.joinpath(*parts)
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(data)
            installed.append(target)
        installed += console_scripts(archive, dist_info, prefix)
        installer = site_packages / dist_info / "INSTALLER"
        installer.write_text("scripts/windows/install_wheels.py\n")
        installed.append(installer)
        lines = []
        for path in installed:
            relative = (
                Path("..", *path.relative_to(prefix).parts)
                if not path.is_relative_to(site_packages)
                else path.relative_to(site_packages)
            )
            lines.append(
                ",".join([relative.as_posix(), "", ""])
                if path.name == "RECORD"
                else ",".join(
                    [relative.as_posix(), digest(path.read_bytes()), str(path.stat().st_size)]
                )
            )
        (site_packages / dist_info / "RECORD").write_text("\n".join(lines) + "\n")
    return len(installed)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", type=Path, required=True, help="the interpreter's folder")
    parser.add_argument("wheels", type=Path, nargs="+")
    args = parser.parse_args()
    try:
        for wheel in args.wheels:
            print(f"installed {wheel.name}: {install(wheel, args.prefix)} files")
    except BadWheel as failure:
        print(f"cannot install: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
