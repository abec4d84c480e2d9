"""Runs the README's Windows lines as written, in cmd under Wine.

Run on Linux by scripts/check_windows.sh, after the suite. The lines are the
code block of the README's section "On Windows". Each is first held to what
both PowerShell and cmd take alike (bare words without the characters either
reads as its own, double-quoted strings without `$` or a backtick), then typed
into cmd, as the one line of a batch file, in a fresh Windows interpreter (the
embeddable CPython 3.12 with pip), in a folder that holds the wheel. There:

- `py` is a stand-in for the Python launcher that takes `-3.12` to mean this
  interpreter;
- pip finds what it installs among the wheels given (PIP_NO_INDEX and
  PIP_FIND_LINKS; the lines themselves are untouched);
- a host folder that the lines name on drive C is made in the Wine prefix's
  drive C, with the tests' host page;
- a line that serves the page runs until the page it opens has come to the
  "browser" (BROWSER: a program that fetches it), then gets Ctrl-C.

Each line must end with exit status 0; the main job's chart must be drawn, the
page must be the what-if page, the server must say "stopped", and the host
folder must hold the plug-in.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from install_wheels import install, launcher, windows_path  # noqa: E402
from run_suite import with_console  # noqa: E402

PROJECT_ROOT = Path(__file__).resolve().parent.parent.parent
PATIENCE = 600  # a line's bound: the install unpacks matplotlib and numpy under Wine

# As the launcher, it leaves Ctrl-C to the interpreter it runs.
PY = """\
import signal, subprocess, sys
if sys.argv[1:2] != ["-3.12"]:
    sys.exit("py (the stand-in): give -3.12 first")
signal.signal(signal.SIGINT, signal.SIG_IGN)
sys.exit(subprocess.call([sys.executable, *sys.argv[2:]]))
"""

BROWSER = """\
import sys, urllib.request
with urllib.request.urlopen(sys.argv[1], timeout=120) as answer:
    page = answer.read().decode()
with open(sys.argv[0] + ".page.html", "w", encoding="utf-8") as shown:
    shown.write(page)
