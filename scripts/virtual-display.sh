# Sourced by the scripts that need a display when there is none.
#   start_virtual_display WIDTHxHEIGHT
# starts Xvfb on a free display number, exports DISPLAY and sets
# virtual_display_pid (the caller stops it). Returns 1 with a message when no
# display came up.
#
# Xvfb picks the number itself and writes it once it accepts connections
# (-displayfd), so that displays started at the same moment by tests running
# side by side never take the same number or talk to each other's server.
start_virtual_display() {
  local size=$1 numbers number=""
  numbers=$(mktemp) || return 1
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$numbers" >/dev/null 2>&1 &
  virtual_display_pid=$!
  # The first start on a new machine can take several seconds.
  for _ in $(seq 300); do
    number=$(tr -dc '0-9' <"$numbers")
    [ -n "$number" ] && break
    kill -0 "$virtual_display_pid" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$numbers"
  if [ -n "$number" ] && xdpyinfo -display ":$number" >/dev/null 2>&1; then
    export DISPLAY=":$number"
    return 0
  fi
  kill "$virtual_display_pid" 2>/dev/null || true
  echo "The virtual display (Xvfb) did not start." >&2
  return 1
}
