#!/usr/bin/env bash
# Builds the Windows installer of Korvel from a deployed program folder:
#   make-msi.sh <deployed bin folder> <output.msi>
# The folder holds korvel.exe and korvel-uninstall.exe with everything the
# program needs beside them; every file below it is installed, found afresh
# on each run. The version is the project's (top CMakeLists.txt) unless
# KORVEL_VERSION gives another. Needs wixl and wixl-heat (Debian: wixl).
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <deployed bin folder> <output.msi>" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

for tool in wixl wixl-heat; do
  if ! command -v "$tool" >/dev/null; then
    echo "make-msi: $tool is missing (apt-get install wixl)" >&2
    exit 1
  fi
done

source_dir=$(cd "$1" && pwd)
output=$(realpath -m "$2")
for program in korvel.exe korvel-uninstall.exe; do
  if [ ! -f "$source_dir/$program" ]; then
    echo "make-msi: $source_dir has no $program" >&2
    exit 1
  fi
done

version=${KORVEL_VERSION:-$(sed -nE 's/^project\(Korvel VERSION ([0-9]+(\.[0-9]+){1,3}).*/\1/p' \
  "$root/CMakeLists.txt")}
if ! [[ $version =~ ^[0-9]+(\.[0-9]+){1,3}$ ]]; then
  echo "make-msi: no version found (got '$version')" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Everything but the two programs the product description names itself.
# Sorted, so that the same folder gives the same tables.
(cd "$source_dir" && find . -type f ! -path ./korvel.exe ! -path ./korvel-uninstall.exe) |
  sed 's|^\./||' | LC_ALL=C sort >"$work/files"
# The database is built with the Western European code page: a name outside
# printable ASCII would be stored wrongly. Say which instead.
if LC_ALL=C grep -n '[^ -~]' "$work/files" >"$work/bad"; then
  echo "make-msi: file names outside printable ASCII cannot be installed:" >&2
  sed 's/^[0-9]*:/  /' "$work/bad" >&2
  exit 1
fi
# Symbolic links and other special files would be left out without a word.
if (cd "$source_dir" && find . ! -type f ! -type d | grep -q .); then
  echo "make-msi: $source_dir holds entries that are neither files nor folders:" >&2
  (cd "$source_dir" && find . ! -type f ! -type d) | sed 's/^/  /' >&2
  exit 1
fi

sed 's|^|./|' "$work/files" |
  wixl-heat -p ./ --directory-ref INSTALLDIR --component-group DeployedFiles \
    --var var.SourceDir --win64 >"$work/files.wxs"

mkdir -p "$(dirname "$output")"
start=$(date +%s.%N)
# wixl finds sources only by paths relative to the folder it runs in.
(cd "$source_dir" && wixl -a x64 -D "Version=$version" -D SourceDir=. -D Win64=yes \
  -o "$output" "$here/korvel.wxs" "$work/files.wxs")
end=$(date +%s.%N)
count=$(($(wc -l <"$work/files") + 2))
seconds=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", e - s }')
echo "make-msi: $output (Korvel $version, $count files, $(stat -c %s "$output") bytes) in $seconds s"
