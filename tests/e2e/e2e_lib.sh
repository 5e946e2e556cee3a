# Sourced by the shell e2e tests that drive the real program on a with_display.sh
# display. The caller sets outdir (where program.stderr lands) and pid (the program,
# empty once it has been waited for).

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
