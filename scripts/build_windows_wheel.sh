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
# Installs its tools itself (into build/windows/tools/).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
source "$PROJECT_ROOT/scripts/windows/tools.sh"
cd "$PROJECT_ROOT"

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
    --build "$WINDOWS_BUILD/work" --out "$WINDOWS_BUILD/modules" --manifest "$WINDOWS_BUILD/modules.txt" \
    "${probe_options[@]}"
"$tools" scripts/windows/make_wheel.py --modules "$WINDOWS_BUILD/modules" \
    --manifest "$WINDOWS_BUILD/modules.txt" --dist "$PROJECT_ROOT/dist"
echo "Windows wheel: built in $(since "$started") s"
