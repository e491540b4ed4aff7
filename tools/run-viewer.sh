#!/usr/bin/env bash
# Opens the viewer on the bundled sample catalog: installs the Debian
# packages that are missing (apt-get, as root or through sudo), configures
# and builds into build/, generates the sample catalog there and writes
# korvalun.ini beside the built program pointing at it, then starts the
# program. Without a display it stops there and says how to run it on a
# virtual one (xvfb-run, installed by then).
#
#   tools/run-viewer.sh [-h]
set -euo pipefail
. "$(dirname "$0")/prelude.sh"
build=$root/build

case ${1:-} in
  -h|--help) usage; exit 0 ;;
  "") ;;
  *) bad_usage "unknown argument '$1'" ;;
esac

# A Wayland session without X needs Qt's Wayland platform too.
if [ -n "${DISPLAY:-}" ] || [ -z "${WAYLAND_DISPLAY:-}" ]; then
  install_packages "$root/tools/packages.txt"
else
  install_packages "$root/tools/packages.txt" <(echo qt6-wayland)
fi

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -j "$jobs" --target korvalun

python3 "$root/tools/gencatalog.py" "$build/sample.db" --sample
# Found first, beside the program; the catalog named relative to it.
printf '[Catalog]\nFile=../sample.db\n' >"$build/src/korvalun.ini"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<EOF_
$script: built, but there is no display to show the window on (\$DISPLAY
and \$WAYLAND_DISPLAY are both unset). Run it from a terminal of a desktop
session, or on a virtual X server, where it runs until interrupted:
    xvfb-run -a $0
or take a picture of the window instead:
    $(dirname "$0")/screenshot.sh [OUT.png]
EOF_
  exit 1
fi

echo "$script: $build/src/korvalun on $build/sample.db"
exec "$build/src/korvalun"
