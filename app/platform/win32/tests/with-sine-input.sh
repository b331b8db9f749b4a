#!/usr/bin/env bash
# Runs a command against a private PulseAudio server, on a socket in a
# temporary folder, whose default input carries a 440 Hz sine:
#   with-sine-input.sh PULSEAUDIO COMMAND [ARGUMENTS...]
# The server is stopped afterwards; the command's exit status is returned.
#
# The input is the monitor of a null sink that PulseAudio's sine generator
# plays into. A reader of our own keeps it delivering every 20 ms, as a
# microphone would: left alone it delivers in 2 s blocks, larger than the
# buffer Wine's capture asks for, and Wine would get none of them. (The sine
# source module always delivers in 2 s blocks.)
set -euo pipefail

pulseaudio=$1
shift
dir=$(mktemp -d)
server_pid=
reader_pid=
cleanup() {
  for pid in $reader_pid $server_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$dir"
}
trap cleanup EXIT

socket="$dir/native"
# The socket comes last: once it exists, the input is the default.
cat >"$dir/default.pa" <<PA
load-module module-null-sink sink_name=tone rate=16000 channels=1
load-module module-sine sink=tone frequency=440
set-default-source tone.monitor
load-module module-native-protocol-unix auth-anonymous=1 socket=$socket
PA
HOME="$dir" XDG_RUNTIME_DIR="$dir" PULSE_RUNTIME_PATH="$dir" PULSE_STATE_PATH="$dir" \
  "$pulseaudio" -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
  --log-level=error -F "$dir/default.pa" &
server_pid=$!
for _ in $(seq 100); do
  [ -S "$socket" ] && break
  kill -0 "$server_pid" 2>/dev/null || { echo "pulseaudio did not start" >&2; exit 1; }
  sleep 0.1
done
[ -S "$socket" ] || { echo "pulseaudio did not open its socket" >&2; exit 1; }
export PULSE_SERVER="unix:$socket"

parec --device=tone.monitor --latency-msec=20 --raw >"$dir/reader.raw" &
reader_pid=$!
# The sink takes the shorter blocks once the 2 s block it started with has
# run out: wait until the reader sees data arrive in three polls running.
size() { stat -c %s "$dir/reader.raw"; }
last=$(size)
rising=0
for _ in $(seq 100); do
  kill -0 "$reader_pid" 2>/dev/null || { echo "parec stopped" >&2; exit 1; }
  sleep 0.1
  now=$(size)
  if [ "$now" -gt "$last" ]; then rising=$((rising + 1)); else rising=0; fi
  last=$now
  [ "$rising" -ge 3 ] && break
done
[ "$rising" -ge 3 ] || { echo "the sine input does not deliver" >&2; exit 1; }

status=0
"$@" || status=$?
exit "$status"
