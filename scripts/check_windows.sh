#!/usr/bin/env bash
# The Windows check, by hand or from .ci/run: the whole suite in the real
# Windows CPython 3.12 under Wine, on the modules of the wheel we ship.
#
# 1. Builds dist/tovrek_columns-<version>-cp312-cp312-win_amd64.whl with
#    scripts/build_windows_wheel.sh (its compiler, its import checks), and the
#    tests' probe modules beside it (under build/windows/probes/); then builds
#    it once more from scratch (under build/windows/again/) and fails unless
#    the two wheels are the same bytes.
# 2. Lays out the embeddable Windows CPython 3.12 in build/windows/python/ as
#    an ordinary installation (Lib/site-packages on its path) and installs
#    into it, as pip would, the wheel and the tests' Windows wheels (pytest and
#    its dependencies, from PyPI for win_amd64); the probe modules go into the
#    installed package there, as scripts/test.sh puts them on Linux.
# 3. Runs the suite there under Wine (Debian's wine64) in a fresh prefix, the
#    test files in several pytest runs at once (scripts/windows/run_suite.py).
#    Extra arguments go to each pytest.
# 4. Runs the browser tests with Linux Chromium on the page that the Windows
#    interpreter's `serve` serves and on the host page that its installer and
#    command wrote (no browser runs under Wine).
# 5. Runs the README's Windows lines as written, in cmd, in a fresh Windows
#    interpreter with pip (scripts/windows/readme_lines.py).
#
# Installs Wine, the interpreter and the wheels itself (as root, with apt-get
# and pip).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
source "$PROJECT_ROOT/scripts/windows/tools.sh"
cd "$PROJECT_ROOT"

# --- 1. The wheel -----------------------------------------------------------
TOVREK_TEST_PROBES=1 scripts/build_windows_wheel.sh
version="$("$WINDOWS_TOOLS/bin/python" -c 'import tomllib; print(tomllib.load(open("pyproject.toml", "rb"))["project"]["version"])')"
wheel="$PROJECT_ROOT/dist/tovrek_columns-$version-cp312-cp312-win_amd64.whl"
again="$WINDOWS_BUILD/again"
rm -rf "$again"
scripts/build_windows_wheel.sh --into "$again" >"$WINDOWS_BUILD/again.log" 2>&1 ||
    { tail -n 20 "$WINDOWS_BUILD/again.log" >&2; echo "Windows check FAILED: the second build" >&2; exit 1; }
if ! cmp "$wheel" "$again/dist/${wheel##*/}"; then
    echo "Windows check FAILED: two builds of the same sources gave different wheels" >&2
    exit 1
fi
echo "Windows wheel: a second build from scratch gave the same bytes"

# --- 2. The interpreter and what the tests need --------------------------------
started="$(now)"
tools="$(windows_tools)"
embed="$(windows_embed)"
python_dir="$WINDOWS_BUILD/python"
rm -rf "$python_dir"
cp -r "$embed" "$python_dir"
# Without its ._pth file the embeddable interpreter finds its paths as an
# installed one does: the standard library in python312.zip, then
# Lib/site-packages through the site module (and PYTHONPATH is honoured).
rm -f "$python_dir"/python*._pth
mkdir -p "$python_dir/Lib/site-packages"

# The test extra of pyproject.toml, and colorama, which pytest and click need
# on Windows only (pip download judges markers on this machine, so it is
# named), and pip, for the README's lines. numpy 2.2 and later stop under Wine 8 (they need ucrtbase's crealf,
# which Wine lacks): this run takes an older one; the wheel's own requirements
# are left as they are.
mapfile -t TEST_REQUIREMENTS < <("$tools" -c 'import tomllib
print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["test"]))')
TEST_REQUIREMENTS+=(colorama "numpy<2.2" pip)
wheels="$WINDOWS_DOWNLOADS/wheels"
wanted="${TEST_REQUIREMENTS[*]}"
if [ "$(cat "$wheels/requirements.txt" 2>/dev/null)" != "$wanted" ]; then
    rm -rf "$wheels"
    "$tools" -m pip download -q --disable-pip-version-check --only-binary=:all: \
        --platform win_amd64 --python-version 3.12 --implementation cp --abi cp312 \
        -d "$wheels" "${TEST_REQUIREMENTS[@]}"
    echo "$wanted" >"$wheels/requirements.txt"
