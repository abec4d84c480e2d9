"""`tovrek-columns host install | check | uninstall HOST_DIR`: the plug-in's two modules (and
the runtime libraries the Windows wheel vendors for them) in a host's folder, and the strategy's
entry in the host's page.

The entry itself is written by the installer module: `install` copies it into the host's folder
and imports it there in a fresh interpreter, as the host would. `uninstall` takes out exactly the
line the installer writes, through a rewrite that keeps the original whole on any failure.
"""

from __future__ import annotations

import contextlib
import hashlib
import importlib.machinery
import importlib.metadata
import locale
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from tovrek_columns import output
from tovrek_columns.file_replace import replace_with_retry

DISTRIBUTION = "tovrek-columns"
STRATEGY = "Tovrek_Columns"
INSTALLER = "Add_strategy_Tovrek_Columns"
MODULES = (STRATEGY, INSTALLER)
PAGE = "index.html"
# The line the installer inserts after: the host's Quennel entry and one blank.
ANCHOR = '<option value="Quennel">Quennel</option> '
ENTRY_ELEMENT = '<option value="Tovrek Columns">Tovrek Columns</option>'
# The line the installer writes, without its line end.
ENTRY_LINE = " " * 44 + ENTRY_ELEMENT
LINE_ENDS = ("\r\n", "\n", "\r")
# Temporary files of a page rewrite are named after the page, so that a later
# rewrite can tell a stale one of its own from anything else in the folder.
TEMPORARY_INFIX = ".tovrek-columns-"
TEMPORARY_SUFFIX = ".tmp"
# The lock beside the page that serialises its rewrites, the installer's among them.
LOCK_SUFFIX = ".tovrek-columns.lock"
LOCK_PATIENCE = 60.0
# A stuck import must not hang the command.
INSTALLER_TIMEOUT = 300


class Refused(Exception):
    """A request that cannot be carried out; the message is one line for the user, and nothing
    has been changed."""


# --- what is installed ------------------------------------------------------------------

@dataclass(frozen=True)
class Build:
    module: str | None  # None for a vendored library
    source: Path
    digest: str

    @property
    def file_name(self):
        return self.source.name


def digest_of(path):
    sha = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            sha.update(block)
    return sha.hexdigest()


def installed_builds():
    """The two plug-in modules of this installation: found beside the package, where the wheel
    puts them, else wherever the import path finds them."""
    beside = [str(Path(__file__).resolve().parent.parent)]
    builds = []
    for module in MODULES:
        spec = importlib.machinery.PathFinder.find_spec(module, beside)
        if spec is None:
            spec = importlib.machinery.PathFinder.find_spec(module)
        if (spec is None or spec.origin is None
                or not isinstance(spec.loader, importlib.machinery.ExtensionFileLoader)):
            raise Refused(f"the module {module} is not installed with this package")
        source = Path(spec.origin)
        builds.append(Build(module, source, digest_of(source)))
    return builds


def vendored_libraries():
    """The DLLs the Windows wheel's repair (delvewheel) vendored for the modules, from the
    distribution's file list. For top-level modules it puts them in site-packages itself, beside
    the modules, under names made unique with a hash that the modules' imports are rewritten to;
    a `<distribution>.libs` folder is taken too. Windows looks for a module's DLLs in the module's
    own folder, so in a host's folder they go beside the modules. Other platforms have none."""
    try:
        distribution = importlib.metadata.distribution(DISTRIBUTION)
    except importlib.metadata.PackageNotFoundError:
        return []
    libraries, names = [], set()
    for file in distribution.files or ():
        parts = file.parts
        if (not file.name.lower().endswith(".dll") or file.name.lower() in names
                or not (len(parts) == 1 or (len(parts) == 2 and parts[0].endswith(".libs")))):
            continue
        source = Path(distribution.locate_file(file))
        if source.is_file():
            names.add(file.name.lower())
            libraries.append(Build(None, source, digest_of(source)))
    return sorted(libraries, key=lambda build: build.file_name.lower())


def installed_files():
    """What goes into a host's folder, libraries first: a module there never lacks its DLLs."""
    return vendored_libraries() + installed_builds()


def _what(build):
    return {"module": build.module} if build.module else {"library": build.file_name}


# --- the host folder and its page ---------------------------------------------------------

