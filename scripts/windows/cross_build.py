"""Cross-builds the extension modules for 64-bit Windows and checks them.

Run by scripts/check_windows.sh with the build interpreter (CPython 3.12),
which also supplies the headers. The targets, their sources, include folders,
definitions and flags come from CMakeLists.txt through CMake's file API (a
host configure, nothing built), so a new source or module is covered as soon
as CMake builds it.

Steps: compile every source with the mingw-w64 g++ against the interpreter's
headers and scripts/windows/pyconfig.h (-Werror); check each source once
more with <windows.h> included first, as a Windows build may have it, so
that no name clashes with its macros; make an import library for
python312.dll from the names the objects import; link each module
(.pyd, the GCC runtime linked in); check its exports and imports; and, for
the load check, build a stand-in python312.dll and a loader.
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
import sysconfig
import time
from pathlib import Path

TRIPLE = "x86_64-w64-mingw32"
CXX = f"{TRIPLE}-g++-posix"
CC = f"{TRIPLE}-gcc-posix"
TOOLS = {name: f"{TRIPLE}-{name}" for name in ("nm", "objdump", "dlltool")}
PYTHON_DLL = "python312.dll"
EXTENSION_SUFFIX = ".cp312-win_amd64.pyd"

# DLLs every Windows has; a module may import from these and python312.dll only.
SYSTEM_DLLS = re.compile(
    r"^(kernel32|ntdll|msvcrt|ucrtbase|advapi32|user32|bcrypt|ws2_32|shell32|ole32"
    r"|api-ms-win-[a-z0-9-]+)\.dll$",
    re.IGNORECASE,
)

WINDOWS_DIR = Path(__file__).resolve().parent
PROJECT_ROOT = WINDOWS_DIR.parent.parent


class CheckFailed(Exception):
    pass


def run(command: list[str], **kwargs) -> subprocess.CompletedProcess:
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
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
        package = destinations[0]["path"].strip("./") if destinations else ""
        self.import_name = ".".join([*filter(None, package.split("/")), self.module_name])
        self.sources: list[tuple[Path, list[str]]] = []
        groups = reply.get("compileGroups", [])
        for source in reply.get("sources", []):
            index = source.get("compileGroupIndex")
            if index is None:
                continue  # headers
            group = groups[index]
            if group.get("language") != "CXX":
                raise CheckFailed(f"{self.name}: no cross build for {group.get('language')} sources")
            path = Path(source["path"])
            if not path.is_absolute():
                path = directory / path
            self.sources.append((path, group))


def configure(python: Path, build: Path) -> list[Target]:
    """The project's targets from a host configure of CMakeLists.txt."""
    configure_dir = build / "configure"
    query = configure_dir / ".cmake" / "api" / "v1" / "query"
    query.mkdir(parents=True, exist_ok=True)
    (query / "codemodel-v2").touch()
    cmake = shutil.which("cmake", path=str(python.parent)) or shutil.which("cmake")
    if cmake is None:
        raise CheckFailed("cmake not found")
    command = [
        cmake, "-S", str(PROJECT_ROOT), "-B", str(configure_dir),
        f"-DPython_EXECUTABLE={python}", "-DCMAKE_BUILD_TYPE=Release", "-DTOVREK_SANITIZE=OFF",
        "-DSKBUILD=ON",  # for the install rules: where each module goes
    ]
    ninja = shutil.which("ninja", path=str(python.parent))
    if ninja:
        command += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    run(command)
    reply = configure_dir / ".cmake" / "api" / "v1" / "reply"
    index = json.loads(max(reply.glob("index-*.json")).read_text())
    codemodel_file = index["reply"]["codemodel-v2"]["jsonFile"]
    codemodel = json.loads((reply / codemodel_file).read_text())
    source_dir = Path(codemodel["paths"]["source"])
    targets = []
    for entry in codemodel["configurations"][0]["targets"]:
        data = json.loads((reply / entry["jsonFile"]).read_text())
        if data.get("imported"):
            continue
        targets.append(Target(data, source_dir))
    return targets


