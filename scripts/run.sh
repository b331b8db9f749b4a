#!/usr/bin/env bash
# Installs what Korvel needs on Debian 12, builds it in Release and starts it.
# Without a display, Korvel starts on a virtual display (Xvfb); a screenshot
# of its first screen is saved and its path printed. Set KORVEL_KEEP_RUNNING=1
# to keep it running there afterwards.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh run
cmake --preset product
cmake --build --preset product -j"$(nproc)"

korvel="$root/build/product/bin/korvel"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$korvel" "$@"
fi

# No display: a virtual one.
source "$root/scripts/virtual-display.sh"
korvel_pid=
cleanup() {
  [ -n "$korvel_pid" ] && kill "$korvel_pid" 2>/dev/null || true
  [ -n "${virtual_display_pid:-}" ] && kill "$virtual_display_pid" 2>/dev/null || true
}
trap cleanup EXIT
start_virtual_display 1280x800

"$korvel" "$@" &
korvel_pid=$!

# Wait for the main window to be on screen, then give it a moment to draw.
window=
for _ in $(seq 300); do
  if ! kill -0 "$korvel_pid" 2>/dev/null; then
    echo "Korvel ended before its window appeared." >&2
    exit 1
  fi
  window=$(xwininfo -name Korvel 2>/dev/null | awk '/Window id:/ {print $4}') || true
  if [ -n "$window" ] && xwininfo -id "$window" | grep -q IsViewable; then break; fi
  window=
  sleep 0.1
done
if [ -z "$window" ]; then
  echo "Korvel's window did not appear within 30 seconds." >&2
  exit 1
fi
sleep 1

mkdir -p "$root/build/screenshots"
shot="$root/build/screenshots/first-screen.png"
import -window "$window" "$shot"
echo "Korvel is running on the virtual display $DISPLAY (no display was available)."
echo "Screenshot of its first screen: $shot"

if [ "${KORVEL_KEEP_RUNNING:-0}" = 1 ]; then
  echo "Keeping it running; stop it with Ctrl+C."
  wait "$korvel_pid"
fi
