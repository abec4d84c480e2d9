"""Cross-builds the extension modules for 64-bit Windows and checks them.

Run by scripts/build_windows_wheel.sh with the tools' interpreter (CPython
3.12 with PyPI's ziglang, CMake, Ninja and pefile). The targets, their
sources, include folders, definitions and flags come from CMakeLists.txt
through CMake's file API (a host configure, nothing built), so a new source,
header folder or module is covered as soon as CMake builds it.

The compiler is zig's clang for x86_64-windows-gnu: the modules link against
the UCRT (api-ms-win-crt-*.dll, the C runtime python312.dll itself uses), with
the C++ runtime (libc++) linked into each module. The headers are the build
interpreter's, with scripts/windows/pyconfig.h in place of its own; the import
library of python312.dll is made from the real DLL's export table, so a name
the real interpreter lacks fails the link.

Steps: compile every source (-Werror); check each source once more with
<windows.h> included first, as a Windows build may have it, so that no name
clashes with its macros; link each module (.pyd); check that it exports just
its PyInit_<name>, imports only python312.dll, KERNEL32.dll and the UCRT, and
only names python312.dll exports. Writes a manifest: one line per module, its
file and where it goes (a folder of the wheel, "." for the top level).
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pefile

PYTHON_DLL = "python312.dll"
EXTENSION_SUFFIX = ".cp312-win_amd64.pyd"
ZIG_TARGET = "x86_64-windows-gnu"

# What a module may import: the interpreter, the system's kernel and the UCRT.
ALLOWED_DLLS = re.compile(r"^(python312|kernel32|api-ms-win-crt-[a-z0-9-]+)\.dll$", re.IGNORECASE)

WINDOWS_DIR = Path(__file__).resolve().parent
PROJECT_ROOT = WINDOWS_DIR.parent.parent
ZIG = [sys.executable, "-m", "ziglang"]
CXX = [*ZIG, "c++", "-target", ZIG_TARGET]


class CheckFailed(Exception):
    pass


def run(command: list[str], **kwargs) -> subprocess.CompletedProcess:
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0 or result.stderr.strip():
        # A warning fails the build as an error does.
        raise CheckFailed(
            f"command failed ({result.returncode}): {shlex.join(command)}\n"
            f"{result.stdout}{result.stderr}"
        )
    return result


# --- The targets, as CMake sees them -------------------------------------


class Target:
    def __init__(self, reply: dict, directory: Path):
        self.name: str = reply["name"]
        self.id: str = reply["id"]
        self.type: str = reply["type"]
        self.dependencies = [d["id"] for d in reply.get("dependencies", [])]
        # The module's import name: the file name up to its first dot.
        self.module_name = reply.get("nameOnDisk", self.name).split(".")[0]
        # Where the wheel puts it: "." is top level, else a package folder.
        destinations = reply.get("install", {}).get("destinations", [])
        self.destination = destinations[0]["path"].strip("/") if destinations else "."
        self.sources: list[tuple[Path, dict]] = []
        groups = reply.get("compileGroups", [])
        for source in reply.get("sources", []):
            index = source.get("compileGroupIndex")
            if index is None:
                continue  # headers
            group = groups[index]
            if group.get("language") != "CXX":
                raise CheckFailed(
                    f"{self.name}: no cross build for {group.get('language')} sources"
                )
            path = Path(source["path"])
            if not path.is_absolute():
                path = directory / path
            self.sources.append((path, group))


def configure(build: Path, probes: bool) -> tuple[list[Target], Path]:
    """The project's targets from a host configure of CMakeLists.txt, and the
    build interpreter's include folder that CMake found."""
    configure_dir = build / ("configure-probes" if probes else "configure")
    query = configure_dir / ".cmake" / "api" / "v1" / "query"
    query.mkdir(parents=True, exist_ok=True)
    (query / "codemodel-v2").touch()
    (query / "cache-v2").touch()
    tools = Path(sys.executable).parent
    cmake = shutil.which("cmake", path=str(tools)) or shutil.which("cmake")
    if cmake is None:
        raise CheckFailed("cmake not found")
    python = os.environ.get("TOVREK_BUILD_PYTHON", sys.executable)
    # CMake configures with zig's clang (for this machine), so that the flags it
    # gives are the ones it gives that compiler, not GCC's.
    compiler = build / "zig-c++"
    compiler.write_text(f'#!/bin/sh\nexec {shlex.quote(sys.executable)} -m ziglang c++ "$@"\n')
    compiler.chmod(0o755)
    command = [
        cmake,
        "-S",
        str(PROJECT_ROOT),
        "-B",
        str(configure_dir),
        f"-DCMAKE_CXX_COMPILER={compiler}",
        f"-DPython_EXECUTABLE={python}",
        "-DCMAKE_BUILD_TYPE=Release",
        "-DTOVREK_SANITIZE=OFF",
        f"-DTOVREK_TEST_PROBES={'ON' if probes else 'OFF'}",
        "-DSKBUILD=ON",  # for the install rules: where each module goes
    ]
    ninja = shutil.which("ninja", path=str(tools))
    if ninja:
        command += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    subprocess.run(command, check=True, capture_output=True, text=True)
    reply = configure_dir / ".cmake" / "api" / "v1" / "reply"
    index = json.loads(max(reply.glob("index-*.json")).read_text())
    codemodel = json.loads((reply / index["reply"]["codemodel-v2"]["jsonFile"]).read_text())
    cache = json.loads((reply / index["reply"]["cache-v2"]["jsonFile"]).read_text())
    include = next(
        (
            e["value"]
            for e in cache["entries"]
            if e["name"] in ("_Python_INCLUDE_DIR", "Python_INCLUDE_DIR")
        ),
        None,
    )
    if not include:
        raise CheckFailed("CMake found no interpreter headers")
    source_dir = Path(codemodel["paths"]["source"])
    targets = []
    for entry in codemodel["configurations"][0]["targets"]:
        data = json.loads((reply / entry["jsonFile"]).read_text())
        if not data.get("imported"):
            targets.append(Target(data, source_dir))
    return targets, Path(include)


