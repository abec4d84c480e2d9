# Shared set-up of the project's commands: finds Python 3.12, makes the
# virtual environment and installs the package into it (building both modules).
# Sourced by scripts/play.sh and scripts/test.sh.

set -euo pipefail

PROJECT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${TOVREK_VENV:-$PROJECT_ROOT/.venv}"

find_python312() {
    if [ -n "${TOVREK_PYTHON:-}" ]; then
        echo "$TOVREK_PYTHON"
        return
    fi
    if command -v pyenv >/dev/null 2>&1; then
        local version
        version="$(pyenv versions --bare 2>/dev/null | grep -E '^3\.12(\.[0-9]+)?$' | sort -V | tail -n 1 || true)"
        if [ -n "$version" ]; then
            echo "$(pyenv root)/versions/$version/bin/python3.12"
            return
        fi
    fi
    if command -v python3.12 >/dev/null 2>&1; then
        command -v python3.12
        return
    fi
    echo "error: Python 3.12 not found (install it with pyenv, or set TOVREK_PYTHON)" >&2
    exit 1
}

# What the package is built from: a change to any of these files (or to the kind of
# build) makes ensure_environment reinstall; otherwise the installed build stands.
BUILD_SOURCES=(pyproject.toml CMakeLists.txt README.md LICENSE python Tovrek_Columns
    Add_strategy_Tovrek_Columns exact_odds pyext rule tests/strategy/native tests/exact_odds/native)

sources_stamp() {
    (
        cd "$PROJECT_ROOT"
        find "${BUILD_SOURCES[@]}" -type f ! -path '*/__pycache__/*' ! -name '*.pyc' -print0 \
            | LC_ALL=C sort -z | xargs -0 sha256sum
        echo "sanitize=${TOVREK_SANITIZE:-OFF} probes=ON"
    ) | sha256sum | cut -d' ' -f1
}

ensure_environment() {
    if [ ! -x "$VENV/bin/python" ]; then
        "$(find_python312)" -m venv "$VENV"
        "$VENV/bin/python" -m pip install -q --upgrade pip
    fi
    local stamp_file="$VENV/.tovrek-columns-sources" stamp
    stamp="$(sources_stamp)"
    if [ -f "$stamp_file" ] && [ "$(cat "$stamp_file")" = "$stamp" ]; then
        return 0
    fi
    if [ -f "$stamp_file" ]; then
        echo "${0##*/}: the sources (or the kind of build) changed since the last build: reinstalling into $VENV" >&2
    else
        echo "${0##*/}: building the package into $VENV (some minutes the first time)" >&2
    fi
    # Build requirements live in the environment so that rebuilds are incremental.
    "$VENV/bin/python" -m pip install -q "scikit-build-core>=0.11" cmake ninja
    local build_options=()
    if [ "${TOVREK_SANITIZE:-OFF}" = "ON" ]; then
        build_options=(-Cbuild-dir=build/asan)
    fi
    # The tests' probe module is built beside the modules, with their flags.
    TOVREK_TEST_PROBES=ON "$VENV/bin/python" -m pip install -q --no-build-isolation \
        "${build_options[@]}" "$PROJECT_ROOT[test]"
    echo "$stamp" >"$stamp_file"
}
