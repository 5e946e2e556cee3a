"""atspi_e2e.py PROGRAM OUTDIR

The real program as a screen reader meets it, on its own display (Xvfb, or a headless
weston with TOLVANE_E2E_PLATFORM=wayland) and D-Bus session: reads the starting window
from the accessibility tree, presses 测试 through its accessible action and records,
poll by poll, every change a screen reader could see (log lines, cells, the button's
state) until Done. Then a second press, and the window is closed while the count for
899 runs: on X11 through the window system, and it must hide at once; on Wayland, where
no client may close another's window, by SIGTERM, as the session does. The program must
end only after that count, with exit status 0 and no sanitizer report.

Writes OUTDIR/atspi_timeline.txt (every change seen, in order, with its time) and the
program's output (program.stdout, program.stderr).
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
    own_display.reexec(__doc__, 2, outdir=2)

import tolvane_e2e as e2e  # noqa: E402
from tolvane_e2e import Failure, check  # noqa: E402

SUMS = [str(n * (n + 1) // 2) for n in e2e.NUMS]
# Each addend is followed by a 5 ms pause, so a count over N takes at least N x 5 ms.
PAUSE = 0.005


class Timeline:
    """Snapshots taken one after another, and the changes between them. A change seen in
    a snapshot happened after the previous snapshot began (absent) and before this one
    ended (seen)."""

    def __init__(self, w, t0, log_file):
        self.w = w
        self.t0 = t0
        self.log_file = log_file
        self.events = []  # (kind, what, value, absent, seen)
        start = time.monotonic()
        self.snap = w.snapshot()
        self.began = start

    def poll(self):
        start = time.monotonic()
        snap = self.w.snapshot()
        seen = time.monotonic()
        prev, absent = self.snap, self.began
        check(snap.log[:len(prev.log)] == prev.log,
              "log lines changed or vanished: %s -> %s" % (prev.log, snap.log))
        for i in range(len(prev.log), len(snap.log)):
            self._add("line", i, snap.log[i], absent, seen)
        for r in range(4):
            for c in range(3):
                if snap.grid[r][c] != prev.grid[r][c]:
                    self._add("cell", (c, r), snap.grid[r][c], absent, seen)
        if snap.enabled != prev.enabled:
            self._add("button", "enabled", snap.enabled, absent, seen)
        self.snap, self.began = snap, start
        return snap

    def _add(self, kind, what, value, absent, seen):
        self.events.append((kind, what, value, absent, seen))
        self.log_file.write("%9.3f  %-6s %-8s %r\n" % (seen - self.t0, kind, what, value))
        self.log_file.flush()

    def line_seen(self, index):
        """(absent, seen) of the log's line at index, counted from the log's first line."""
        lines = [e for e in self.events if e[0] == "line"]
        offset = len(self.snap.log) - len(lines)
        e = lines[index - offset]
        return e[3], e[4]

    def cell_filled(self, col, row, after):
        """(absent, seen) of the first time after `after` the cell got a text."""
        for kind, what, value, absent, seen in self.events:
            if kind == "cell" and what == (col, row) and value and seen > after:
                return absent, seen
        raise Failure("cell (%d,%d) was never filled" % (col, row))


def check_run_snapshot(snap, base):
    """What may be on screen while a run is under way, whatever the timing: the log is
    the earlier lines plus a prefix of this run's six; the N column and headers are
    untouched; a sum shows only in rows 1..k, only with its own value and only once its
    log line is there; the button is enabled only with the run complete."""
    want = base + e2e.run_lines()
    check(list(snap.log) == want[:len(snap.log)],
          "log out of order: %s, expected a prefix of %s" % (list(snap.log), want))
    for r in range(4):
        for c in range(2):
            check(snap.grid[r][c] == e2e.START_CELLS[r][c],
                  "cell (%d,%d) changed to %r" % (c, r, snap.grid[r][c]))
    check(snap.grid[0][2] == "Sum", "header cell (2,0) changed to %r" % snap.grid[0][2])
    filled = 0
    for r in (1, 2, 3):
        got = snap.grid[r][2]
        check(got in ("", SUMS[r - 1]), "cell (2,%d) shows %r" % (r, got))
        if got:
            check(filled == r - 1, "row %d has its sum before row %d: %s" % (r, filled + 1,
                                                                             snap.sums()))
            filled = r
            check(len(snap.log) >= len(base) + 2 * r,
                  "cell (2,%d) shows %s before the log line %r" % (r, got,
                                                                   e2e.sum_line(e2e.NUMS[r - 1])))
    if snap.enabled:
        check(e2e.is_done(snap, runs=(len(base) - 1) // 6 + 1),
              "the button is enabled during the run: %s" % (snap,))


def run_once(w, tl, until):
    """Presses the button and follows the run until until(snapshot) holds. Returns the
    press time and the log as it was before the press."""
    base = list(tl.snap.log)
    pressed = time.monotonic()
    w.press()
    started = False
    deadline = pressed + e2e.HANG_BOUND
    while True:
        snap = tl.poll()
        if not snap.enabled:
            started = True
        if started:
            check_run_snapshot(snap, base)
            if until(snap, base):
                return pressed, base
        else:
            # The press becomes a click a moment later, and the click may fall between
            # this snapshot's reads: only the log is sure to be in order already.
            want = base + e2e.run_lines()
            check(list(snap.log) == want[:len(snap.log)], "log out of order: %s" % (snap,))
        check(time.monotonic() < deadline,
              "timed out after %.0f s; last seen: %s" % (e2e.HANG_BOUND, snap))
        check(proc.poll() is None, "the program ended during the run (status %s)" % proc.poll())
        time.sleep(e2e.POLL)


def check_count_times(tl, base, pressed, nums=e2e.NUMS):
    """Each sum line shows at least N x 5 ms after its count could start. A count starts
    after the press (row 1) or after the previous row's sum was written, and that write
    came after the last snapshot that still showed the cell empty. (The N line is no
    sound start: it may have been queued well before a snapshot first saw it.)"""
    for i, n in enumerate(nums):
        start = pressed if i == 0 else tl.cell_filled(2, i, after=pressed)[0]
        _, sum_seen = tl.line_seen(len(base) + 2 * i + 1)
        check(sum_seen - start >= n * PAUSE,
              "%r showed %.3f s after the count for %d could start, less than %d x 5 ms" % (
                  e2e.sum_line(n), sum_seen - start, n, n))


proc = None  # the program under test


def main(program, outdir):
    try:
        return run(program, outdir)
    finally:
        e2e.end_program(proc)


def run(program, outdir):
    global proc
    wayland = e2e.PLATFORM == "wayland"
    proc = e2e.start_program(program, outdir, session_signals=wayland)
    try:
        wid = None if wayland else e2e.find_window(proc.pid)
        w = e2e.wait_window(proc.pid, lambda: proc.poll() is None)
        e2e.check_start(w)
        with open(os.path.join(outdir, "atspi_timeline.txt"), "w", encoding="utf-8") as f:
            t0 = time.monotonic()
            tl = Timeline(w, t0, f)

            # First run, to Done.
            f.write("# press 1\n")
            pressed1, base = run_once(w, tl, lambda s, b: s.enabled)
            check(e2e.is_done(tl.snap), "Done state is wrong: %s" % (tl.snap,))
            check_count_times(tl, base, pressed1)

            # Second run: the Sum column clears, the same lines follow the first six; close
            # the window once the count for 899 is under way. The program writes row 2's
            # sum before it queues N:899, but a snapshot reads the cells before the log,
            # so one snapshot may show N:899 and still miss that sum: the wait ends only
            # on a snapshot that shows both.
            f.write("# press 2\n")
            pressed2, base = run_once(
                w, tl, lambda s, b: len(s.log) == len(b) + 5 and s.grid[2][2] == SUMS[1])
            check(len(base) == 7, "log before the second run: %s" % base)
            check_count_times(tl, base, pressed2, e2e.NUMS[:2])
            # The count for 899 starts only after row 2's sum is in its cell.
            row2_absent, _ = tl.cell_filled(2, 2, after=pressed2)

            f.write("# close\n")
            if wayland:
                # Nothing outside the compositor sees the window hide, and the program
                # leaves the accessibility bus unanswered while it waits for the worker:
                # only the end is watched.
                proc.send_signal(signal.SIGTERM)
            else:
                e2e.close_window(wid)
                e2e.wait_for(lambda: not e2e.viewable(wid), "the window to hide")
                hidden = time.monotonic()
                f.write("%9.3f  window hidden\n" % (hidden - t0))
                check(proc.poll() is None,
                      "the program ended before its window was seen hidden; the count for "
                      "899 should still run")
        try:
            status = proc.wait(timeout=e2e.HANG_BOUND)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end within %.0f s of closing" % e2e.HANG_BOUND)
        ended = time.monotonic()
        check(ended - row2_absent >= 899 * PAUSE,
              "the program ended %.3f s after the count for 899 could start, before it "
              "could finish (exit status %d)" % (ended - row2_absent, status))
        reports = e2e.sanitizer_reports(os.path.join(outdir, "program.stderr"))
        check(not reports, "sanitizer report from the program: %s" % reports)
        check(status == 0, "the program exited with status %d" % status)
    except Failure as e:
        print("FAIL: %s" % e, file=sys.stderr)
        e2e.end_program(proc)
        e2e.print_program_stderr(outdir)
        return 1
    print("PASS: start state, two runs in order, close during the count for 899, exit 0")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
