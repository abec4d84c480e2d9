"""`tovrek-columns host install | check | uninstall HOST_DIR`: the plug-in's two modules (and
the runtime libraries the Windows wheel vendors for them) in a host's folder, and the strategy's
entry in the host's page.

The entry itself is written by the installer module: `install` copies it into the host's folder
and imports it there in a fresh interpreter, as the host would. `uninstall` takes out exactly the
line the installer writes, through a rewrite that keeps the original whole on any failure.
"""

from __future__ import annotations

import contextlib
import os
from pathlib import Path

from tovrek_columns import host_files, output
from tovrek_columns.commands import COMMANDS
from tovrek_columns.commands.options import add_shared_options
from tovrek_columns.errors import EXIT_FAILED, EXIT_OK, EXIT_REFUSED, Refused
from tovrek_columns.host_steps import (
    copy_modules,
    file_error,
    path_too_long,
    placed_path,
    run_installer,
)
from tovrek_columns.page_protocol import (
    ANCHOR_HELP,
    PAGE,
    is_entry,
    lists_elsewhere,
    page_lines,
    page_problem,
    page_state,
    read_page,
    rewrite,
    takes_changes,
    text_encoding,
    wait_for_page_lock,
    while_held_open,
    writable,
)


def host_folder(text):
    folder = Path(os.path.abspath(text))
    if not folder.exists():
        raise Refused(f"the host folder {folder} does not exist")
    if not folder.is_dir():
        raise Refused(f"{folder} is not a folder; give the folder that holds the host's {PAGE}")
    names = [PAGE, *(build.file_name for build in host_files.installed_files())]
    problem = path_too_long(folder, names)
    if problem is not None:
        raise Refused(problem)
    return folder


def _what(build):
    return {"module": build.module} if build.module else {"library": build.file_name}


class Report:
    """The steps of one command: one line each, or one JSON object at the end."""

    def __init__(self, command, folder, as_json):
        self.command, self.as_json = command, as_json
        self.value = {"command": command, "host_dir": str(folder), "steps": []}
        self._held = None

    def step(self, text, **facts):
        self.value["steps"].append({"step": text, **facts})
        if self.as_json:
            return
        if self._held is not None:
            self._held.append(text + "\n")
        else:
            output.write_text(text + "\n")

    @contextlib.contextmanager
    def while_changing(self):
        """Holds the lines of the steps that change the folder until they are all done (or
        undone): an output that fails (a closed pipe, a full disk) cannot leave the folder
        half changed."""
        self._held = []
        try:
            yield
        finally:
            lines, self._held = self._held, None
            if lines:
                output.write_text("".join(lines))

    def finish(self, **facts):
        self.value.update(facts)
        if self.as_json:
            output.write_json(self.value)


def _refuse(args, error):
    output.report_error(error, as_json=args.json, command=f"host {args.host_command}")
    return EXIT_REFUSED


def run_host(args, _settings=None):
    try:
        return {"install": install, "check": check, "uninstall": uninstall}[args.host_command](args)
    except Refused as error:
        return _refuse(args, error)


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
    if not state.entries:
        while_held_open(page, lambda: None)  # before anything is copied: the installer rewrites it
    builds = host_files.installed_files()
    to_copy = []
    for build in builds:
        placed = placed_path(folder, build)
        if placed.is_dir() or (placed.is_symlink() and not placed.exists()):
            raise Refused(f"{placed} is in the way: not a module file")
        if placed.exists() and host_files.digest_of(placed) != build.digest and not args.force:
            raise Refused(f"{placed} is a different build of the plug-in; --force replaces it")
        if not placed.exists() or host_files.digest_of(placed) != build.digest:
            to_copy.append(build)

    wait_for_page_lock(page)

    report = Report("host install", folder, args.json)
    with report.while_changing():
        holds = _install(folder, page, state, builds, to_copy, report)
    report.finish(ok=holds)
    return EXIT_OK if holds else EXIT_FAILED


def _install(folder, page, state, builds, to_copy, report):
    undo = copy_modules(folder, to_copy)
    for build in builds:
        if build in to_copy:
            report.step(f"copied {build.file_name} into {folder}", **_what(build), copied=True)
        else:
            report.step(
                f"{build.file_name} is there already, the installed build",
                **_what(build),
                copied=False,
            )
    try:
        imported = while_held_open(page, lambda: run_installer(folder))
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
        report.step(
            f"{PAGE} lists Tovrek Columns {_times(after.entries)}, "
            f"{'directly' if after.after_anchor else 'not'} after the Quennel line; "
            f"'host uninstall' and then 'host install' leave one entry there",
            entries=after.entries,
        )
    return holds


