#!/usr/bin/env bash
# Start to home screen with 10,000 tasks under Xvfb (Mesa OpenGL):
#   - floor: the first frame of a bare Qt Quick window (korvel-bare-window);
#   - Korvel: `korvel --self-test` on a profile of 10,000 tasks, its "home
#     ready" time (the home screen with its lists drawn). No reminders: each
#     start hands every reminder to the host before the home screen, which is
#     a separate cost (with 1,000 it passes the self-test's 30 s here).
# Both from process start; the two programs take turns, one warm-up run each,
# then each figure is the median of N runs. Budget: at most 1.5x the floor.
# Usage: bench/home_ready.sh [runs]   (build the release preset first)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/release/bin"
runs=${1:-9}
tasks=10000
bare_window=$(find "$root/build/release" -name korvel-bare-window -type f -perm -u+x | head -1)
for program in korvel seed_tasks; do
  [ -x "$bin/$program" ] || { echo "build the release preset first ($program)" >&2; exit 1; }
done
[ -n "$bare_window" ] || { echo "build the release preset first (korvel-bare-window)" >&2; exit 1; }

work=$(mktemp -d)
source "$root/scripts/virtual-display.sh"
trap '[ -n "${virtual_display_pid:-}" ] && kill "$virtual_display_pid" 2>/dev/null; rm -rf "$work"' EXIT
start_virtual_display 1280x800

# A private profile: its own data, state, settings and runtime folder, so no
# running Korvel takes the start over.
mkdir -p "$work/data" "$work/state" "$work/config" "$work/run"
chmod 700 "$work/run"
export XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config" \
  XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=xcb
"$bin/seed_tasks" "$tasks" --no-reminders >/dev/null

bare_ms() { { "$bare_window" || true; } | sed -nE 's/^first frame ([0-9]+) ms.*/\1/p'; }
home_ms() {
  { "$bin/korvel" --self-test 2>/dev/null || true; } | sed -nE 's/.*home ready ([0-9]+) ms.*/\1/p'
}
median() { sort -n | sed -n "$(((runs + 1) / 2))p"; }

bare_ms >/dev/null
home_ms >/dev/null
bare=()
home=()
for _ in $(seq "$runs"); do
  bare+=("$(bare_ms)")
  home+=("$(home_ms)")
done
for value in "${bare[@]}" "${home[@]}"; do
  [ -n "$value" ] || { echo "a run printed no time" >&2; exit 1; }
done
floor=$(printf '%s\n' "${bare[@]}" | median)
ready=$(printf '%s\n' "${home[@]}" | median)
awk -v floor="$floor" -v ready="$ready" -v n="$tasks" -v runs="$runs" \
  -v bare_all="${bare[*]}" -v home_all="${home[*]}" 'BEGIN {
  printf "bare Qt Quick window, first frame: median %d ms (%s)\n", floor, bare_all
  printf "Korvel with %d tasks, home ready: median %d ms (%s)\n", n, ready, home_all
  printf "ratio %.2fx the bare window (budget 1.5x), %d runs each\n", ready / floor, runs
}'
