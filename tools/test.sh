#!/usr/bin/env bash
# Installs the Debian packages that are missing (apt-get, as root or through
# sudo), builds, and runs every test: once in a normal build (build/), once
# with the address and undefined-behaviour sanitizers (build-asan/), then the
# Windows build and its suites under wine (tools/windows-build.sh;
# KORVALUN_SKIP_WINDOWS=1 leaves it out of a quick local run).
#
#   tools/test.sh [-h]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

case ${1:-} in
  -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  "") ;;
  *) echo "test.sh: unknown argument '$1' (try -h)" >&2; exit 2 ;;
esac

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
if [ "${KORVALUN_SKIP_WINDOWS:-0}" != 1 ]; then
  echo "== build-windows"
  bash tools/windows-build.sh || status=1
fi
exit $status