def host_folder(text):
    folder = Path(os.path.abspath(text))
    if not folder.exists():
        raise Refused(f"the host folder {folder} does not exist")
    if not folder.is_dir():
        raise Refused(f"{folder} is not a folder; give the folder that holds the host's {PAGE}")
    return folder


def page_problem(page):
    """Why `page` cannot be read as the host's page, or None."""
    if page.is_symlink() and not page.exists():
        return f"{page} is a broken link"
    if not page.exists():
        return f"there is no {PAGE} in {page.parent}; give the folder that holds the host's page"
    if page.is_dir():
        return f"{page} is a folder, not the host's page"
    if not page.is_file():
        return f"{page} is not a regular file"
    return None


def text_encoding():
    """The encoding the installer reads and writes the page with: the interpreter's default for
    text files."""
    return "utf-8" if sys.flags.utf8_mode else locale.getencoding()


def read_page(page):
    """The page's text with its line ends as they are on disk."""
    try:
        with open(page, encoding="locale", newline="") as file:
            return file.read()
    except UnicodeDecodeError as error:
        raise Refused(f"{page} does not decode as {text_encoding()}, the text encoding the "
                      f"installer reads it with ({error.reason} at byte {error.start})") from None
    except OSError as error:
        raise Refused(f"{page} cannot be read: {error.strerror or error}") from None


def is_entry(line):
    return any(line == ENTRY_LINE + end for end in LINE_ENDS)


@dataclass
class PageState:
    problem: str | None = None
    entries: int = 0
    anchor: bool = False
    after_anchor: bool = False


def page_state(page):
    problem = page_problem(page)
    if problem is not None:
        return PageState(problem=problem)
    try:
        text = read_page(page)
    except Refused as refusal:
        return PageState(problem=str(refusal))
    lines = page_lines(text)
    state = PageState(entries=sum(map(is_entry, lines)))
    for index, line in enumerate(lines):
        if ANCHOR in line:
            state.anchor = True
            state.after_anchor = index + 1 < len(lines) and is_entry(lines[index + 1])
            break
    return state


def page_lines(text):
    """Lines split where the interpreter's text reader splits them (CR LF, LF, CR)."""
    lines, start = [], 0
    while start < len(text):
        cut = min((i for i in (text.find("\n", start), text.find("\r", start)) if i >= 0),
                  default=-1)
        if cut < 0:
            lines.append(text[start:])
            break
        end = cut + 2 if text.startswith("\r\n", cut) else cut + 1
        lines.append(text[start:end])
        start = end
    return lines


ANCHOR_HELP = (f"the page needs a line holding {ANCHOR!r}: the Quennel entry followed by exactly "
               f"one blank")


# --- safe rewrite -----------------------------------------------------------------------

def temporary_prefix(page):
    return Path(page).name + TEMPORARY_INFIX


if os.name == "nt":
    import msvcrt

    def _try_lock(descriptor):
        try:
            msvcrt.locking(descriptor, msvcrt.LK_NBLCK, 1)
            return True
        except PermissionError:
            return False

    def _unlock(descriptor):
        msvcrt.locking(descriptor, msvcrt.LK_UNLCK, 1)
else:
    import fcntl

    def _try_lock(descriptor):
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            return False

    def _unlock(descriptor):
        pass  # closing the descriptor lets go


@contextlib.contextmanager
def page_lock(target):
    """The lock the installer module takes to rewrite the page: held, the rewrite here and an
    installing host never interleave. Yields whether a lock is held (none where the folder takes
    no new file)."""
    name = target + LOCK_SUFFIX
    descriptor = None
    while descriptor is None:
        try:
            descriptor = os.open(name, os.O_RDWR | os.O_CREAT, 0o666)
        except OSError:
            break
        waited, interval = 0.0, 0.005
        while not _try_lock(descriptor):
            if waited >= LOCK_PATIENCE:
                os.close(descriptor)
                raise Refused(f"another process keeps {target} locked ({name}); try again later")
            time.sleep(interval)
            waited, interval = waited + interval, min(interval * 2, 0.1)
        # A holder removes the lock file before it lets go: a lock won on a removed file guards
        # nothing.
        try:
            if os.path.samestat(os.fstat(descriptor), os.stat(name)):
                break
        except FileNotFoundError:
            pass
        os.close(descriptor)
        descriptor = None
    try:
        yield descriptor is not None
    finally:
        if descriptor is not None:
            if os.name == "nt":
                _unlock(descriptor)
                os.close(descriptor)
                with contextlib.suppress(OSError):
                    os.remove(name)
            else:
                with contextlib.suppress(OSError):
                    os.remove(name)
                os.close(descriptor)