# --- Compiling ------------------------------------------------------------


def windows_headers(include: Path, build: Path) -> Path:
    """The interpreter's headers with the Windows pyconfig.h in place of its own.

    Python.h includes "pyconfig.h" from its own folder first, so the
    configuration header cannot just be put ahead on the include path."""
    shadow = build / "include"
    if shadow.exists():
        shutil.rmtree(shadow)
    shutil.copytree(include, shadow, ignore=shutil.ignore_patterns("pyconfig.h"))
    shutil.copy(WINDOWS_DIR / "pyconfig.h", shadow / "pyconfig.h")
    return shadow


def compile_flags(group: dict, include: Path, headers: Path) -> list[str]:
    interpreter_include = include.resolve()
    flags: list[str] = []
    for fragment in group.get("compileCommandFragments", []):
        for flag in shlex.split(fragment["fragment"]):
            if flag in ("-fPIC", "-fpic"):
                continue  # every Windows image is relocatable
            flags.append(flag)
    for define in group.get("defines", []):
        flags.append(f"-D{define['define']}")
    for entry in group.get("includes", []):
        path = Path(entry["path"])
        if path.resolve() == interpreter_include:
            flags += ["-isystem", str(headers)]
        elif entry.get("isSystem"):
            flags += ["-isystem", str(path)]
        else:
            flags.append(f"-I{path}")
    return flags + ["-Werror"]


def compile_all(
    targets: list[Target], build: Path, include: Path, headers: Path, jobs: int
) -> dict[str, list[Path]]:
    work = []
    objects: dict[str, list[Path]] = {}
    for target in targets:
        objects[target.id] = []
        for source, group in target.sources:
            relative = source.resolve().relative_to(PROJECT_ROOT)
            obj = build / "obj" / target.name / (str(relative).replace(os.sep, "_") + ".o")
            obj.parent.mkdir(parents=True, exist_ok=True)
            flags = compile_flags(group, include, headers)
            objects[target.id].append(obj)
            work.append([*CXX, *flags, "-c", str(source), "-o", str(obj)])
            # Once more with <windows.h> first: no name in the sources may be
            # one of its macros (min, max, near, far, ERROR, interface...).
            # (Compiled unoptimised to a throwaway object: zig's driver has no
            # syntax-only mode.)
            work.append(
                [
                    *CXX,
                    *flags,
                    "-O0",
                    "-include",
                    "windows.h",
                    "-c",
                    str(source),
                    "-o",
                    str(obj.with_suffix(".windows-h.o")),
                ]
            )
    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for command, result in zip(
            work, pool.map(lambda c: subprocess.run(c, capture_output=True, text=True), work)
        ):
            if result.returncode != 0 or result.stderr.strip():
                failures.append(f"{shlex.join(command)}\n{result.stdout}{result.stderr}")
    if failures:
        raise CheckFailed("compilation failed:\n" + "\n".join(failures))
    return objects


