#!/usr/bin/env bash
# Opens the viewer on the bundled sample catalog: installs the Debian
# packages that are missing (apt-get, as root or through sudo), configures
# and builds into build/, generates the sample catalog there and writes
# korvalun.ini beside the built program pointing at it, then starts the
# program. Without a display it says how to run it on a virtual one, before
# installing or building anything.
#
#   tools/run-viewer.sh [-h]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build

case ${1:-} in
  -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  "") ;;
  *) echo "run-viewer: unknown argument '$1' (try -h)" >&2; exit 2 ;;
esac

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<'EOF_'
run-viewer: there is no display to show the window on ($DISPLAY and
$WAYLAND_DISPLAY are both unset). Run it from a terminal of a desktop
session, or on a virtual X server, where it runs until interrupted:
    xvfb-run -a tools/run-viewer.sh
or take a picture of the window instead:
    tools/screenshot.sh [OUT.png]
EOF_
  exit 1
fi

# A Wayland session without X needs Qt's Wayland platform too.
if [ -n "${DISPLAY:-}" ] || [ -z "${WAYLAND_DISPLAY:-}" ]; then
  bash "$root/tools/install-deps.sh" "$root/tools/packages.txt"
else
  bash "$root/tools/install-deps.sh" "$root/tools/packages.txt" <(echo qt6-wayland)
fi

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target korvalun

python3 "$root/tools/gencatalog.py" "$build/sample.db" --sample
# Found first, beside the program; the catalog named relative to it.
printf '[Catalog]\nFile=../sample.db\n' >"$build/src/korvalun.ini"

echo "run-viewer: $build/src/korvalun on $build/sample.db"
exec "$build/src/korvalun"