"""


def readme_lines(readme: Path) -> list[str]:
    text = readme.read_text(encoding="utf-8")
    section = text.split("\n## On Windows\n", 1)[1].split("\n## ", 1)[0]
    block = re.search(r"^```\w*\n(.*?)^```", section, re.MULTILINE | re.DOTALL)
    return [line for line in block.group(1).splitlines() if line.strip()]


def shells_differ(line: str) -> str | None:
    """The part of `line` that PowerShell or cmd would read as its own, or None."""
    for word in re.findall(r'"[^"]*"|[^\s"]+', line):
        if word.startswith('"'):
            if re.search(r"[$`%!^]", word):
                return word
        elif re.search(r"[,;(){}\[\]@$`'<>&|%!^]", word):
            return word
    return None


def run_in_cmd(wine: str, batch: Path, cwd: Path, env: dict) -> subprocess.Popen:
    """cmd running `batch`, its input a terminal of its own (a console, which passes on
    Ctrl-C), its output a pipe; in a session of its own, for that Ctrl-C."""
    return with_console([wine, "cmd.exe", "/c", windows_path(batch)], cwd=cwd, env=env)


def wait_for(condition, what: str, process: subprocess.Popen) -> None:
    deadline = time.monotonic() + PATIENCE
    while not condition():
        if process.poll() is not None or time.monotonic() > deadline:
            raise SystemExit(f"README line failed: {what}")
        time.sleep(0.2)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--embed", type=Path, required=True, help="the embeddable interpreter")
    parser.add_argument("--wheel", type=Path, required=True, help="the wheel the lines install")
    parser.add_argument("--wheels", type=Path, required=True, help="the wheels pip may take")
    parser.add_argument("--sitecustomize", type=Path, help="for the interpreter, if given")
    parser.add_argument("--work", type=Path, required=True, help="a scratch folder")
    parser.add_argument("--readme", type=Path, default=PROJECT_ROOT / "README.md")
    args = parser.parse_args()

    lines = readme_lines(args.readme)
    for line in lines:
        differing = shells_differ(line)
        if differing is not None:
            raise SystemExit(f"README line {line!r}: PowerShell and cmd differ on {differing}")
    if args.wheel.name not in lines[0]:
        raise SystemExit(f"README line {lines[0]!r} does not install {args.wheel.name}")

    shutil.rmtree(args.work, ignore_errors=True)
    python_dir, tools, here = args.work / "python", args.work / "bin", args.work / "here"
    shutil.copytree(args.embed, python_dir)
    for pth in python_dir.glob("python*._pth"):
        pth.unlink()  # paths as in an installed interpreter
    (python_dir / "Lib" / "site-packages").mkdir(parents=True)
    if args.sitecustomize:
        shutil.copy(args.sitecustomize, python_dir / "Lib" / "site-packages")
    install(next(args.wheels.glob("pip-*.whl")), python_dir)
    tools.mkdir()
    (tools / "py.exe").write_bytes(launcher(python_dir / "python.exe", PY))
    browser = tools / "open-page.exe"
    browser.write_bytes(launcher(python_dir / "python.exe", BROWSER))
    here.mkdir()
    shutil.copy(args.wheel, here)

    drive_c = Path(os.environ["WINEPREFIX"]) / "drive_c"
    hosts = set()
    for line in lines:
        for folder in re.findall(r'"[Cc]:\\([^"]+)"', line):
            host = drive_c.joinpath(*folder.split("\\"))
            if host not in hosts:
                shutil.rmtree(host, ignore_errors=True)
                host.mkdir(parents=True)
                for name in ("index.html", "scripts.js"):
                    shutil.copy(PROJECT_ROOT / "tests" / "installer" / "fixtures" / name, host)
                hosts.add(host)

    env = dict(
        os.environ,
        WINEPATH=windows_path(tools),
        PIP_NO_INDEX="1",
        PIP_FIND_LINKS=windows_path(args.wheels),
        PIP_DISABLE_PIP_VERSION_CHECK="1",
        BROWSER=windows_path(browser),
    )
    for number, line in enumerate(lines, 1):
        batch = args.work / f"line-{number}.cmd"
        batch.write_bytes(f"@echo off\r\n{line}\r\n".encode())
        print(f"> {line}", flush=True)
        started = time.monotonic()
        process = run_in_cmd(args.wine, batch, here, env)
        output = []
        reader = threading.Thread(
            target=lambda: output.append(process.stdout.read().decode("utf-8", "replace")),
            daemon=True,
        )
        reader.start()
        if " serve" in line:
            page = Path(f"{browser}.page.html")
            wait_for(page.exists, f"{line}: no page was opened", process)
            if "<title>Tovrek Columns: what if</title>" not in page.read_text(encoding="utf-8"):
                raise SystemExit(f"README line {line!r} opened another page")
            os.killpg(process.pid, signal.SIGINT)  # Ctrl-C in the console
        try:
            status = process.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            raise SystemExit(f"README line {line!r} ran past {PATIENCE} s")
        reader.join(60)
        text = "".join(output).replace("\r\n", "\n")
        print(text.rstrip())
        print(f"  (exit {status}, {time.monotonic() - started:.0f} s)", flush=True)
        if status != 0:
            raise SystemExit(f"README line {line!r} ended with exit status {status}")
        if " serve" in line and text.rstrip().splitlines()[-1:] != ["stopped"]:
            raise SystemExit(f"README line {line!r}: the server did not say it stopped")
        if " play" in line and not (here / "tovrek-columns-out" / "live-stats.png").exists():
            raise SystemExit(f"README line {line!r} drew no chart")
    for host in hosts:
        if not list(host.glob("Tovrek_Columns.*.pyd")):
            raise SystemExit(f"the README's lines left no plug-in in {host}")
    print(f"the README's {len(lines)} Windows lines ran as written in cmd")
    return 0


if __name__ == "__main__":
    sys.exit(main())
