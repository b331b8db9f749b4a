#!/usr/bin/env bash
# Installs, checks and removes a Korvel MSI under Wine, silently, the way a
# user without administrator rights would:
#   test-installer.sh [--upgrade-to <newer.msi>] <msi> [program [arguments...]]
#
#  1. installs <msi>; checks that its files are in %LOCALAPPDATA%\Programs\Korvel
#     as the MSI holds them, the Start-menu shortcut to korvel.exe and the
#     entry in Apps;
#  2. runs `program arguments...` from the install folder when given (for
#     example `korvel.exe --self-test`), which must exit 0;
#  3. leaves what the program leaves for the user: the Run value "Korvel",
#     a reminder task with its alarm record, the store below
#     HKCU\Software\Korvel and files in the data folders;
#  4. removes it the way an upgrade removes the older version and checks
#     that the Run value and the task stay; installs it again;
#  5. with --upgrade-to, installs the newer MSI over it and checks that it
#     replaced the older one;
#  6. removes Korvel and checks that the files, the shortcut, the entry in
#     Apps, the Run value and the task are gone and the user's data is kept.
#
# WINEPREFIX must be given; a new prefix is booted first. Without DISPLAY a
# virtual display is started for the program's run, which is stopped after
# KORVEL_PROGRAM_TIMEOUT seconds (180). Exit status 0 only when
# every check passed; each failed check is named.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

