#!/bin/sh
# Runs a command beside a systemd user manager of its own, where none runs
# (a bare shell, CI as root): in a private mount namespace a tmpfs over
# /run/systemd with /run/systemd/system in it makes `systemd --user` believe
# it runs under systemd, and a private HOME and XDG_RUNTIME_DIR keep its
# units, sockets and state apart from everything else on the machine. The
# manager stops (with the services it started) when the command ends or this
# script is killed.
#
#   with_user_manager.sh COMMAND [ARGUMENT]...
#
# Exit status: the command's; 77 (a skip for ctest) when the machine cannot
# run a user manager at all (no unshare, no systemd, no right to mount).
set -u

skip() {
  echo "with_user_manager: skipped: $*" >&2
  exit 77
}

manager_program=/lib/systemd/systemd
if [ "${KORVEL_USER_MANAGER_NAMESPACE:-}" != 1 ]; then
  command -v unshare >/dev/null 2>&1 || skip "unshare (util-linux) is not installed"
  [ -x "$manager_program" ] || skip "$manager_program is missing (install systemd)"
  command -v systemctl >/dev/null 2>&1 || skip "systemctl is missing (install systemd)"
  command -v setpriv >/dev/null 2>&1 || skip "setpriv (util-linux) is not installed"
  [ -d /run/systemd ] || mkdir -p /run/systemd 2>/dev/null || skip "cannot create /run/systemd"
  unshare --mount --propagation private true 2>/dev/null ||
    skip "no right to make a mount namespace (run as root)"
  KORVEL_USER_MANAGER_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$@"
fi

# Inside the namespace from here on.
mount -t tmpfs -o mode=0755 tmpfs /run/systemd || skip "cannot mount a tmpfs over /run/systemd"
mkdir -p /run/systemd/system

root=$(mktemp -d "${TMPDIR:-/tmp}/korvel-user-manager-XXXXXX") || exit 1
mkdir -p "$root/home" "$root/run"
chmod 0700 "$root/home" "$root/run"
export HOME="$root/home" XDG_RUNTIME_DIR="$root/run"
unset XDG_CONFIG_HOME XDG_STATE_HOME XDG_DATA_HOME XDG_CACHE_HOME DBUS_SESSION_BUS_ADDRESS

manager=
stop_manager() {
  trap - EXIT INT TERM HUP
  if [ -n "$manager" ]; then
    kill -TERM "$manager" 2>/dev/null
    # The manager stops its units first; a stuck one gets KILL after 20 s.
    i=0
    while kill -0 "$manager" 2>/dev/null && [ $i -lt 200 ]; do
      sleep 0.1
      i=$((i + 1))
    done
    kill -KILL "$manager" 2>/dev/null
    wait "$manager" 2>/dev/null
  fi
  rm -rf "$root"
}
trap stop_manager EXIT
trap 'exit 143' INT TERM HUP

# The manager also ends (TERM) should this shell die without its trap.
setpriv --pdeathsig TERM "$manager_program" --user >"$root/manager.log" 2>&1 &
manager=$!

i=0
until systemctl --user show-environment >/dev/null 2>&1; do
  if ! kill -0 "$manager" 2>/dev/null || [ $i -ge 200 ]; then
    echo "with_user_manager: the user manager did not answer; its log:" >&2
    cat "$root/manager.log" >&2
    exit 1
  fi
  sleep 0.1
  i=$((i + 1))
done

"$@"
status=$?
stop_manager
exit $status
