"""Whether the tests that draw charts run here. The test extra installs matplotlib, so
without it they fail, except in the Windows interpreter run under Wine, where numpy (and
so matplotlib) does not run: there they skip, saying so."""

import importlib.util
import sys

import pytest

AVAILABLE = importlib.util.find_spec("matplotlib") is not None
REASON = "matplotlib is not installed in this Windows interpreter (numpy does not run under Wine)"
# For a test marked with it: skipped there, run (and failing without matplotlib) elsewhere.
needs_matplotlib = pytest.mark.skipif(not AVAILABLE and sys.platform == "win32", reason=REASON)


def require_matplotlib():
    """Skips the calling test, or the module that calls it as it loads, where it cannot run."""
    if not AVAILABLE and sys.platform == "win32":
        pytest.skip(REASON, allow_module_level=True)


def kept_figures(monkeypatch):
    """The figures the package's pictures are drawn on (`charts._figure`), kept to be
    looked at: a list that fills as they are made."""
    require_matplotlib()
    import tovrek_columns.charts as module

    kept, make = [], module._figure

    def keeping(*args, **kwargs):
        kept.append(make(*args, **kwargs))
        return kept[-1]

    monkeypatch.setattr(module, "_figure", keeping)
    return kept
