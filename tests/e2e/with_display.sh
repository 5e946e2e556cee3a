#!/usr/bin/env bash
# with_display.sh COMMAND [ARG...]
# Runs COMMAND on a private display with its own D-Bus session bus, so the accessibility
# bus started on it is private too. The display is an Xvfb (1024x768, 24 bit, 96 dpi, no
# window manager; on a free display number of its own, so parallel tests never
# collide), or, with TOLVANE_E2E_PLATFORM=wayland, a headless weston on a socket in a
# runtime folder of its own, with DISPLAY unset so that nothing falls back to X11.
# COMMAND finds the display server's pid in TOLVANE_E2E_DISPLAY_PID (and, on Xvfb, in
# TOLVANE_E2E_XVFB_PID), to take the display away. Exits with COMMAND's status.
set -euo pipefail

platform="${TOLVANE_E2E_PLATFORM:-xcb}"
case "$platform" in
xcb | wayland) ;;
*)
  echo "with_display: TOLVANE_E2E_PLATFORM is '$platform', not xcb or wayland" >&2
  exit 2
  ;;
esac
export TOLVANE_E2E_PLATFORM="$platform"

work="$(mktemp -d "${TMPDIR:-/tmp}/tolvane-e2e.XXXXXX")"
server_pid=""
dbus_pid=""
child=""
# shellcheck disable=SC2317  # reached through the traps
cleanup() {
  local p i
  for p in "$child" "$dbus_pid" "$server_pid"; do
    if [[ -n "$p" ]] && kill -0 "$p" 2>/dev/null; then
      kill "$p" 2>/dev/null || true
      # A daemon that does not leave within 5 s of TERM (a loaded machine) is killed, so
      # the teardown of a test that passed can never outlast it.
      for ((i = 0; i < 50; i++)); do
        [[ "$(ps -o stat= -p "$p" 2>/dev/null)" == Z* || -z "$(ps -o stat= -p "$p")" ]] && break
        sleep 0.1
      done
      kill -KILL "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
# A test runner's timeout sends TERM: leave through the EXIT trap so the server goes too.
trap 'exit 143' TERM INT HUP

# wait_for_output FILE PID NAME LOG: waits until the daemon PID has written FILE.
wait_for_output() {
  local file=$1 pid=$2 name=$3 log=$4
  for ((i = 0; i < 600; i++)); do
    [[ -s "$file" || -S "$file" ]] && return 0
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

mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"

if [[ "$platform" == xcb ]]; then
  # A display number of its own, far above those a server started with -displayfd alone
  # probes from 0 upwards: while one of those probes a number a live server holds, that
  # server's clients can fail to connect (seen under load). A number in use makes Xvfb
  # exit at once; then another. -noreset: a server that resets as its last client leaves
  # refuses the next one for a moment.
  for ((try = 0; try < 20; try++)); do
    : >"$work/display"
    Xvfb ":$((1000 + RANDOM % 29000))" -displayfd 3 -screen 0 1024x768x24 -dpi 96 \
      -nolisten tcp -noreset 3>"$work/display" >>"$work/server.log" 2>&1 &
    server_pid=$!
    # Xvfb writes the display number once it accepts connections.
    for ((i = 0; i < 600; i++)); do
      [[ -s "$work/display" ]] && break 2
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$server_pid" 2>/dev/null; then
      echo "with_display: Xvfb gave no answer within 60 s" >&2
      cat "$work/server.log" >&2
      exit 1
    fi
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  done
  if [[ -z "$server_pid" ]]; then
    echo "with_display: Xvfb did not start on any of 20 display numbers:" >&2
    cat "$work/server.log" >&2
    exit 1
  fi
  export TOLVANE_E2E_XVFB_PID="$server_pid"
  DISPLAY=":$(head -n1 "$work/display")"
  export DISPLAY
  echo "with_display: DISPLAY=$DISPLAY"
else
  unset DISPLAY
  # weston serves the socket from its runtime folder; the name only has to be unique there.
  export WAYLAND_DISPLAY=wayland-tolvane
  weston --backend=headless-backend.so --socket="$WAYLAND_DISPLAY" --no-config \
    --idle-time=0 >"$work/server.log" 2>&1 &
  server_pid=$!
  wait_for_output "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" "$server_pid" weston "$work/server.log"
  echo "with_display: WAYLAND_DISPLAY=$WAYLAND_DISPLAY (headless weston)"
fi
export TOLVANE_E2E_DISPLAY_PID="$server_pid"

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
