# Sourced by the shell e2e tests that run the real program. The caller sets here (this
# folder), outdir (where program.stdout and program.stderr land) and pid (the program,
# empty once it has been waited for); on an X11 display, wid (the program's window).

py="${TOLVANE_E2E_PYTHON:-/usr/bin/python3}"
# The window as the accessibility bus shows it (see tolvane_e2e.py for the sub-commands).
probe() { "$py" -B "$here/tolvane_e2e.py" "$@"; }

hang_bound=120 # seconds; only a hang reaches it
sanitizer_marks='ERROR: (Address|Leak)Sanitizer|runtime error:|WARNING: ThreadSanitizer'

fail() {
  echo "FAIL: $*" >&2
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  if grep -qE "$sanitizer_marks" "$outdir/program.stderr" 2>/dev/null; then
    echo "The program reported:" >&2
    grep -E "$sanitizer_marks|SUMMARY" "$outdir/program.stderr" >&2
  fi
  if [[ -s "$outdir/program.stderr" ]]; then
    echo "--- program stderr:" >&2
    tail -n 60 "$outdir/program.stderr" >&2
  fi
  exit 1
}

# start_program PROGRAM: starts it in the background with the environment the Python
# tests give it, on the test display's platform; sets pid.
start_program() {
  local program_env
  program_env="$(probe env)" || fail "cannot get the program's environment"
  eval "$program_env"
  "$1" >"$outdir/program.stdout" 2>"$outdir/program.stderr" &
  pid=$!
}

# find_window: sets wid to the program's window on the X11 display.
find_window() {
  wid="$(timeout "$hang_bound" xdotool search --sync --onlyvisible --name '^FrmMain Tolvane$' |
    head -n1)" || fail "no window 'FrmMain Tolvane' appeared"
  [[ "$(xdotool getwindowpid "$wid")" == "$pid" ]] || fail "window $wid is not the program's"
}

# click_button: real input on X11, the pointer moves to the button's centre (taken from
# the window's accessible geometry) and clicks it.
click_button() {
  local centre
  centre="$(probe button-centre "$pid")" || fail "cannot find the button"
  # shellcheck disable=SC2086  # "X Y"
  xdotool mousemove --window "$wid" $centre click 1
}

# wait_for_exit WHAT: waits up to hang_bound for the program to end, failing with
# "the program WHAT" if it does not, then sets status to its exit status and fails on
# any sanitizer report it wrote.
wait_for_exit() {
  local i
  for ((i = 0; i < hang_bound * 20; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$pid" 2>/dev/null && fail "the program $1"
  status=0
  wait "$pid" || status=$?
  pid=""
  local reports
  reports="$(grep -E "$sanitizer_marks" "$outdir/program.stderr" || true)"
  [[ -z "$reports" ]] || fail "sanitizer report from the program: $reports"
}
