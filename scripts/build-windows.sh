#!/usr/bin/env bash
# Builds the Windows program on Debian 12: installs what the cross build
# needs, builds or reuses its dependencies (scripts/build-windows-deps.sh),
# then korvel.exe with everything it needs beside it and the installer:
#   build/windows/bin/korvel.exe   and   build/windows/Korvel-<version>.msi
# Qt for Windows comes from KORVEL_QT_WINDOWS_ARCHIVE (a prebuilt prefix as
# .tar.zst) or KORVEL_QT_WINDOWS_PREFIX when set, else it is built from source
# (see build-windows-deps.sh).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh windows

jobs=$(nproc)
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

settings=$(bash scripts/build-windows-deps.sh | tail -n 1)
cmake --preset windows -C "$settings"
cmake --build --preset windows -j"$jobs"
cmake --build --preset windows --target korvel_msi -j"$jobs"
