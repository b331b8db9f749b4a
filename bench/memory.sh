#!/usr/bin/env bash
# Peak resident memory (VmHWM) with Qt Quick's software renderer under Xvfb:
#   - floor: a bare Qt Quick list of 10,000 rows, a title and a date each;
#   - Korvel showing its home screen with 10,000 tasks and 1,000 reminders;
#   - Korvel with a handful of tasks, for the cost of each further task.
# Each figure is the median of N runs. Budget: Korvel with 10,000 tasks at
# most 1.4x the bare list.
# Usage: bench/memory.sh [runs]   (build the release preset first)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/release/bin"
runs=${1:-3}
tasks=10000
few=5
for program in korvel bare_list seed_tasks; do
  [ -x "$bin/$program" ] || { echo "build the release preset first ($program)" >&2; exit 1; }
done

work=$(mktemp -d)
source "$root/scripts/virtual-display.sh"
cleanup() {
  [ -n "${korvel_pid:-}" ] && kill "$korvel_pid" 2>/dev/null
  [ -n "${virtual_display_pid:-}" ] && kill "$virtual_display_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
start_virtual_display 1280x800
export QT_QUICK_BACKEND=software QT_QPA_PLATFORM=xcb

median() { sort -n | sed -n "$(((runs + 1) / 2))p"; }

# Peak resident memory of Korvel in kB with the data under $1, read 10 s after
# its window appeared: on a busy machine the lists of 10,000 tasks were seen
# still loading 5 s after the window, so a shorter wait can read too low.
korvel_peak() {
  XDG_DATA_HOME="$1/data" XDG_STATE_HOME="$1/state" XDG_CONFIG_HOME="$1/config" \
    "$bin/korvel" >/dev/null 2>&1 &
  korvel_pid=$!
  for _ in $(seq 150); do
    xwininfo -name Korvel 2>/dev/null | grep -q IsViewable && break
    sleep 0.1
  done
  sleep 10
  awk '/VmHWM/ {print $2}' "/proc/$korvel_pid/status"
  kill "$korvel_pid"
  wait "$korvel_pid" 2>/dev/null || true
  korvel_pid=
}

for count in $tasks $few; do
  mkdir -p "$work/$count/data"
  XDG_DATA_HOME="$work/$count/data" "$bin/seed_tasks" "$count" >/dev/null
done

bare=$(for _ in $(seq "$runs"); do "$bin/bare_list" $tasks | awk '{print $2}'; done | median)
many=$(for _ in $(seq "$runs"); do korvel_peak "$work/$tasks"; done | median)
handful=$(for _ in $(seq "$runs"); do korvel_peak "$work/$few"; done | median)

awk -v bare="$bare" -v many="$many" -v few="$handful" -v n="$tasks" -v k="$few" 'BEGIN {
  printf "bare Qt Quick list, %d rows: %.1f MB\n", n, bare / 1024
  printf "Korvel, %d tasks: %.1f MB (%.2fx the bare list; budget 1.4x)\n", n, many / 1024, many / bare
  printf "Korvel, %d tasks: %.1f MB\n", k, few / 1024
  printf "per task: %.2f kB\n", (many - few) / (n - k)
}'
