#!/usr/bin/env bash
# Renders every screen with sample data to PNG files for review: the home
# screen (tasks, reminders, the undo bar with its action), task details, the
# edit and step dialogs, both composers, the date and time pickers and the
# start-up error page, the settings screen (guest; signed in with a conflict),
# the account dialog in both modes and the password dialog, the inbox (empty;
# with candidates) with the notification sources dialog, the voice dialog
# (without cloud voice; recording and ready with cloud voice); at 1280 x 720 and at a narrow width, each with both
# renderers (OpenGL and Qt Quick's software renderer, as on machines without
# a GPU), on a virtual display (Xvfb): the offscreen platform cannot draw
# shadows.
#   scripts/render-screens.sh [output folder]   (default build/screenshots)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=${1:-"$root/build/screenshots"}
build="$root/build/release"

cmake --preset release >/dev/null
cmake --build "$build" --target screens_render -j2

source "$root/scripts/virtual-display.sh"
trap '[ -n "${virtual_display_pid:-}" ] && kill "$virtual_display_pid" 2>/dev/null || true' EXIT
start_virtual_display 1400x900

export QT_QPA_PLATFORM=xcb
for renderer in opengl software; do
  "$build/bin/screens_render" "$out" 1280 720 "$renderer"
  "$build/bin/screens_render" "$out" 420 800 "$renderer"
done
