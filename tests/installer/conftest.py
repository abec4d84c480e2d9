"""Fixtures of the installer tests."""

import shutil

import pytest

from support.installer import FIXTURES, built_module


@pytest.fixture
def host_folder(tmp_path):
    """A host folder with the built module, the host's page and its script."""
    folder = tmp_path / "host"
    folder.mkdir()
    shutil.copy(built_module(), folder)
    shutil.copy(FIXTURES / "index.html", folder)
    shutil.copy(FIXTURES / "scripts.js", folder)
    return folder
