"""signals_e2e.py PROGRAM OUTDIR CASE

The session ending the real program, on its own Xvfb display and D-Bus session: SIGTERM,
SIGINT or SIGHUP must close the window as its close button does. The window hides at
once, a count in progress finishes, and the program exits with status 0 and no sanitizer
report. A second signal while closing changes nothing.

CASE is one row of CASES below. The program's output goes to OUTDIR.
"""

import os
import signal
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, here)
import own_display  # noqa: E402

if __name__ == "__main__":
    own_display.reexec(__doc__, 3, outdir=2, literal=(3,))

import tolvane_e2e as e2e  # noqa: E402
from tolvane_e2e import Failure, check  # noqa: E402

PAUSE = 0.005  # a count over N takes at least N x 5 ms
# Hiding is one step of the event loop; only a hang takes this long.
HIDE_BOUND = 5.0

# name: (when the signal comes, the signal, a second signal once the window is hidden,
# a signal the program is started with ignored and gets first)
CASES = {
    "sigterm-during-count": ("count for 500", signal.SIGTERM, signal.SIGINT, None),
    "sigint-at-rest": ("idle", signal.SIGINT, None, None),
    "sighup-at-done": ("done", signal.SIGHUP, signal.SIGHUP, None),
    "sighup-under-nohup": ("count for 500", signal.SIGTERM, None, signal.SIGHUP),
}


def reach(w, proc, moment):
    """Brings the program to the moment and returns the earliest time at which the count
    still running then can have started (None when no count runs)."""
    alive = lambda: proc.poll() is None  # noqa: E731
    if moment == "idle":
        check(e2e.check_start(w).enabled, "the button is disabled at rest")
        return None
    w.press()
    if moment == "done":
        # The button is read first and enabled only after every sum and line, so one
        # snapshot that is done is done in full.
        e2e.wait_for(lambda: e2e.is_done(w.snapshot()), "Done", alive=alive)
        return None
    # The count for 500 starts only after row 1's sum is in its cell; a snapshot that
    # began before row 1 was read empty bounds the start from below. The log is read
    # last, so a log that ends in N:500 means that count was still running then.
    started_after = time.monotonic()
    while True:
        began = time.monotonic()
        snap = w.snapshot()
        if not snap.grid[1][2]:
            started_after = began
        want = ["memMsg"] + e2e.run_lines()[:3]
        check(list(snap.log) == want[:len(snap.log)], "log out of order: %s" % (snap,))
        if list(snap.log) == want:
            return started_after
        check(alive(), "the program ended during the run")
        check(time.monotonic() - started_after < e2e.HANG_BOUND, "timed out: %s" % (snap,))
        time.sleep(e2e.POLL)


def run(program, outdir, case):
    moment, first, second, ignored = CASES[case]
    proc = e2e.start_program(program, outdir, session_signals=True,
                             ignored=(ignored,) if ignored else ())
    try:
        wid = e2e.find_window(proc.pid)
        w = e2e.wait_window(proc.pid, lambda: proc.poll() is None)
        if ignored is not None:
            os.kill(proc.pid, ignored)
        started_after = reach(w, proc, moment)
        if ignored is not None:
            # Had the ignored signal been caught, its close would have come long before
            # the count for 500.
            check(e2e.viewable(wid) and proc.poll() is None,
                  "%s closed the program although it was started ignoring it" % ignored.name)

        sent = time.monotonic()
        os.kill(proc.pid, first)
        e2e.wait_for(lambda: not e2e.viewable(wid), "the window to hide", bound=HIDE_BOUND)
        hidden = time.monotonic()
        if second is not None:
            os.kill(proc.pid, second)
        try:
            status = proc.wait(timeout=e2e.HANG_BOUND)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end within %.0f s of %s" % (
                e2e.HANG_BOUND, first.name))
        ended = time.monotonic()

        reports = e2e.sanitizer_reports(os.path.join(outdir, "program.stderr"))
        check(not reports, "sanitizer report from the program: %s" % reports)
        check(status >= 0, "the program was killed by %s" % (
            signal.Signals(-status).name if status < 0 else ""))
        check(status == 0, "the program exited with status %d" % status)
        if started_after is not None:
            check(ended - started_after >= 500 * PAUSE,
                  "the program ended %.3f s after the count for 500 could start, before "
                  "it could finish" % (ended - started_after))
        print("PASS: %s (%s at %s%s): hidden after %.3f s, exit 0 after %.3f s" % (
            case, first.name, moment, ", then %s" % second.name if second else "",
            hidden - sent, ended - sent))
        return 0
    except Failure as e:
        print("FAIL: %s: %s" % (case, e), file=sys.stderr)
        e2e.print_program_stderr(outdir)
        return 1
    finally:
        e2e.end_program(proc)


if __name__ == "__main__":
    if sys.argv[3] not in CASES:
        print("unknown case %r; cases: %s" % (sys.argv[3], ", ".join(CASES)), file=sys.stderr)
        sys.exit(2)
    sys.exit(run(sys.argv[1], sys.argv[2], sys.argv[3]))
