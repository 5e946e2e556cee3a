#!/usr/bin/env bash
# start_failure_e2e.sh PROGRAM
# Starts the real program where the system refuses it a thread (the process limit is
# reached), on the offscreen platform: the worker cannot start, so the program must say
# so in one line and exit with status 1 at once, not hang and not crash, with no
# sanitizer report. The limit does not bind root, so as root the program runs under a
# random unused user id; where that is not possible the test is skipped (status 77).
set -euo pipefail

if (($# != 1)); then
  echo "usage: $0 PROGRAM" >&2
  exit 2
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
program="$(realpath "$1")"

work="$(mktemp -d "${TMPDIR:-/tmp}/tolvane-start.XXXXXX")"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
outdir="$work"
pid=""
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"

as_user=()
if ((EUID == 0)); then
  # A user of its own: the limit counts every process of the user, and exec fails when
  # a user already over it is switched to, so a shared one (nobody) would be flaky.
  uid=$((1000000 + RANDOM * 32768 + RANDOM))
  as_user=(setpriv --reuid="$uid" --regid="$uid" --clear-groups)
  # A checkout in a private folder (mktemp -d makes it 0700) is out of that user's reach.
  if ! "${as_user[@]}" test -x "$program"; then
    cp "$program" "$work/tolvane"
    chmod 755 "$work/tolvane"
    program="$work/tolvane"
  fi
  if ! "${as_user[@]}" test -x "$program"; then
    echo "SKIP: cannot run $program as user $uid"
    exit 77
  fi
fi

# RLIMIT_NPROC of 1: the process itself is all its user may have, so no thread can
# start. LeakSanitizer needs a thread of its own at exit, so leak checking is off here.
prlimit --nproc=1 "${as_user[@]}" env \
  QT_QPA_PLATFORM=offscreen HOME="$work" XDG_RUNTIME_DIR="$work" \
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:ignore_noninstrumented_modules=1 \
  "$program" >"$outdir/program.stdout" 2>"$outdir/program.stderr" &
pid=$!
wait_for_exit "still ran ${hang_bound} s after it could not start its worker"
((status == 1)) || fail "exit status $status, expected 1"
mine="$(grep '^tolvane: ' "$outdir/program.stderr" || true)"
[[ "$(wc -l <<<"$mine")" == 1 && "$mine" == *"cannot create a thread"* ]] ||
  fail "expected one line saying the thread could not be created, got: $mine"
echo "PASS: no thread for the worker; one line ($mine), exit status 1"
