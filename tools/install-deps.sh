#!/usr/bin/env bash
# Installs the Debian packages listed in the given files (default: the build
# and test packages of tools/packages.txt) that are not installed yet, with
# apt-get, as root or through sudo. A system service a package brings is
# left neither enabled nor running (see install_packages in prelude.sh).
#
#   tools/install-deps.sh [-h] [LIST...]
set -euo pipefail
. "$(dirname "$0")/prelude.sh"
case ${1:-} in -h|--help) usage; exit 0 ;; esac
[ $# -gt 0 ] || set -- "$root/tools/packages.txt"
for f in "$@"; do [ -r "$f" ] || bad_usage "no package list '$f'"; done
install_packages "$@"
