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
[ -x /usr/bin/time ] || { echo "GNU time is needed (bash scripts/install-deps.sh test)" >&2; exit 1; }
for program in korvel bare_list seed_tasks; do
  [ -x "$bin/$program" ] || { echo "build the release preset first ($program)" >&2; exit 1; }
done

work=$(mktemp -d)
source "$root/scripts/virtual-display.sh"
cleanup() {
  [ -n "${virtual_display_pid:-}" ] && kill "$virtual_display_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
start_virtual_display 1280x800
export QT_QUICK_BACKEND=software QT_QPA_PLATFORM=xcb

median() { sort -n | sed -n "$(((runs + 1) / 2))p"; }

# Peak resident memory of Korvel in kB with the data under $1, up to the
# home screen showing its lists: the self-test start ends at that frame, and
# GNU time reports the process's peak. (Reading a running Korvel a fixed time
# after its window appears read the loading page's figure whenever the home
# screen came later, as on a first start that hands 1,000 reminders to the
# host.) Sampled once a second, the peak of a normal start stays where it is
# once the home screen shows.
korvel_peak() {
  XDG_DATA_HOME="$1/data" XDG_STATE_HOME="$1/state" XDG_CONFIG_HOME="$1/config" \
    /usr/bin/time -f '%M' -o "$work/peak" "$bin/korvel" --self-test >/dev/null 2>&1 ||
    { echo "the self-test start with the data under $1 failed" >&2; exit 1; }
  cat "$work/peak"
}

# One start per profile first, so that every measured start is a warm one:
# the first start also registers every reminder with the host. On a busy
# machine that can outlast the self-test's 30 s; the next start carries on
# where it stopped, so up to three are made.
warm_up() {
  local attempt
  for attempt in 1 2 3; do
    (korvel_peak "$1" >/dev/null 2>&1) && return 0
  done
  echo "the warm-up starts with the data under $1 failed" >&2
  exit 1
}

for count in $tasks $few; do
  mkdir -p "$work/$count/data"
  XDG_DATA_HOME="$work/$count/data" "$bin/seed_tasks" "$count" >/dev/null
  warm_up "$work/$count"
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
