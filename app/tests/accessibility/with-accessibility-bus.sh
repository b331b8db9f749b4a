#!/bin/sh
# Runs a command the way a screen reader meets the program: inside a private
# D-Bus session (which starts the accessibility bus on demand) and on a
# private virtual display, with Qt's accessibility bridge switched on as an
# assistive technology would switch it on.
set -u
for tool in dbus-run-session Xvfb xdpyinfo; do
  command -v "$tool" >/dev/null || {
    echo "with-accessibility-bus: $tool is missing (scripts/install-deps.sh test installs it)" >&2
    exit 1
  }
done
[ -x /usr/libexec/at-spi-bus-launcher ] || {
  echo "with-accessibility-bus: at-spi2-core is missing (scripts/install-deps.sh test installs it)" >&2
  exit 1
}
root=$(cd "$(dirname "$0")/../../.." && pwd)
. "$root/scripts/virtual-display.sh"
start_virtual_display 1280x800 || exit 1
# The accessibility bus puts its socket in the runtime folder (else in
# ~/.cache), named by display: a private folder keeps runs side by side apart.
XDG_RUNTIME_DIR=$(mktemp -d) || exit 1
export XDG_RUNTIME_DIR
trap 'kill "$virtual_display_pid" 2>/dev/null; rm -rf "$XDG_RUNTIME_DIR"' EXIT
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb NO_AT_BRIDGE=0
# The accessibility bus is up before the program starts, as on a desktop
# where the session started it.
dbus-run-session -- sh -c '
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
    org.a11y.Bus.GetAddress >/dev/null || exit 1
  exec "$@"' sh "$@"
