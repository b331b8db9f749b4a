#!/usr/bin/env bash
# Runs `korvel --self-test` as a first start: a fresh home (data, state and
# configuration folders) and a private virtual display, both removed when it
# ends. The exit code is the self-test's; a missing tool fails with a message.
#   scripts/self-test.sh path/to/korvel
set -uo pipefail

korvel=${1:?usage: self-test.sh path/to/korvel}
root=$(cd "$(dirname "$0")/.." && pwd)
for tool in Xvfb xdpyinfo timeout; do
  command -v "$tool" >/dev/null || {
    echo "self-test: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  }
done

home=$(mktemp -d)
virtual_display_pid=
cleanup() {
  if [ -n "$virtual_display_pid" ]; then
    kill "$virtual_display_pid" 2>/dev/null
    # Bounded: Xvfb ends within a second of the signal.
    for _ in $(seq 50); do kill -0 "$virtual_display_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$virtual_display_pid" 2>/dev/null
  fi
  rm -rf "$home"
}
trap cleanup EXIT
export XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state" XDG_CONFIG_HOME="$home/config"
export XDG_RUNTIME_DIR="$home/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"

source "$root/scripts/virtual-display.sh"
start_virtual_display 1280x800 || exit 1

# The self-test ends itself after 30 s; this limit only catches a process
# that no longer runs its event loop.
timeout -k 5 45 "$korvel" --self-test
status=$?
[ "$status" -eq 124 ] && echo "self-test: korvel did not end within 45 s" >&2
exit "$status"
