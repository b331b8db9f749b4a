#!/usr/bin/env bash
# Installs the Debian 12 packages Korvel needs.
#   install-deps.sh run   - what building and running the product needs
#   install-deps.sh test  - the above plus test, fuzzing, benchmark and Windows cross-build tools
#   install-deps.sh windows - what building the Windows program and its installer needs
set -euo pipefail

mode=${1:-run}

run_packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
  qt6-multimedia-dev qt6-qpa-plugins libqt6opengl6-dev libqt6svg6
  qml6-module-qtqml qml6-module-qtqml-workerscript qml6-module-qtqml-models
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-templates qml6-module-qtquick-window
  qcoro-qt6-dev qtkeychain-qt6-dev qt6-translations-l10n
  libsqlite3-dev libsimdjson-dev nlohmann-json3-dev libssl-dev libgcrypt20-dev
  libsodium-dev libcpp-httplib-dev libpq-dev libboost-dev
  libgl1-mesa-dri fonts-noto-core
  xvfb xauth x11-utils imagemagick
  libcanberra-dev libcanberra-pulse sound-theme-freedesktop
  libicu-dev
  # The cities of the time-zone database for prayer times (read at run time,
  # and built into the application for systems without it).
  tzdata
)

test_packages=(
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libitl-dev
  clang-14 libclang-rt-14-dev clang-format-14
  g++-mingw-w64-x86-64-posix wine wine64
  dbus dbus-daemon dbus-x11 gnome-keyring libsecret-tools
  xdotool
  systemd util-linux
  pulseaudio pulseaudio-utils
  ccache
  postgresql
  libx11-dev desktop-file-utils appstream
  lintian
  time
  # The screen reader journey test: the accessibility bus and registry and
  # Python's client for them.
  at-spi2-core python3-pyatspi gir1.2-atspi-2.0
)

# The Windows program: the cross compiler, the tools its dependencies are
# made with (SQLite's amalgamation needs tclsh), its icons drawn from SVG,
# Qt's Arabic texts, the installer's tools, Wine to run it and GoogleTest's
# sources for the program's tests.
windows_packages=(
  g++-mingw-w64-x86-64-posix zstd tcl dpkg-dev librsvg2-bin imagemagick
  qt6-translations-l10n qt6-declarative-dev-tools wixl msitools
  wine wine64 xvfb xauth x11-utils xdotool fonts-noto-core ccache
  googletest
  tzdata
  # ICU for Windows is made from Debian's source package with Debian's own
  # ICU data tools of the same version.
  icu-devtools
)

packages=("${run_packages[@]}")
case $mode in
  test) packages+=("${test_packages[@]}" "${windows_packages[@]}") ;;
  windows) packages+=("${windows_packages[@]}") ;;
esac

# The server's MCP client test runs the protocol's TypeScript SDK under
# Node.js (18 or later). Debian's nodejs and npm, unless a Node.js with its
# own npm is there already (Debian's npm would fight it).
if [ "$mode" = test ]; then
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  if [ "$mode" = test ] && ! dpkg --print-foreign-architectures | grep -q i386; then
    : # 64-bit Wine is enough for our 64-bit cross builds
  fi
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The SDK and what it needs, exactly as server/tests/mcp-client's lock names
# them, from the npm cache when it has them. Skipped while node_modules
# matches the lock; a failure (no network, no cache) leaves the test to
# report it.
if [ "$mode" = test ]; then
  client=$(cd "$(dirname "$0")/.." && pwd)/server/tests/mcp-client
  installed=$client/node_modules/.package-lock.json
  if [ ! -f "$installed" ] || [ "$client/package-lock.json" -nt "$installed" ]; then
    (cd "$client" && npm ci --prefer-offline --no-audit --no-fund) ||
      echo "install-deps: npm ci in $client failed; the MCP client test will say so" >&2
  fi
fi
