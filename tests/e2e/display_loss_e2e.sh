#!/usr/bin/env bash
# display_loss_e2e.sh PROGRAM OUTDIR [DELAY]
# Starts the real program on an Xvfb display of its own, clicks 测试 with real input,
# and once the run is under way (and DELAY seconds more, 0 by default) kills the X
# server, as a logout or a dropped remote session does. The program must end with a
# non-zero status below 128 (no crash), write one line saying the display connection
# was lost, and give no sanitizer report.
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
py="${TOLVANE_E2E_PYTHON:-/usr/bin/python3}"
pid=""
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"

probe() { "$py" -B "$here/tolvane_e2e.py" "$@"; }
program_env="$(probe env)" || fail "cannot get the program's environment"
eval "$program_env"
"$program" >"$outdir/program.stdout" 2>"$outdir/program.stderr" &
pid=$!

wid="$(timeout "$hang_bound" xdotool search --sync --onlyvisible --name '^FrmMain Tolvane$' |
  head -n1)" || fail "no window 'FrmMain Tolvane' appeared"
probe wait-start "$pid" || fail "the starting window is not as expected"
xdotool mousemove --window "$wid" 469 92 click 1
probe wait-running "$pid" || fail "the click did not start a run"

# The run takes over 7 s in all, so the worker is still counting and handing over.
sleep "$delay"
kill "$TOLVANE_E2E_XVFB_PID"
wait_for_exit "still ran ${hang_bound} s after the display went"
((status < 128)) || fail "the program crashed: exit status $status"
((status != 0)) || fail "the program exited with status 0 although its display went"
grep -qx 'tolvane: the display connection was lost' "$outdir/program.stderr" ||
  fail "no line saying the display connection was lost"
echo "PASS: display killed during a run; exit status $status, one line, no report"
