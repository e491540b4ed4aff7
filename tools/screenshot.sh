#!/usr/bin/env bash
# A picture of the real viewer on the sample catalog, with a few nodes
# expanded: the program runs under Xvfb, keys typed into its window expand
# nodes, then the window is saved as a PNG and closed as a window manager
# closes it.
#
#   tools/screenshot.sh [OUT.png]      (default: build/screenshot.png)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/screenshot.png}
case $out in /*) ;; *) out=$PWD/$out ;; esac

bash "$root/tools/install-deps.sh" "$root/tools/packages.txt" "$root/tests/gui/packages.txt"
if [ ! -f "$root/build/build.ninja" ]; then
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$root/build" --target korvalun xwindow

# The program and its settings side by side, away from the build's own.
work=$root/build/screenshot
mkdir -p "$work"
python3 "$root/tools/gencatalog.py" "$work/sample.db" --sample
cp "$root/build/src/korvalun" "$work/korvalun"
printf '[Catalog]\nFile=sample.db\n' >"$work/korvalun.ini"

export WORK=$work OUT=$out XWINDOW=$root/build/tests/gui/xwindow
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  set -u
  "$WORK/korvalun" & pid=$!
  fail() { echo "screenshot: $*" >&2; kill $pid 2>/dev/null; wait $pid 2>/dev/null; exit 1; }
  "$XWINDOW" geometry Korvalun 30 >/dev/null || fail "the window did not show"
  id=$(xdotool search --name "^Korvalun\$" | head -n 1)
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
