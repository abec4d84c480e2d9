"""Makes the README's first screen from the real commands: the output of its example
command, written into README.md between its markers, a picture of the what-if page
(a headless Chromium) and a dry run's live chart, both into docs/images/.

Run by scripts/readme_pictures.sh in the project's environment, after a change to what
these show."""

from __future__ import annotations

import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
IMAGES = ROOT / "docs" / "images"
README = ROOT / "README.md"
# The command the first screen shows, and the markers its output sits between.
EXAMPLE = ["estimate", "--exact", "--seed", "1"]
START, END = "<!-- example output: made by scripts/readme_pictures.sh -->", "<!-- end of output -->"
PAGE_SIZE = (1280, 800)

sys.path.insert(0, str(ROOT / "tests"))  # the tests' browser and server helpers


def command(*args) -> str:
    tool = Path(sys.executable).with_name("tovrek-columns")
    done = subprocess.run(
        [str(tool), *args], capture_output=True, text=True, check=True, timeout=300, cwd=ROOT
    )
    return done.stdout


def example_output() -> None:
    shown = f"$ tovrek-columns {' '.join(EXAMPLE)}\n{command(*EXAMPLE)}"
    text = README.read_text(encoding="utf-8")
    before, rest = text.split(START, 1)
    _, after = rest.split(END, 1)
    README.write_text(f"{before}{START}\n```console\n{shown}```\n{END}{after}", encoding="utf-8")


def live_chart() -> None:
    with tempfile.TemporaryDirectory() as out:
        command("play", "--seed", "1", "--speech", "off", "--out", out)
        shutil.copy(Path(out) / "live-stats.png", IMAGES / "live-chart.png")


def page() -> None:
    from support.browser import DevTools, chromium_executable
    from support.web_server import start_server, stop_server

    server = start_server()
    try:
        with tempfile.TemporaryDirectory() as profile:
            browser = DevTools(chromium_executable(), Path(profile))
            try:
                session = browser.open(server.url)
                browser.wait_until(
                    session,
                    "document.body.dataset.updateMs && !document.body.dataset.pending",
                    "the first figures",
                )
                browser.screenshot(session, IMAGES / "what-if-page.png", *PAGE_SIZE)
            finally:
                browser.close()
    finally:
        stop_server(server)


def main() -> int:
    IMAGES.mkdir(parents=True, exist_ok=True)
    example_output()
    live_chart()
    page()
    for name in ("what-if-page.png", "live-chart.png"):
        print(IMAGES / name)
    print(README)
    return 0


if __name__ == "__main__":
    sys.exit(main())
