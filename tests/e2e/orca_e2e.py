"""orca_e2e.py PROGRAM OUTDIR

The real program with the real screen reader (Debian's Orca), on its own X display and
D-Bus session, driven with the keyboard only as a blind user drives it: Tab to 测试,
Space, and once the run is done Shift+Tab into the table and Right onto the first sum.
What Orca would speak is taken from its debug log (no synthesizer: speech-dispatcher is
kept from starting, and Orca logs what it would have said). The test checks that Orca
said the button with its description, then after Space the start before anything else,
each sum with its headers and the end of the run and nothing else meanwhile, and a sum
cell read with its column header; and through the accessibility bus, that the focus
stayed on the button from the start to the end.

Writes OUTDIR/orca-debug.log (Orca's whole log), OUTDIR/orca-speech.txt (what it spoke,
one utterance a line) and the program's output.
"""

import os
import re
import shutil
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

# Orca's last questions can be left in Qt's D-Bus queue at exit (see the file).
LSAN_SUPPRESSIONS = os.path.join(here, "lsan-orca.supp")
SPOKEN = re.compile(r"SPEECH OUTPUT: '(.*)'(?: voice=\S+)? ?\{[^{}]*\}\s*$")
SUMS = [str(n * (n + 1) // 2) for n in e2e.NUMS]


class Orca:
    """Orca on the test's display and bus, with a home of its own (default settings), and
    what it has spoken so far."""

    def __init__(self, outdir):
        self.log_path = os.path.join(outdir, "orca-debug.log")
        home = os.path.join(outdir, "orca-home")
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(home)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), GSETTINGS_BACKEND="memory",
                   # No speech server: Orca logs what it would say all the same.
                   SPEECHD_CMD="/bin/false")
        cmd = [sys.executable, os.path.join(here, "orca_logged.py"), self.log_path]
        # Orca refuses to start beside another Orca of the same user; as root (CI) it gets
        # a process namespace of its own, so that parallel test runs do not meet.
        if os.geteuid() == 0 and shutil.which("unshare"):
            cmd = ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc"] + cmd
        self.out = open(os.path.join(outdir, "orca.out"), "wb")
        open(self.log_path, "w").close()
        self.proc = subprocess.Popen(cmd, env=env, stdout=self.out, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        self.utterances = []
        self._log = open(self.log_path, encoding="utf-8", errors="replace")
        self._partial = ""

    def read(self):
        """Reads what Orca has logged since the last call."""
        self._partial += self._log.read()
        *lines, self._partial = self._partial.split("\n")
        for line in lines:
            m = SPOKEN.search(line)
            if m:
                self.utterances.append(m.group(1))

    def wait_said(self, what, after, bound=e2e.HANG_BOUND):
        """Waits until Orca has said an utterance containing what, later than utterance
        number after; returns its number."""

        def said():
            self.read()
            for i in range(after, len(self.utterances)):
                if what in self.utterances[i]:
                    return i + 1
            check(self.proc.poll() is None, "Orca ended (status %s)" % self.proc.poll())
            return None

        return e2e.wait_for(said, "Orca to say %r (said since: %s)" % (
            what, self.utterances[after:]), bound=bound) - 1

    def stop(self):
        # Killed outright: its log is written line by line, and a TERM makes Orca take its
        # leave of every application on the bus, which takes half a minute here.
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.read()
        self.out.close()


def key(name):
    subprocess.run(["xdotool", "key", name], check=True, timeout=e2e.HANG_BOUND)


proc = None  # the program under test
orca = None


def main(program, outdir):
    try:
        return run(program, outdir)
    finally:
        e2e.end_program(proc)
        if orca is not None:
            orca.stop()
            with open(os.path.join(outdir, "orca-speech.txt"), "w", encoding="utf-8") as f:
                f.write("".join(u + "\n" for u in orca.utterances))


def run(program, outdir):
    global proc, orca
    try:
        orca = Orca(outdir)
        orca.wait_said("Screen reader on", 0)
        mine = os.environ.get("LSAN_OPTIONS")
        os.environ["LSAN_OPTIONS"] = "suppressions=" + LSAN_SUPPRESSIONS + (
            ":" + mine if mine else "")
        proc = e2e.start_program(program, outdir)
        wid = e2e.find_window(proc.pid)
        w = e2e.wait_window(proc.pid, lambda: proc.poll() is None)
        e2e.check_start(w)

        subprocess.run(["xdotool", "windowfocus", "--sync", str(wid)], check=True,
                       timeout=e2e.HANG_BOUND)
        at = orca.wait_said("运行日志", 0)
        # Tab from the log to the note, the table, the button.
        for control in ("说明", "数字与累加和", e2e.BUTTON):
            key("Tab")
            at = orca.wait_said(control, at + 1)
        check(orca.utterances[at] == "测试 push button.",
              "Orca said %r for the button" % orca.utterances[at])
        at = orca.wait_said(e2e.BUTTON_DESCRIPTION, at)
        e2e.wait_for(w.button_focused, "the button to have the focus")

        key("space")
        started = orca.wait_said("notification 开始计算", at)
        # The start is the first thing heard: the button keeps the focus as it greys, so
        # Orca reads no other control as if the user had moved there.
        before = [u for u in orca.utterances[at + 1:started] if u.strip() != "space"]
        check(not before, "Orca said %r after Space, before the start" % before)
        check(w.button_focused(), "the start moved the focus off the button")
        at = started
        for i, n in enumerate(e2e.NUMS):
            at = orca.wait_said("notification 序号 %d，Num %d，Sum %s." % (i + 1, n, SUMS[i]),
                                at + 1)
        e2e.wait_for(lambda: (lambda s: s if e2e.is_done(s) else None)(w.snapshot()),
                     "Done (button enabled, three sums, six lines)",
                     alive=lambda: proc.poll() is None)
        e2e.wait_for(w.button_focused, "the focus on the button at Done")
        done = orca.wait_said("notification 计算完成，测试 按钮可用.", at + 1)
        # Through the whole run only the run was heard.
        other = [u for u in orca.utterances[started:done + 1]
                 if not u.startswith("notification ")]
        check(not other, "Orca read %r during the run" % other)

        # Into the table from the button; Right from Num onto the row's Sum.
        key("shift+Tab")
        at = orca.wait_said("table with 3 rows 2 columns", done)
        at = orca.wait_said("100.", at)
        key("Right")
        at = orca.wait_said("Sum column header %s." % SUMS[0], at + 1)

        e2e.close_window(wid)
        try:
            status = proc.wait(timeout=e2e.HANG_BOUND)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end within %.0f s of closing" % e2e.HANG_BOUND)
        reports = e2e.sanitizer_reports(os.path.join(outdir, "program.stderr"))
        check(not reports, "sanitizer report from the program: %s" % reports)
        check(status == 0, "the program exited with status %d" % status)
        orca.stop()
        # The sum's cell told Orca of its new text (Orca reads a changed cell again, and
        # speaks it only where the focus is: the notifications carry the run).
        with open(orca.log_path, encoding="utf-8", errors="replace") as f:
            log = f.read()
        cell_event = "object:property-change:accessible-name for [table cell | %s]" % SUMS[2]
        check(cell_event in log, "Orca got no name change of the cell for %s" % SUMS[2])
    except Failure as e:
        print("FAIL: %s" % e, file=sys.stderr)
        if orca is not None:
            orca.read()
            print("--- Orca said:\n" + "\n".join(orca.utterances), file=sys.stderr)
        e2e.end_program(proc)
        if proc is not None:
            e2e.print_program_stderr(outdir)
        return 1
    print("PASS: Orca said the button; after Space the start first, the three sums with "
          "their headers and the end, nothing else; a sum read with its header; the focus on "
          "the button throughout; exit 0")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