# --- Compiling ------------------------------------------------------------


def windows_headers(build: Path) -> Path:
    """The interpreter's headers with the Windows pyconfig.h in place of its own.

    Python.h includes "pyconfig.h" from its own folder first, so the
    configuration header cannot just be put ahead on the include path."""
    include = Path(sysconfig.get_paths()["include"])
    shadow = build / "include"
    if shadow.exists():
        shutil.rmtree(shadow)
    shutil.copytree(include, shadow, ignore=shutil.ignore_patterns("pyconfig.h"))
    shutil.copy(WINDOWS_DIR / "pyconfig.h", shadow / "pyconfig.h")
    return shadow


def compile_flags(group: dict, headers: Path) -> list[str]:
    interpreter_include = Path(sysconfig.get_paths()["include"]).resolve()
    flags: list[str] = []
    for fragment in group.get("compileCommandFragments", []):
        for flag in shlex.split(fragment["fragment"]):
            if flag in ("-fPIC", "-fpic"):
                continue  # every Windows image is relocatable
            flags.append(flag)
    for define in group.get("defines", []):
        flags.append(f"-D{define['define']}")
    for include in group.get("includes", []):
        path = Path(include["path"])
        if path.resolve() == interpreter_include:
            flags += ["-isystem", str(headers)]
        elif include.get("isSystem"):
            flags += ["-isystem", str(path)]
        else:
            flags.append(f"-I{path}")
    return flags + ["-Werror"]


def compile_all(targets: list[Target], build: Path, headers: Path, jobs: int) -> dict[str, list[Path]]:
    work = []
    objects: dict[str, list[Path]] = {}
    for target in targets:
        objects[target.id] = []
        for source, group in target.sources:
            relative = source.resolve().relative_to(PROJECT_ROOT)
            obj = build / "obj" / target.name / (str(relative).replace(os.sep, "_") + ".o")
            obj.parent.mkdir(parents=True, exist_ok=True)
            flags = compile_flags(group, headers)
            objects[target.id].append(obj)
            work.append([CXX, *flags, "-c", str(source), "-o", str(obj)])
            # Once more with <windows.h> first: no name in the sources may be
            # one of its macros (min, max, near, far, ERROR, interface...).
            work.append([CXX, *flags, "-include", "windows.h", "-fsyntax-only", str(source)])
    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for command, result in zip(work, pool.map(
                lambda c: subprocess.run(c, capture_output=True, text=True), work)):
            if result.returncode != 0:
                failures.append(f"{shlex.join(command)}\n{result.stdout}{result.stderr}")
    if failures:
        raise CheckFailed("compilation failed:\n" + "\n".join(failures))
    return objects


# --- Linking --------------------------------------------------------------


def interpreter_data_names() -> set[str]:
    """Names the interpreter exports as data rather than functions."""
    libdir = sysconfig.get_config_var("LIBDIR")
    library = sysconfig.get_config_var("LDLIBRARY")
    candidates = [Path(libdir, library)] if libdir and library else []
    candidates.append(Path(sys.executable).resolve())
    for candidate in candidates:
        if not candidate.exists():
            continue
        listing = subprocess.run(["nm", "-D", "--defined-only", str(candidate)],
                                 capture_output=True, text=True)
        if listing.returncode == 0 and listing.stdout.strip():
            names = set()
            for line in listing.stdout.splitlines():
                parts = line.split()
                if len(parts) == 3 and parts[1] in "DdBbRrVv":
                    names.add(parts[2])
            return names
    raise CheckFailed("cannot list the interpreter's exports (nm -D)")


