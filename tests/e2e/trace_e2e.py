"""trace_e2e.py PROGRAM PICTURE_SCRIPT OUTDIR

The real program with --trace, on its own Xvfb display and D-Bus session:
  - a FILE that cannot be opened is reported in one line, exit status 2, no window;
  - a FILE that cannot be written (/dev/full) is reported in one line at exit, exit 1;
  - a real run: a real mouse click on 测试, Done, a second click, the window closed during
    the count for 899; exit status 0, no sanitizer report, and the trace passes
    trace_checks.py; then PICTURE_SCRIPT draws it as a PNG.

Writes OUTDIR/trace.json, OUTDIR/trace.png and the program's output (program.stdout,
program.stderr).
"""

import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, here)
import own_display  # noqa: E402

if __name__ == "__main__":
    own_display.reexec(__doc__, 3, outdir=3)

import tolvane_e2e as e2e  # noqa: E402
from e2e_common import Failure, check  # noqa: E402
import trace_checks  # noqa: E402

SUMS = [str(n * (n + 1) // 2) for n in e2e.NUMS]
procs = []


def start(program, outdir, *args):
    out = open(os.path.join(outdir, "program.stdout"), "wb")
    err = open(os.path.join(outdir, "program.stderr"), "wb")
    proc = subprocess.Popen([program] + list(args), stdout=out, stderr=err, env=e2e.program_env())
    procs.append(proc)
    return proc


def finish(proc):
    try:
        return proc.wait(timeout=e2e.HANG_BOUND)
    except subprocess.TimeoutExpired:
        raise Failure("the program did not end within %.0f s" % e2e.HANG_BOUND)


def stderr_lines(outdir):
    with open(os.path.join(outdir, "program.stderr"), encoding="utf-8", errors="replace") as f:
        return f.read().splitlines()


def own_reports(outdir):
    """The program's own lines about --trace (Qt may add lines of its own)."""
    return [line for line in stderr_lines(outdir) if line.startswith("tolvane: --trace")]


def check_clean_exit(proc, outdir, status, what):
    got = finish(proc)
    reports = e2e.sanitizer_reports(os.path.join(outdir, "program.stderr"))
    check(not reports, "sanitizer report from the program: %s" % reports)
    check(got == status, "%s: exit status %d, expected %d" % (what, got, status))


def unopenable(program, outdir):
    bad = os.path.join(outdir, "no such folder", "trace.json")
    proc = start(program, outdir, "--trace", bad)
    check_clean_exit(proc, outdir, 2, "--trace into a missing folder")
    lines = stderr_lines(outdir)
    check(len(lines) == 1 and bad in lines[0], "expected one line naming %s: %s" % (bad, lines))


def unwritable(program, outdir):
    proc = start(program, outdir, "--trace=/dev/full")
    alive = lambda: proc.poll() is None  # noqa: E731
    wid = e2e.find_window(proc.pid)
    e2e.wait_window(proc.pid, alive)
    e2e.close_window(wid)
    check_clean_exit(proc, outdir, 1, "--trace=/dev/full")
    lines = own_reports(outdir)
    check(len(lines) == 1 and "/dev/full" in lines[0],
          "expected one line about /dev/full: %s" % stderr_lines(outdir))


def real_run(program, outdir):
    trace = os.path.join(outdir, "trace.json")
    if os.path.exists(trace):
        os.remove(trace)
    proc = start(program, outdir, "--trace", trace)
    alive = lambda: proc.poll() is None  # noqa: E731
    wid = e2e.find_window(proc.pid)
    w = e2e.wait_window(proc.pid, alive)
    e2e.check_start(w)

    e2e.click_button(wid, w)
    e2e.wait_for(lambda: e2e.is_done(w.snapshot()), "Done after the first click", alive=alive)

    # A snapshot reads the cells before the log: it ends the wait only once it shows row
    # 2's sum of the second run as well as N:899, which the worker queues after that sum.
    e2e.click_button(wid, w)
    want = ["memMsg"] + e2e.run_lines() + e2e.run_lines()[:5]

    def counting_899():
        s = w.snapshot()
        return list(s.log[:len(want)]) == want and s.sums()[1] == SUMS[1]

    e2e.wait_for(counting_899, "the count for 899 in the second run", alive=alive)
    e2e.close_window(wid)
    check_clean_exit(proc, outdir, 0, "the traced run")
    check(not own_reports(outdir), "the program reported: %s" % own_reports(outdir))
    return trace


def picture(script, trace, outdir):
    png = os.path.join(outdir, "trace.png")
    if os.path.exists(png):
        os.remove(png)
    subprocess.run([script, trace, png], check=True, timeout=e2e.HANG_BOUND,
                   stdout=subprocess.DEVNULL)
    with open(png, "rb") as f:
        check(f.read(8) == b"\x89PNG\r\n\x1a\n", "%s is no PNG" % png)
    return png


def main(program, script, outdir):
    try:
        unopenable(program, outdir)
        unwritable(program, outdir)
        trace = real_run(program, outdir)
        summary = trace_checks.check_trace(trace)
        png = picture(script, trace, outdir)
    except (Failure, trace_checks.Failure, subprocess.SubprocessError) as e:
        print("FAIL: %s" % e, file=sys.stderr)
        tail = "\n".join(stderr_lines(outdir)[-60:])
        if tail:
            print("--- program stderr:\n" + tail, file=sys.stderr)
        return 1
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    print("PASS: --trace reports bad files; a traced run of two clicks: %s; picture %s" % (
        summary, png))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3]))
