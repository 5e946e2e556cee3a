#!/usr/bin/env bash
# with_display.sh COMMAND [ARG...]
# Runs COMMAND on a private Xvfb display (1024x768, 24 bit, 96 dpi, no window manager)
# with its own D-Bus session bus, so the accessibility bus started on it is private too.
# Xvfb picks a free display number itself (-displayfd), so parallel tests never collide.
# COMMAND finds the Xvfb's pid in TOLVANE_E2E_XVFB_PID, to take the display away.
# Exits with COMMAND's status.
set -euo pipefail

work="$(mktemp -d "${TMPDIR:-/tmp}/tolvane-e2e.XXXXXX")"
xvfb_pid=""
dbus_pid=""
child=""
# shellcheck disable=SC2317  # reached through the traps
cleanup() {
  if [[ -n "$child" ]] && kill -0 "$child" 2>/dev/null; then
    kill "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  if [[ -n "$dbus_pid" ]] && kill -0 "$dbus_pid" 2>/dev/null; then
    kill "$dbus_pid" 2>/dev/null || true
    wait "$dbus_pid" 2>/dev/null || true
  fi
  if [[ -n "$xvfb_pid" ]] && kill -0 "$xvfb_pid" 2>/dev/null; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# A test runner's timeout sends TERM: leave through the EXIT trap so Xvfb goes too.
trap 'exit 143' TERM INT HUP

Xvfb -displayfd 3 -screen 0 1024x768x24 -dpi 96 -nolisten tcp 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
export TOLVANE_E2E_XVFB_PID="$xvfb_pid"

# wait_for_output FILE PID NAME LOG: waits until the daemon PID has written FILE.
wait_for_output() {
  local file=$1 pid=$2 name=$3 log=$4
  for ((i = 0; i < 600; i++)); do
    [[ -s "$file" ]] && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "with_display: $name did not start:" >&2
      cat "$log" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "with_display: $name gave no answer within 60 s" >&2
  exit 1
}

# Xvfb writes the display number once it accepts connections.
wait_for_output "$work/display" "$xvfb_pid" Xvfb "$work/xvfb.log"

DISPLAY=":$(head -n1 "$work/display")"
export DISPLAY
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"
echo "with_display: DISPLAY=$DISPLAY"

# A session bus of our own (not dbus-run-session, which leaves its daemon behind when it
# is killed); the accessibility bus is started on it when first asked for.
dbus-daemon --session --nofork --print-address=3 3>"$work/bus" >/dev/null \
  2>"$work/dbus.log" &
dbus_pid=$!
wait_for_output "$work/bus" "$dbus_pid" dbus-daemon "$work/dbus.log"
DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$work/bus")"
export DBUS_SESSION_BUS_ADDRESS

status=0
"$@" &
child=$!
wait "$child" || status=$?
child=""
exit "$status"