def imported_names(objects: list[Path]) -> set[str]:
    """The interpreter's names the objects import (every name of its API starts
    with Py or _Py; the system's functions come from the system's libraries)."""
    listing = run([TOOLS["nm"], "--undefined-only", "--format=posix", *map(str, objects)])
    names = set()
    for line in listing.stdout.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0].startswith("__imp_"):
            name = parts[0][len("__imp_"):]
            if name.startswith(("Py", "_Py")):
                names.add(name)
    return names


def import_library(names: set[str], data: set[str], build: Path) -> Path:
    definition = build / "python312.def"
    lines = ["LIBRARY " + PYTHON_DLL, "EXPORTS"]
    lines += [f"    {name} DATA" if name in data else f"    {name}" for name in sorted(names)]
    definition.write_text("\n".join(lines) + "\n")
    library = build / "libpython312.a"
    run([TOOLS["dlltool"], "--input-def", str(definition), "--dllname", PYTHON_DLL,
         "--output-lib", str(library)])
    return library


def link(target: Target, objects: list[Path], library: Path, out: Path) -> Path:
    pyd = out / (target.module_name + EXTENSION_SUFFIX)
    # The GCC runtime (libgcc, libstdc++, winpthread) is linked in, so the
    # module needs no DLL beyond python312.dll and the system's.
    run([CXX, "-shared", "-static", "-s", "-o", str(pyd), *map(str, objects), str(library)])
    return pyd


# --- Checks ---------------------------------------------------------------


def exports_and_imports(image: Path) -> tuple[list[str], list[str]]:
    dump = run([TOOLS["objdump"], "-p", str(image)]).stdout
    imports = re.findall(r"^\s*DLL Name:\s*(\S+)", dump, re.MULTILINE)
    exports: list[str] = []
    table = re.search(r"\[Ordinal/Name Pointer\] Table\n((?:\s*\[\s*\d+\].*\n)*)", dump)
    if table:
        exports = re.findall(r"\]\s*(\S+)", table.group(1))
    return exports, imports


def check_image(pyd: Path, module_name: str) -> None:
    exports, imports = exports_and_imports(pyd)
    wanted = "PyInit_" + module_name
    if exports != [wanted]:
        raise CheckFailed(f"{pyd.name} exports {exports or 'nothing'}, not just {wanted}")
    foreign = [dll for dll in imports if dll.lower() != PYTHON_DLL and not SYSTEM_DLLS.match(dll)]
    if foreign:
        raise CheckFailed(f"{pyd.name} imports {', '.join(foreign)}: not on every Windows")
    if PYTHON_DLL not in [dll.lower() for dll in imports]:
        raise CheckFailed(f"{pyd.name} does not import {PYTHON_DLL}")


# --- The load check's stand-ins ---------------------------------------------


def stand_in_python(names: set[str], data: set[str], out: Path, build: Path) -> Path:
    """A python312.dll that has every name the modules import: PyModuleDef_Init
    hands the definition back, as module init needs; every other function
    ends the process with its name, so a module that calls into Python while it
    loads is caught."""
    lines = [
        "/* Generated by scripts/windows/cross_build.py. */",
        "#include <stdio.h>",
        "#include <windows.h>",
        "static void called(const char *name) {",
        '    fprintf(stderr, "stand-in python312.dll: %s called while the module loads\\n", name);',
        "    fflush(stderr);",
        "    ExitProcess(70);",
        "}",
        "__declspec(dllexport) void *PyModuleDef_Init(void *definition) { return definition; }",
    ]
    for name in sorted(names - {"PyModuleDef_Init"}):
        if name in data:
            lines.append(f"__declspec(dllexport) _Alignas(16) unsigned char {name}[1024];")
        else:
            lines.append(f'__declspec(dllexport) void {name}(void) {{ called("{name}"); }}')
    source = build / "python312_stand_in.c"
    source.write_text("\n".join(lines) + "\n")
    dll = out / PYTHON_DLL
    run([CC, "-std=c11", "-Wall", "-Wextra", "-Werror", "-shared", "-static", "-s",
         "-o", str(dll), str(source)])
    return dll


