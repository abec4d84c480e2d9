"""Writes the cp312-win_amd64 wheel from the cross-built modules and the package.

Run by scripts/build_windows_wheel.sh. The wheel holds what scikit-build-core
puts in one built on Windows: the modules where CMake's install rules put
them (the plug-in modules at the top level, _exact_odds in the package), the
pure-Python package, and the .dist-info (METADATA from pyproject.toml, WHEEL,
entry_points.txt, RECORD with each file's hash). Entries carry a fixed date
and the modules a time stamp of their content (cross_build.py links them with
/Brepro), so the same inputs give the same wheel: scripts/check_windows.sh
builds it twice and compares.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import re
import sys
import tomllib
import zipfile
from pathlib import Path

PROJECT_ROOT = Path(__file__).resolve().parent.parent.parent
TAG = "cp312-cp312-win_amd64"
DATE = (1980, 1, 1, 0, 0, 0)


def metadata(project: dict, readme: str) -> str:
    lines = [
        "Metadata-Version: 2.4",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project['description']}",
    ]
    if "license" in project:
        lines.append(f"License-Expression: {project['license']}")
    lines += [f"License-File: {name}" for name in project.get("license-files", [])]
    lines += [f"Classifier: {c}" for c in project.get("classifiers", [])]
    lines.append(f"Requires-Python: {project['requires-python']}")
    lines += [f"Requires-Dist: {d}" for d in project.get("dependencies", [])]
    for extra, requirements in project.get("optional-dependencies", {}).items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f'Requires-Dist: {r}; extra == "{extra}"' for r in requirements]
    lines.append("Description-Content-Type: text/markdown")
    return "\n".join(lines) + "\n\n" + readme


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def package_files(package: Path) -> list[Path]:
    return sorted(
        p
        for p in package.rglob("*")
        if p.is_file() and "__pycache__" not in p.parts and p.suffix not in (".pyc", ".so", ".pyd")
    )


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--modules", type=Path, required=True, help="folder of the built modules")
    parser.add_argument(
        "--manifest", type=Path, required=True, help="the modules' paths in that folder"
    )
    parser.add_argument("--dist", type=Path, required=True)
    args = parser.parse_args()

    pyproject = tomllib.loads((PROJECT_ROOT / "pyproject.toml").read_text(encoding="utf-8"))
    project = pyproject["project"]
    packages = pyproject["tool"]["scikit-build"]["wheel"]["packages"]
    distribution = re.sub(r"[-_.]+", "_", project["name"]).lower()
    dist_info = f"{distribution}-{project['version']}.dist-info"

    files: list[tuple[str, bytes]] = []
    for relative in args.manifest.read_text().split():
        files.append((relative, (args.modules / relative).read_bytes()))
    for package in packages:
        root = PROJECT_ROOT / package
        for path in package_files(root):
            files.append(((Path(root.name) / path.relative_to(root)).as_posix(), path.read_bytes()))
    for name in project.get("license-files", []):
        files.append((f"{dist_info}/licenses/{name}", (PROJECT_ROOT / name).read_bytes()))
    readme = (PROJECT_ROOT / project["readme"]).read_text(encoding="utf-8")
    files.append((f"{dist_info}/METADATA", metadata(project, readme).encode()))
    files.append(
        (
            f"{dist_info}/WHEEL",
            (
                "Wheel-Version: 1.0\n"
                "Generator: scripts/build_windows_wheel.sh\n"
                "Root-Is-Purelib: false\n"
                f"Tag: {TAG}\n"
            ).encode(),
        )
    )
    scripts = project.get("scripts", {})
    if scripts:
        entry_points = "[console_scripts]\n" + "".join(f"{k} = {v}\n" for k, v in scripts.items())
        files.append((f"{dist_info}/entry_points.txt", entry_points.encode()))
    record_name = f"{dist_info}/RECORD"
    record = "".join(record_line(name, data) + "\n" for name, data in files) + f"{record_name},,\n"
    files.append((record_name, record.encode()))

    args.dist.mkdir(parents=True, exist_ok=True)
    wheel = args.dist / f"{distribution}-{project['version']}-{TAG}.whl"
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in files:
            info = zipfile.ZipInfo(name, DATE)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, data)
    print(
        f"{wheel.relative_to(PROJECT_ROOT) if wheel.is_relative_to(PROJECT_ROOT) else wheel}: "
        f"{wheel.stat().st_size} bytes, {len(files)} files"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
