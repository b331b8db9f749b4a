#!/usr/bin/env bash
# Renders every screen with sample data to PNG files for review: the home
# screen (tasks, reminders, the undo bar with its action), task details, the
# edit and step dialogs, both composers, the date and time pickers and the
# start-up error page, the keyboard focus ring (the add button, a task row,
# the composer's save button), the settings screen (guest; signed in with a conflict),
# the account dialog in both modes and the password dialog, the inbox (empty;
# with candidates) with the notification sources dialog, the voice dialog
# (without cloud voice; recording and ready with cloud voice), the time and
# date settings with prayer times on (the card's top and its end), the task
# list with Hijri dates beside in Western digits, the date picker with Hijri
# day numbers and on its Hijri month, the time picker with prayer times; at
# 1280 x 720 and at a narrow width, each with both
# renderers (OpenGL and Qt Quick's software renderer, as on machines without
# a GPU), on a virtual display (Xvfb): the offscreen platform cannot draw
# shadows.
#   scripts/render-screens.sh [output folder]   (default build/screenshots)
# With a Windows build, also korvel.exe's home and settings screens under Wine.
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

# The Windows program as built by scripts/build-windows.sh, started under Wine
# in a prefix of its own as on a machine that never ran it: its home screen
# and its settings screen, to compare with the renders above.
windows_bin="$root/build/windows/bin"
if [ -x "$windows_bin/korvel.exe" ] && command -v wine >/dev/null; then
  export WINEPREFIX="$root/build/wineprefix-render" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  rm -rf "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
  # Qt Quick draws through Wine's OpenGL; Direct3D does not work under Wine.
  QSG_RHI_BACKEND=opengl QSG_RENDER_LOOP=basic wine "$windows_bin/korvel.exe" >/dev/null 2>&1 &
  windows_pid=$!
  # The window sits at (10, 10) with 1280 x 720; the first start of a
  # prefix takes a few seconds more than later ones.
  sleep 15
  import -window root -crop 1280x720+10+10 "$out/windows-home-1280x720.png"
  # The navigation rail's settings entry (the fourth, on the right).
  xdotool mousemove 1200 290 click 1
  sleep 2
  import -window root -crop 1280x720+10+10 "$out/windows-settings-1280x720.png"
  kill "$windows_pid" 2>/dev/null || true
  wineserver -k || true
  echo "Windows renders: $out/windows-home-1280x720.png $out/windows-settings-1280x720.png"
else
  echo "No Windows build (scripts/build-windows.sh makes one): Windows renders skipped."
fi