usage() {
  echo "usage: $0 [--upgrade-to <newer.msi>] <msi> [program [arguments...]]" >&2
  exit 2
}
upgrade=
if [ "${1:-}" = --upgrade-to ]; then
  [ $# -ge 2 ] || usage
  upgrade=$(realpath "$2")
  shift 2
fi
[ $# -ge 1 ] || usage
msi=$(realpath "$1")
shift
program=("$@")

if [ -z "${WINEPREFIX:-}" ]; then
  echo "test-installer: set WINEPREFIX to the Wine prefix to install into" >&2
  exit 2
fi
for file in "$msi" ${upgrade:+"$upgrade"}; do
  [ -f "$file" ] || { echo "test-installer: no such file: $file" >&2; exit 2; }
done
for tool in wine wineserver winepath msiinfo msiextract; do
  command -v "$tool" >/dev/null || { echo "test-installer: $tool is missing" >&2; exit 2; }
done

export WINEPREFIX
export WINEDEBUG=${WINEDEBUG:--all}
# No menu entries or file associations on the machine that runs the test.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=};winemenubuilder.exe=d"

work=$(mktemp -d)
display_pid=
finish() {
  [ -n "$display_pid" ] && kill "$display_pid" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok: $1"; }
fail() {
  failed=$((failed + 1))
  echo "FAILED: $1"
}
# check <description> <command...>
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# Every Wine process writes to the log: a Wine service started here must not
# hold the caller's output open (ctest would wait for it).
log=$work/wine.log
w() { wine "$@" </dev/null >>"$log" 2>&1; }
# The text a Windows command prints, without carriage returns.
w_out() { wine "$@" </dev/null 2>>"$log" | tr -d '\r'; }
unix_path() { winepath -u "$1" 2>>"$log"; }
windows_path() { winepath -w "$1" 2>>"$log"; }

if [ -z "${DISPLAY:-}" ]; then
  # shellcheck source=../../scripts/virtual-display.sh
  source "$root/scripts/virtual-display.sh"
  start_virtual_display 1024x768 || exit 1
  display_pid=$virtual_display_pid
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "test-installer: booting a new prefix in $WINEPREFIX"
  wineboot -i </dev/null >>"$log" 2>&1
fi
# Waits for the prefix's programs to end; a program left running is not
# waited for forever.
settle() { timeout 120 wineserver -w || echo "test-installer: note: a Wine program is still running"; }
settle

# What the MSI says about itself.
property() { msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' -v name="$2" '$1 == name { print $2 }'; }
product_code=$(property "$msi" ProductCode)
version=$(property "$msi" ProductVersion)
echo "test-installer: Korvel $version, product $product_code"

local_appdata=$(unix_path "$(w_out cmd /c echo %LOCALAPPDATA%)")
appdata=$(unix_path "$(w_out cmd /c echo %APPDATA%)")
install_dir="$local_appdata/Programs/Korvel"
install_dir_win=$(windows_path "$install_dir")
shortcut="$appdata/Microsoft/Windows/Start Menu/Programs/Korvel.lnk"
uninstall_key='Software\Microsoft\Windows\CurrentVersion\Uninstall'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
sid=$(w_out reg query 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\ProfileList' |
  grep -o 'S-1-5-21-[0-9-]*' | head -n 1)
reminder=0F8FAD5B-D9CB-469F-A165-70867728950E
task="Korvel-$sid-$reminder"
task_file="$WINEPREFIX/drive_c/windows/system32/tasks/$task"

# reg_value <key> <name>: the value's data, nothing when it is missing.
reg_value() {
  w_out reg query "$1" /v "$2" | awk -v name="$2" '
    { line = $0; sub(/^ +/, "", line) }
    index(line, name " ") == 1 { sub(/^[^ ]+ +REG_[A-Z_]+ +/, "", line); print line; found = 1 }
    END { exit !found }'
}
reg_has_key() { wine reg query "$1" </dev/null >/dev/null 2>&1; }

# msi_run <action> <msi> <name> [PROPERTY=value...]: msiexec, silent, with a
# verbose log kept.
msi_run() {
  local start end status
  start=$(date +%s.%N)
  wine msiexec "$1" "$(windows_path "$2")" /qn /l*v "$(windows_path "$work/$3.log")" "${@:4}" \
    </dev/null >>"$log" 2>&1
  status=$?
  settle
  end=$(date +%s.%N)
  echo "test-installer: msiexec $1 $(basename "$2"): exit $status in $(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", e - s }') s"
  return "$status"
}

# The files of an MSI, as it would install them.
expected_tree() {
  rm -rf "$work/expected"
  msiextract -C "$work/expected" "$1" >/dev/null || return 1
  [ -f "$work/expected/Programs/Korvel/korvel.exe" ]
}

# The Apps entry of a product: its key in the user's or the machine's
# uninstall list (Wine keeps per-user products' entries in the machine's).
apps_entry_key() {
  local hive
  for hive in HKCU HKLM; do
    if reg_has_key "$hive\\$uninstall_key\\$1"; then
      echo "$hive\\$uninstall_key\\$1"
      return 0
    fi
  done
  return 1
}

check_installed() {  # check_installed <msi> <product code> <version>
  check "$(basename "$1"): every file in $install_dir_win as in the MSI" \
    diff -r "$work/expected/Programs/Korvel" "$install_dir"
  check "Start-menu shortcut to korvel.exe" shortcut_points_at_program
  local key
  if key=$(apps_entry_key "$2"); then
    pass "Apps entry $key"
    check "Apps entry: name Korvel" test "$(reg_value "$key" DisplayName)" = Korvel
    check "Apps entry: publisher Korvel" test "$(reg_value "$key" Publisher)" = Korvel
    check "Apps entry: version $3" test "$(reg_value "$key" DisplayVersion)" = "$3"
  else
    fail "Apps entry for $2"
  fi
}

no_apps_entry() { ! apps_entry_key "$1" >/dev/null; }

shortcut_points_at_program() {
  [ -f "$shortcut" ] || return 1
  # The target is stored as ANSI and as UTF-16 text.
  { strings -a "$shortcut"; strings -a -el "$shortcut"; } |
    grep -iF 'Programs\Korvel\korvel.exe' >/dev/null
}

# --- install ------------------------------------------------------------
if [ -e "$install_dir" ]; then
  echo "test-installer: removing what an earlier run left in $install_dir_win"
  msi_run /x "$msi" leftover-uninstall
  rm -rf "$install_dir"
fi
check "the MSI can be read" expected_tree "$msi"
check "installs silently" msi_run /i "$msi" install
check_installed "$msi" "$product_code" "$version"

if [ ${#program[@]} -gt 0 ]; then
  start=$(date +%s)
  (cd "$install_dir" && timeout -k 10 "${KORVEL_PROGRAM_TIMEOUT:-180}" \
    wine "$install_dir_win\\${program[0]}" "${program[@]:1}" </dev/null >"$work/program.log" 2>&1)
  status=$?
  check "installed ${program[*]} exits 0 (got $status after $(($(date +%s) - start)) s)" \
    test "$status" -eq 0
  [ "$status" -eq 0 ] || sed 's/^/  | /' "$work/program.log" | tail -n 40
fi

# --- what the program leaves for the user -------------------------------
startup="\"$install_dir_win\\korvel.exe\" --korvel-startup"
reg_escape() { sed 's/\\/\\\\/g; s/"/\\"/g' <<<"$1"; }
cat >"$work/user.reg" <<EOF
Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run]
"Korvel"="$(reg_escape "$startup")"
"KorvelInstallerTestOther"="C:\\\\Other\\\\other.exe"

[HKEY_CURRENT_USER\\Software\\Korvel\\NativeV1\\State]
"Data"=hex:01,02,03,04

[HKEY_CURRENT_USER\\Software\\Korvel\\NativeV1\\Alarms\\$reminder]
"Data"=hex:05,06,07,08
EOF
cat >"$work/task.xml" <<EOF
<?xml version="1.0"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <Actions><Exec><Command>$install_dir_win\\korvel.exe</Command>
    <Arguments>--korvel-alarm $reminder 7C9E6679-7425-40DE-944B-E07FC1F90AE7</Arguments></Exec></Actions>
</Task>
EOF
with_task=0
leave_user_state() {
  w reg import "$(windows_path "$work/user.reg")"
  mkdir -p "$appdata/Korvel" "$local_appdata/Korvel/Korvel/cache"
  echo database >"$appdata/Korvel/korvel.sqlite"
  echo cache >"$local_appdata/Korvel/Korvel/cache/entry"
  # Registered without a trigger: Wine cannot make time triggers.
  w schtasks /create /tn "$task" /xml "$(windows_path "$work/task.xml")" /f
  if [ -n "$sid" ] && [ -f "$task_file" ]; then
    with_task=1
  else
    with_task=0
    echo "test-installer: note: this Wine could not register the reminder task; its removal is not checked"
  fi
}
run_value_kept() { test "$(reg_value "$run_key" Korvel)" = "$startup"; }

leave_user_state
check "Run value set as the program sets it" run_value_kept

# --- removal during an upgrade ------------------------------------------
# Windows Installer removes the older version of an upgrade with
# UPGRADINGPRODUCTCODE set, and then the Run value and the tasks stay for the
# newer one. Wine's upgrade does not set it (see below), so that removal is
# run here the way Windows runs it.
upgrading_code={F1E2D3C4-B5A6-4978-8695-A4B3C2D1E0F9}
[ -n "$upgrade" ] && upgrading_code=$(property "$upgrade" ProductCode)
check "removes silently as an upgrade does" \
  msi_run /x "$msi" upgrade-removal "UPGRADINGPRODUCTCODE=$upgrading_code"
check "an upgrade's removal takes the files" test ! -e "$install_dir/korvel.exe"
check "an upgrade's removal keeps the Run value" run_value_kept
[ "$with_task" -eq 1 ] && check "an upgrade's removal keeps the reminder task" test -f "$task_file"
check "installs silently again" msi_run /i "$msi" reinstall

# --- upgrade ------------------------------------------------------------
if [ -n "$upgrade" ]; then
  new_code=$(property "$upgrade" ProductCode)
  new_version=$(property "$upgrade" ProductVersion)
  check "the newer MSI can be read" expected_tree "$upgrade"
  check "upgrades silently to $new_version" msi_run /i "$upgrade" upgrade
  check_installed "$upgrade" "$new_code" "$new_version"
  check "the older version's Apps entry is gone" no_apps_entry "$product_code"
  if run_value_kept; then
    pass "the upgrade kept the Run value"
  else
    # Wine's RemoveExistingProducts runs "msiexec /i <older> REMOVE=ALL"
    # without UPGRADINGPRODUCTCODE.
    echo "test-installer: note: Wine's upgrade removed the Run value and the task (it sets no UPGRADINGPRODUCTCODE); Windows keeps them, as checked above"
  fi
  msi=$upgrade
  product_code=$new_code
  leave_user_state
fi

# --- removal ------------------------------------------------------------
check "uninstalls silently" msi_run /x "$msi" uninstall
check "the install folder is gone" test ! -e "$install_dir"
check "the shortcut is gone" test ! -e "$shortcut"
check "the Apps entry is gone" no_apps_entry "$product_code"
check "the Run value is gone" test -z "$(reg_value "$run_key" Korvel)"
check "another program's Run value is kept" \
  test "$(reg_value "$run_key" KorvelInstallerTestOther)" = 'C:\Other\other.exe'
[ "$with_task" -eq 1 ] && check "the reminder task is gone" test ! -e "$task_file"
check "the native store is kept" \
  test "$(reg_value "HKCU\\Software\\Korvel\\NativeV1\\Alarms\\$reminder" Data)" = 05060708
check "the database is kept" test -f "$appdata/Korvel/korvel.sqlite"
check "the local data folder is kept" test -f "$local_appdata/Korvel/Korvel/cache/entry"

w reg delete "$run_key" /v KorvelInstallerTestOther /f
if [ "$failed" -gt 0 ]; then
  echo "test-installer: msiexec logs and Wine output:"
  for file in "$work"/*.log; do
    echo "--- $(basename "$file") (last lines)"
    tr -d '\0\r' <"$file" | tail -n 30
  done
fi
echo "test-installer: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
