"""trace_rare_e2e.py PROGRAM CASE OUTDIR

The real program with --trace FILE on the paths that never reach a normal end, one CASE
per run, on its own Xvfb display and D-Bus session. Each case checks the exit status,
what the program says on standard error and what is in (or left of) FILE afterwards:

  fifo-stalls         FILE is a FIFO whose reader stops reading: after the window has
                      gone a termination signal ends the program at once (status 1)
  fifo-reader-leaves  the FIFO's reader goes away: the broken pipe is reported (status
                      1), no death by SIGPIPE
  folder-removed      FILE's folder is removed during the run: reported, status 1
  unwritable          FILE cannot be created (its folder is a file): one line, status 2,
                      no window, nothing created
  display-lost        the X server goes during a count: the program's own line, and FILE
                      (which held an earlier trace) holds the trace up to then
  no-display          DISPLAY names no server: the no-display line, status 2, and an
                      earlier FILE is untouched
  small-buffer        a run at Done with a buffer of 8 events (TOLVANE_TRACE_SLOTS): the
                      middle is missing and said so, the start and the close are there
  wayland-lost        on a headless weston of its own (no DISPLAY), the compositor killed
                      during a count: the same line as on X11, and FILE holds the trace

The program's output goes to OUTDIR.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, here)
import own_display  # noqa: E402

if __name__ == "__main__":
    own_display.reexec(__doc__, 3, outdir=3, literal=(2,))

import tolvane_e2e as e2e  # noqa: E402
from e2e_common import Failure, check  # noqa: E402

EARLIER = '{"traceEvents":[],"displayTimeUnit":"ms","earlier":true}\n'
ENDED_EARLY = "the run ended early"


class Program:
    def __init__(self, program, outdir, trace, env=None):
        self.outdir = outdir
        self.err_path = os.path.join(outdir, "program.stderr")
        out = open(os.path.join(outdir, "program.stdout"), "wb")
        err = open(self.err_path, "wb")
        self.proc = subprocess.Popen([program, "--trace", trace], stdout=out, stderr=err,
                                     env=env or e2e.program_env())

    def alive(self):
        return self.proc.poll() is None

    def window(self):
        """Waits for the window in full; returns its X id and its accessible reader."""
        wid = e2e.find_window(self.proc.pid)
        return wid, e2e.wait_window(self.proc.pid, self.alive)

    def run_to_done(self):
        wid, w = self.window()
        e2e.click_button(wid, w)
        e2e.wait_for(lambda: e2e.is_done(w.snapshot()), "Done", alive=self.alive)
        return wid, w

    def wait(self, bound=e2e.HANG_BOUND):
        try:
            return self.proc.wait(timeout=bound)
        except subprocess.TimeoutExpired:
            raise Failure("the program still ran %.0f s later" % bound)

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def own_lines(self):
        """The program's own lines about --trace (Qt may add lines of its own)."""
        return [line for line in self.stderr() if line.startswith("tolvane: --trace")]

    def check_end(self, status, what):
        got = self.wait()
        reports = e2e.sanitizer_reports(self.err_path)
        check(not reports, "sanitizer report from the program: %s" % reports)
        check(got == status, "%s: exit status %d, expected %d" % (what, got, status))

    def kill(self):
        if self.alive():
            self.proc.kill()
            self.proc.wait()


def one_own_line(p, *parts):
    lines = p.own_lines()
    check(len(lines) == 1 and all(part in lines[0] for part in parts),
          "expected one line with %s, got %s" % (parts, p.stderr()))


