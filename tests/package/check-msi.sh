#!/usr/bin/env bash
# The MSI as an administrator deploys it, under wine in a prefix of its own:
# installed unattended for the machine, under Program Files with the example
# settings, README-Windows and the licence texts beside the program, a
# Start-menu entry and an entry in the system's list of programs; the
# installed program started on a catalog file named by the machine's
# korvalun.ini; a newer build (made here from the same folder, one version
# up) installed over it, replacing it; then uninstalled, leaving nothing of
# it but the administrator's own korvalun.ini.
#
#   tests/package/check-msi.sh SOURCE_DIR BUILD_DIR VERSION
#
# The window is watched with the Linux build's xwindow (SOURCE_DIR/build, as
# tools/screenshot.sh --windows does), configured and built when missing.
set -euo pipefail
src=$1 build=$2 version=$3
msi=$build/Korvalun-$version-win64.msi
if [ ! -f "$msi" ]; then
  echo "no MSI yet: tools/windows-build.sh makes it before the suites run"
  exit 0
fi
xwindow=$src/build/tests/window/xwindow
if [ ! -f "$src/build/build.ninja" ]; then
  cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$src/build" --target xwindow >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/korvalun-msi-check.XXXXXX")
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64)
export WINEPREFIX=$work/prefix WINEDEBUG=-all
# No .NET or HTML engine prompts; no menu entries or icons made on the host
# from the prefix's shortcuts.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
cleanup() {
  "$(dirname "$wine")/wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
w() { DISPLAY= "$wine" "$@"; }
settle() { "$(dirname "$wine")/wineserver" -w 2>/dev/null || true; }

drive=$WINEPREFIX/drive_c
folder="$drive/Program Files/Korvalun"
uninstall='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'

# Every uninstall entry named Korvalun, as "ProductCode Version".
entries() {
  w reg query "$uninstall" /s 2>/dev/null | tr -d '\r' | awk '
    /^HKEY_/ { key = $0; sub(/.*\\/, "", key); name = ""; ver = "" }
    $1 == "DisplayName" { $1 = $2 = ""; sub(/^ +/, ""); name = $0 }
    $1 == "DisplayVersion" { ver = $3 }
    name == "Korvalun" && ver != "" { print key, ver; name = "" }'
}
# The Start-menu entry: the machine's menu; wine puts a per-machine
# package's shortcuts into the user's menu instead.
shortcut() {
  find "$drive/ProgramData/Microsoft/Windows/Start Menu/Programs" \
       "$drive/users/$(id -un)/AppData/Roaming/Microsoft/Windows/Start Menu/Programs" \
       -maxdepth 1 -name 'Korvalun.lnk' 2>/dev/null | head -n1
}

msi_install() {
  w msiexec /i "Z:${1//\//\\}" /qn || fail "msiexec /i $1 failed: $?"
  settle
}

w wineboot --init >/dev/null 2>&1
settle

# Per machine: the package says so, whatever the one who runs it asks.
msiinfo export "$msi" Property | grep -q $'^ALLUSERS\t1' || fail "the package is not per machine"
msi_install "$msi"
for f in Korvalun.exe korvalun.ini.example README-Windows.txt licenses/README.txt licenses/Qt.txt \
         platforms/qwindows.dll; do
  [ -f "$folder/$f" ] || fail "not installed: Program Files/Korvalun/$f"
done
[ -n "$(shortcut)" ] || fail "no Start-menu entry"
[ "$(entries | wc -l)" = 1 ] || fail "not one uninstall entry: $(entries)"
[ "$(entries | cut -d' ' -f2)" = "$version" ] || fail "the uninstall entry's version: $(entries)"
first=$(entries | cut -d' ' -f1)

# The installed program, on a catalog file the machine's settings name:
# the host's SQLite driver behind wine's ODBC reads the Windows name as one
# file name in the working folder, where a link of that name leads to it.
catalog=$work/sample.db
python3 "$src/tools/gencatalog.py" "$catalog" --sample
(cd "$work" && ln -s "$catalog" "Z:${catalog//\//\\}")
mkdir -p "$drive/ProgramData/korvalun"
printf '[Catalog]\r\nFile=Z:%s\r\n\r\n[ODBC]\r\nFileDriver=SQLite3\r\n' "${catalog//\//\\}" \
  >"$drive/ProgramData/korvalun/korvalun.ini"
# The main window at its designed size, not a failure's box of the same
# title, then closed as a window manager closes it.
(cd "$work" && xvfb-run -a -s "-screen 0 1280x1024x24" sh -c '
  "$1" "C:\\Program Files\\Korvalun\\Korvalun.exe" & pid=$!
  size=$("$2" geometry Korvalun 240 | cut -d" " -f3-4) || { kill $pid; wait $pid; exit 125; }
  [ "$size" = "688 453" ] || { echo "a window of $size, not the main window" >&2; kill $pid; wait $pid; exit 124; }
  "$2" close Korvalun 30 || { kill $pid; wait $pid; exit 126; }
  wait $pid' sh "$wine" "$xwindow") || fail "the installed program did not show the catalog: $?"
settle

# A newer build over it: one entry, the newer version, the newer files.
newer=${version}.1
cmake --install "$build" --prefix "$work/root" --strip >/dev/null
echo "$newer" >"$work/root/newer.txt"
bash "$src/packaging/windows/msi.sh" "$work/root" "$build/src/korvalun.ico" "$newer" "$work/newer.msi"
msi_install "$work/newer.msi"
[ "$(entries | wc -l)" = 1 ] || fail "not one uninstall entry after the upgrade: $(entries)"
[ "$(entries | cut -d' ' -f2)" = "$newer" ] || fail "the upgrade left $(entries)"
[ "$(entries | cut -d' ' -f1)" != "$first" ] || fail "the newer build has the older one's product code"
[ -f "$folder/newer.txt" ] && [ -f "$folder/Korvalun.exe" ] || fail "the upgrade did not leave the newer files"
[ -n "$(shortcut)" ] || fail "no Start-menu entry after the upgrade"

w msiexec /x "Z:${work//\//\\}\\newer.msi" /qn || fail "msiexec /x failed: $?"
settle
[ ! -e "$folder" ] || fail "left after uninstalling: $(find "$folder" | head)"
[ -z "$(shortcut)" ] || fail "the Start-menu entry is left"
[ -z "$(entries)" ] || fail "the uninstall entry is left: $(entries)"
! w reg query 'HKLM\Software\Korvalun' >/dev/null 2>&1 || fail "HKLM\\Software\\Korvalun is left"
[ -f "$drive/ProgramData/korvalun/korvalun.ini" ] || fail "the administrator's korvalun.ini was removed"
echo "installed, started, upgraded to $newer and uninstalled"