def loader(headers: Path, out: Path) -> Path:
    exe = out / "load_module.exe"
    run([CC, "-std=c11", "-Wall", "-Wextra", "-Werror", "-isystem", str(headers), "-static", "-s",
         "-o", str(exe), str(WINDOWS_DIR / "load_module.c")])
    _, imports = exports_and_imports(exe)
    if PYTHON_DLL in [dll.lower() for dll in imports]:
        raise CheckFailed("the loader itself imports python312.dll")
    return exe


# A module that calls into Python as its DLL loads: the load check must fail on it.
FAULTY_MODULE = """\
#include <Python.h>
static PyObject *early = PyLong_FromLong(1);  // runs as the DLL loads
static PyModuleDef definition = {PyModuleDef_HEAD_INIT, "faulty", nullptr, 0, nullptr,
                                 nullptr, nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit_faulty(void) { return early ? PyModuleDef_Init(&definition) : nullptr; }
"""


def faulty_module(headers: Path, build: Path) -> tuple[Path, set[str]]:
    source = build / "faulty.cpp"
    source.write_text(FAULTY_MODULE)
    obj = build / "faulty.o"
    run([CXX, "-std=c++17", "-isystem", str(headers), "-c", str(source), "-o", str(obj)])
    return obj, imported_names([obj])


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=Path, required=True, help="work folder (emptied first)")
    parser.add_argument("--out", type=Path, required=True, help="where the modules and stand-ins go")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--manifest", type=Path,
                        help="write one line per module: file, import name, the slots it must have")
    args = parser.parse_args()
    build: Path = args.build.resolve()
    out: Path = args.out.resolve()
    for folder in (build, out):
        if folder.exists():
            shutil.rmtree(folder)
        folder.mkdir(parents=True)
    try:
        started = time.monotonic()
        targets = configure(Path(sys.executable), build)
        by_id = {t.id: t for t in targets}
        modules = [t for t in targets if t.type == "MODULE_LIBRARY"]
        built = [t for t in targets if t.type in ("MODULE_LIBRARY", "STATIC_LIBRARY", "OBJECT_LIBRARY")]
        unknown = [t.name for t in targets if t not in built and t.sources]
        if unknown:
            raise CheckFailed(f"no cross build for targets {unknown}")
        if not modules:
            raise CheckFailed("CMakeLists.txt has no module targets")
        headers = windows_headers(build)
        objects = compile_all(built, build, headers, args.jobs)
        source_count = sum(len(t.sources) for t in built)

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

        module_objects = {t.id: linked_objects(t) for t in modules}
        names = set().union(*(imported_names(o) for o in module_objects.values()))
        faulty, faulty_names = faulty_module(headers, build)
        data = interpreter_data_names()
        library = import_library(names | faulty_names, data, build)
        manifest = []
        for target in modules:
            pyd = link(target, module_objects[target.id], library, out)
            check_image(pyd, target.module_name)
            # The host's plug-in modules (top level) are made in two steps,
            # create and exec; a package module needs at least exec.
            slots = "create exec" if "." not in target.import_name else "exec"
            manifest.append((pyd.name, target.import_name, slots))
            print(f"{pyd.name}: {pyd.stat().st_size} bytes, exports PyInit_{target.module_name}, "
                  f"imports {', '.join(exports_and_imports(pyd)[1])}")
        run([CXX, "-shared", "-static", "-s", "-o", str(out / "faulty.pyd"), str(faulty), str(library)])
        stand_in_python(names | faulty_names, data, out, build)
        loader(headers, out)
        if args.manifest:
            args.manifest.write_text("".join("\t".join(line) + "\n" for line in manifest))
        print(f"cross build: {source_count} sources, {len(modules)} modules, "
              f"{len(names)} names from {PYTHON_DLL}, {time.monotonic() - started:.1f} s")
    except CheckFailed as failure:
        print(f"Windows cross build FAILED: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
