#!/usr/bin/env bash
# Installs the Debian packages that are missing (apt-get, as root or through
# sudo), builds, and runs every test: once in a normal build (build/), once
# with the address and undefined-behaviour sanitizers (build-asan/), both
# with warnings as errors (KORVALUN_WERROR), then the Windows build and its
# suites under wine (tools/windows-build.sh); and
# tools/lint.sh, which fails on unformatted code and clang-tidy's findings.
# The normal build's suites make and check the Debian package,
# build/korvalun_VERSION_amd64.deb; the Windows build makes the MSI.
#
#   tools/test.sh [-h]
#
#   KORVALUN_SKIP_WINDOWS=1  leaves the Windows build out of a quick local run
#   KORVALUN_JOBS            parallel build and test jobs (default: nproc)
set -euo pipefail
. "$(dirname "$0")/prelude.sh"
cd "$root"

case ${1:-} in
  -h|--help) usage; exit 0 ;;
  "") ;;
  *) bad_usage "unknown argument '$1'" ;;
esac

lists=(tools/packages.txt)
for f in tests/*/packages.txt; do [ -f "$f" ] && lists+=("$f"); done
install_packages "${lists[@]}"

status=0
for variant in build build-asan; do
  opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALUN_WERROR=ON)
  [ "$variant" = build-asan ] && opts=(-DCMAKE_BUILD_TYPE=Debug -DKORVALUN_SANITIZE=ON -DKORVALUN_WERROR=ON)
  echo "== $variant"
  cmake -S . -B "$variant" -G Ninja "${opts[@]}" >/dev/null
  cmake --build "$variant" -j "$jobs"
  (cd "$variant" && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
done
# Formatting and clang-tidy, on the normal build's compile commands.
echo "== lint"
bash tools/lint.sh build || status=1
if [ "${KORVALUN_SKIP_WINDOWS:-0}" != 1 ]; then
  echo "== build-windows"
  bash tools/windows-build.sh || status=1
fi
ls build/korvalun_*_amd64.deb 2>/dev/null | sed 's/^/== Debian package: /' || true
exit $status
