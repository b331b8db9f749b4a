#!/usr/bin/env bash
# The installer end to end on a stand-in for the deployed program:
#   stand-in-installer-test.sh <korvel-uninstall.exe> <work folder>
# Builds the MSI of this version and of a newer one (next build number) from
# two stand-in layouts, then installs, upgrades and removes them with
# test-installer.sh in a Wine prefix of its own below the work folder, so
# that no other test's prefix is touched.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <korvel-uninstall.exe> <work folder>" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
windows=$(cd "$here/.." && pwd)
uninstall=$(realpath "$1")
work=$(realpath -m "$2")

rm -rf "$work"
mkdir -p "$work"
"$here/make-stand-in.sh" "$work/older" "$uninstall"
"$here/make-stand-in.sh" --newer "$work/newer" "$uninstall"

version=$(sed -nE 's/^project\(Korvel VERSION ([0-9]+\.[0-9]+)(\.([0-9]+))?.*/\1 \3/p' \
  "$windows/../../CMakeLists.txt")
read -r major_minor build <<<"$version"
"$windows/make-msi.sh" "$work/older" "$work/korvel-older.msi"
KORVEL_VERSION="$major_minor.$((${build:-0} + 1))" \
  "$windows/make-msi.sh" "$work/newer" "$work/korvel-newer.msi"

WINEPREFIX="$work/wineprefix" "$windows/test-installer.sh" \
  --upgrade-to "$work/korvel-newer.msi" "$work/korvel-older.msi" korvel.exe --self-test