def check(args):
    folder = host_folder(args.host_dir)
    findings = []

    def finding(holds, text):
        findings.append(holds)
        if not args.json:
            output.write_text(f"{'ok  ' if holds else 'FAIL'}  {text}\n")

    modules, libraries = [], []
    for build in host_files.installed_files():
        placed = placed_path(folder, build)
        present = placed.is_file()
        same = present and host_files.digest_of(placed) == build.digest
        facts = {"file": build.file_name, "present": present, "installed_build": same}
        if build.module:
            modules.append({"module": build.module, **facts})
        else:
            libraries.append(facts)
        finding(
            same,
            f"{build.file_name}: "
            + ("the installed build" if same else "a different build" if present else "missing"),
        )
    state = page_state(folder / PAGE)
    if state.problem is not None:
        finding(False, state.problem)
    else:
        finding(True, f"{PAGE} decodes as {text_encoding()}")
        finding(
            state.anchor,
            f"{PAGE} has the anchor line"
            if state.anchor
            else f"{PAGE} has no anchor line; {ANCHOR_HELP}",
        )
        where = (
            "directly after the Quennel line"
            if state.after_anchor
            else "not directly after the Quennel line"
        )
        finding(
            state.entries == 1 and state.after_anchor,
            f"{PAGE} lists Tovrek Columns {_times(state.entries)}"
            + (f", {where}" if state.entries else ""),
        )
    ok = all(findings)
    if args.json:
        output.write_json(
            {
                "command": "host check",
                "host_dir": str(folder),
                "ok": ok,
                "modules": modules,
                "libraries": libraries,
                "page": {
                    "file": PAGE,
                    "decodes": state.problem is None,
                    "problem": state.problem,
                    "anchor": state.anchor,
                    "entries": state.entries,
                    "after_anchor": state.after_anchor,
                },
            }
        )
    else:
        output.write_text(("all in place" if ok else "not all in place") + "\n")
    return EXIT_OK if ok else EXIT_FAILED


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
        elsewhere = lists_elsewhere(kept)
        if removed:
            if not writable(page):
                raise Refused(f"{page} is read-only; the entry cannot be taken out")
            new_text = "".join(kept)
    else:
        removed = elsewhere = 0
    # The modules go before their libraries: a module left behind by a failure still loads.
    builds = host_files.installed_builds() + host_files.vendored_libraries()
    placed = [path for path in (placed_path(folder, build) for build in builds) if path.is_file()]
    if placed and not takes_changes(folder):
        raise Refused(f"{folder} is read-only: the plug-in's modules cannot be removed from it")

    if page.exists():
        wait_for_page_lock(page)

    with report.while_changing():
        if new_text is not None:
            try:
                while_held_open(page, lambda: rewrite(page, new_text))
            except OSError as error:
                raise Refused(file_error(error, f"cannot rewrite {page}")) from None
            changed = True
            report.step(f"took {_entry_lines(removed)} out of {PAGE}", removed=removed)
        for path in placed:
            try:
                os.remove(path)
            except FileNotFoundError:
                continue
            except OSError as error:
                raise Refused(file_error(error, "cannot remove the module")) from None
            changed = True
            report.step(f"removed {path.name}", removed_file=path.name)
    if elsewhere:
        # Such a line holds more than the entry: dropping it would take the rest with it.
        report.step(
            f"{PAGE} still lists Tovrek Columns, on {_lines(elsewhere)} "
            f"other text as well; take it out there by hand",
            listed_elsewhere=elsewhere,
        )
    elif not changed:
        report.step(
            f"nothing to do: {folder} has no entry in {PAGE} and none of the plug-in's modules"
        )
    report.finish(changed=changed, ok=not elsewhere)
    return EXIT_FAILED if elsewhere else EXIT_OK


def _lines(count):
    return "a line that holds" if count == 1 else f"{count} lines that hold"


def _entry_lines(count):
    return "the entry line" if count == 1 else f"{count} entry lines"


def register(commands):
    host = commands.add_parser(
        "host",
        help=COMMANDS["host"],
        description="The plug-in in a host application's folder, the one that holds the host's "
        f"{PAGE}: install copies both modules there and lets the installer module add "
        "the strategy's entry to the page; check tells whether all is in place; "
        "uninstall takes the entry and the modules out again.",
    )
    host.set_defaults(json=False, run=run_host, check=lambda args: None)
    actions = host.add_subparsers(dest="host_command", metavar="ACTION", required=True)
    for name, text in (
        ("install", "copy both modules into HOST_DIR and add the page entry"),
        ("check", "whether both modules and the page entry are in place"),
        ("uninstall", "take the page entry and the modules out of HOST_DIR"),
    ):
        action = actions.add_parser(name, help=text, description=text + ".")
        action.add_argument(
            "host_dir", metavar="HOST_DIR", help=f"the host's folder, which holds its {PAGE}"
        )
        add_shared_options(action)
        if name == "install":
            action.add_argument(
                "--force", action="store_true", help="replace module files of a different build"
            )
    return host
