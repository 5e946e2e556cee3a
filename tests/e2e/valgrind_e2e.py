"""valgrind_e2e.py PROGRAM OUTDIR SUPPRESSIONS

One real run of the program under valgrind's memcheck, on its own Xvfb display and D-Bus
session: a real click on 测试, Done, the window closed through the window system, exit
status 0. Fails on any memcheck error (definite leaks included) with a frame in the
program's own binary; errors wholly inside the libraries are counted and listed only.
What is plainly inside Qt, fontconfig, glib or D-Bus is suppressed by SUPPRESSIONS.

Writes OUTDIR/valgrind.xml (memcheck's report, with a suppression for each error) and
the program's output.
"""

import os
import subprocess
import sys
import xml.etree.ElementTree as ET

here = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, here)
import own_display  # noqa: E402

if __name__ == "__main__":
    own_display.reexec(__doc__, 3, outdir=2)

import tolvane_e2e as e2e  # noqa: E402
from tolvane_e2e import Failure, check  # noqa: E402

# memcheck runs the program tens of times slower; only a hang reaches this.
BOUND = 600.0


def errors(xml_path, program):
    """(ours, theirs): memcheck's errors as text, split by whether a frame of the stack
    lies in the program's own binary."""
    ours, theirs = [], []
    for err in ET.parse(xml_path).getroot().iter("error"):
        kind = err.findtext("kind")
        what = err.findtext("what") or err.findtext("xwhat/text") or ""
        frames = []
        own = False
        for frame in err.iter("frame"):
            obj = frame.findtext("obj") or ""
            fn = frame.findtext("fn") or "?"
            frames.append("%s (%s)" % (fn, os.path.basename(obj)))
            own = own or os.path.realpath(obj) == program
        text = "%s: %s\n    %s" % (kind, what, "\n    ".join(frames[:12]))
        (ours if own else theirs).append(text)
    return ours, theirs


def run(program, outdir, suppressions):
    xml_path = os.path.join(outdir, "valgrind.xml")
    wrapper = ["valgrind", "--tool=memcheck", "--xml=yes", "--xml-file=" + xml_path,
               "--leak-check=full", "--show-leak-kinds=definite",
               "--errors-for-leak-kinds=definite", "--gen-suppressions=all",
               "--num-callers=30", "--suppressions=" + suppressions]
    proc = e2e.start_program(program, outdir, wrapper=wrapper)
    alive = lambda: proc.poll() is None  # noqa: E731
    try:
        wid = e2e.find_window(proc.pid, bound=BOUND)
        w = e2e.wait_window(proc.pid, alive)
        check(e2e.check_start(w).enabled, "the button is disabled at start")
        e2e.click_button(wid, w)
        # The button is read first and enabled only after every sum and line.
        e2e.wait_for(lambda: e2e.is_done(w.snapshot()), "Done", BOUND, alive)
        e2e.close_window(wid)
        e2e.wait_for(lambda: not e2e.viewable(wid), "the window to hide", BOUND)
        try:
            status = proc.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end within %.0f s of closing" % BOUND)
        check(status == 0, "the program exited with status %d under memcheck" % status)
        ours, theirs = errors(xml_path, program)
        for text in theirs:
            print("inside the libraries, not ours: " + text)
        check(not ours, "memcheck errors in our own code:\n" + "\n".join(ours))
        print("PASS: click, Done, close under memcheck; exit 0; no error of our own "
              "(%d inside the libraries, unsuppressed)" % len(theirs))
        return 0
    except Failure as e:
        print("FAIL: %s" % e, file=sys.stderr)
        print("memcheck's report, with a suppression for each error: %s" % xml_path,
              file=sys.stderr)
        return 1
    finally:
        e2e.end_program(proc)


if __name__ == "__main__":
    sys.exit(run(os.path.realpath(sys.argv[1]), sys.argv[2], sys.argv[3]))
