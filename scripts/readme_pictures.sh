#!/usr/bin/env bash
# The README's first screen made again from the real commands: the example's output
# in README.md, and docs/images/ (the what-if page in a headless Chromium, a live chart).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_environment
exec "$VENV/bin/python" "$PROJECT_ROOT/scripts/readme_pictures.py" "$@"
