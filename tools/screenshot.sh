#!/usr/bin/env bash
# A picture of the real viewer on the sample catalog, with a few nodes
# expanded: the program runs under Xvfb, keys typed into its window expand
# nodes, then the window is saved as a PNG and closed as a window manager
# closes it.
#
#   tools/screenshot.sh [--build-dir DIR] [--no-install] [OUT.png]
#
# OUT.png defaults to DIR/screenshot.png, DIR to build. Installs the Debian
# packages it needs when missing (unless --no-install), configures DIR if it
# is not yet, and builds what it runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
install=1
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) build=$(cd "$2" && pwd); shift 2 ;;
    --no-install) install=0; shift ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) break ;;
  esac
done
out=${1:-$build/screenshot.png}
case $out in /*) ;; *) out=$PWD/$out ;; esac

if [ $install = 1 ]; then
  bash "$root/tools/install-deps.sh" "$root/tools/packages.txt" "$root/tests/gui/packages.txt"
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target korvalun xwindow >/dev/null

# The program and its settings side by side, away from the build's own.
work=$build/screenshot
mkdir -p "$work"
python3 "$root/tools/gencatalog.py" "$work/sample.db" --sample
cp "$build/src/korvalun" "$work/korvalun"
printf '[Catalog]\nFile=sample.db\n' >"$work/korvalun.ini"

export WORK=$work OUT=$out XWINDOW=$build/tests/gui/xwindow
# The real X platform, whatever the caller's environment says; in a
# sanitizer build, the libraries' own lasting allocations are not ours.
unset QT_QPA_PLATFORM
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp}
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  set -u
  "$WORK/korvalun" & pid=$!
  fail() { echo "screenshot: $*" >&2; kill $pid 2>/dev/null; wait $pid 2>/dev/null; exit 1; }
  "$XWINDOW" geometry Korvalun 30 >/dev/null || fail "the window did not show"
  id=$(xdotool search --onlyvisible --name "^Korvalun\$" | head -n 1)
  [ -n "$id" ] || fail "xdotool cannot see the window"
  xdotool windowfocus --sync "$id"
  # The first group and everything under it, then the next group, then
  # down onto an entry.
  xdotool key --delay 40 asterisk Down Down Down Down Down Down Down Down Down Down Down asterisk Down Down Down
  sleep 1
  "$XWINDOW" grab Korvalun "$OUT" 5 || fail "could not grab the window"
  "$XWINDOW" close Korvalun 5 || fail "could not close the window"
  wait $pid || fail "the program exited with $?"
'
echo "$out"
