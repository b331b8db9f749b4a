#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked GNOME
# keyring: a real Secret Service for tests, on a machine without a desktop.
set -u
for tool in dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || {
    echo "with-keyring: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  }
done
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
XDG_DATA_HOME="$home" dbus-run-session -- sh -c '
  printf %s keyring-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  "$@"' sh "$@"
