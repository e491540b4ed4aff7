#!/bin/bash
# The program's own FreeTDS ODBC driver: Debian's FreeTDS source with
# freetds.patch beside this script (a connection asked to be encrypted is
# never continued in clear, the TLS policy's versions and keys, the suites
# its freetds.conf names or none, the server's certificate checked by its
# subjectAltName with OpenSSL's own name check and for server
# authentication, log files owner-only and written only to the user's own,
# a server's messages bounded). Only what the ODBC driver needs is
# configured and built; the library lands in OUT_DIR.
#
#   packaging/freetds/build.sh OUT_DIR WORK_DIR
#
# The source archive is fetched once from the machine's Debian mirrors with
# apt (checked against the archive's signed index) into
# ~/.cache/korvalun-freetds/; WORK_DIR is scratch in the build tree.
set -euo pipefail

out=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
version=1.5.5+ds-1
archive=freetds_${version%-*}.orig.tar.xz
# The archive's checksum, as the signed index gave it when this was written:
# the index only says where the archive is, once a suite has moved on.
sum=SHA256:2675ae3212057d6d107c34c2795c0c524232286840a4194609694b33d3d68244
cache=${XDG_CACHE_HOME:-$HOME/.cache}/korvalun-freetds
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))

# deb-src entries for the machine's own mirrors, in a private apt
# configuration (the system's sources stay as they are), for the suite that
# carries this version.
fetch() {
  local apt=$work/apt
  mkdir -p "$apt/sources" "$apt/lists/partial" "$apt/cache/archives/partial" "$cache"
  : >"$apt/sources/src.list"
  local uris
  uris=$(sed -n 's/^URIs:[ \t]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | tr ' ' '\n' |
         grep -v -- '-security' | sort -u || true)
  uris+=" $(sed -n 's/^deb[ \t]\+\(\[[^]]*\][ \t]\+\)\?\([^ \t]*\).*/\2/p' /etc/apt/sources.list 2>/dev/null | grep -v -- '-security' || true)"
  local u
  for u in $uris; do
    case $u in */debian|*/debian/) printf 'deb-src %s %s main\n' "$u" sid "$u" forky >>"$apt/sources/src.list" ;; esac
  done
  [ -s "$apt/sources/src.list" ] || { echo "no Debian mirror in the apt sources" >&2; exit 1; }
  local aptget=(apt-get -q -o Dir::Etc::SourceList="$apt/sources/src.list" -o Dir::Etc::SourceParts="$apt/sources"
                -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Sandbox::User=root)
  "${aptget[@]}" update >/dev/null
  # The archive's address from the signed index; only the upstream archive
  # is needed (Debian's own changes are packaging). Where no suite lists
  # this version any more, the archive may still be in the pool; the
  # checksum above decides either way.
  local line url
  line=$("${aptget[@]}" source --print-uris "freetds=$version" 2>/dev/null | grep -F " $archive " | head -n1) || true
  url=$(echo "$line" | awk '{print $1}' | tr -d "'")
  if [ -z "$url" ]; then
    u=$(sed -n '1s/^deb-src \([^ ]*\) .*/\1/p' "$apt/sources/src.list")
    url=${u%/}/pool/main/f/freetds/$archive
    echo "FreeTDS $version is not in the mirrors' source index; trying $url" >&2
  fi
  /usr/lib/apt/apt-helper -q -o APT::Sandbox::User=root download-file "$url" "$cache/$archive.part" "$sum" >/dev/null
  mv "$cache/$archive.part" "$cache/$archive"
}

rm -rf "$work"
mkdir -p "$work" "$out"
[ -f "$cache/$archive" ] || fetch
tar -xf "$cache/$archive" -C "$work"
src=$(find "$work" -maxdepth 1 -type d -name 'freetds-*' | head -n1)
patch -s -d "$src" -p1 <"$here/freetds.patch"

mkdir -p "$work/build"
cd "$work/build"
"$src/configure" --quiet --disable-static --disable-apps --disable-server --disable-pool \
  --disable-dependency-tracking --enable-silent-rules --disable-odbc-wide-tests \
  --enable-krb5=gssapi_krb5 \
  --with-unixodbc=/usr --with-openssl=/usr >configure.log 2>&1 ||
  { tail -n 30 configure.log; exit 1; }
grep -q '^#define ENABLE_KRB5 1' include/config.h || { echo "FreeTDS configured without Kerberos" >&2; exit 1; }
grep -q '^#define HAVE_OPENSSL 1' include/config.h || { echo "FreeTDS configured without OpenSSL" >&2; exit 1; }
make -s -C include >/dev/null
for lib in utils/libtdsutils replacements/libreplacements tds/libtds odbc/libtdsodbc; do
  make -s -j "$jobs" -C "src/${lib%/*}" "${lib#*/}.la" >>make.log 2>&1 || { tail -n 30 make.log; exit 1; }
done
# A library path given to configure is dropped by libtool's link, which
# leaves the GSSAPI calls unresolved until a login needs them.
readelf -d src/odbc/.libs/libtdsodbc.so | grep -q 'NEEDED.*libgssapi_krb5' ||
  { echo "the FreeTDS driver was linked without GSSAPI" >&2; exit 1; }
cp src/odbc/.libs/libtdsodbc.so "$out/libtdsodbc.so.tmp"
mv "$out/libtdsodbc.so.tmp" "$out/libtdsodbc.so"
