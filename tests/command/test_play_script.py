"""scripts/play.sh (and the other scripts' set-up): the package is rebuilt into the
environment when its sources changed, and says so, and not otherwise."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="the scripts are bash")

# An environment whose interpreter only notes how it was called.
FAKE_PYTHON = """#!/bin/sh
echo "$*" >> "$(dirname "$0")/calls"
"""


def set_up(venv, **environment):
    done = subprocess.run(
        ["bash", "-c", f"source {ROOT / 'scripts' / 'common.sh'}; ensure_environment"],
        env={**os.environ, "TOVREK_VENV": str(venv), **environment},
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    calls = venv / "bin" / "calls"
    installs = calls.read_text().count("install") if calls.exists() else 0
    calls.unlink(missing_ok=True)
    return installs, done.stderr


def test_the_package_is_reinstalled_only_when_its_build_changed(tmp_path):
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    python = venv / "bin" / "python"
    python.write_text(FAKE_PYTHON)
    python.chmod(0o755)
    installs, said = set_up(venv)
    assert installs == 2 and "building the package into" in said
    assert set_up(venv) == (0, "")  # nothing changed: nothing built, nothing said
    installs, said = set_up(venv, TOVREK_SANITIZE="ON")  # another kind of build
    assert installs == 2 and "changed since the last build: reinstalling into" in said