def trace_in(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    check(data.get("displayTimeUnit") == "ms", "%s is no complete trace" % path)
    return data["traceEvents"]


def names(events):
    return [e["name"] for e in events if e["ph"] in "Xi"]


def check_close(events):
    n = names(events)
    check("WaitFor: serve the list until the thread ends" in n, "no WaitFor in the trace")
    check(any(x.startswith("Drop: ") for x in n), "no drop in the trace")


def no_leftovers(folder, keep):
    extra = sorted(set(os.listdir(folder)) - set(keep))
    check(not extra, "files left beside the trace: %s" % extra)


class Reader(threading.Thread):
    """Opens a FIFO for reading, reads `first` bytes, then stops reading (stall) or
    closes it (leave)."""

    def __init__(self, fifo, first, leave):
        super().__init__(daemon=True)
        self.fifo, self.first, self.leave = fifo, first, leave
        self.got = 0
        self.read_enough = threading.Event()
        self.release = threading.Event()

    def run(self):
        with open(self.fifo, "rb") as f:
            while self.got < self.first:
                chunk = f.read(min(4096, self.first - self.got))
                if not chunk:
                    break
                self.got += len(chunk)
            self.read_enough.set()
            if not self.leave:
                self.release.wait()


def fifo_case(program, outdir, leave):
    fifo = os.path.join(outdir, "trace.fifo")
    if os.path.exists(fifo):
        os.remove(fifo)
    os.mkfifo(fifo)
    reader = Reader(fifo, 8192, leave)
    reader.start()
    p = Program(program, outdir, fifo)
    try:
        p.run_to_done()
        # At Done the worker hands over every 10 ms: the writer soon fills a stalled pipe,
        # or meets the reader's absence.
        check(reader.read_enough.wait(e2e.HANG_BOUND), "the trace never reached the FIFO")
        time.sleep(2)
        p.proc.send_signal(signal.SIGTERM)  # closes the window
        if leave:
            p.check_end(1, "the FIFO's reader left")
            one_own_line(p, "cannot write the trace to " + fifo, "Broken pipe")
            return "broken pipe reported, status 1"
        # The window goes, and then the last write waits for a reader that reads no more.
        # Signals until the program ends: one that comes while the window is still
        # closing changes nothing, the first after it ends the program.
        start = time.monotonic()
        while p.alive() and time.monotonic() - start < e2e.HANG_BOUND:
            p.proc.send_signal(signal.SIGTERM)
            time.sleep(0.5)
        p.check_end(1, "a signal while the trace's last write waits")
        one_own_line(p, "a signal ended the program before the trace was written in full to " +
                     fifo)
        return "the program ended by a signal %.1f s after the close, status 1" % (
            time.monotonic() - start)
    finally:
        reader.release.set()
        p.kill()


def fifo_stalls(program, outdir):
    return fifo_case(program, outdir, leave=False)


def fifo_reader_leaves(program, outdir):
    return fifo_case(program, outdir, leave=True)


def folder_removed(program, outdir):
    folder = os.path.join(outdir, "going")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    trace = os.path.join(folder, "trace.json")
    p = Program(program, outdir, trace)
    try:
        wid, _ = p.run_to_done()
        shutil.rmtree(folder)
        e2e.close_window(wid)
        p.check_end(1, "the trace's folder removed")
        one_own_line(p, "cannot write the trace to " + trace, "No such file or directory")
        check(not os.path.exists(folder), "the folder came back")
        return "reported, status 1"
    finally:
        p.kill()


def unwritable(program, outdir):
    blocker = os.path.join(outdir, "a file")
    with open(blocker, "w") as f:
        f.write("not a folder\n")
    trace = os.path.join(blocker, "trace.json")
    p = Program(program, outdir, trace)
    try:
        p.check_end(2, "--trace into a path through a file")
        lines = p.stderr()
        check(len(lines) == 1 and trace in lines[0] and "Not a directory" in lines[0],
              "expected one line naming %s: %s" % (trace, lines))
        with open(blocker) as f:
            check(f.read() == "not a folder\n", "the file in the way was changed")
        return "one line, status 2"
    finally:
        p.kill()


def earlier_trace(outdir):
    folder = os.path.join(outdir, "traces")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    trace = os.path.join(folder, "trace.json")
    with open(trace, "w") as f:
        f.write(EARLIER)
    return folder, trace


def display_lost(program, outdir):
    folder, trace = earlier_trace(outdir)
    p = Program(program, outdir, trace)
    try:
        wid, w = p.window()
        e2e.click_button(wid, w)
        e2e.wait_for(lambda: "N:500" in w.snapshot().log, "the count for 500", alive=p.alive)
        os.kill(int(os.environ["TOLVANE_E2E_DISPLAY_PID"]), signal.SIGTERM)
        status = p.wait()
        check(0 < status < 128, "exit status %d after the display went" % status)
        check(not e2e.sanitizer_reports(p.err_path), "sanitizer report from the program")
        check("tolvane: the display connection was lost" in p.stderr(),
              "no line saying the display connection was lost: %s" % p.stderr())
        one_own_line(p, ENDED_EARLY, trace)
        n = names(trace_in(trace))
        check("Synchronize: read N of row 1" in n and 'Queue: log "N:500"' in n,
              "the trace up to the loss is not in %s: %s" % (trace, n[:12]))
        no_leftovers(folder, ["trace.json"])
        return "status %d, the trace up to the loss (%d events) in FILE" % (status, len(n))
    finally:
        p.kill()


def no_display(program, outdir):
    folder, trace = earlier_trace(outdir)
    env = dict(e2e.program_env(), DISPLAY=":65000")
    env.pop("QT_QPA_PLATFORM", None)
    p = Program(program, outdir, trace, env)
    try:
        p.check_end(2, "no display at start")
        last = p.stderr()[-1] if p.stderr() else ""
        check(last.startswith("tolvane: cannot open the display") and "65000" in last,
              "no line about the display: %s" % p.stderr())
        with open(trace) as f:
            check(f.read() == EARLIER, "the earlier trace was changed")
        no_leftovers(folder, ["trace.json"])
        return "status 2, the earlier FILE untouched"
    finally:
        p.kill()


def small_buffer(program, outdir):
    folder, trace = earlier_trace(outdir)
    env = dict(e2e.program_env(), TOLVANE_TRACE_SLOTS="8")
    p = Program(program, outdir, trace, env)
    try:
        wid, _ = p.run_to_done()
        time.sleep(3)  # some 900 events at Done, far more than a ring of 8 holds
        e2e.close_window(wid)
        p.check_end(0, "a run past a small buffer")
        one_own_line(p, "events from the middle of the run are missing from " + trace)
        events = trace_in(trace)
        n = names(events)
        # The first events of the run, and the close.
        check("Synchronize: read N of row 1" in n[:8], "the start is not in the trace: %s" % n[:8])
        check_close(events)
        check(len(n) < 900, "%d events kept, more than the buffer holds" % len(n))
        no_leftovers(folder, ["trace.json"])
        return "%d events kept, start and close among them" % len(n)
    finally:
        p.kill()


def wayland_lost(program, outdir):
    folder, trace = earlier_trace(outdir)
    # A socket's path must fit in 108 bytes, so not below the build tree.
    runtime = tempfile.mkdtemp(prefix="tolvane-wl.")
    socket = "wayland-0"
    weston_log = open(os.path.join(outdir, "weston.log"), "wb")
    weston = subprocess.Popen(["weston", "--backend=headless-backend.so", "--socket=" + socket],
                              env=dict(os.environ, XDG_RUNTIME_DIR=runtime),
                              stdout=weston_log, stderr=subprocess.STDOUT)
    p = None
    try:
        e2e.wait_for(lambda: os.path.exists(os.path.join(runtime, socket)) or
                     weston.poll() is not None, "weston's socket")
        check(weston.poll() is None, "weston did not start (see weston.log)")
        env = dict(e2e.program_env(), QT_QPA_PLATFORM="wayland", WAYLAND_DISPLAY=socket,
                   XDG_RUNTIME_DIR=runtime)
        env.pop("DISPLAY", None)
        p = Program(program, outdir, trace, env)
        w = e2e.wait_window(p.proc.pid, p.alive)
        w.btnWork.queryAction().doAction(0)  # xdotool does not reach Wayland
        e2e.wait_for(lambda: "N:500" in w.snapshot().log, "the count for 500", alive=p.alive)
        weston.kill()
        status = p.wait()
        check(status == 1, "exit status %d after the compositor went" % status)
        check(not e2e.sanitizer_reports(p.err_path), "sanitizer report from the program")
        check("tolvane: the display connection was lost" in p.stderr(),
              "no line saying the display connection was lost: %s" % p.stderr())
        one_own_line(p, ENDED_EARLY, trace)
        check('Queue: log "N:500"' in names(trace_in(trace)), "the trace up to the loss is lost")
        no_leftovers(folder, ["trace.json"])
        return "status 1, the program's line, the trace up to the loss in FILE"
    finally:
        if p is not None:
            p.kill()
        if weston.poll() is None:
            weston.kill()
        weston.wait()
        shutil.rmtree(runtime, ignore_errors=True)


CASES = {
    "fifo-stalls": fifo_stalls,
    "fifo-reader-leaves": fifo_reader_leaves,
    "folder-removed": folder_removed,
    "unwritable": unwritable,
    "display-lost": display_lost,
    "no-display": no_display,
    "small-buffer": small_buffer,
    "wayland-lost": wayland_lost,
}


def main(program, case, outdir):
    if case not in CASES:
        print("unknown case %r; the cases: %s" % (case, ", ".join(CASES)), file=sys.stderr)
        return 2
    err = os.path.join(outdir, "program.stderr")
    try:
        summary = CASES[case](program, outdir)
    except (Failure, subprocess.SubprocessError, OSError, ValueError, KeyError) as e:
        print("FAIL: %s: %s" % (case, e), file=sys.stderr)
        if os.path.exists(err):
            with open(err, encoding="utf-8", errors="replace") as f:
                tail = f.read().splitlines()[-40:]
            if tail:
                print("--- program stderr:\n" + "\n".join(tail), file=sys.stderr)
        return 1
    print("PASS: --trace, %s: %s" % (case, summary))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3]))
