#!/usr/bin/env bash
# Builds the benchmark (Release, in its own build folder), makes its catalogs
# once into a cache folder, and runs it:
#
#   bench/run.sh [S|L|both] [--runs N]     generated catalogs (default: both)
#   bench/run.sh installation [--runs N]   the catalog korvalun.ini names
#
# S: 1,000 x 10 x 10 (111,000 nodes, 11,001 queries)
# L: 10,000 x 10 x 10 (1,110,000 nodes, 110,001 queries)
# KORVALUN_BENCH_BUILD and KORVALUN_BENCH_CACHE move the two folders.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVALUN_BENCH_BUILD:-$root/build-bench}
cache=${KORVALUN_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvalun-bench}

what=${1:-both}
[ $# -gt 0 ] && shift
case "$what" in S|L|both|installation) ;; *) sed -n '2,11p' "$0" >&2; exit 2 ;; esac

bash "$root/tools/install-deps.sh" "$root/tools/packages.txt" "$root/bench/packages.txt"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target korvalun_bench

if [ "$what" = installation ]; then
  exec "$build/bench/korvalun_bench" --installation "$@"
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
[ "$what" != L ] && files+=("$(catalog S 1000)")
[ "$what" != S ] && files+=("$(catalog L 10000)")
exec "$build/bench/korvalun_bench" "$@" "${files[@]}"
