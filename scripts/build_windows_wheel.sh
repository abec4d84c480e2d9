#!/usr/bin/env bash
# Builds the Windows wheel on Linux:
#   dist/tovrek_columns-<version>-cp312-cp312-win_amd64.whl
#
# The three modules are cross-compiled with zig's clang (PyPI's ziglang) for
# x86_64-windows-gnu, warnings as errors, from the targets and flags of
# CMakeLists.txt; each links against the UCRT with the C++ runtime inside it,
# and against an import library made from the real python312.dll of the
# embeddable Windows CPython 3.12. Each .pyd must import only python312.dll,
# KERNEL32.dll and api-ms-win-crt-*.dll, and only names python312.dll exports.
#
# With TOVREK_TEST_PROBES=1 the tests' probe modules are built too, with the
# same compiler and flags, into build/windows/probes/ (never into the wheel).
#
# With --into DIR the build's files and the wheel go under DIR (DIR/work,
# DIR/modules, DIR/dist) instead of build/windows/ and dist/.
#
# Installs its tools itself (into build/windows/tools/).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
source "$PROJECT_ROOT/scripts/windows/tools.sh"
cd "$PROJECT_ROOT"

into="$WINDOWS_BUILD"
dist="$PROJECT_ROOT/dist"
if [ "${1:-}" = "--into" ] && [ -n "${2:-}" ]; then
    into="$2"
    dist="$2/dist"
elif [ $# -gt 0 ]; then
    echo "usage: scripts/build_windows_wheel.sh [--into DIR]" >&2
    exit 2
fi

started="$(now)"
tools="$(windows_tools)"
embed="$(windows_embed)"
# zig keeps its compiled C and C++ runtimes here: the first build makes them.
export ZIG_GLOBAL_CACHE_DIR="$WINDOWS_BUILD/zig-cache" ZIG_LOCAL_CACHE_DIR="$WINDOWS_BUILD/zig-cache"

probe_options=()
case "${TOVREK_TEST_PROBES:-}" in
    1 | ON | on | true) probe_options=(--probes "$WINDOWS_BUILD/probes") ;;
esac

"$tools" scripts/windows/cross_build.py --python-dll "$embed/python312.dll" \
    --build "$into/work" --out "$into/modules" --manifest "$into/modules.txt" \
    "${probe_options[@]}"
"$tools" scripts/windows/make_wheel.py --modules "$into/modules" \
    --manifest "$into/modules.txt" --dist "$dist"
echo "Windows wheel: built in $(since "$started") s"
