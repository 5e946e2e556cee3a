#!/usr/bin/env bash
# usage: scripts/lib/qt-windows.sh [--arch=x86_64|i686] [-jN]
# Builds Qt for Windows on x86-64 (the default) or x86 (32-bit, i686) with MinGW-w64 (posix
# threads) from Debian's own source of the installed qt6-base-dev, once per machine and
# architecture, and prints the folder it is installed in (the CMAKE_PREFIX_PATH of the
# windows or windows-i686 tree) as the only line on standard output.
# The source comes through apt itself, with a deb-src list made from this machine's apt
# sources in a private apt state folder, so apt verifies it against the signed archive
# index and the system's apt configuration is not touched. The install is cached in
# ${TOLVANE_QT_WINDOWS_CACHE:-~/.cache/tolvane}/qt-windows/VERSION-RECIPE, keyed by a hash
# of the recipe below (the toolchain, which names the architecture, and Qt's options), so
# a second run costs nothing and a changed recipe builds again. Qt's configure cannot run
# in a path with a space, so then the build runs in a folder of its own under /var/tmp;
# the build tree is removed after the install.
set -euo pipefail
usage="usage: scripts/lib/qt-windows.sh [--arch=x86_64|i686] [-jN]"
jobs="$(nproc)"
arch=x86_64
for arg in "$@"; do
  case "$arg" in
    -j*) jobs="${arg#-j}" ;;
    --arch=x86_64 | --arch=i686) arch="${arg#--arch=}" ;;
    *)
      echo "$usage" >&2
      exit 2
      ;;
  esac
done
triple="$arch-w64-mingw32"

say() { echo "qt-windows: $*" >&2; }

read -r src_pkg src_version < <(dpkg-query -W -f='${source:Package} ${source:Version}\n' qt6-base-dev)
upstream="${src_version#*:}"
upstream="${upstream%%+*}"
upstream="${upstream%%-*}"
# The recipe: what the cache key hashes, so a change here builds Qt again.
# For x86_64 it is the text of the first recipe, so that cache key stays.
toolchain="set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR $arch)
set(CMAKE_C_COMPILER $triple-gcc-posix)
set(CMAKE_CXX_COMPILER $triple-g++-posix)
set(CMAKE_RC_COMPILER $triple-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$triple)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)"
# Debian's repacked source has no src/3rdparty/wintab, hence no tablet events;
# -no-feature-direct2d would break the link of qwindows.dll in 6.4, so it stays.
qt_options=(-release -shared -opensource -confirm-license -nomake examples -nomake tests
  -qt-host-path /usr
  -no-opengl -no-dbus -no-icu -no-feature-tabletevent
  -no-feature-network -no-feature-sql -no-feature-printsupport -no-feature-concurrent
  -no-feature-xml
  -qt-zlib -qt-libpng -qt-libjpeg -qt-freetype -qt-harfbuzz -qt-pcre -qt-doubleconversion)
recipe="$(printf '%s\n' "$toolchain" "${qt_options[@]}" | sha256sum | cut -c1-12)"
cache="${TOLVANE_QT_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvane}/qt-windows"
prefix="$cache/$src_version-$recipe"
mkdir -p "$cache"

if [[ -f "$prefix/.complete" ]]; then
  echo "$prefix"
  exit 0
fi
# One build per machine at a time: a second caller waits here, then finds it done.
exec 9>"$cache/.lock"
flock 9
if [[ -f "$prefix/.complete" ]]; then
  echo "$prefix"
  exit 0
fi

# What the build needs (MinGW-w64, dpkg-source) is in the test tools' list.
source "$(dirname "${BASH_SOURCE[0]}")/../deps.sh"
tolvane_install_deps packages.txt packages-test.txt >&2

start=$SECONDS
say "building Qt $upstream for Windows ($triple) from Debian's $src_pkg $src_version;"
say "the first run on a machine takes minutes (about 5 on 10 cores); later runs use $prefix"
rm -rf "$prefix"
if [[ "$cache" =~ [[:space:]] ]]; then
  work="$(mktemp -d "$(if [[ -d /var/tmp ]]; then echo /var/tmp; else echo /tmp; fi)/tolvane-qt-windows.XXXXXX")"
  say "building in $work (Qt's configure cannot build in a path with a space)"
