#!/usr/bin/env bash
# Builds what the Windows program needs, for MinGW-w64, into prefixes outside
# the source tree, and prints the CMake settings that find them:
#   Qt 6.4.2 (qtbase and a trimmed qtdeclarative)   <root>/qt-6.4.2[-<name>]
#   SQLite, simdjson, nlohmann/json, QCoro's          <root>/deps-<recipe>
#   header-only coroutine types, Qt's Arabic texts
#   ICU 72 (DLLs, its data cut down)                  <root>/icu-72-<recipe>
# A prefix that is complete (it holds a ".complete" mark) is reused as it is.
#
# Where things come from (each may be named by an environment variable):
#   KORVEL_QT_WINDOWS_PREFIX   a complete Qt for Windows prefix, used as it is
#   KORVEL_QT_WINDOWS_ARCHIVE  a .tar.zst of such a prefix (one top folder),
#                              unpacked and moved to where it now lives
#   KORVEL_QTBASE_SOURCE       qtbase source archive; default: Debian's source
#                              package through apt-get source
#   KORVEL_QTDECLARATIVE_SOURCE  qtdeclarative 6.4.2 source archive (Debian's
#                              is not downloadable from the mirror here)
#   KORVEL_WINDOWS_DEPS_ROOT   where the prefixes live (default ~/.cache/korvel-windows)
#
# Output: the last line printed is the path of a file of CMake cache settings
# (-C) for the windows preset.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deps_root=${KORVEL_WINDOWS_DEPS_ROOT:-$HOME/.cache/korvel-windows}
qt_version=6.4.2
# Raise when what goes into the dependency prefix changes.
recipe=1
jobs=$(nproc)
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
mkdir -p "$deps_root"

log() { printf 'windows deps: %s\n' "$*" >&2; }

# Source packages come from the machine's own Debian entries, read as
# source entries.
enable_debian_sources() {
  local list=/etc/apt/sources.list.d/korvel-sources.sources
  [ -f "$list" ] && return 0
  local found=0
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    grep -q '^Types: deb$' "$f" || continue
    sed 's/^Types: deb$/Types: deb-src/' "$f" >>"$list"
    echo >>"$list"
    found=1
  done
  if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"${list%.sources}.list"
    found=1
  fi
  [ "$found" -eq 1 ] || { log "no Debian package entries to read sources from"; return 1; }
  apt-get update -q >/dev/null
}

