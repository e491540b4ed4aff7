#!/usr/bin/env bash
# Builds the benchmark (Release, in its own build folder), makes its catalogs
# once into a cache folder, and runs it:
#
#   bench/run.sh [-h] [S|L|both|server|all] [--latency MS] [--runs N]
#   bench/run.sh installation [--runs N]   the catalog korvalun.ini names
#   bench/run.sh long                      long values: reading time per byte
#                                          from 1 to 64 MB, and the peak of a
#                                          filling of 1,000 names of 1 MB
#   bench/run.sh refusals [--runs N]       logins refused with one message of
#                                          32,000 characters or floods of them,
#                                          client CPU against a short refusal
#
# S: 1,000 x 10 x 10 (111,000 nodes, 11,001 queries), a catalog file
# L: 10,000 x 10 x 10 (1,110,000 nodes, 110,001 queries), a catalog file
# server: 40 x 10 x 10 (4,440 nodes, 441 queries) served by the loopback TDS
#   server of tests/tds, MS milliseconds away (0.3 unless given), with a
#   private Kerberos realm for the login
# all (the default): S, L and server.
# KORVALUN_BENCH_BUILD and KORVALUN_BENCH_CACHE move the two folders.
set -euo pipefail
. "$(dirname "$0")/../tools/prelude.sh"
build=${KORVALUN_BENCH_BUILD:-$root/build-bench}
cache=${KORVALUN_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvalun-bench}

# The section may be left out before the switches too: all of them then.
what=all
case ${1:-} in
  ''|--latency|--runs) ;;
  *) what=$1; shift ;;
esac
case "$what" in
  -h|--help) usage; exit 0 ;;
  S|L|both|server|all|installation|long|refusals) ;;
  *) bad_usage "unknown benchmark '$what'" ;;
esac
latency=0.3
args=()
while [ $# -gt 0 ]; do
  if [ "$1" = --latency ] && [ $# -gt 1 ]; then latency=$2; shift 2; else args+=("$1"); shift; fi
done

install_packages "$root/tools/packages.txt" "$root/bench/packages.txt" "$root/tests/tds/packages.txt"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target korvalun_bench
bench=$build/bench/korvalun_bench

if [ "$what" = installation ]; then
  exec "$bench" --installation "${args[@]}"
fi
if [ "$what" = long ]; then
  cmake --build "$build" --target korvalun_long_values
  exec "$build/bench/korvalun_long_values"
fi

# Catalogs are made again only when the generator changes.
mkdir -p "$cache"
stamp=$(sha256sum "$root/tools/gencatalog.py" | cut -c1-12)
catalog() { # name groups
  local f="$cache/$1-$stamp.db"
  if [ ! -f "$f" ]; then
    echo "Generating $1 ($2 x 10 x 10) into $f" >&2
    python3 "$root/tools/gencatalog.py" "$f.part" "$2" 10 10
    mv "$f.part" "$f"
  fi
  echo "$f"
}
files=()
case "$what" in S|both|all) files+=("$(catalog S 1000)") ;; esac
case "$what" in L|both|all) files+=("$(catalog L 10000)") ;; esac
status=0
if [ ${#files[@]} -gt 0 ]; then
  "$bench" "${args[@]}" "${files[@]}" || status=$?
fi
[ "$what" = server ] || [ "$what" = all ] || [ "$what" = refusals ] || exit $status

# The servers: a private realm and fixture servers, all gone when we are;
# the program's own FreeTDS, which the program connects through.
cmake --build "$build" --target korvalun_freetds
tds=$root/tests/tds
served=$(catalog server 40)
work=$(mktemp -d)
srv_ins=() srv_pids=()
cleanup() {
  local fd pid
  for fd in "${srv_ins[@]}"; do exec {fd}>&-; done
  for pid in "${srv_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  bash "$tds/realm.sh" stop "$work/realm" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
bash "$tds/realm.sh" start "$work/realm" >/dev/null
# shellcheck disable=SC1091
. "$work/realm/env"
# Encrypted, as every installation is by default; the bench trusts the test CA.
bash "$tds/testca.sh" "$work/certs"
export KORVALUN_BENCH_CA_FILE=$work/certs/ca.pem
# A fixture server on the served catalog with the switches given; its port
# into $port. It stops when its stdin, held here, closes.
serve() {
  local n=${#srv_pids[@]} fd line
  mkfifo "$work/in$n" "$work/out$n"
  /usr/bin/python3 "$tds/tds_server.py" --catalog "$served" --keytab "$REALM_SERVER_KEYTAB" \
    --encryption off --cert "$work/certs/localhost.pem" --key "$work/certs/localhost.key" \
    --max-seconds 3600 "$@" <"$work/in$n" >"$work/out$n" &
  srv_pids+=($!)
  exec {fd}>"$work/in$n"
  srv_ins+=("$fd")
  read -r line <"$work/out$n"
  port=${line#PORT }
  bash "$tds/realm.sh" add-service "$work/realm" localhost "$port" >/dev/null
}

if [ "$what" = refusals ]; then
  cmake --build "$build" --target korvalun_refusals
  refusals=()
  for refusal in "short:--refuse-login" "one of 32,000 characters:--login-errors 1x32000" \
              "10,000 messages:--login-errors 10000" "16 of 32,000 characters:--login-errors 16x32000"; do
    # shellcheck disable=SC2086 # the switches are words
    serve ${refusal#*:}
    refusals+=("${refusal%%:*}=localhost,$port")
  done
  "$build/bench/korvalun_refusals" "${args[@]}" "${refusals[@]}" || status=$?
  exit $status
fi

serve --latency "$latency"
"$bench" "${args[@]}" --server "localhost,$port" --latency "$latency" || status=$?
exit $status