# --- The interpreter's exports and the import library ------------------------


def dll_exports(dll: Path) -> dict[str, bool]:
    """Each name the DLL exports, and whether it is data (outside code)."""
    image = pefile.PE(str(dll), fast_load=True)
    image.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]]
    )
    executable = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_EXECUTE"]
    names = {}
    for symbol in image.DIRECTORY_ENTRY_EXPORT.symbols:
        if symbol.name is None:
            continue
        section = image.get_section_by_rva(symbol.address)
        names[symbol.name.decode()] = not (section and section.Characteristics & executable)
    return names


def import_library(exports: dict[str, bool], build: Path) -> Path:
    definition = build / "python312.def"
    lines = ["LIBRARY " + PYTHON_DLL, "EXPORTS"]
    lines += [
        f"    {name} DATA" if data else f"    {name}" for name, data in sorted(exports.items())
    ]
    definition.write_text("\n".join(lines) + "\n")
    library = build / "libpython312.a"
    run(
        [
            *ZIG,
            "dlltool",
            "-m",
            "i386:x86-64",
            "-d",
            str(definition),
            "-D",
            PYTHON_DLL,
            "-l",
            str(library),
        ]
    )
    return library


# --- Linking and the checks ---------------------------------------------------


def link(target: Target, objects: list[Path], library: Path, out: Path) -> Path:
    folder = out / target.destination
    folder.mkdir(parents=True, exist_ok=True)
    pyd = folder / (target.module_name + EXTENSION_SUFFIX)
    # libc++ is linked in (zig's C++ runtime is always static), so the module
    # needs no DLL beyond python312.dll and the system's. /Brepro: the image's
    # time stamp is a hash of its content instead of the time of the link, so
    # the same sources give the same bytes.
    run([*CXX, "-shared", "-s", "-Wl,/Brepro", "-o", str(pyd), *map(str, objects), str(library)])
    for leftover in (pyd.with_suffix(".pdb"), pyd.with_suffix(".lib")):
        leftover.unlink(missing_ok=True)
    return pyd


def exports_and_imports(pyd: Path) -> tuple[list[str], dict[str, list[str]]]:
    image = pefile.PE(str(pyd), fast_load=True)
    image.parse_data_directories(
        directories=[
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"],
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"],
        ]
    )
    exports = (
        [s.name.decode() for s in getattr(image, "DIRECTORY_ENTRY_EXPORT", None).symbols if s.name]
        if hasattr(image, "DIRECTORY_ENTRY_EXPORT")
        else []
    )
    imports = {}
    for entry in getattr(image, "DIRECTORY_ENTRY_IMPORT", []):
        imports[entry.dll.decode()] = [
            i.name.decode() if i.name else f"#{i.ordinal}" for i in entry.imports
        ]
    return exports, imports


def check_image(
    pyd: Path, module_name: str, python_exports: dict[str, bool]
) -> dict[str, list[str]]:
    exports, imports = exports_and_imports(pyd)
    wanted = "PyInit_" + module_name
    if exports != [wanted]:
        raise CheckFailed(f"{pyd.name} exports {exports or 'nothing'}, not just {wanted}")
    foreign = [dll for dll in imports if not ALLOWED_DLLS.match(dll)]
    if foreign:
        raise CheckFailed(
            f"{pyd.name} imports {', '.join(foreign)}: only {PYTHON_DLL}, "
            "KERNEL32.dll and the UCRT (api-ms-win-crt-*.dll) may be imported"
        )
    from_python = next((names for dll, names in imports.items() if dll.lower() == PYTHON_DLL), None)
    if from_python is None:
        raise CheckFailed(f"{pyd.name} does not import {PYTHON_DLL}")
    missing = sorted(set(from_python) - set(python_exports))
    if missing:
        raise CheckFailed(
            f"{pyd.name} imports from {PYTHON_DLL} what it does not export: " + ", ".join(missing)
        )
    return imports


