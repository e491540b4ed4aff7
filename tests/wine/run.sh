#!/usr/bin/env bash
# Runs a Windows program under wine64 with a private prefix, for CTest
# (CMAKE_CROSSCOMPILING_EMULATOR) and by hand. The prefix is made once, under
# a lock, as suites start in parallel. The program finds Qt's and MinGW's DLLs
# where they were built, through WINEPATH.
# wine's windows need an X display; without one, a virtual one is started for
# this program alone.
#   KORVALUN_WINEPREFIX  the prefix
#   KORVALUN_DLL_DIRS    host folders of DLLs, ":"-separated
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 program.exe [arguments...]" >&2; exit 2; }
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi

wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
export WINEPREFIX=${KORVALUN_WINEPREFIX:?KORVALUN_WINEPREFIX is not set}
export WINEDEBUG=${WINEDEBUG:--all}
# No prompts to install wine's .NET and HTML engines.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# The prefix maps drive Z: to the host's root.
WINEPATH=
IFS=: read -r -a dirs <<<"${KORVALUN_DLL_DIRS:-}"
for d in "${dirs[@]}"; do [ -n "$d" ] && WINEPATH+="${WINEPATH:+;}Z:$d"; done
export WINEPATH

mkdir -p "$(dirname "$WINEPREFIX")"
(
  flock 9
  if [ ! -f "$WINEPREFIX/.korvalun-ready" ]; then
    DISPLAY= "$wine" wineboot --init >/dev/null 2>&1
    # Without a console window Qt writes test results and messages to the
    # debugger's log, where CTest never sees them. wine does not hand QT_*
    # variables of the host to Windows programs, so the prefix's own
    # environment carries this one.
    DISPLAY= "$wine" reg add 'HKCU\Environment' /v QT_FORCE_STDERR_LOGGING /d 1 /f >/dev/null 2>&1
    "$(dirname "$wine")/wineserver" -w 2>/dev/null || true
    touch "$WINEPREFIX/.korvalun-ready"
  fi
) 9>"$WINEPREFIX.lock"

# The host's SQLite driver reads a catalog's Windows name as one file name in
# this process's folder; the suites put links of those names into a fresh
# folder of their own (tests/fixtures/hostlink.h), gone when the program ends.
links=$(mktemp -d "${TMPDIR:-/tmp}/korvalun-wine-links.XXXXXX")
fixture=
# The fixture's helper stops its realm once its stdin closes; the folder goes after.
trap 'if [ -n "$fixture" ]; then exec 8>&-; wait "$fixture" || true; fi; rm -rf "$links"' EXIT
export KORVALUN_HOST_LINK_DIR=$links

# The TDS fixture's realm and servers are started on the host by a helper
# (tests/wine/hostfixture.py) the Windows fixture asks over loopback. FreeTDS
# and Kerberos run on wine's Unix side and read this environment, not the
# program's: it names the realm's files before the realm is made.
realm=$links/realm
exec 8> >(exec /usr/bin/python3 "$(dirname "$0")/hostfixture.py" "$realm" "$links/fixture.port")
fixture=$!
for _ in $(seq 100); do [ -f "$links/fixture.port" ] && break; sleep 0.05; done
[ -f "$links/fixture.port" ] || { echo "$0: the fixture's helper did not start" >&2; exit 1; }
export KORVALUN_HOST_FIXTURE=127.0.0.1:$(cat "$links/fixture.port")
export KRB5_CONFIG=$realm/krb5.conf KRB5_KDC_PROFILE=$realm/kdc.conf KRB5CCNAME=FILE:$realm/ccache \
  KRB5RCACHEDIR=$realm/rcache

# Every Windows machine has a driver named "SQL Server", the program's
# default there; the host's FreeTDS stands in for it, in a driver list of
# this run's own beside the system's drivers.
sysini=${ODBCSYSINI:-/etc}/${ODBCINSTINI:-odbcinst.ini}
{
  [ -f "$sysini" ] && cat "$sysini"
  echo
  echo "[SQL Server]"
  [ -f "$sysini" ] && awk '/^\[/ { on = ($0 == "[FreeTDS]"); next } on && NF' "$sysini"
} >"$links/odbcinst.ini"
export ODBCSYSINI=$links ODBCINSTINI=odbcinst.ini
cd "$links"
"$wine" "$@" 8>&-
