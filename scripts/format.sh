#!/usr/bin/env bash
# Formats every Python and C++ file of the tree with the pinned formatters
# (requirements-format.txt, installed into build/format/); with --check it
# changes nothing and fails on any file that is not formatted, on ruff's lint and on an
# import across the package's layers (scripts/import_contract.py), as CI runs it.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$PROJECT_ROOT"

check=0
if [ "${1:-}" = "--check" ]; then
    check=1
elif [ $# -gt 0 ]; then
    echo "usage: scripts/format.sh [--check]" >&2
    exit 2
fi

tools="$PROJECT_ROOT/build/format"
if [ ! -x "$tools/bin/python" ]; then
    "$(find_python312)" -m venv "$tools"
fi
"$tools/bin/python" -m pip install -q -r requirements-format.txt

# The C++ files git tracks or would track (build output is ignored).
mapfile -t cxx < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp' '*.h')

if [ "$check" = 1 ]; then
    "$tools/bin/ruff" format --check .
    "$tools/bin/ruff" check .
    "$tools/bin/python" scripts/import_contract.py
    "$tools/bin/clang-format" --dry-run -Werror "${cxx[@]}"
    echo "formatted: ${#cxx[@]} C++ files and the Python"
else
    "$tools/bin/ruff" format .
    "$tools/bin/clang-format" -i "${cxx[@]}"
fi
