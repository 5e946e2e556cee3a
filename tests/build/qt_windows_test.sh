#!/usr/bin/env bash
# qt_windows_test.sh SOURCE WORKDIR
# scripts/lib/qt-windows.sh where it is most likely to go wrong, without building Qt: a
# cache path with a space, and no archive reachable (apt's proxy set to a closed port).
# The script must fail in one line that says the archive cannot be reached and names its
# log by a path that exists after it ended; it builds in a folder without a space, which
# it removes; nothing but its lock and that log is left in the cache. An unknown
# architecture is a usage error.
set -euo pipefail
if (($# != 2)); then
  echo "usage: $0 SOURCE WORKDIR" >&2
  exit 2
fi
source=$1 work=$2
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
status=0
"$source/scripts/lib/qt-windows.sh" --arch=arm >/dev/null 2>"$work/usage.err" || status=$?
((status == 2)) && grep -q '^usage: .*--arch=x86_64|i686' "$work/usage.err" ||
  fail "--arch=arm: status $status, $(cat "$work/usage.err")"

cache="$work/with space/缓存"
status=0
TOLVANE_QT_WINDOWS_CACHE="$cache" http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 \
  timeout 300 "$source/scripts/lib/qt-windows.sh" -j1 >"$work/out" 2>"$work/err" ||
  status=$?
((status == 1)) || fail "status $status, not 1; standard error:
$(cat "$work/err")"
[[ ! -s "$work/out" ]] || fail "it printed a prefix although it failed: $(cat "$work/out")"
last="$(tail -n1 "$work/err")"
[[ "$last" == "qt-windows: FAILED: the archive cannot be reached"* ]] ||
  fail "the last line does not say the archive cannot be reached: $last"
log="$(sed -n 's/.*(whole log: \(.*\))$/\1/p' <<<"$last")"
[[ -n "$log" && -s "$log" ]] || fail "the log '$log' named in '$last' is not there"
[[ "$log" != */../* && "$log" == "$cache/qt-windows/"* ]] ||
  fail "the log's path $log is not its real one in the cache"
grep -q '127.0.0.1' "$log" || fail "the log does not hold apt's reason"
built="$(sed -n 's/^qt-windows: building in \(.*\) (.*/\1/p' "$work/err")"
[[ -n "$built" ]] || fail "it did not say where it builds, for a cache path with a space"
[[ ! "$built" =~ [[:space:]] ]] || fail "it builds in $built, a path with a space"
[[ ! -e "$built" ]] || fail "its build folder $built is left"
left="$(cd "$cache/qt-windows" && find . -mindepth 1 ! -name .lock ! -path "./$(basename "$log")")"
[[ -z "$left" ]] || fail "left in the cache: $left"
echo "PASS: a cache path with a space builds in $built, removed; no archive: '$last'"