fi
"$tools" scripts/windows/install_wheels.py --prefix "$python_dir" "$wheel" "$wheels"/*.whl
cp "$WINDOWS_BUILD"/probes/tovrek_columns/*.pyd "$python_dir/Lib/site-packages/tovrek_columns/"
# Wine has no WMI, and the platform module's query of it fails; without the
# module it asks Windows the older way. In this test interpreter only.
printf '%s\n' 'import sys' '' 'sys.modules["_wmi"] = None' >"$python_dir/Lib/site-packages/sitecustomize.py"
echo "Windows interpreter: ready in $(since "$started") s"

# --- 3. The suite under Wine -----------------------------------------------
install_packages wine64
wine=""
for candidate in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then wine="$candidate"; break; fi
done
[ -n "$wine" ] || { echo "Windows check FAILED: no wine64 program" >&2; exit 1; }
wineserver="$(dirname "$wine")/wineserver"
[ -x "$wineserver" ] || wineserver="$(command -v wineserver || true)"

started="$(now)"
# A fresh prefix of our own, no display, no Mono or Gecko installers.
WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/tovrek-wine.XXXXXX")"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
stop_wine() {
    if [ -n "$wineserver" ]; then WINEPREFIX="$WINEPREFIX" "$wineserver" -k >/dev/null 2>&1 || true; fi
    rm -rf "$WINEPREFIX"
}
trap stop_wine EXIT
if ! timeout 180 "$wine" wineboot.exe -i >"$WINDOWS_BUILD/wineboot.log" 2>&1 </dev/null; then
    echo "Windows check FAILED: wineboot failed, log: $WINDOWS_BUILD/wineboot.log" >&2
    exit 1
fi
echo "Wine prefix: ready in $(since "$started") s"
# Wine's desktop process (explorer.exe /desktop), which every program that loads
# user32 needs (the console scripts' launchers do, through shlwapi, and cmd),
# ends a moment after the last such program and is started again for the next:
# one that starts while it ends fails its own start (WinError 1359, seen under
# load). A program of our own holds the desktop for the whole run; the prefix's
# end (stop_wine) ends it.
"$wine" "$python_dir/python.exe" -c 'import ctypes, time
ctypes.windll.user32.GetDesktopWindow()
time.sleep(86400)' </dev/null 2>&1 | cat >/dev/null &

status=0
timeout 3000 "$tools" scripts/windows/run_suite.py --wine "$wine" --python "$python_dir/python.exe" \
    --results "$WINDOWS_BUILD/results" -- "$@" || status=$?

# --- 4. The pages in a browser ------------------------------------------------
# No browser runs under Wine: the browser tests run in the Linux environment,
# with Linux Chromium, on the page that `serve` serves from the Windows
# interpreter and on the host's page that its installer and command wrote.
started="$(now)"
ensure_environment
TOVREK_SERVE_COMMAND="$wine $python_dir/python.exe -m tovrek_columns" \
    TOVREK_HOST_PYTHON="$wine $python_dir/python.exe" timeout 900 \
    "$VENV/bin/python" -m pytest -q -p no:cacheprovider tests/web/test_serve_browser.py \
    tests/installer/test_installer_browser.py "$@" || status=$?
echo "the pages of the Windows server and installer in Linux Chromium: $(since "$started") s"

# --- 5. The README's Windows lines, as written, in cmd -------------------------
started="$(now)"
timeout 1800 "$tools" scripts/windows/readme_lines.py --wine "$wine" --embed "$embed" \
    --wheel "$wheel" --wheels "$wheels" --work "$WINDOWS_BUILD/readme" \
    --sitecustomize "$python_dir/Lib/site-packages/sitecustomize.py" || status=$?
echo "the README's Windows lines: $(since "$started") s"
exit "$status"
