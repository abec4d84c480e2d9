#!/usr/bin/env bash
# Every test. Extra arguments go to pytest.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_environment
cd "$PROJECT_ROOT"
exec "$VENV/bin/python" -m pytest tests "$@"
