#!/usr/bin/env bash
# Start-up time and resident memory of the release build under Xvfb:
#   - time from process start to the first frame (Mesa OpenGL), median of N runs
#     after one warm-up run;
#   - resident memory 3 s after the window appears, with the software renderer.
# Usage: bench/startup.sh [runs]   (build the release preset first)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
korvel="$root/build/release/bin/korvel"
runs=${1:-15}
[ -x "$korvel" ] || { echo "build the release preset first" >&2; exit 1; }

home=$(mktemp -d)
export XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state" XDG_CONFIG_HOME="$home/config"

source "$root/scripts/virtual-display.sh"
trap '[ -n "${virtual_display_pid:-}" ] && kill "$virtual_display_pid" 2>/dev/null; rm -rf "$home"' EXIT
start_virtual_display 1280x800

"$korvel" --self-test >/dev/null 2>&1  # warm the caches
times=()
for _ in $(seq "$runs"); do
  ms=$("$korvel" --self-test 2>/dev/null | sed -nE 's/.*first frame ([0-9]+) ms.*/\1/p')
  times+=("$ms")
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(sed -n "$(((runs + 1) / 2))p" <<<"$sorted")
echo "first frame (Mesa OpenGL, $runs runs): median ${median} ms, min $(head -1 <<<"$sorted") ms, max $(tail -1 <<<"$sorted") ms (budget 150 ms)"

QT_QUICK_BACKEND=software "$korvel" >/dev/null 2>&1 &
pid=$!
for _ in $(seq 100); do
  xwininfo -name Korvel 2>/dev/null | grep -q IsViewable && break
  sleep 0.1
done
sleep 3
rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
kill "$pid"
wait "$pid" 2>/dev/null || true
echo "resident memory 3 s after the window appeared (software renderer): $((rss / 1024)) MB (budget 70 MB)"
