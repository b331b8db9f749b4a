#!/usr/bin/env bash
# Lays out a stand-in for the deployed Windows program, for the installer's
# tests until (and besides) the real one:
#   make-stand-in.sh [--newer] [--extra N] <output folder> <korvel-uninstall.exe>
# korvel.exe is a small GUI program (stand_in_korvel.cpp) whose --self-test
# checks that every file listed in data/files.txt was installed beside it;
# the rest are dummy files in nested folders shaped like a Qt deployment
# (DLLs, plugins/, qml/ modules with a qmldir each, data/, qt.conf), with
# long names, spaces, an empty file and repeated names in different folders.
# --newer lays out the next version: one DLL gone, one plugin added, the
# module's contents changed. --extra N adds N more files (64 KiB each,
# incompressible) to time building a deployment of realistic size.
set -euo pipefail

newer=0
extra=0
while [ $# -gt 0 ]; do
  case $1 in
    --newer) newer=1 ;;
    --extra) extra=$2; shift ;;
    *) break ;;
  esac
  shift
done
if [ $# -ne 2 ]; then
  echo "usage: $0 [--newer] [--extra N] <output folder> <korvel-uninstall.exe>" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
out=$1
uninstall=$2

rm -rf "$out"
mkdir -p "$out"
x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -Wall -Wextra -Werror -mwindows -static \
  -o "$out/korvel.exe" "$here/stand_in_korvel.cpp"
cp "$uninstall" "$out/korvel-uninstall.exe"

dummy() {  # dummy <path> <bytes>
  mkdir -p "$(dirname "$out/$1")"
  head -c "$2" /dev/urandom >"$out/$1"
}
dlls=(Qt6Core Qt6Gui Qt6Qml Qt6Quick Qt6QuickControls2 Qt6QuickControls2Basic
  Qt6QuickTemplates2 libgcc_s_seh-1 libstdc++-6 libwinpthread-1)
[ "$newer" -eq 1 ] || dlls+=(Qt6Widgets)
for dll in "${dlls[@]}"; do
  dummy "$dll.dll" 40000
done
dummy plugins/platforms/qwindows.dll 30000
dummy plugins/imageformats/qsvg.dll 20000
dummy plugins/styles/qmodernwindowsstyle.dll 20000
[ "$newer" -eq 0 ] || dummy plugins/tls/qschannelbackend.dll 20000
for module in QtQuick QtQuick/Controls QtQuick/Controls/Basic QtQuick/Controls/Basic/impl \
  QtQuick/Layouts QtQuick/Templates QtQml/WorkerScript; do
  dummy "qml/$module/qmldir" 300
  dummy "qml/$module/$(basename "$module")plugin.dll" 10000
done
dummy qml/QtQuick/Controls/Basic/impl/qtquickcontrols2basicstyleimplplugin.qmltypes 5000
dummy "data/app/korvel/Main.qml" 2000
dummy "data/app/korvel/qmldir" 200
dummy "data/app/korvel/pages/Task Details Page.qml" 2000
dummy "data/fonts/NotoNaskhArabic-Regular.ttf" 50000
dummy "data/fonts/NotoSans-Regular.ttf" 50000
: >"$out/data/app/korvel/empty.txt"
printf '[Paths]\nPrefix = .\nPlugins = plugins\nQmlImports = qml\n' >"$out/qt.conf"
for i in $(seq 1 "$extra"); do
  dummy "qml/Extra/Module$((i % 40))/file$i.bin" 65536
done

# What the stand-in's self-test expects to find once installed.
(cd "$out" && find . -type f ! -path ./data/files.txt | sed 's|^\./||' | LC_ALL=C sort) \
  >"$out/data/files.txt"
echo "make-stand-in: $(wc -l <"$out/data/files.txt") files in $out"