def _remove_stale_temporaries(target):
    """What a killed rewrite of the page left beside it; called under the page's lock only, so
    none of them is in use."""
    folder, prefix = os.path.dirname(target), temporary_prefix(target)
    with contextlib.suppress(OSError):
        for name in os.listdir(folder):
            if name.startswith(prefix) and name.endswith(TEMPORARY_SUFFIX):
                with contextlib.suppress(OSError):
                    os.remove(os.path.join(folder, name))


def rewrite(page, text):
    """Writes `text` over `page` through a new file beside it that then takes the page's place,
    keeping the page's permission bits; on any failure the page stays whole and the new file
    goes. Serialised with the installer's own rewrites by the page's lock. In a folder that takes
    no new file the page is written over itself, as the installer does there."""
    target = os.fsdecode(os.path.realpath(page))
    with page_lock(target) as locked:
        if locked:
            _remove_stale_temporaries(target)
        try:
            descriptor, temporary = tempfile.mkstemp(prefix=temporary_prefix(target),
                                                     suffix=TEMPORARY_SUFFIX,
                                                     dir=os.path.dirname(target))
        except PermissionError:
            encoded = text.encode(text_encoding())  # in full before the page is touched
            with open(target, "r+b") as file:
                file.write(encoded)
                file.truncate()
                file.flush()
                os.fsync(file.fileno())
            return
        try:
            with open(descriptor, "w", encoding="locale", newline="") as file:
                file.write(text)
                file.flush()
                os.fsync(file.fileno())
            shutil.copymode(target, temporary)
            replace_with_retry(temporary, target)
        except BaseException:
            with contextlib.suppress(OSError):
                os.remove(temporary)
            raise


def _takes_changes(folder):
    """Whether files can be made and removed in `folder`: tried with a file of our own name."""
    try:
        descriptor, probe = tempfile.mkstemp(prefix=PAGE + TEMPORARY_INFIX,
                                             suffix=TEMPORARY_SUFFIX, dir=folder)
    except PermissionError:
        return False
    os.close(descriptor)
    os.remove(probe)
    return True


def writable(page):
    """Whether the page can be opened for writing; opening it for appending changes nothing."""
    try:
        with open(page, "ab"):
            return True
    except PermissionError:
        return False


# --- the commands -----------------------------------------------------------------------

class Report:
    """The steps of one command: one line each, or one JSON object at the end."""

    def __init__(self, command, folder, as_json):
        self.command, self.as_json = command, as_json
        self.value = {"command": command, "host_dir": str(folder), "steps": []}

    def step(self, text, **facts):
        self.value["steps"].append({"step": text, **facts})
        if not self.as_json:
            output.write_text(text + "\n")

    def finish(self, **facts):
        self.value.update(facts)
        if self.as_json:
            output.write_json(self.value)


def _refuse(args, error):
    output.report_error(error, as_json=args.json, command=f"host {args.host_command}")
    return 2


def run_host(args):
    try:
        return {"install": install, "check": check, "uninstall": uninstall}[args.host_command](args)
    except Refused as error:
        return _refuse(args, error)


def _placed(folder, build):
    return folder / build.file_name