# Unpacks Debian's source package $1 into $2 and prints the source folder.
debian_source() {
  local package=$1 into=$2
  enable_debian_sources
  mkdir -p "$into"
  (cd "$into" && apt-get source -q "$package" >/dev/null 2>&1) || {
    log "apt-get source $package failed"
    return 1
  }
  find "$into" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

# Text files of a relocated Qt prefix that name the folder it was built in.
relocate_qt() {
  local prefix=$1
  local old
  old=$(cat "$prefix/BUILD-PREFIX" 2>/dev/null || true)
  [ -n "$old" ] && [ "$old" != "$prefix" ] || return 0
  local old_toolchain
  old_toolchain="$(dirname "$old")/mingw-w64-x86_64.cmake"
  local files=()
  while IFS= read -r -d '' f; do files+=("$f"); done < <(
    find "$prefix/lib/cmake" "$prefix/lib/pkgconfig" "$prefix/mkspecs" "$prefix/bin" "$prefix/lib" \
      -maxdepth 3 -type f \( -name '*.cmake' -o -name '*.prl' -o -name '*.pc' -o -name '*.pri' \
      -o -name 'target_qt.conf' -o -name 'qt-*' \) -print0 2>/dev/null)
  if [ ${#files[@]} -gt 0 ]; then
    grep -lZF -e "$old" -e "$old_toolchain" "${files[@]}" 2>/dev/null |
      xargs -0 -r sed -i -e "s|$old_toolchain|$prefix/mingw-w64-x86_64.cmake|g" -e "s|$old|$prefix|g"
  fi
  echo "$prefix" >"$prefix/BUILD-PREFIX"
}

qt_is_complete() {
  [ -f "$1/lib/cmake/Qt6/Qt6Config.cmake" ] && [ -f "$1/lib/cmake/Qt6Quick/Qt6QuickConfig.cmake" ] &&
    [ -f "$1/lib/cmake/Qt6QuickControls2/Qt6QuickControls2Config.cmake" ]
}

# Qt from source: qtbase from Debian's source package, qtdeclarative from the
# archive named by KORVEL_QTDECLARATIVE_SOURCE, trimmed to what the program
# imports. About 90 minutes on two cores.
build_qt() {
  local prefix=$1
  [ -n "${KORVEL_QTDECLARATIVE_SOURCE:-}" ] || {
    log "set KORVEL_QTDECLARATIVE_SOURCE to a qtdeclarative $qt_version source archive"
    return 1
  }
  local work="$deps_root/work-qt"
  rm -rf "$work" && mkdir -p "$work"
  local qtbase
  if [ -n "${KORVEL_QTBASE_SOURCE:-}" ]; then
    tar -C "$work" -xf "$KORVEL_QTBASE_SOURCE"
    qtbase=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  else
    qtbase=$(debian_source qt6-base "$work/base")
  fi
  mkdir -p "$work/declarative"
  tar -C "$work/declarative" -xf "$KORVEL_QTDECLARATIVE_SOURCE"
  local declarative
  declarative=$(find "$work/declarative" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  (cd "$work" && mkdir -p base-build && cd base-build &&
    "$qtbase/configure" -prefix "$prefix" -release -shared -qt-host-path /usr \
      -nomake examples -nomake tests -no-pkg-config -opengl desktop -no-dbus \
      -no-openssl -schannel \
      -qt-zlib -qt-libpng -qt-libjpeg -qt-freetype -qt-harfbuzz -qt-pcre -qt-doubleconversion \
      -no-feature-sql -no-feature-printsupport -no-feature-xml \
      -no-feature-tabletevent -no-feature-vulkan -no-feature-androiddeployqt \
      -- -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKORVEL_SHARED_RUNTIME=ON \
      -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake &&
    cmake --build . --parallel "$jobs" && cmake --install .)
  # The program imports QtQml, QtQuick with Controls (Basic and Material,
  # whose elevation needs shader effects), Layouts, Templates, Window and the
  # models; the other styles and the QML tooling are switched off. (These are
  # qtdeclarative 6.4.2's own feature names: an unknown one fails configure.)
  (cd "$work" && mkdir -p declarative-build && cd declarative-build &&
    "$prefix/bin/qt-configure-module" "$declarative" \
      -no-feature-qml-debug -no-feature-quick-particles -no-feature-qml-profiler \
      -no-feature-qml-preview -no-feature-qml-xmllistmodel -no-feature-quick-designer \
      -no-feature-quickcontrols2-fusion -no-feature-quickcontrols2-imagine \
      -no-feature-quickcontrols2-universal -no-feature-quickcontrols2-windows \
      -no-feature-quickcontrols2-macos -no-feature-quickcontrols2-ios &&
    cmake --build . --parallel "$jobs" && cmake --install .)
  cp "$toolchain" "$prefix/mingw-w64-x86_64.cmake"
  echo "$prefix" >"$prefix/BUILD-PREFIX"
  rm -rf "$work"
}

find_or_make_qt() {
  if [ -n "${KORVEL_QT_WINDOWS_PREFIX:-}" ]; then
    qt_is_complete "$KORVEL_QT_WINDOWS_PREFIX" || {
      log "KORVEL_QT_WINDOWS_PREFIX=$KORVEL_QT_WINDOWS_PREFIX is not a Qt prefix with Qt Quick"
      return 1
    }
    echo "$KORVEL_QT_WINDOWS_PREFIX"
    return 0
  fi
  local prefix
  if [ -n "${KORVEL_QT_WINDOWS_ARCHIVE:-}" ]; then
    # One prefix per archive: another archive of the same version unpacks beside it.
    local name
    name=$(basename "$KORVEL_QT_WINDOWS_ARCHIVE")
    name=${name%%.tar*}
    prefix="$deps_root/$name"
    if [ ! -f "$prefix/.complete" ]; then
      log "unpacking $KORVEL_QT_WINDOWS_ARCHIVE"
      local start=$SECONDS
      local scratch="$deps_root/.unpack-$$"
      rm -rf "$scratch" "$prefix" && mkdir -p "$scratch"
      zstd -dc "$KORVEL_QT_WINDOWS_ARCHIVE" | tar -C "$scratch" -x
      local top
      top=$(find "$scratch" -mindepth 1 -maxdepth 1 -type d)
      [ "$(wc -l <<<"$top")" -eq 1 ] || { log "the archive must hold one top folder"; return 1; }
      mv "$top" "$prefix" && rmdir "$scratch"
      relocate_qt "$prefix"
      qt_is_complete "$prefix" || { log "the archive holds no Qt with Qt Quick"; return 1; }
      touch "$prefix/.complete"
      log "Qt unpacked in $((SECONDS - start)) s ($(du -sh "$prefix" | cut -f1))"
    fi
  else
    prefix="$deps_root/qt-$qt_version"
    # Without a source named, a complete prefix of this version made earlier
    # (built here or unpacked from an archive) serves as it is.
    if [ ! -f "$prefix/.complete" ]; then
      local earlier
      for earlier in "$deps_root"/qt-"$qt_version"*/; do
        earlier=${earlier%/}
        if [ -f "$earlier/.complete" ] && qt_is_complete "$earlier"; then
          echo "$earlier"
          return 0
        fi
      done
    fi
    if [ ! -f "$prefix/.complete" ]; then
      log "building Qt $qt_version for Windows from source (about 90 minutes on two cores)"
      local start=$SECONDS
      rm -rf "$prefix"
      build_qt "$prefix"
      qt_is_complete "$prefix" || { log "the Qt build left no Qt Quick"; return 1; }
      touch "$prefix/.complete"
      log "Qt built in $((SECONDS - start)) s"
    fi
  fi
  echo "$prefix"
}

# A CMake project cross-built with the Qt prefix in reach, installed into the
# dependency prefix.
cross_build() {
  local source=$1 build=$2 prefix=$3 qt=$4
  shift 4
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKORVEL_SHARED_RUNTIME=ON \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix;$qt" \
    "-DCMAKE_FIND_ROOT_PATH=$prefix;$qt" -DQT_HOST_PATH=/usr "$@" >/dev/null
  cmake --build "$build" --parallel "$jobs" >/dev/null
  cmake --install "$build" >/dev/null
}

make_deps() {
  local prefix=$1 qt=$2
  [ -f "$prefix/.complete" ] && return 0
  local start=$SECONDS
  local work="$deps_root/work-deps"
  rm -rf "$work" "$prefix" && mkdir -p "$work" "$prefix"

  # SQLite: the amalgamation is made from Debian's source tree with its own
  # tools (needs tclsh), then compiled for Windows as a static library.
  log "SQLite"
  local sqlite
  sqlite=$(debian_source sqlite3 "$work/sqlite")
  (mkdir -p "$work/sqlite-gen" && cd "$work/sqlite-gen" &&
    "$sqlite/configure" --disable-tcl >/dev/null && make sqlite3.c >/dev/null)
  mkdir -p "$work/sqlite-lib"
  cp "$work/sqlite-gen/sqlite3.c" "$work/sqlite-gen/sqlite3.h" "$sqlite/src/sqlite3ext.h" \
    "$work/sqlite-lib/" 2>/dev/null || cp "$work/sqlite-gen/sqlite3.c" "$work/sqlite-gen/sqlite3.h" \
    "$work/sqlite-lib/"
  cat >"$work/sqlite-lib/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(sqlite3 C)
add_library(sqlite3 STATIC sqlite3.c)
# The options Debian builds its library with that the program relies on.
target_compile_definitions(sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_ENABLE_FTS5
  SQLITE_ENABLE_JSON1 SQLITE_ENABLE_COLUMN_METADATA SQLITE_ENABLE_UNLOCK_NOTIFY
  SQLITE_ENABLE_DBSTAT_VTAB SQLITE_SECURE_DELETE SQLITE_MAX_VARIABLE_NUMBER=250000)
install(TARGETS sqlite3 ARCHIVE DESTINATION lib)
install(FILES sqlite3.h DESTINATION include)
EOF
  cross_build "$work/sqlite-lib" "$work/sqlite-build" "$prefix" "$qt"

  log "simdjson"
  local simdjson
  simdjson=$(debian_source simdjson "$work/simdjson")
  cross_build "$simdjson" "$work/simdjson-build" "$prefix" "$qt" \
    -DSIMDJSON_DEVELOPER_MODE=OFF -DBUILD_SHARED_LIBS=OFF -DSIMDJSON_ENABLE_THREADS=ON

  log "nlohmann/json"
  local json
  json=$(debian_source nlohmann-json3 "$work/json")
  cross_build "$json" "$work/json-build" "$prefix" "$qt" -DJSON_BuildTests=OFF -DJSON_Install=ON

  # QCoro: the program uses only its header-only coroutine types (tasks and
  # awaiting signals). Debian's source package is not downloadable from the
  # mirror here; its development package carries the same headers.
  log "QCoro headers"
  (cd "$work" && apt-get download -q qcoro-qt6-dev >/dev/null 2>&1) || {
    enable_debian_sources
    (cd "$work" && apt-get download -q qcoro-qt6-dev >/dev/null)
  }
  dpkg-deb -x "$work"/qcoro-qt6-dev_*.deb "$work/qcoro"
  mkdir -p "$prefix/include"
  cp -r "$work/qcoro/usr/include/qcoro6" "$prefix/include/"

  # Qt's own Arabic texts (the .qm files do not depend on the platform).
  log "Qt's Arabic translations"
  mkdir -p "$prefix/translations"
  if ! compgen -G "/usr/share/qt6/translations/qt*_ar.qm" >/dev/null; then
    apt-get install -y -q --no-install-recommends qt6-translations-l10n >/dev/null
  fi
  cp /usr/share/qt6/translations/qt*_ar.qm "$prefix/translations/"

  rm -rf "$work"
  touch "$prefix/.complete"
  log "dependencies built in $((SECONDS - start)) s"
}

# ICU for the time-language library (Hijri calendar, time zones), from
# Debian's source package, as DLLs: icuuc, icuin and icudt, the last holding
# the data. ICU's build runs its data tools on this machine: Debian's own ICU
# tools of the same version (icu-devtools) serve, named by a small stand-in
# for the host build folder a cross build of ICU reads them from, instead of
# a second, native build of ICU.
#
# The data is cut down from Debian's prebuilt package (the source tarball
# holds no source data for ICU's data filter) to what the program asks ICU
# for: the time zones (rules, Windows names, meta zones), calendars with the
# supplemental data, the root, English and Arabic locales with their time
# zone names, and the small core files. A new use of ICU in the program
# (collation, break iteration, converters, other locales) must add its items
# to icu_data_kept and raise icu_recipe; the time-language tests run under
# Wine against this data.
icu_version=72
icu_recipe=1
icu_data_kept='^(root|pool|res_index|en|en_001|ar|ar_[A-Z0-9]+)\.res$
^zone/(root|pool|res_index|en|en_001|ar|ar_[A-Z0-9]+)\.res$
^(supplementalData|zoneinfo64|timezoneTypes|metaZones|windowsZones|likelySubtags)\.res$
^(metadata|keyTypeData|icuver|icustd|numberingSystems|dayPeriods|plurals|langInfo)\.res$
^[a-z0-9_]+\.(icu|nrm)$'

make_icu() {
  local prefix=$1
  [ -f "$prefix/.complete" ] && return 0
  local start=$SECONDS
  local work="$deps_root/work-icu"
  rm -rf "$work" "$prefix" && mkdir -p "$work" "$prefix"
  log "ICU $icu_version"
  local icu
  icu=$(debian_source icu "$work/src")
  local version
  version=$(sed -n 's/^#define U_ICU_VERSION "\([0-9.]*\)"$/\1/p' \
    "$icu/source/common/unicode/uvernum.h")
  [ "${version%%.*}" = "$icu_version" ] || {
    log "Debian's ICU source is version $version, not $icu_version"
    return 1
  }
  local host_version
  host_version=$(dpkg-query -W -f '${Version}' icu-devtools 2>/dev/null || true)
  [ "${host_version%%.*}" = "$icu_version" ] || {
    log "ICU's data tools must be version $icu_version (icu-devtools: ${host_version:-not installed})"
    return 1
  }

  # The stand-in host build: the tools, and what a cross build reads of a
  # host build's configuration.
  local tools="$work/host-tools" tool dir
  mkdir -p "$tools/config" "$tools/bin" "$tools/lib"
  for tool in icupkg pkgdata genccode gencmn genrb gencnval gensprep gennorm2 genbrk gencfu \
    gendict makeconv; do
    for dir in /usr/bin /usr/sbin; do
      [ -x "$dir/$tool" ] && ln -sf "$dir/$tool" "$tools/bin/$tool"
    done
    [ -e "$tools/bin/$tool" ] || { log "ICU's tool $tool is missing (icu-devtools)"; return 1; }
  done
  printf '%s\n' "CROSS_ICU_VERSION=$version" 'TOOLEXEEXT=' \
    'TOOLBINDIR=$(cross_buildroot)/bin' 'TOOLLIBDIR=$(cross_buildroot)/lib' \
    'INVOKE=' 'PKGDATA_INVOKE=' >"$tools/config/icucross.mk"
  : >"$tools/config/icucross.inc"

  # The data package, cut down in place: ICU's build packs what it finds.
  local package="$icu/source/data/in/icudt${icu_version}l.dat"
  "$tools/bin/icupkg" -l "$package" >"$work/items"
  grep -v -E -f <(printf '%s\n' "$icu_data_kept") "$work/items" >"$work/removed.txt" || true
  # (The package's name is the prefix of its items' names: it stays.)
  mkdir -p "$work/kept"
  "$tools/bin/icupkg" -r "$work/removed.txt" "$package" "$work/kept/$(basename "$package")"
  log "ICU data: $(($(wc -l <"$work/items") - $(wc -l <"$work/removed.txt"))) of" \
    "$(wc -l <"$work/items") items kept, $(stat -c %s "$package") bytes become" \
    "$(stat -c %s "$work/kept/$(basename "$package")")"
  mv "$work/kept/$(basename "$package")" "$package"

  local cc=x86_64-w64-mingw32-gcc-posix cxx=x86_64-w64-mingw32-g++-posix
  if command -v ccache >/dev/null; then cc="ccache $cc" cxx="ccache $cxx"; fi
  mkdir -p "$work/build"
  (cd "$work/build" &&
    CC="$cc" CXX="$cxx" CFLAGS=-O2 CXXFLAGS=-O2 LDFLAGS=-s \
      "$icu/source/configure" --host=x86_64-w64-mingw32 --with-cross-build="$tools" \
      --prefix="$prefix" --enable-shared --disable-static --with-data-packaging=library \
      --disable-tests --disable-samples --disable-extras --disable-layoutex --disable-icuio \
      --disable-tools --disable-icu-config >"$work/configure.log" 2>&1 &&
    make -j"$jobs" >"$work/make.log" 2>&1 && make install >"$work/install.log" 2>&1) || {
    log "the ICU build failed; its logs are in $work"
    return 1
  }
  rm -rf "$work"
  touch "$prefix/.complete"
  log "ICU built in $((SECONDS - start)) s:" \
    "$(cd "$prefix/bin" && stat -c '%n %s bytes' *.dll | paste -sd ' ')"
}

qt_prefix=$(find_or_make_qt)
deps_prefix="$deps_root/deps-$recipe-qt$qt_version"
make_deps "$deps_prefix" "$qt_prefix"
icu_prefix="$deps_root/icu-$icu_version-$icu_recipe"
make_icu "$icu_prefix"

settings="$deps_root/windows-settings-$recipe.cmake"
cat >"$settings" <<EOF
set(KORVEL_QT_WINDOWS_PREFIX "$qt_prefix" CACHE PATH "")
set(KORVEL_WINDOWS_DEPS_PREFIX "$deps_prefix" CACHE PATH "")
set(KORVEL_WINDOWS_ICU_PREFIX "$icu_prefix" CACHE PATH "")
set(ICU_ROOT "$icu_prefix" CACHE PATH "")
set(CMAKE_PREFIX_PATH "$deps_prefix;$icu_prefix;$qt_prefix" CACHE STRING "")
set(CMAKE_FIND_ROOT_PATH "/usr/x86_64-w64-mingw32;$deps_prefix;$icu_prefix;$qt_prefix" CACHE STRING "")
set(QT_HOST_PATH "/usr" CACHE PATH "")
EOF
echo "$settings"
