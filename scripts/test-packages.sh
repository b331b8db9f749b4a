#!/usr/bin/env bash
# Builds the Debian packages from a release build, checks them with lintian,
# installs them into this machine with apt, runs the installed program's
# self-test and the installed server with its unit's command line, then
# purges both and checks that nothing of theirs is left behind.
#   scripts/test-packages.sh path/to/build (as root, on Debian 12)
# Packages of an earlier run still installed are purged first.
set -euo pipefail

build=${1:?usage: test-packages.sh path/to/build}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)

fail() {
  echo "test-packages: $*" >&2
  exit 1
}
if [ "$(id -u)" -ne 0 ]; then
  echo "test-packages: skipped, installing packages needs root" >&2
  exit 77
fi
for tool in lintian apt-get dpkg-deb systemd-analyze setpriv; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh test installs it)"
done

export DEBIAN_FRONTEND=noninteractive
purge() {
  local installed=()
  for package in korvel korvel-server; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -qv 'not-installed' &&
      installed+=("$package")
  done
  if [ ${#installed[@]} -gt 0 ]; then
    apt-get purge -y -q "${installed[@]}" >/dev/null
  fi
}

server_pid=
scratch=$(mktemp -d)
cleanup() {
  local status=$?
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  # A failed run leaves nothing installed either.
  [ "$status" -ne 0 ] && purge 2>/dev/null
  rm -rf "$scratch"
  exit "$status"
}
trap cleanup EXIT

echo "== building the packages"
rm -rf "$build/packages"
cmake --build "$build" --target package >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "the package target failed"; }
program=$(ls "$build"/packages/korvel_*.deb)
server=$(ls "$build"/packages/korvel-server_*.deb)

echo "== lintian"
lintian --fail-on error --tag-display-limit 0 "$program" "$server" ||
  fail "lintian reported errors"

# What the file system holds, apart from the package manager's own records
# and logs, the caches that desktop triggers rebuild and the account
# databases' backup copies, which adduser and deluser rewrite.
snapshot() {
  find /usr /lib /etc /var /opt -xdev \
    \( -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/cache -o -path /var/log \
    -o -path /var/tmp -o -path /var/lib/systemd/deb-systemd-helper-masked \) -prune -o \
    -print 2>/dev/null |
    grep -v -E '^/etc/(passwd|group|shadow|gshadow)-$|/(mimeinfo|icon-theme)\.cache$|/ld\.so\.cache$' |
    sort
}

purge
snapshot >"$scratch/before"

echo "== installing"
apt-get install -y -q --no-install-recommends "$program" "$server" >"$scratch/apt.log" 2>&1 ||
  { cat "$scratch/apt.log" >&2; fail "apt-get install failed"; }

echo "== the installed program"
[ "$(readlink -f /usr/bin/korvel)" = /usr/lib/korvel/korvel ] || fail "/usr/bin/korvel is not the program"
desktop-file-validate /usr/share/applications/korvel.desktop
bash "$root/scripts/self-test.sh" /usr/bin/korvel || fail "the installed korvel --self-test failed"

echo "== the installed server"
unit=/lib/systemd/system/korvel-server.service
[ -f "$unit" ] || fail "$unit is not installed"
systemd-analyze verify "$unit" || fail "systemd-analyze refused $unit"
entry=$(getent passwd korvel-server) || fail "no korvel-server system user"
uid=$(cut -d: -f3 <<<"$entry")
[ "$uid" -lt 1000 ] || fail "korvel-server is not a system user (uid $uid)"
case $(cut -d: -f7 <<<"$entry") in
*nologin | /bin/false) ;;
*) fail "korvel-server has a login shell" ;;
esac

# The unit's command line, run as the unit runs it: as its user, with the
# state folder that systemd would create.
command_line=$(sed -n 's/^ExecStart=//p' "$unit")
[ -n "$command_line" ] || fail "$unit has no ExecStart"
read -r -a argv <<<"$command_line"
listen=
for ((i = 0; i < ${#argv[@]}; i++)); do
  [ "${argv[$i]}" = --listen ] && listen=${argv[$((i + 1))]}
done
[ -n "$listen" ] || fail "the unit names no --listen address"
port=${listen##*:}
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  fail "port $port is taken; the unit's command line cannot be tried"
fi
install -d -m 0700 -o korvel-server -g korvel-server /var/lib/korvel-server
setpriv --reuid korvel-server --regid korvel-server --init-groups --inh-caps=-all \
  "${argv[@]}" 2>"$scratch/server.log" &
server_pid=$!
health=
for _ in $(seq 100); do
  health=$( (
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf 'GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' >&3
    timeout 5 cat <&3
  ) 2>/dev/null || true)
  [ -n "$health" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^HTTP/1.1 200' <<<"$health" ||
  { cat "$scratch/server.log" >&2; fail "the installed server did not answer /health"; }
[ "$(stat -c %U /var/lib/korvel-server/korvel.sqlite)" = korvel-server ] ||
  fail "the server's database is not its user's"
kill -TERM "$server_pid"
wait "$server_pid" || fail "the server did not stop cleanly on SIGTERM"
server_pid=

echo "== removing"
apt-get purge -y -q korvel korvel-server >"$scratch/apt.log" 2>&1 ||
  { cat "$scratch/apt.log" >&2; fail "apt-get purge failed"; }
getent passwd korvel-server >/dev/null && fail "the korvel-server user is left after purge"
snapshot >"$scratch/after"
if ! diff "$scratch/before" "$scratch/after" >"$scratch/left"; then
  cat "$scratch/left" >&2
  fail "the packages left files behind (above: < gone, > new)"
fi
echo "test-packages: built, lintian clean, installed, self-test and server passed, purged cleanly"
