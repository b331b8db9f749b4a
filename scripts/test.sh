#!/usr/bin/env bash
# Installs everything the tests need on Debian 12, builds every configuration
# and runs every test:
#   1. the release build: all tests, the start-up self-test under Xvfb;
#   2. the platform-neutral tests under AddressSanitizer and UBSan, with a
#      bounded fuzzing run of the channel decoder;
#   3. the Windows layer cross-compiled with MinGW-w64, its tests under Wine;
#   4. the Windows program (korvel.exe with Qt, and its installer) and the
#      time-language library's tests with the program's ICU under Wine,
#      when Qt for Windows is at hand: KORVEL_QT_WINDOWS_ARCHIVE or
#      KORVEL_QT_WINDOWS_PREFIX, a prefix built by an earlier run, or
#      KORVEL_WINDOWS_BUILD_QT=1 to build it from source (see
#      scripts/build-windows-deps.sh); otherwise the closing line names the
#      section as skipped.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh test

jobs=$(nproc)

# A compiler cache: a rebuild of unchanged sources (another clone of the same
# tree, a second configuration) costs a look-up instead of a compile.
export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
ccache --max-size=20G >/dev/null
summary=$(mktemp)
finished=0
# Whatever stops the script early (a failed configuration or build, a signal)
# leaves a closing line that says so instead of a count.
closing() {
  local status=$?
  if [ "$finished" -eq 0 ]; then
    echo
    echo "korvel: the test run stopped before it finished (exit status $status); no count is given"
    [ "$status" -eq 0 ] && status=1
  fi
  rm -f "$summary"
  exit "$status"
}
trap closing EXIT

# Runs one test preset. Appends its ctest summary line to the summary, or a
# line saying that the run did not finish: a ctest that crashed, was killed,
# or found no tests prints no summary, and its tests count as not run.
run_ctest() {
  local preset=$1
  local log
  log=$(mktemp)
  local status=0
  ctest --preset "$preset" -j"$jobs" 2>&1 | tee "$log" || status=$?
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    echo "$line" >>"$summary"
  else
    echo "unfinished $preset (ctest exit status $status)" >>"$summary"
    [ "$status" -eq 0 ] && status=1
  fi
  rm -f "$log"
  return "$status"
}

section() { printf '\n==== %s ====\n' "$1"; }

failed=0

section "release build"
cmake --preset release
cmake --build --preset release -j"$jobs"
run_ctest release || failed=1

section "sanitizers and fuzzing"
cmake --preset sanitize
cmake --build --preset sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_ctest sanitize || failed=1

section "Windows layer under Wine"
export WINEPREFIX="$root/build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cmake --preset mingw
cmake --build --preset mingw -j"$jobs"
# Wine's desktop process binds to the display it is booted with; booted without
# one, no process of the prefix can create a window (the tray and window tests).
source "$root/scripts/virtual-display.sh"
start_virtual_display 1024x768
wine_display_pid=$virtual_display_pid
# Boot the prefix before the tests: Wine starts its services from the first
# process that needs them (COM, Task Scheduler), and a service started by a
# test keeps that test's output pipe open, so ctest would wait for it forever.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi
# A persistent server makes every test program start in a fraction of a
# second and keeps the services alive; one that is already running serves as well.
wineserver -p 2>/dev/null || true
wineboot >/dev/null 2>&1 || true
run_ctest mingw || failed=1
wineserver -k || true
kill "$wine_display_pid" 2>/dev/null || true

section "Windows program under Wine"
deps_root=${KORVEL_WINDOWS_DEPS_ROOT:-$HOME/.cache/korvel-windows}
windows_qt=
if [ -n "${KORVEL_QT_WINDOWS_ARCHIVE:-}" ] || [ -n "${KORVEL_QT_WINDOWS_PREFIX:-}" ] ||
  [ "${KORVEL_WINDOWS_BUILD_QT:-0}" = 1 ]; then
  windows_qt=given
elif compgen -G "$deps_root/qt-*/.complete" >/dev/null; then
  windows_qt=built
fi
if [ -n "$windows_qt" ]; then
  windows_start=$SECONDS
  bash scripts/build-windows.sh
  echo "korvel: Windows program built in $((SECONDS - windows_start)) s"
  # A fresh prefix: the program starts as on a machine that never ran it.
  export WINEPREFIX="$root/build/wineprefix-windows"
  rm -rf "$WINEPREFIX"
  start_virtual_display 1400x900
  windows_display_pid=$virtual_display_pid
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
  wineserver -p 2>/dev/null || true
  wineboot >/dev/null 2>&1 || true
  # Qt Quick draws through Wine's OpenGL; Direct3D does not work under Wine.
  export QSG_RHI_BACKEND=opengl QSG_RENDER_LOOP=basic
  run_ctest windows || failed=1
  unset QSG_RHI_BACKEND QSG_RENDER_LOOP
  wineserver -k || true
  kill "$windows_display_pid" 2>/dev/null || true
else
  echo "No Qt for Windows at hand: the Windows program's tests are skipped."
  echo "skipped windows-program (no Qt for Windows: set KORVEL_QT_WINDOWS_ARCHIVE)" >>"$summary"
fi

# One closing line over all the runs.
passed=0
total=0
unfinished=()
skipped=()
while read -r line; do
  if [[ $line == skipped* ]]; then
    skipped+=("${line#skipped }")
    continue
  fi
  if [[ $line == unfinished* ]]; then
    unfinished+=("${line#unfinished }")
    continue
  fi
  count=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*tests passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  total=$((total + count))
  passed=$((passed + count - bad))
done <"$summary"
echo
if [ ${#unfinished[@]} -gt 0 ]; then
  failed=1
  echo "korvel: $passed passed, $((total - passed)) failed, and ${#unfinished[@]} run(s) did not finish: ${unfinished[*]}"
elif [ ${#skipped[@]} -gt 0 ]; then
  echo "korvel: $passed passed, $((total - passed)) failed; skipped: ${skipped[*]}"
else
  echo "korvel: $passed passed, $((total - passed)) failed"
fi
finished=1
exit "$failed"
