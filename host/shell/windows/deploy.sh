#!/usr/bin/env bash
# Copies beside korvel.exe what it loads at run time (there is no windeployqt
# for a cross build):
#   - the QML modules the application imports (found by Qt's import scanner),
#   - the plugins for the platform, images, TLS and the widgets style,
#   - every DLL that the program, its module and those plugins import, found
#     by reading their import tables until nothing new is named,
#   - Qt's Arabic texts, the fonts the screens name, and qt.conf.
#   deploy.sh <bin folder> <Qt prefix> <dependency prefix> <C++ compiler> <QML source folder>
#             [<folder of more DLLs>...]
set -euo pipefail
bin=$1 qt=$2 deps=$3 cxx=$4 qml_sources=$5
shift 5
more_dll_dirs=("$@")
objdump=${cxx%g++*}objdump
[ -x "$objdump" ] || objdump=x86_64-w64-mingw32-objdump
strip=${objdump%objdump}strip

mkdir -p "$bin/plugins" "$bin/qml" "$bin/translations" "$bin/fonts"
copy_if_newer() { cp -u --preserve=timestamps "$@"; }

for plugin in platforms/qwindows.dll imageformats/qico.dll tls/qschannelbackend.dll \
  tls/qcertonlybackend.dll styles/qwindowsvistastyle.dll; do
  mkdir -p "$bin/plugins/$(dirname "$plugin")"
  copy_if_newer "$qt/plugins/$plugin" "$bin/plugins/$plugin"
done

# The QML modules the screens import, with the modules those import in turn.
scanner=$(find /usr/lib/qt6/libexec /usr/lib/x86_64-linux-gnu/qt6/libexec -name qmlimportscanner \
  2>/dev/null | head -n 1 || true)
[ -n "$scanner" ] || { echo "deploy: qmlimportscanner not found" >&2; exit 1; }
"$scanner" -rootPath "$qml_sources" -importPath "$qt/qml" |
  sed -n 's/^ *"path": "\(.*\)",\{0,1\}$/\1/p' | sort -u |
  while read -r module; do
    case $module in "$qt/qml/"*) ;; *) continue ;; esac
    relative=${module#"$qt/qml/"}
    mkdir -p "$bin/qml/$relative"
    # Only the module's own files; nested modules are listed on their own.
    find "$module" -maxdepth 1 -type f ! -name '*.debug' -exec cp -u --preserve=timestamps {} \
      "$bin/qml/$relative/" \;
  done

# The DLLs named by import tables, from Qt, the dependencies (ICU's among
# them) and the compiler.
runtime_dirs=("$qt/bin" "$deps/bin" "${more_dll_dirs[@]}"
  "$(dirname "$("$cxx" -print-libgcc-file-name)")"
  /usr/x86_64-w64-mingw32/lib /usr/x86_64-w64-mingw32/bin)
declare -A seen=()
while :; do
  added=0
  while IFS= read -r -d '' file; do
    [ -n "${seen[$file]:-}" ] && continue
    seen[$file]=1
    while read -r dll; do
      [ -e "$bin/$dll" ] && continue
      for dir in "${runtime_dirs[@]}"; do
        if [ -f "$dir/$dll" ]; then
          copy_if_newer "$dir/$dll" "$bin/$dll"
          # The compiler's runtime comes with its symbols (libstdc++ is 23 MB
          # with them, 2 MB without); Qt's DLLs are stripped already.
          case $dir in "$qt/bin") ;; *) "$strip" --strip-unneeded "$bin/$dll" ;; esac
          added=1
          break
        fi
      done
    done < <("$objdump" -p "$file" | sed -n 's/^\s*DLL Name: \(.*\)$/\1/p')
  done < <(find "$bin" \( -name '*.exe' -o -name '*.dll' \) -print0)
  [ "$added" -eq 1 ] || break
done

copy_if_newer "$deps"/translations/qt*_ar.qm "$bin/translations/"
for font in NotoSansArabic-Regular NotoSansArabic-Bold NotoSans-Regular NotoSans-Bold; do
  copy_if_newer "/usr/share/fonts/truetype/noto/$font.ttf" "$bin/fonts/"
done
cat >"$bin/qt.conf" <<'CONF'
[Paths]
Prefix = .
Plugins = plugins
QmlImports = qml
Translations = translations
CONF
