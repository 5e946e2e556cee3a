#!/usr/bin/env bash
# display_loss_e2e.sh PROGRAM OUTDIR [DELAY]
# Starts the real program on a display of its own (Xvfb, or a headless weston with
# TOLVANE_E2E_PLATFORM=wayland), starts a run (on X11 a real click on 测试, on Wayland
# the button's accessible action), and once the run is under way (and DELAY seconds more,
# 0 by default) kills the display server, as a logout or a dropped remote session does.
# The program must end with a non-zero status below 128 (no crash), write one line
# saying the display connection was lost, and give no sanitizer report.
# The program's output goes to OUTDIR.
set -euo pipefail

if (($# < 2 || $# > 3)); then
  echo "usage: $0 PROGRAM OUTDIR [DELAY]" >&2
  exit 2
fi
delay="${3:-0}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
program="$(realpath "$1")"

if [[ -z "${TOLVANE_E2E_INNER:-}" ]]; then
  mkdir -p "$2"
  TOLVANE_E2E_INNER=1 exec "$here/with_display.sh" "$0" "$program" "$(realpath "$2")" "$delay"
fi

outdir="$2"
pid=""
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"

start_program "$program"
if [[ "$TOLVANE_E2E_PLATFORM" == wayland ]]; then
  probe wait-start "$pid" || fail "the starting window is not as expected"
  probe press "$pid" || fail "could not press the button"
else
  find_window
  probe wait-start "$pid" || fail "the starting window is not as expected"
  click_button
fi
probe wait-running "$pid" || fail "the run did not start"

# The run takes over 7 s in all, so the worker is still counting and handing over.
sleep "$delay"
kill "$TOLVANE_E2E_DISPLAY_PID"
wait_for_exit "still ran ${hang_bound} s after the display went"
((status < 128)) || fail "the program crashed: exit status $status"
((status != 0)) || fail "the program exited with status 0 although its display went"
grep -qx 'tolvane: the display connection was lost' "$outdir/program.stderr" ||
  fail "no line saying the display connection was lost"
echo "PASS: display killed during a run; exit status $status, one line, no report"
