#!/usr/bin/env bash
# display_loss_e2e.sh PROGRAM OUTDIR [DELAY]
# Starts the real program on an Xvfb display of its own, clicks 测试 with real input,
# and once the run is under way (and DELAY seconds more, 0 by default) kills the X
# server, as a logout or a dropped remote session does. The program must end with a non-zero status below 128 (no crash),
# write one line saying the display connection was lost, and give no sanitizer report.
# The program's output goes to OUTDIR.
set -euo pipefail

if (($# < 2 || $# > 3)); then
  echo "usage: $0 PROGRAM OUTDIR [DELAY]" >&2
  exit 2
fi
delay="${3:-0}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
program="$(realpath "$1")"
mkdir -p "$2"
outdir="$(realpath "$2")"
py="${TOLVANE_E2E_PYTHON:-/usr/bin/python3}"
hang_bound=120 # seconds; only a hang reaches it
sanitizer_marks='ERROR: (Address|Leak)Sanitizer|runtime error:|WARNING: ThreadSanitizer'

work="$(mktemp -d "${TMPDIR:-/tmp}/tolvane-display.XXXXXX")"
xvfb_pid=""
dbus_pid=""
pid=""
# shellcheck disable=SC2317  # reached through the traps
cleanup() {
  for p in "$pid" "$dbus_pid" "$xvfb_pid"; do
    if [[ -n "$p" ]] && kill -0 "$p" 2>/dev/null; then
      kill "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

fail() {
  echo "FAIL: $*" >&2
  if [[ -s "$outdir/program.stderr" ]]; then
    echo "--- program stderr:" >&2
    tail -n 60 "$outdir/program.stderr" >&2
  fi
  exit 1
}

# wait_for_output FILE PID NAME: waits until the daemon PID has written FILE.
wait_for_output() {
  for ((i = 0; i < hang_bound * 10; i++)); do
    [[ -s "$1" ]] && return 0
    kill -0 "$2" 2>/dev/null || fail "$3 did not start"
    sleep 0.1
  done
  fail "$3 gave no answer within ${hang_bound} s"
}

Xvfb -displayfd 3 -screen 0 1024x768x24 -dpi 96 -nolisten tcp 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_for_output "$work/display" "$xvfb_pid" Xvfb
DISPLAY=":$(head -n1 "$work/display")"
export DISPLAY
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"
# A session bus of our own, for the accessibility tree the wait below reads.
dbus-daemon --session --nofork --print-address=3 3>"$work/bus" >/dev/null 2>&1 &
dbus_pid=$!
wait_for_output "$work/bus" "$dbus_pid" dbus-daemon
DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$work/bus")"
export DBUS_SESSION_BUS_ADDRESS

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
kill "$xvfb_pid"
wait "$xvfb_pid" 2>/dev/null || true
xvfb_pid=""

exited=""
for ((i = 0; i < hang_bound * 20; i++)); do
  if ! kill -0 "$pid" 2>/dev/null; then
    exited=1
    break
  fi
  sleep 0.05
done
[[ -n "$exited" ]] || fail "the program still ran ${hang_bound} s after the display went"
status=0
wait "$pid" || status=$?
pid=""

reports="$(grep -E "$sanitizer_marks" "$outdir/program.stderr" || true)"
[[ -z "$reports" ]] || fail "sanitizer report from the program: $reports"
((status < 128)) || fail "the program crashed: exit status $status"
((status != 0)) || fail "the program exited with status 0 although its display went"
grep -qx 'tolvane: the display connection was lost' "$outdir/program.stderr" ||
  fail "no line saying the display connection was lost"
echo "PASS: display killed during a run; exit status $status, one line, no report"
