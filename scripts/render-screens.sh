#!/usr/bin/env bash
# Renders the home screen (tasks and reminders), task details, both composers,
# the date and time pickers, the settings screen (guest; signed in with a
# conflict), the account dialog in both modes and the password dialog with
# sample data to PNG files for review, at
# 1280 x 720 and at a narrow width, on a virtual display (Xvfb): the
# offscreen platform cannot draw shadows.
#   scripts/render-screens.sh [output folder]   (default build/screenshots)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=${1:-"$root/build/screenshots"}
build="$root/build/render"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target screens_render -j2

source "$root/scripts/virtual-display.sh"
trap '[ -n "${virtual_display_pid:-}" ] && kill "$virtual_display_pid" 2>/dev/null || true' EXIT
start_virtual_display 1400x900

export QT_QPA_PLATFORM=xcb
"$build/bin/screens_render" "$out" 1280 720
"$build/bin/screens_render" "$out" 420 800