def install(args):
    folder = host_folder(args.host_dir)
    page = folder / PAGE
    problem = page_problem(page)
    if problem is not None:
        raise Refused(problem)
    state = page_state(page)
    if state.problem is not None:
        raise Refused(state.problem)
    if not state.anchor:
        raise Refused(f"{page} has no anchor line; {ANCHOR_HELP}")
    if not state.entries and not writable(page):
        raise Refused(f"{page} is read-only; the installer could not add the entry")
    builds = installed_files()
    to_copy = []
    for build in builds:
        placed = _placed(folder, build)
        if placed.is_dir() or (placed.is_symlink() and not placed.exists()):
            raise Refused(f"{placed} is in the way: not a module file")
        if placed.exists() and digest_of(placed) != build.digest and not args.force:
            raise Refused(f"{placed} is a different build of the plug-in; --force replaces it")
        if not placed.exists() or digest_of(placed) != build.digest:
            to_copy.append(build)

    report = Report("host install", folder, args.json)
    undo = _copy_modules(folder, to_copy)
    for build in builds:
        if build in to_copy:
            report.step(f"copied {build.file_name} into {folder}", **_what(build), copied=True)
        else:
            report.step(f"{build.file_name} is there already, the installed build",
                        **_what(build), copied=False)
    try:
        imported = _run_installer(folder)
    except Refused:
        undo()
        if to_copy:
            report.step("took the copied modules out again")
        raise
    report.step(f"imported {imported} in a fresh interpreter", imported=imported)
    after = page_state(page)
    holds = after.entries == 1 and after.after_anchor
    if holds and state.entries == 1:
        report.step(f"{PAGE} lists Tovrek Columns already; left as it was", entries=1)
    elif holds:
        report.step(f"{PAGE} lists Tovrek Columns directly after the Quennel line", entries=1)
    else:
        report.step(f"{PAGE} lists Tovrek Columns {_times(after.entries)}, "
                    f"{'directly' if after.after_anchor else 'not'} after the Quennel line; "
                    f"'host uninstall' and then 'host install' leave one entry there",
                    entries=after.entries)
    report.finish(ok=holds)
    return 0 if holds else 1


def _copy_modules(folder, builds):
    """Copies the modules in; each lands whole (copied beside its place first, then moved in).
    Returns what puts the folder back as it was. On a failure nothing is left changed."""
    placed = []  # (path, previous bytes or None)

    def undo():
        for path, previous in reversed(placed):
            with contextlib.suppress(OSError):
                if previous is None:
                    os.remove(path)
                else:
                    _place_bytes(path, previous)

    try:
        for build in builds:
            target = _placed(folder, build)
            previous = target.read_bytes() if target.exists() else None
            _place_bytes(target, build.source.read_bytes())
            placed.append((target, previous))
    except OSError as error:
        undo()
        raise Refused(_file_error(error, "cannot copy the module into the host folder")) from None
    return undo