def build_targets(
    targets: list[Target],
    by_id: dict[str, Target],
    objects: dict[str, list[Path]],
    library: Path,
    python_exports: dict[str, bool],
    out: Path,
) -> list[tuple[Path, str]]:
    def linked_objects(target: Target) -> list[Path]:
        found, seen, pending = [], set(), [target.id]
        while pending:
            current = pending.pop()
            if current in seen or current not in by_id:
                continue
            seen.add(current)
            found += objects.get(current, [])
            pending += by_id[current].dependencies
        return found

    built = []
    for target in targets:
        pyd = link(target, linked_objects(target), library, out)
        imports = check_image(pyd, target.module_name, python_exports)
        relative = pyd.relative_to(out)
        built.append((pyd, relative.as_posix()))
        print(
            f"{relative.as_posix()}: {pyd.stat().st_size} bytes, exports PyInit_{target.module_name}, "
            f"imports {', '.join(imports)} ({len(imports.get(PYTHON_DLL, []))} names from {PYTHON_DLL})"
        )
    return built


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument(
        "--python-dll",
        type=Path,
        required=True,
        help="the real python312.dll, whose exports the modules may import",
    )
    parser.add_argument("--build", type=Path, required=True, help="work folder")
    parser.add_argument(
        "--out", type=Path, required=True, help="where the modules go (emptied first)"
    )
    parser.add_argument(
        "--probes",
        type=Path,
        help="also build the tests' probe modules, into this folder (emptied first)",
    )
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    parser.add_argument(
        "--manifest",
        type=Path,
        required=True,
        help="write one line per module of the wheel: its path under --out",
    )
    args = parser.parse_args()
    build: Path = args.build.resolve()
    build.mkdir(parents=True, exist_ok=True)
    for folder in filter(None, (args.out, args.probes)):
        if folder.exists():
            shutil.rmtree(folder)
        folder.mkdir(parents=True)
    try:
        started = time.monotonic()
        targets, include = configure(build, probes=False)
        if args.probes:
            shipped = {t.name for t in targets}
            all_targets, _ = configure(build, probes=True)
            probe_targets = [t for t in all_targets if t.name not in shipped]
            targets = [t for t in all_targets if t.name in shipped]
        else:
            all_targets, probe_targets = targets, []
        by_id = {t.id: t for t in all_targets}
        compiled = [
            t
            for t in all_targets
            if t.type in ("MODULE_LIBRARY", "STATIC_LIBRARY", "OBJECT_LIBRARY")
        ]
        unknown = [t.name for t in all_targets if t not in compiled and t.sources]
        if unknown:
            raise CheckFailed(f"no cross build for targets {unknown}")
        modules = [t for t in targets if t.type == "MODULE_LIBRARY"]
        if not modules:
            raise CheckFailed("CMakeLists.txt has no module targets")
        headers = windows_headers(include, build)
        objects = compile_all(compiled, build, include, headers, args.jobs)
        python_exports = dll_exports(args.python_dll)
        library = import_library(python_exports, build)
        built = build_targets(modules, by_id, objects, library, python_exports, args.out.resolve())
        if args.probes:
            build_targets(
                [t for t in probe_targets if t.type == "MODULE_LIBRARY"],
                by_id,
                objects,
                library,
                python_exports,
                args.probes.resolve(),
            )
        args.manifest.write_text("".join(relative + "\n" for _, relative in built))
        print(
            f"cross build: {sum(len(t.sources) for t in compiled)} sources, {len(built)} modules"
            f"{f' and {len(probe_targets)} probe modules' if probe_targets else ''}, "
            f"{time.monotonic() - started:.1f} s"
        )
    except (CheckFailed, subprocess.CalledProcessError) as failure:
        detail = (
            failure
            if isinstance(failure, CheckFailed)
            else f"{failure}\n{failure.stdout}{failure.stderr}"
        )
        print(f"Windows cross build FAILED: {detail}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
