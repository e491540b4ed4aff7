#!/usr/bin/env bash
# Runs a Windows program under wine64 with a private prefix, for CTest
# (CMAKE_CROSSCOMPILING_EMULATOR) and by hand. The prefix is made once, under
# a lock, as suites start in parallel. The program finds Qt's and MinGW's DLLs
# where they were built, through WINEPATH.
#   KORVALUN_WINEPREFIX  the prefix (default: wineprefix beside this build)
#   KORVALUN_WINEPATH    Windows folders of DLLs, ";"-separated
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 program.exe [arguments...]" >&2; exit 2; }

wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
export WINEPREFIX=${KORVALUN_WINEPREFIX:?KORVALUN_WINEPREFIX is not set}
export WINEDEBUG=${WINEDEBUG:--all}
# No prompts to install wine's .NET and HTML engines.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEPATH=${KORVALUN_WINEPATH:-}

mkdir -p "$(dirname "$WINEPREFIX")"
(
  flock 9
  if [ ! -f "$WINEPREFIX/.korvalun-ready" ]; then
    DISPLAY= "$wine" wineboot --init >/dev/null 2>&1
    "$(dirname "$wine")/wineserver" -w 2>/dev/null || true
    touch "$WINEPREFIX/.korvalun-ready"
  fi
) 9>"$WINEPREFIX.lock"

exec "$wine" "$@"
