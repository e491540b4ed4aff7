#!/usr/bin/env bash
# A picture of the real viewer on the sample catalog, with a few nodes
# expanded: the program runs under Xvfb, keys typed into its window expand
# nodes, then the window is saved as a PNG and closed as a window manager
# closes it.
#
#   tools/screenshot.sh [--build-dir DIR] [--no-install] [--windows]
#                       [--scene tree|find|tooltip|progress|icon] [OUT.png]
#
# Scenes: tree (the default) as above; find, the find box on an entry under
# a collapsed group; tooltip, a node's codes under the pointer; progress,
# the progress window of a long filling (on a catalog of 3.3 million nodes,
# made once into DIR/screenshot-big.db); icon, the check that the window
# manager is given the program's own icon (_NET_WM_ICON, mostly the SVG's
# blue), not a default one, besides the picture; that icon is saved beside
# it (OUT-icon.png).
# OUT.png defaults to DIR/screenshot.png, DIR to build. Installs the Debian
# packages it needs when missing (unless --no-install), configures DIR if it
# is not yet, and builds what it runs. --windows takes the Windows program
# from the zip in build-windows/ (tools/windows-build.sh makes it) and runs it
# under wine64, as unzipped on a Windows desktop.
set -euo pipefail
. "$(dirname "$0")/prelude.sh"
build=$root/build
install=1
windows=0
scene=tree
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) build=$(cd "$2" && pwd); shift 2 ;;
    --no-install) install=0; shift ;;
    --windows) windows=1; shift ;;
    --scene) scene=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    -*) bad_usage "unknown option '$1'" ;;
    *) break ;;
  esac
done
[ $# -le 1 ] || bad_usage "one picture at a time"
out=${1:-$build/screenshot.png}
case $out in /*) ;; *) out=$PWD/$out ;; esac

if [ $install = 1 ]; then
  lists=("$root/tools/packages.txt" "$root/tests/window/packages.txt")
  [ $windows = 0 ] || lists+=("$root/tools/windows-packages.txt")
  install_packages "${lists[@]}"
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$jobs" --target korvalun xwindow >/dev/null

# The program and its settings side by side, away from the build's own.
work=$build/screenshot
rm -rf "$work"
mkdir -p "$work"
wine=
exe=$work/korvalun
wait=30
if [ $windows = 1 ]; then
  zip=$(ls "$root"/build-windows/Korvalun-*-win64.zip 2>/dev/null | head -n1)
  [ -n "$zip" ] || { echo "screenshot: no Windows zip in build-windows/ (tools/windows-build.sh --no-tests)" >&2; exit 1; }
  (cd "$work" && unzip -q "$zip")
  work=$(ls -d "$work"/Korvalun-*-win64)
  wine=/usr/lib/wine/wine64 exe=$work/Korvalun.exe
  wait=120 # a new wine prefix is made first
  export WINEPREFIX=$build/screenshot-wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # The host's SQLite driver behind wine's ODBC reads the program's
  # file:Z%3A%5C... as one file name in the working folder; a link of that
  # name leads it to the catalog (as tests/fixtures/hostlink.h does for the suites).
  ln -s "$work/sample.db" "$work/Z:${work//\//\\}\\sample.db"
else
  cp "$build/src/korvalun" "$work/korvalun"
fi
if [ "$scene" = progress ]; then
  big=$build/screenshot-big.db
  [ -f "$big" ] || python3 "$root/tools/gencatalog.py" "$big" 30000 10 10
  ln -s "$big" "$work/sample.db"
else
  python3 "$root/tools/gencatalog.py" "$work/sample.db" --sample
fi
printf '[Catalog]\nFile=sample.db\n' >"$work/korvalun.ini"
cd "$work"

export FINDTEXT=${FINDTEXT:-} ROOT=$root WORK=$work OUT=$out XWINDOW=$build/tests/window/xwindow WINE=$wine EXE=$exe WAIT=$wait SCENE=$scene
# The real X platform, whatever the caller's environment says; in a
# sanitizer build, the libraries' own lasting allocations are not ours.
unset QT_QPA_PLATFORM
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/fixtures/lsan.supp}
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  set -u
  if [ -n "$WINE" ]; then "$WINE" "$EXE" & else "$EXE" & fi
  pid=$!
  fail() { echo "screenshot: $*" >&2; kill $pid 2>/dev/null; wait $pid 2>/dev/null; exit 1; }
  if [ "$SCENE" = progress ]; then
    # The progress window, titled as the program, shows while the filling
    # runs, before the main window does.
    dialog=$("$XWINDOW" geometry Korvalun "$WAIT") || fail "the progress window did not show"
    sleep 0.5
    "$XWINDOW" grabscreen Korvalun "$OUT" 5 || fail "could not grab the progress window"
    # Then the main window, once the filling is done.
    for _ in $(seq 600); do
      now=$("$XWINDOW" geometry Korvalun 1 2>/dev/null || true)
      [ -n "$now" ] && [ "$now" != "$dialog" ] && break
      sleep 0.5
    done
  fi
  "$XWINDOW" geometry Korvalun "$WAIT" >/dev/null || fail "the window did not show"
  id=$(xdotool search --onlyvisible --name "^Korvalun\$" | head -n 1)
  [ -n "$id" ] || fail "xdotool cannot see the window"
  xdotool windowfocus --sync "$id"
  case $SCENE in
  tree)
    # The first group and everything under it, then the next group, then
    # down onto an entry.
    xdotool key --delay 40 asterisk Down Down Down Down Down Down Down Down Down Down Down asterisk Down Down Down
    sleep 1
    "$XWINDOW" grab Korvalun "$OUT" 5 || fail "could not grab the window" ;;
  find)
    # An entry of a group still collapsed, typed in capitals.
    xdotool key ctrl+f
    sleep 0.5
    xdotool type --delay 60 "${FINDTEXT:-CREATE ÉTIQ}"
    sleep 1
    "$XWINDOW" grab Korvalun "$OUT" 5 || fail "could not grab the window" ;;
  tooltip)
    # The first group open; the pointer resting on its first module.
    xdotool key --delay 40 Right
    eval "$(xdotool getwindowgeometry --shell "$id")"
    xdotool mousemove $((X + 60)) $((Y + 26))
    sleep 0.3
    xdotool mousemove $((X + 62)) $((Y + 27))
    sleep 2
    "$XWINDOW" grabscreen Korvalun "$OUT" 5 || fail "could not grab the window" ;;
  progress) ;;
  icon)
    sleep 1
    "$XWINDOW" grab Korvalun "$OUT" 5 || fail "could not grab the window"
    xprop -id "$id" -notype -f _NET_WM_ICON 32c " \$0+" _NET_WM_ICON \
      | python3 "$ROOT/tools/wmicon.py" "${OUT%.png}-icon.png" \
      || fail "the window manager was not given the program icon" ;;
  *) fail "no scene $SCENE" ;;
  esac
  "$XWINDOW" close Korvalun 5 || fail "could not close the window"
  wait $pid || fail "the program exited with $?"
'
echo "$out"
