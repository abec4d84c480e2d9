#!/usr/bin/env bash
# Every test, on every core (pytest-xdist; `-n 0` runs them in one process).
# Extra arguments go to pytest.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_environment
cd "$PROJECT_ROOT"
exec "$VENV/bin/python" -m pytest tests -n auto --dist worksteal "$@"
