#!/usr/bin/env bash
# space_test.sh CHECKOUT
# scripts/test on a disk short of room: it says so before the run, with what the run takes
# (more for a Windows tree while the cache lacks its Wine prefix and Qt), goes on, and at
# the end names a full disk as the likely cause of its failures; with room it says neither.
# A scratch copy of the scripts with no build presets, so every tree fails to configure at
# once; df is a stand-in that reports the free space asked for.
set -euo pipefail

usage=CHECKOUT source "$(dirname "${BASH_SOURCE[0]}")/common.sh" space "$@"
source_root=$(realpath "$1")

mkdir -p "$work/checkout/scripts/lib" "$work/bin"
cp "$source_root/scripts/test" "$source_root/scripts/deps.sh" "$work/checkout/scripts/"
cp "$source_root/scripts/lib/test_report.py" "$work/checkout/scripts/lib/"
: >"$work/checkout/scripts/packages.txt"
: >"$work/checkout/scripts/packages-test.txt"
cat >"$work/bin/df" <<'EOF'
#!/bin/bash
echo "Filesystem 1048576-blocks Used Available Capacity Mounted on"
echo "/dev/planted 100000 99000 $TOLVANE_PLANTED_FREE 99% /mnt/planted"
EOF
chmod +x "$work/bin/df"

# run FREE_MB CACHE PRESET: sets out and status
run() {
  status=0
  out="$(TOLVANE_PLANTED_FREE=$1 XDG_CACHE_HOME="$2" TOLVANE_QT_WINDOWS_CACHE="" \
    PATH="$work/bin:$PATH" bash "$work/checkout/scripts/test" "$3" 2>&1)" || status=$?
}
needs() { sed -n 's/.*this run takes about \([0-9]*\) MB.*/\1/p' <<<"$out"; }

empty="$work/cache-empty"
full="$work/cache-full"
mkdir -p "$empty" "$full/tolvane/wine-prefix/wine-planted" "$full/tolvane/qt-windows/planted"
touch "$full/tolvane/wine-prefix/wine-planted/.tolvane-template" "$full/tolvane/qt-windows/planted/.complete"

run 100 "$empty" debug
((status == 1)) || fail "no presets: status $status, expected 1: $out"
[[ "$out" == *"scripts/test: only 100 MB free for build/ (/mnt/planted); this run takes about "* ]] ||
  fail "no warning before the run: $out"
[[ "$out" == *"=== debug: build"* ]] || fail "the run stopped at the warning: $out"
[[ "$out" == *"scripts/test: the disk is full (100 MB free for build/): the failures above may come from that"* ]] ||
  fail "no full-disk line at the end: $out"
[[ "$(tail -n 1 <<<"$out")" == "scripts/test: FAILED"* ]] || fail "the last line is not the verdict: $out"

run 1000000 "$empty" debug
[[ "$out" != *"MB free"* ]] || fail "a warning with room to spare: $out"

run 1 "$full" windows
cached=$(needs)
run 1 "$empty" windows
uncached=$(needs)
[[ -n "$cached" && -n "$uncached" ]] || fail "no figure for the windows tree: $out"
((uncached > cached)) || fail "the windows tree takes $uncached MB without the cache's Wine prefix and Qt, $cached MB with them"

((failed == 0)) && echo "PASS: scripts/test says a short disk before and after the run, and counts what the cache lacks"
exit "$failed"
