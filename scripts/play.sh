#!/usr/bin/env bash
# The main job: a dry run of the strategy on the simulated table.
# Extra arguments go to `tovrek-columns play` (see --help).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_environment
exec "$VENV/bin/tovrek-columns" play "$@"
