#!/usr/bin/env bash
# package_test.sh SOURCE VERSION APP_ID WORKDIR
# Makes the Debian package with scripts/package into a folder that already holds a user's
# files (TOLVANE_PACKAGE_OUT), which must stay as they were beside it; checks it with
# lintian (no error); then installs it into the system, checks that its manual page,
# changelog and copyright are where Debian keeps them and that `tolvane --version` answers
# from PATH, starts the desktop entry's Exec on a private Xvfb display, sees the window,
# closes it, and removes the package again, also when a check fails half-way. Installing
# needs root: exits 77 (skipped) after the first part otherwise, and when a tolvane is
# already installed, which it leaves alone. The package, the script's output and the
# program's output stay
# in WORKDIR.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
hang_bound=120 # seconds; only a hang reaches it
caption='FrmMain Tolvane'

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# --window WORKDIR WMCLASS COMMAND...: runs under with_display.sh.
if [[ "${1:-}" == --window ]]; then
  work=$2 wmclass=$3
  shift 3
  QT_QPA_PLATFORM=xcb "$@" >"$work/program.stdout" 2>"$work/program.stderr" &
  pid=$!
  wid="$(timeout "$hang_bound" xdotool search --sync --onlyvisible --name "^$caption\$" |
    head -n1)" || fail "no window '$caption' appeared; see $work/program.stderr"
  [[ "$(xdotool getwindowpid "$wid")" == "$pid" ]] || fail "window $wid is not the program's"
  # A task bar matches the window to the desktop entry by its class.
  class="$(xprop -id "$wid" WM_CLASS)"
  [[ "$class" == *", \"$wmclass\"" ]] || fail "window class $class, the entry says $wmclass"
  "${TOLVANE_E2E_PYTHON:-/usr/bin/python3}" -B "$here/../e2e/tolvane_e2e.py" close "$wid" ||
    fail "could not send WM_DELETE_WINDOW"
  for ((i = 0; i < hang_bound * 20; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    fail "the program did not end within ${hang_bound} s of closing its window"
  fi
  status=0
  wait "$pid" || status=$?
  ((status == 0)) || fail "the program exited with status $status"
  exit 0
fi

if (($# != 4)); then
  echo "usage: $0 SOURCE VERSION APP_ID WORKDIR" >&2
  exit 2
fi
source=$1 version=$2 app_id=$3 work=$4

rm -rf "$work"
mkdir -p "$work/out/photos"
# A user's files, among them another package, in the folder the package goes to.
printf 'notes\n' >"$work/out/my-notes.txt"
printf '\377\330\377' >"$work/out/photos/a.jpg"
printf 'another package\n' >"$work/out/other_1.0_amd64.deb"
user_files() { (cd "$work/out" && find . -path ./tolvane_\*.deb -prune -o -type f -print0 |
  sort -z | xargs -0 sha256sum); }
before="$(user_files)"
TOLVANE_PACKAGE_OUT="$work/out" "$source/scripts/package" >"$work/package.log" 2>&1 ||
  fail "scripts/package failed; see $work/package.log"
[[ "$(user_files)" == "$before" ]] || fail "scripts/package changed the user's files in $work/out:
$(diff <(echo "$before") <(user_files) | head -n 20)"
made="$(cd "$work/out" && ls -A | grep -vxE 'my-notes.txt|photos|other_1.0_amd64.deb' || true)"
[[ "$made" == "tolvane_${version}_"*.deb && "$made" != *$'\n'* ]] ||
  fail "expected the package alone beside the user's files in $work/out, found: $made"
deb="$work/out/$made"
grep -qxF "scripts/package: built $deb" "$work/package.log" ||
  fail "scripts/package did not name $deb: $(tail -n1 "$work/package.log")"

[[ "$(id -u)" -eq 0 ]] || {
  echo "SKIP: installing a package needs root"
  exit 77
}
# Build trees side by side may run this test at once; they share one system.
lockdir=/run/lock
[[ -d "$lockdir" ]] || lockdir=/tmp
exec 9>"$lockdir/tolvane-package-test.lock"
flock -w 600 9 || fail "another package test held the lock for 10 minutes"
if [[ "$(dpkg-query -W -f='${Status}' tolvane 2>/dev/null || true)" == *" installed" ]]; then
  echo "SKIP: the package tolvane is already installed; this test leaves it alone"
  exit 77
fi
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
if existing="$(command -v tolvane)"; then
  echo "SKIP: $existing is already on PATH; this test leaves it alone"
  exit 77
fi

field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == tolvane ]] || fail "package name $(field Package)"
[[ "$(field Version)" == "$version" ]] || fail "package version $(field Version)"
[[ -n "$(field Maintainer)" ]] || fail "no maintainer"
[[ "$(field Description)" == *$'\n'* ]] || fail "no long description"
depends="$(field Depends)"
[[ "$depends" == *libqt6widgets6* ]] || fail "Depends lacks what shlibdeps finds: $depends"
[[ "$depends" == *fonts-wqy-microhei* ]] || fail "Depends lacks the CJK font: $depends"
[[ "$depends" == *qt6-wayland* ]] || fail "Depends lacks the Wayland platform plugin: $depends"
[[ "$(field Recommends)" == *qt6-translations-l10n* ]] ||
  fail "Recommends lacks Qt's translations: $(field Recommends)"

# Debian's own checks of a package; warnings are printed, errors fail.
lintian --fail-on error "$deb" \
  >"$work/lintian.log" 2>&1 || {
  cat "$work/lintian.log" >&2
  fail "lintian found errors in $(basename "$deb") (above; also in $work/lintian.log)"
}
cat "$work/lintian.log"

# dpkg allows one caller at a time; wait for others (only a hang runs out of tries).
run_dpkg() {
  local out
  for ((try = 0; try < 60; try++)); do
    if out="$(dpkg "$@" 2>&1)"; then return 0; fi
    grep -qi 'lock' <<<"$out" || break
    sleep 2
  done
  echo "$out" >&2
  return 1
}

installed=""
# shellcheck disable=SC2317  # reached through the traps
cleanup() {
  if [[ -n "$installed" ]]; then
    run_dpkg --purge tolvane || echo "could not remove the package tolvane again" >&2
  fi
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

installed=1
run_dpkg -i "$deb" || fail "dpkg -i $deb failed"

[[ "$(command -v tolvane)" == /usr/bin/tolvane ]] ||
  fail "tolvane on PATH is $(command -v tolvane), not /usr/bin/tolvane"
# It links system libraries only; a run path would let a directory beside it override them.
if readelf -d /usr/bin/tolvane | grep -qE 'RPATH|RUNPATH'; then
  fail "the installed program has a run path: $(readelf -d /usr/bin/tolvane | grep -E 'R(UN)?PATH')"
fi
answer="$(tolvane --version)" || fail "tolvane --version failed"
[[ "$answer" == "tolvane $version" ]] || fail "tolvane --version says '$answer'"

# What Debian keeps for every package: man tolvane, its changelog and copyright.
for doc in /usr/share/man/man1/tolvane.1.gz /usr/share/doc/tolvane/changelog.gz \
  /usr/share/doc/tolvane/copyright; do
  [[ -f "$doc" ]] || fail "$doc is not installed"
done
zcat /usr/share/man/man1/tolvane.1.gz | grep -qF '\-\-trace' ||
  fail "the manual page does not describe --trace"
zcat /usr/share/man/man1/tolvane.1.gz | grep -q '^\.SH "EXIT STATUS"' ||
  fail "the manual page has no EXIT STATUS section"
[[ "$(zcat /usr/share/doc/tolvane/changelog.gz | head -n1)" == "tolvane ($version) "* ]] ||
  fail "the changelog's latest entry is not $version: $(zcat /usr/share/doc/tolvane/changelog.gz | head -n1)"

entry=/usr/share/applications/$app_id.desktop
[[ -f "$entry" ]] || fail "no desktop entry $entry"
[[ -f /usr/share/metainfo/$app_id.metainfo.xml ]] || fail "no metainfo for $app_id"
key() { sed -n "s/^$1=//p" "$entry"; }
icon=/usr/share/icons/hicolor/scalable/apps/$(key Icon).svg
[[ -f "$icon" ]] || fail "the entry's icon $icon is not installed"
# Field codes (%f, %U, ...) stand for files to open; there are none here.
read -r -a command <<<"$(key Exec | sed 's/ %[fFuUdDnNickvm]//g')"
((${#command[@]} > 0)) || fail "the entry has no Exec"
bash "$here/../e2e/with_display.sh" bash "$0" --window "$work" "$(key StartupWMClass)" \
  "${command[@]}" || fail "the installed program's window (Exec=${command[*]})"

run_dpkg --purge tolvane || fail "dpkg --purge tolvane failed"
installed=""
[[ "$(dpkg-query -W -f='${Status}' tolvane 2>/dev/null || true)" != *" installed" ]] ||
  fail "tolvane is still installed"
while read -r path; do
  [[ ! -e "$path" ]] || fail "$path is left after removing the package"
done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./|/|')
echo "PASS: $(basename "$deb") built, lintian-clean of errors, installed with its manual page, changelog and copyright, answered, showed its window, closed, removed"
