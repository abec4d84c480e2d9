#!/usr/bin/env bash
# The what-if page on this computer: the exact odds, live as the settings move.
# Extra arguments go to `tovrek-columns serve` (see --help); Ctrl-C stops it.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_environment
exec "$VENV/bin/tovrek-columns" serve "$@"
