# Sourced by the scripts that need a display when there is none.
#   start_virtual_display WIDTHxHEIGHT
# starts Xvfb on the first free display number, exports DISPLAY and sets
# virtual_display_pid (the caller stops it). Returns 1 with a message when no
# display came up.
start_virtual_display() {
  local size=$1 display=99 attempt
  for attempt in 1 2 3 4 5; do
    while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
      display=$((display + 1))
    done
    Xvfb ":$display" -screen 0 "${size}x24" -nolisten tcp >/dev/null 2>&1 &
    virtual_display_pid=$!
    export DISPLAY=":$display"
    # The first start on a new machine can take several seconds.
    for _ in $(seq 300); do
      xdpyinfo >/dev/null 2>&1 && return 0
      # Gone: another program took this number meanwhile; try the next one.
      kill -0 "$virtual_display_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$virtual_display_pid" 2>/dev/null || true
    display=$((display + 1))
  done
  echo "The virtual display (Xvfb) did not start." >&2
  return 1
}