def _place_bytes(target, data):
    descriptor, temporary = tempfile.mkstemp(prefix=target.name + TEMPORARY_INFIX,
                                             suffix=TEMPORARY_SUFFIX, dir=target.parent)
    try:
        with open(descriptor, "wb") as file:
            file.write(data)
        os.chmod(temporary, 0o755 if os.name != "nt" else stat.S_IWRITE | stat.S_IREAD)
        replace_with_retry(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(temporary)
        raise


def _file_error(error, what):
    where = f" ({error.filename})" if getattr(error, "filename", None) else ""
    if isinstance(error, PermissionError):
        return (f"{what}{where}: permission denied; the folder or the file is read-only, or a "
                f"running host holds the module")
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


def _run_installer(folder):
    environment = dict(os.environ, PYTHONIOENCODING="utf-8")
    try:
        done = subprocess.run([sys.executable, "-c", INSTALLER_RUN, str(folder)], cwd=folder,
                              env=environment, capture_output=True, encoding="utf-8",
                              errors="replace", timeout=INSTALLER_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise Refused(f"the installer did not finish within {INSTALLER_TIMEOUT} s") from None
    said = " / ".join(line for line in done.stdout.splitlines() if line.strip())
    errors, _, imported = done.stderr.rpartition("\0")
    if done.returncode != 0 or not imported:
        last = [line for line in done.stderr.replace("\0", "\n").splitlines() if line.strip()]
        raise Refused(f"the installer failed: {last[-1] if last else f'exit status {done.returncode}'}")
    if said:
        raise Refused(f"the installer said: {said}")
    return imported


def check(args):
    folder = host_folder(args.host_dir)
    findings = []

    def finding(holds, text):
        findings.append(holds)
        if not args.json:
            output.write_text(f"{'ok  ' if holds else 'FAIL'}  {text}\n")

    modules, libraries = [], []
    for build in installed_files():
        placed = _placed(folder, build)
        present = placed.is_file()
        same = present and digest_of(placed) == build.digest
        facts = {"file": build.file_name, "present": present, "installed_build": same}
        if build.module:
            modules.append({"module": build.module, **facts})
        else:
            libraries.append(facts)
        finding(same, f"{build.file_name}: " + (
            "the installed build" if same else "a different build" if present else "missing"))
    state = page_state(folder / PAGE)
    if state.problem is not None:
        finding(False, state.problem)
    else:
        finding(True, f"{PAGE} decodes as {text_encoding()}")
        finding(state.anchor, f"{PAGE} has the anchor line" if state.anchor
                else f"{PAGE} has no anchor line; {ANCHOR_HELP}")
        where = ("directly after the Quennel line" if state.after_anchor
                 else "not directly after the Quennel line")
        finding(state.entries == 1 and state.after_anchor,
                f"{PAGE} lists Tovrek Columns {_times(state.entries)}"
                + (f", {where}" if state.entries else ""))
    ok = all(findings)
    if args.json:
        output.write_json({
            "command": "host check", "host_dir": str(folder), "ok": ok, "modules": modules,
            "libraries": libraries,
            "page": {"file": PAGE, "decodes": state.problem is None, "problem": state.problem,
                     "anchor": state.anchor, "entries": state.entries,
                     "after_anchor": state.after_anchor}})
    else:
        output.write_text(("all in place" if ok else "not all in place") + "\n")
    return 0 if ok else 1


def _times(count):
    return {0: "nowhere", 1: "once"}.get(count, f"{count} times")


def uninstall(args):
    folder = host_folder(args.host_dir)
    page = folder / PAGE
    report = Report("host uninstall", folder, args.json)
    changed = False
    new_text = None
    if page.exists() or page.is_symlink():
        problem = page_problem(page)
        if problem is not None:
            raise Refused(problem)
        text = read_page(page)
        lines = page_lines(text)
        kept = [line for line in lines if not is_entry(line)]
        removed = len(lines) - len(kept)
        if removed:
            if not writable(page):
                raise Refused(f"{page} is read-only; the entry cannot be taken out")
            new_text = "".join(kept)
    else:
        removed = 0
    # The modules go before their libraries: a module left behind by a failure still loads.
    placed = [path for path in (_placed(folder, build)
                                for build in installed_builds() + vendored_libraries())
              if path.is_file()]
    if placed and not _takes_changes(folder):
        raise Refused(f"{folder} is read-only: the plug-in's modules cannot be removed from it")

    if new_text is not None:
        try:
            rewrite(page, new_text)
        except OSError as error:
            raise Refused(_file_error(error, f"cannot rewrite {page}")) from None
        changed = True
        report.step(f"took {_entry_lines(removed)} out of {PAGE}", removed=removed)
    for path in placed:
        try:
            os.remove(path)
        except FileNotFoundError:
            continue
        except OSError as error:
            raise Refused(_file_error(error, "cannot remove the module")) from None
        changed = True
        report.step(f"removed {path.name}", removed_file=path.name)
    if not changed:
        report.step(f"nothing to do: {folder} has no entry in {PAGE} and none of the plug-in's "
                    f"modules")
    report.finish(changed=changed)
    return 0


def _entry_lines(count):
    return "the entry line" if count == 1 else f"{count} entry lines"


def register(commands):
    host = commands.add_parser(
        "host", help="install the plug-in into a host's folder, check it, or take it out",
        description="The plug-in in a host application's folder, the one that holds the host's "
                    f"{PAGE}: install copies both modules there and lets the installer module add "
                    "the strategy's entry to the page; check tells whether all is in place; "
                    "uninstall takes the entry and the modules out again.")
    host.set_defaults(json=False, run=run_host, check=lambda args: None)
    actions = host.add_subparsers(dest="host_command", metavar="ACTION", required=True)
    for name, text in (("install", "copy both modules into HOST_DIR and add the page entry"),
                       ("check", "whether both modules and the page entry are in place"),
                       ("uninstall", "take the page entry and the modules out of HOST_DIR")):
        action = actions.add_parser(name, help=text, description=text + ".")
        action.add_argument("host_dir", metavar="HOST_DIR",
                            help=f"the host's folder, which holds its {PAGE}")
        action.add_argument("--json", action="store_true",
                            help="print one JSON object instead of readable lines")
        if name == "install":
            action.add_argument("--force", action="store_true",
                                help="replace module files of a different build")
    return host
