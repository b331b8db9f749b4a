#!/usr/bin/env bash
# Start to home screen of korvel.exe under Wine, against a bare Qt Quick
# window built with the same Qt and run the same way:
#   - floor: the first frame of korvel-bare-window.exe (bench/bare_window.cpp:
#     one text and a busy indicator), started from a folder that links to
#     korvel.exe's, so that it loads the same DLLs, plugins and QML modules;
#   - Korvel: `korvel.exe --self-test` on the guest profile it made at the
#     warm-up run, its "home ready" time (home screen drawn) and its own first
#     frame.
# All from process start (the process's creation time, as both programs read
# it). The programs take turns after one warm-up run each; each figure is the
# median of N runs. A private Xvfb and a fresh Wine prefix are made for the
# run and removed after it; OpenGL through Wine (QSG_RHI_BACKEND=opengl,
# basic render loop), as the program's tests run.
# Usage: home_ready.sh [runs] [build folder]   (default: 9, build/windows)
set -euo pipefail

root=$(cd "$(dirname "$0")/../../../.." && pwd)
runs=${1:-9}
build=$(realpath "${2:-$root/build/windows}")
korvel="$build/bin/korvel.exe"
bare_built="$build/host/shell/windows/tests/korvel-bare-window.exe"
for program in "$korvel" "$bare_built"; do
  [ -f "$program" ] || { echo "home_ready: $program is missing: build the windows preset" >&2; exit 1; }
done

work=$(mktemp -d)
display_pid=
cleanup() {
  WINEPREFIX="$work/prefix" wineserver -k >/dev/null 2>&1 || true
  [ -n "$display_pid" ] && kill "$display_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/scripts/virtual-display.sh"
start_virtual_display 1280x800
display_pid=$virtual_display_pid
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export QSG_RHI_BACKEND=opengl QSG_RENDER_LOOP=basic
wineboot -i >/dev/null 2>&1 || true
wineserver -w || true
# A persistent server, as in the tests: each start then skips the server's own.
wineserver -p >/dev/null 2>&1 </dev/null || true
wineboot >/dev/null 2>&1 || true

# The bare window beside links to everything korvel.exe loads.
mkdir "$work/bare"
for entry in "$build/bin"/*; do
  case $(basename "$entry") in *.exe) continue ;; esac
  ln -s "$entry" "$work/bare/"
done
cp "$bare_built" "$work/bare/"
bare_exe="$work/bare/korvel-bare-window.exe"

bare_ms() {
  { timeout 120 wine "$bare_exe" 2>/dev/null || true; } | tr -d '\r' |
    sed -nE 's/^first frame ([0-9]+) ms.*/\1/p'
}
# "first-frame home-ready"
korvel_ms() {
  { timeout 120 wine "$korvel" --self-test 2>/dev/null || true; } | tr -d '\r' |
    sed -nE 's/.*(first frame|home ready) ([0-9]+) ms.*/\2/p' | paste -sd' '
}
median() { sort -n | sed -n "$(((runs + 1) / 2))p"; }

bare_ms >/dev/null
korvel_ms >/dev/null
bare_times=()
first=()
home=()
for _ in $(seq "$runs"); do
  bare_times+=("$(bare_ms)")
  read -r frame ready <<<"$(korvel_ms)" || true
  first+=("${frame:-}")
  home+=("${ready:-}")
done
for value in "${bare_times[@]}" "${first[@]}" "${home[@]}"; do
  [ -n "$value" ] || { echo "home_ready: a run printed no time" >&2; exit 1; }
done
floor=$(printf '%s\n' "${bare_times[@]}" | median)
frame=$(printf '%s\n' "${first[@]}" | median)
ready=$(printf '%s\n' "${home[@]}" | median)
awk -v floor="$floor" -v frame="$frame" -v ready="$ready" -v runs="$runs" \
  -v bare_all="${bare_times[*]}" -v first_all="${first[*]}" -v home_all="${home[*]}" 'BEGIN {
  printf "under Wine, %d runs each, times from process start:\n", runs
  printf "bare Qt Quick window, first frame: median %d ms (%s)\n", floor, bare_all
  printf "korvel.exe, first frame:          median %d ms (%s)\n", frame, first_all
  printf "korvel.exe, home ready:           median %d ms (%s)\n", ready, home_all
  printf "home ready / bare first frame: %.2fx\n", ready / floor
}'