else
  work="$cache/.work-$src_version-$recipe"
  rm -rf "$work"
  mkdir -p "$work"
fi
trap 'rm -rf "$work"' EXIT
# Beside the cache, not in the build folder the exit removes.
log="$cache/qt-windows-$src_version-$recipe.log"
: >"$log"
fail() {
  tail -n 40 "$log" >&2
  say "FAILED: $* (whole log: $log)"
  exit 1
}

# A private apt: the machine's own archives as deb-src, its own lists and cache.
apt_dir="$work/apt"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [[ -f "$f" ]] || continue
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f"
done >"$apt_dir/sources.list"
for f in /etc/apt/sources.list.d/*.sources; do
  [[ -f "$f" ]] || continue
  # deb822 stanzas: those that serve binaries serve sources beside them.
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       /(^|\n)Types:[^\n]*(^|[ \t])deb([ \t]|\n|$)/ && !/(^|\n)Enabled:[ \t]*no/ {
         sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' \
    "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Sandbox::User=$(id -un)")
say "fetching the source through apt (verified against the archive's signed index)"
apt-get "${apt_opts[@]}" update >>"$log" 2>&1 || fail "apt-get update"
# An archive that cannot be reached is only a warning to apt-get update; what follows
# would then blame the sources list.
if ! compgen -G "$apt_dir/lists/*_Sources*" >/dev/null; then
  reason="$(grep -m1 '^W: Failed to fetch' "$log" || grep -m1 -E '^(E|W):' "$log" || echo 'no reason given')"
  fail "the archive cannot be reached: apt-get update fetched no source index ($(
    sed 's/^W: Failed to fetch //; s/  */ /g' <<<"$reason"))"
fi
(cd "$work" && apt-get "${apt_opts[@]}" source --download-only "$src_pkg=$src_version") \
  >>"$log" 2>&1 || fail "apt-get source $src_pkg=$src_version"

# Debian's own patches, from its series, on the upstream tree.
src="$work/src"
dsc=("$work"/*.dsc)
dpkg-source --no-check --skip-patches -x "${dsc[0]}" "$src" >>"$log" 2>&1 || fail "dpkg-source -x"
if [[ -f "$src/debian/patches/series" ]]; then
  while read -r patch _; do
    [[ -z "$patch" || "$patch" == \#* ]] && continue
    patch -d "$src" -p1 --batch --forward <"$src/debian/patches/$patch" >>"$log" 2>&1 ||
      fail "Debian's patch $patch"
  done <"$src/debian/patches/series"
fi

printf '%s\n' "$toolchain" >"$work/mingw-w64.cmake"

say "configuring"
build="$work/build"
mkdir -p "$build"
(cd "$build" && "$src/configure" -prefix "$prefix" "${qt_options[@]}" \
  -- -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/mingw-w64.cmake" \
  -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake) >>"$log" 2>&1 ||
  fail "configure"

say "building with $jobs jobs"
# Ninja's [done/total] lines become one line per 5 %.
if ! cmake --build "$build" --parallel "$jobs" 2>&1 | tee -a "$log" |
  awk -F'[][/]' '/^\[[0-9]+\/[0-9]+\]/ && $3 > 0 {
      p = int($2 * 20 / $3) * 5
      if (p > shown) { shown = p; printf "qt-windows: built %d %% (%d of %d steps)\n", p, $2, $3 > "/dev/stderr" }
    }'; then
  fail "build"
fi
say "installing"
cmake --install "$build" >>"$log" 2>&1 || fail "install"
for needed in bin/Qt6Core.dll bin/Qt6Gui.dll bin/Qt6Widgets.dll bin/Qt6Test.dll \
  plugins/platforms/qwindows.dll plugins/platforms/qoffscreen.dll \
  plugins/styles/qwindowsvistastyle.dll; do
  [[ -f "$prefix/$needed" ]] || fail "the install has no $needed"
done
touch "$prefix/.complete"
rm -f "$log"
say "Qt $upstream for Windows built in $((SECONDS - start)) s, installed in $prefix"
echo "$prefix"
