#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked GNOME
# keyring: a real Secret Service for tests, on a machine without a desktop.
set -u
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
XDG_DATA_HOME="$home" dbus-run-session -- sh -c '
  printf %s keyring-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  "$@"' sh "$@"
