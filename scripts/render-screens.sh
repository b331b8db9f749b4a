#!/usr/bin/env bash
# Renders the home screen (tasks and reminders), task details, both composers
# and the date and time pickers with sample data to PNG files for review, at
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

display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
  display=$((display + 1))
done
Xvfb ":$display" -screen 0 1400x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
export DISPLAY=":$display"
for _ in $(seq 50); do
  xdpyinfo >/dev/null 2>&1 && break
  sleep 0.1
done

export QT_QPA_PLATFORM=xcb
"$build/bin/screens_render" "$out" 1280 720
"$build/bin/screens_render" "$out" 420 800
