#!/usr/bin/env bash
# run_program_e2e.sh PROGRAM OUTDIR
# Drives the real program as a user does, on its own Xvfb display: start, screenshot,
# a real mouse click on 测试, wait for Done, screenshot, close the window, and expect
# exit status 0 with no sanitizer report. Screenshots and the program's output go to
# OUTDIR (start.png, done.png, program.stdout, program.stderr).
set -euo pipefail

if (($# != 2)); then
  echo "usage: $0 PROGRAM OUTDIR" >&2
  exit 2
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
program="$(realpath "$1")"
outdir="$2"

if [[ -z "${TOLVANE_E2E_INNER:-}" ]]; then
  mkdir -p "$outdir"
  TOLVANE_E2E_INNER=1 exec "$here/with_display.sh" "$0" "$program" "$(realpath "$outdir")"
fi

pid=""
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"

# Takes a screenshot of the window once two in a row agree, so a half-painted window
# is not kept (a bounded number of tries; the last one is kept either way).
screenshot() {
  local file="$1" prev="$outdir/.prev.png"
  import -window "$wid" "png:$prev"
  for ((i = 0; i < 20; i++)); do
    import -window "$wid" "png:$file"
    if [[ "$(compare -metric AE "$prev" "$file" null: 2>&1 || true)" == "0" ]]; then break; fi
    cp "$file" "$prev"
  done
  rm -f "$prev"
}

rm -f "$outdir/start.png" "$outdir/done.png"
start_program "$program"
find_window

# Without a window manager nothing reparents or decorates the window, so its origin is
# the client area's origin and xdotool's --window coordinates are client coordinates.
geometry="$(xwininfo -id "$wid")"
grep -q "Width: 570$" <<<"$geometry" || fail "client area width: $geometry"
grep -q "Height: 534$" <<<"$geometry" || fail "client area height: $geometry"

probe wait-start "$pid" || fail "the starting window is not as expected"
screenshot "$outdir/start.png"

click_button
probe wait-running "$pid" || fail "the click did not start a run"
probe wait-done "$pid" || fail "the run did not reach Done"
screenshot "$outdir/done.png"

probe close "$wid" || fail "could not send WM_DELETE_WINDOW"

# The program hides its window at once and then ends.
deadline=$((SECONDS + hang_bound))
while probe viewable "$wid"; do
  ((SECONDS < deadline)) || fail "the window is still shown ${hang_bound} s after closing it"
  sleep 0.05
done
wait_for_exit "did not end within ${hang_bound} s of closing"
((status == 0)) || fail "the program exited with status $status"
echo "PASS: started, clicked, Done, closed; exit status 0; screenshots in $outdir"
