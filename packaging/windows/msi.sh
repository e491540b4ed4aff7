#!/usr/bin/env bash
# Builds the MSI from an installed Windows folder (cmake --install of the
# Windows build, as the zip holds it) with wixl: korvalun.wxs beside this
# script, and the folder's files as wixl-heat lists them.
#
#   packaging/windows/msi.sh FOLDER ICON VERSION OUT.msi
#
# VERSION is the product's (up to three numbers, as the installer compares
# them); a higher one replaces a lower one installed.
set -euo pipefail
[ $# = 4 ] || { sed -n '2,9s/^# \{0,1\}//p' "$0" >&2; exit 2; }
folder=$(cd "$1" && pwd) icon=$2 version=$3 out=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/korvalun-msi.XXXXXX")
trap 'rm -rf "$work"' EXIT

find "$folder" -type f | LC_ALL=C sort |
  wixl-heat -p "$folder/" --var var.SourceDir --directory-ref INSTALLDIR --component-group KorvalunFiles --win64 \
    >"$work/files.wxs"
# wixl takes sources only by paths relative to where it runs.
out=$(realpath -m "$out")
cp "$icon" "$work/korvalun.ico"
(cd "$work" && wixl -a x64 -D Win64=yes -D SourceDir="$(realpath --relative-to="$work" "$folder")" \
   -D Icon=korvalun.ico -D Version="$version" -o "$out.tmp" "$here/korvalun.wxs" files.wxs)
mv "$out.tmp" "$out"
