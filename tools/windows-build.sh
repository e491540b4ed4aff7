#!/usr/bin/env bash
# Builds Korvalun for 64-bit Windows on Debian and packs it as a zip and as
# an MSI (wixl).
# Installs what is missing, cross-builds Qt for MinGW once into a cache folder
# outside the checkout (keyed by Qt's version and options), then builds the
# program and the test suites into build-windows/ and runs the suites under
# wine.
#
#   tools/windows-build.sh [-h] [--no-tests]
#
#   --no-tests               the suites are built but not run
#   KORVALUN_MINGW_QT_CACHE  where built Qt versions are kept
#                            (default ~/.cache/korvalun-mingw-qt)
#   KORVALUN_JOBS            parallel jobs (default: nproc)
set -euo pipefail
. "$(dirname "$0")/prelude.sh"
cd "$root"

run_tests=1
case ${1:-} in
  -h|--help) usage; exit 0 ;;
  --no-tests) run_tests=0 ;;
  "") ;;
  *) bad_usage "unknown argument '$1'" ;;
esac
lists=(tools/packages.txt tools/windows-packages.txt)
if [ $run_tests = 1 ]; then
  for f in tests/*/packages.txt; do [ -f "$f" ] && lists+=("$f"); done
fi
install_packages "${lists[@]}"

triple=x86_64-w64-mingw32
toolchain=$root/cmake/mingw-w64-x86_64.cmake
host_cmake_dir=/usr/lib/$(gcc -print-multiarch)/cmake
cache=${KORVALUN_MINGW_QT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvalun-mingw-qt}

stamp() { date +%s; }
took() { echo "== $1: $(( $(stamp) - $2 )) s"; }

# Qt for MinGW, the same version as the host's Qt, whose tools (moc, rcc,
# uic) the cross build uses. Only the modules the program and tests use.
qt_deb_version=$(dpkg-query -W -f='${Version}' qt6-base-dev)
qt_version=${qt_deb_version%%+*}
qt_options=(-release -shared -nomake tests -nomake examples
  -no-opengl -no-dbus -no-pkg-config -no-icu -no-openssl -no-zstd
  -qt-zlib -qt-libpng -qt-harfbuzz -qt-pcre -no-freetype -no-libjpeg
  -no-feature-tabletevent -no-feature-sql -no-feature-concurrent
  -no-feature-xml -no-feature-printsupport)
# Our changes to Qt's source, applied in name order; they are shipped with
# the program (licenses\), as the LGPL asks.
qt_patches=("$root"/packaging/windows/qt-*.patch)
qt_key=$( { echo "$qt_deb_version"; printf '%s\n' "${qt_options[@]}"; cat "${qt_patches[@]}";
            $triple-g++-posix -dumpfullversion; cat "$toolchain"; } | sha256sum | cut -c1-12)
qt=$cache/qt-$qt_version-$qt_key

# Writes deb-src entries for the machine's own Debian mirrors into a private
# apt configuration, so the system's sources stay as they are.
private_apt() {
  local dir=$1
  mkdir -p "$dir/sources" "$dir/lists/partial"
  : >"$dir/sources/src.list"
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^deb \(.*\)/deb-src \1/p' "$f" >>"$dir/sources/src.list"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # deb822 stanzas: every one that has a binary "deb" type, as deb-src.
    awk 'BEGIN { RS=""; ORS="\n\n" }
         /(^|\n)Types:[^\n]*[ \t]deb([ \t]|\n|$)/ && !/(^|\n)Enabled:[ \t]*no/ {
           sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); print }' "$f" \
      >"$dir/sources/$(basename "$f")"
  done
}
apt_private() {
  local dir=$1; shift
  mkdir -p "$dir/cache/archives/partial"
  apt-get -q -o Dir::Etc::SourceList="$dir/sources/src.list" -o Dir::Etc::SourceParts="$dir/sources" \
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" -o APT::Sandbox::User=root "$@"
}

build_qt() {
  local work=$cache/work-$qt_key t0
  rm -rf "$work" "$qt"
  mkdir -p "$work"
  t0=$(stamp)
  private_apt "$work/apt"
  (cd "$work" && apt_private "$work/apt" update >/dev/null &&
     apt_private "$work/apt" source "qt6-base=$qt_deb_version" >/dev/null)
  local src
  src=$(find "$work" -maxdepth 1 -type d -name 'qt6-base-*' | head -n1)
  [ -n "$src" ] || { echo "Qt source was not unpacked" >&2; exit 1; }
  took "Qt source" "$t0"
  local p
  for p in "${qt_patches[@]}"; do
    patch -d "$src" -p1 --forward --quiet <"$p" || { echo "$p does not apply to Qt $qt_deb_version" >&2; exit 1; }
  done
  # Qt keeps the toolchain's path; give it a copy that lives with this Qt.
  mkdir -p "$qt"
  cp "$toolchain" "$qt/mingw-w64-x86_64.cmake"
  t0=$(stamp)
  mkdir -p "$work/build"
  (cd "$work/build" &&
     "$src/configure" -prefix "$qt" "${qt_options[@]}" -qt-host-path /usr -- -G Ninja \
       -DCMAKE_TOOLCHAIN_FILE="$qt/mingw-w64-x86_64.cmake" \
       -DQT_HOST_PATH_CMAKE_DIR="$host_cmake_dir") >"$cache/qt-$qt_key-configure.log" 2>&1 ||
    { tail -n 40 "$cache/qt-$qt_key-configure.log"; exit 1; }
  took "Qt configure" "$t0"
  t0=$(stamp)
  cmake --build "$work/build" -j "$jobs" >"$cache/qt-$qt_key-build.log" 2>&1 ||
    { tail -n 40 "$cache/qt-$qt_key-build.log"; exit 1; }
  cmake --install "$work/build" >/dev/null
  took "Qt build" "$t0"
  rm -rf "$work"
  touch "$qt/.complete"
}

# SQLite for MinGW, the host's version, for the suites that write catalog
# files: its amalgamation made from Debian's source with the host's tclsh.
sqlite_deb_version=$(dpkg-query -W -f='${Version}' libsqlite3-dev)
sqlite_version=${sqlite_deb_version%%-*}
sqlite_key=$( { echo "$sqlite_deb_version"; $triple-gcc-posix -dumpfullversion; } | sha256sum | cut -c1-12)
sqlite=$cache/sqlite-$sqlite_version-$sqlite_key

build_sqlite() {
  local work=$cache/work-$sqlite_key src t0
  rm -rf "$work" "$sqlite"
  mkdir -p "$work/build" "$sqlite/include" "$sqlite/lib"
  t0=$(stamp)
  private_apt "$work/apt"
  (cd "$work" && apt_private "$work/apt" update >/dev/null &&
     apt_private "$work/apt" source "sqlite3=$sqlite_deb_version" >/dev/null 2>&1)
  src=$(find "$work" -maxdepth 1 -type d -name 'sqlite3-*' | head -n1)
  [ -n "$src" ] || { echo "SQLite source was not unpacked" >&2; exit 1; }
  (cd "$work/build" && "$src/configure" --disable-tcl >/dev/null && make -j "$jobs" sqlite3.c >/dev/null)
  $triple-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -c "$work/build/sqlite3.c" -o "$work/build/sqlite3.o"
  $triple-ar rcs "$sqlite/lib/libsqlite3.a" "$work/build/sqlite3.o"
  cp "$work/build/sqlite3.h" "$sqlite/include/"
  rm -rf "$work"
  touch "$sqlite/.complete"
  took "SQLite for MinGW" "$t0"
}

# One build of the cache at a time: another checkout's run that finds it
# incomplete would otherwise remove what this one is building. The lock is
# held until both are there; a run that waited then finds them complete.
mkdir -p "$cache"
exec 9>"$cache/.lock"
if ! flock -n 9; then
  echo "== waiting for another run that is building $cache"
  flock 9
fi
[ -f "$sqlite/.complete" ] || build_sqlite
if [ -f "$qt/.complete" ]; then
  echo "== Qt $qt_version for MinGW: $qt"
else
  echo "== Building Qt $qt_version for MinGW into $qt (once)"
  build_qt
fi
exec 9>&-

# The program and the test suites, with the same toolchain; the zip as soon
# as the program is built; then the suites, run under wine.
build=$root/build-windows
runtime_dirs=$(dirname "$($triple-g++-posix -print-file-name=libstdc++-6.dll)"):$(dirname \
  "$($triple-g++-posix -print-file-name=libwinpthread-1.dll)")
t0=$(stamp)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_FIND_ROOT_PATH="$qt;$sqlite" -DCMAKE_PREFIX_PATH="$qt;$sqlite" \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR="$host_cmake_dir" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="/usr/bin/env;KORVALUN_WINEPREFIX=$build/wineprefix;KORVALUN_DLL_DIRS=$qt/bin:$runtime_dirs;$root/tests/wine/run.sh" \
  -DKORVALUN_BUILD_BENCH=OFF -DKORVALUN_WERROR=ON >/dev/null
took "configure" "$t0"
t0=$(stamp)
cmake --build "$build" -j "$jobs" --target korvalun
took "program" "$t0"

t0=$(stamp)
rm -f "$build"/Korvalun-*-win64.zip
(cd "$build" && cpack -G ZIP >/dev/null)
zip=$(ls "$build"/Korvalun-*-win64.zip)
took "zip $zip, $(du -k "$zip" | cut -f1) KB" "$t0"
# The MSI, from the same folder as the zip.
t0=$(stamp)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
msi=$build/Korvalun-$version-win64.msi
rm -rf "$build/msi-root" "$msi"
cmake --install "$build" --prefix "$build/msi-root" --strip >/dev/null
bash packaging/windows/msi.sh "$build/msi-root" "$build/src/korvalun.ico" "$version" "$msi"
rm -rf "$build/msi-root"
took "MSI $msi, $(du -k "$msi" | cut -f1) KB" "$t0"

t0=$(stamp)
cmake --build "$build" -j "$jobs"
took "test suites" "$t0"
[ "$run_tests" = 1 ] || exit 0

# One at a time, on one virtual display: the window suites watch which window
# is active.
t0=$(stamp)
status=0
(cd "$build" && xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure --timeout 600) || status=1
took "suites under wine" "$t0"
# The program as unzipped, under wine: its window is given the program's
# own icon, not wine's default one (which is what a Windows person would
# see in the title bar and the taskbar).
t0=$(stamp)
bash tools/screenshot.sh --no-install --windows --scene icon "$build/icon-under-wine.png" || status=1
took "window icon under wine" "$t0"
exit $status
