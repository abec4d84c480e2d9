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

ensure_environment() {
    if [ ! -x "$VENV/bin/python" ]; then
        "$(find_python312)" -m venv "$VENV"
        "$VENV/bin/python" -m pip install -q --upgrade pip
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
}
