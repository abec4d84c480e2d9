#!/usr/bin/env bash
# The Windows build check, by hand or from .ci/run.
#
# 1. Cross-compiles every source of the three modules for 64-bit Windows with
#    mingw-w64 (-Wall -Wextra -Werror and the flags of CMakeLists.txt) against
#    the build interpreter's headers and scripts/windows/pyconfig.h, links each
#    .pyd against an import library of python312.dll, and checks that it
#    exports just its PyInit_<name> and imports only python312.dll and the
#    system's DLLs.
# 2. Under Wine, loads each .pyd beside a stand-in python312.dll and checks the
#    module definition its PyInit_<name> returns, with no call into Python
#    while the DLL loads.
#
# Installs its Debian packages itself (as root, with apt-get). Under CI
# (CI=true) both steps must pass; by hand, where Wine cannot start, the load
# check says "skipped" and why.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$PROJECT_ROOT"

BUILD="$PROJECT_ROOT/build/windows"
in_ci() { [ "${CI:-}" = "true" ]; }
now() { date +%s.%N; }
since() { awk -v start="$1" -v end="$(now)" 'BEGIN { printf "%.1f", end - start }'; }

# Installs the Debian packages named that are missing; returns 1 if it cannot.
install_packages() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
        echo "cannot install ${missing[*]}: needs root and apt-get" >&2
        return 1
    fi
    local log="$BUILD/apt.log"
    mkdir -p "$BUILD"
    if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"; } \
        >"$log" 2>&1; then
        tail -n 20 "$log" >&2
        echo "installing ${missing[*]} failed (log: $log)" >&2
        return 1
    fi
}

# --- 1. The cross build ---------------------------------------------------
install_packages g++-mingw-w64-x86-64-posix mingw-w64-tools

# The build interpreter, with CMake to read CMakeLists.txt.
if [ ! -x "$VENV/bin/python" ]; then
    "$(find_python312)" -m venv "$VENV"
fi
if [ ! -x "$VENV/bin/cmake" ] || [ ! -x "$VENV/bin/ninja" ]; then
    "$VENV/bin/python" -m pip install -q cmake ninja
fi

started="$(now)"
"$VENV/bin/python" scripts/windows/cross_build.py --build "$BUILD/work" --out "$BUILD/out" \
    --manifest "$BUILD/modules.tsv"
echo "Windows cross build: passed in $(since "$started") s"

# --- 2. The load check under Wine -------------------------------------------
wine_unavailable() {
    if in_ci; then
        echo "Windows load check FAILED: Wine cannot start ($1)" >&2
        exit 1
    fi
    echo "Windows load check: skipped, Wine cannot start ($1)"
    exit 0
}

install_packages wine64 || wine_unavailable "wine64 is not installed"
wine=""
for candidate in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then wine="$candidate"; break; fi
done
[ -n "$wine" ] || wine_unavailable "no wine64 program"
wineserver="$(dirname "$wine")/wineserver64"
[ -x "$wineserver" ] || wineserver="$(command -v wineserver || true)"

started="$(now)"
# A fresh prefix of our own, no display, no Mono or Gecko installers.
WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/tovrek-wine.XXXXXX")"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
stop_wine() {
    if [ -n "$wineserver" ]; then "$wineserver" -k >/dev/null 2>&1 || true; fi
    rm -rf "$WINEPREFIX"
}
trap stop_wine EXIT
if ! timeout 180 "$wine" wineboot.exe -i >"$BUILD/wineboot.log" 2>&1; then
    wine_unavailable "wineboot failed, log: $BUILD/wineboot.log"
fi

cd "$BUILD/out"
failed=0
while IFS=$'\t' read -r file name slots; do
    # shellcheck disable=SC2086  # the slots are separate arguments
    if ! timeout 60 "$wine" load_module.exe "$file" "$name" $slots; then
        echo "Windows load check FAILED: $file" >&2
        failed=1
    fi
done <"$BUILD/modules.tsv"

# The check itself: a module that calls into Python as it loads must fail it.
set +e
faulty_output="$(timeout 60 "$wine" load_module.exe faulty.pyd faulty 2>&1)"
faulty_status=$?
set -e
if [ "$faulty_status" != 70 ] || [[ "$faulty_output" != *"PyLong_FromLong called"* ]]; then
    echo "Windows load check FAILED: a module calling into Python at load passed" \
        "(status $faulty_status: $faulty_output)" >&2
    failed=1
fi
[ "$failed" = 0 ] || exit 1
echo "Windows load check: passed in $(since "$started") s"
