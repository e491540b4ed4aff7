#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a normal
# build, once with the address and undefined-behaviour sanitizers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

lists=(tools/packages.txt)
for f in tests/*/packages.txt; do [ -f "$f" ] && lists+=("$f"); done
bash tools/install-deps.sh "${lists[@]}"

jobs=$(nproc)
status=0
for variant in build build-asan; do
  opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  [ "$variant" = build-asan ] && opts=(-DCMAKE_BUILD_TYPE=Debug -DKORVALUN_SANITIZE=ON)
  echo "== $variant"
  cmake -S . -B "$variant" -G Ninja "${opts[@]}" >/dev/null
  cmake --build "$variant" -j "$jobs"
  (cd "$variant" && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
done
exit $status
