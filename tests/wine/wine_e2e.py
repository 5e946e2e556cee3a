"""wine_e2e.py TREE PROGRAM.exe DLL_PATH CASE OUTDIR

The real Windows program under wine64 (on Wine's 32-bit half in an i686 tree) on a display
and in a Wine prefix of its own, driven and checked from outside (xdotool, screenshots, the
--trace file), with no Wine process of the prefix left at the end. CASE:

  run            the caption, the client size and the icons; 测试 clicked, a run to Done, clicked
                 again, a second run to Done; the screenshot shows the three sums; Alt+F4;
                 status 0; the trace (a Chinese file name) holds both runs in order, the
                 button's re-enable and the close
  close-in-count Alt+F4 during a count: the window hides at once, the program ends with
                 status 0 once that count is done, and no count starts after the close
  session-end    the session ends (wineboot --end-session: WM_QUERYENDSESSION and
                 WM_ENDSESSION) during a count: the same, and the trace is complete

TREE is the build tree; DLL_PATH the folders of
Qt's and MinGW's DLLs (Linux paths, colon-separated).
"""

import os
import subprocess
import sys
import time

import wine_session as ws
from wine_session import Failure, check, wait_for

sys.path.insert(0, os.path.join(ws.HERE, "..", "e2e"))
import trace_checks  # noqa: E402

TRACE_NAME = "运行 跟踪.json"
SUM_DIGITS = (4, 6, 6)  # 5050, 125250, 404550


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


class Window:
    """The program's window as seen from outside: one screenshot read at a time."""

    def __init__(self, session, wid):
        self.s = session
        self.wid = wid

    def origin(self):
        g = self.s.geometry(self.wid)
        check(g is not None, "the window has gone")
        return g[0], g[1]

    def look(self):
        """(filled sums, button enabled): the Sum cells that show text and whether 测试 is
        drawn in black (enabled) rather than grey."""
        shot = self.s.screenshot()
        origin = self.origin()
        filled = [ws.dark_extent(shot, origin, cell)[0] > 0 for cell in ws.SUM_CELLS]
        enabled = ws.dark_extent(shot, origin, ws.BUTTON_FACE, threshold=60)[0] > 0
        return filled, enabled

    def wait_done(self, what):
        """Three sums and the button enabled: everything the next click relies on."""
        wait_for(lambda: self.look() == ([True] * 3, True), what, alive=self.s.alive)

    def wait_counting(self, what):
        """The first sum is in and the others are not: the count for 500 runs (2.5 s)."""
        wait_for(lambda: self.look()[0] == [True, False, False], what, alive=self.s.alive)


def start_traced(session, exe, trace):
    session.start(exe, "--trace", windows_path(trace))
    wid = session.find_window()
    w = Window(session, wid)
    # The starting window in full: the numbers drawn, no sums, the button enabled.
    wait_for(lambda: w.look() == ([False] * 3, True), "the starting window", alive=session.alive)
    return w


def check_sums_picture(shot_path, shot, origin):
    """The three sums are drawn in their cells, each as wide as its digits."""
    extents = [ws.dark_extent(shot, origin, cell) for cell in ws.SUM_CELLS]
    check(all(n > 0 for n, _ in extents), "a Sum cell is empty in %s: %s" % (shot_path, extents))
    widths = [width for _, width in extents]
    check(widths[0] < widths[1] and abs(widths[1] - widths[2]) <= 3,
          "the sums' widths %s in %s do not fit %s digits" % (widths, shot_path, SUM_DIGITS))


def check_icon(session, wid):
    """The window's icon as Wine hands it to the desktop (_NET_WM_ICON, ARGB): each size
    the SVG drawn at that size, pixel for pixel."""
    svg = os.path.join(ws.HERE, "..", "..", "data", "tolvane.svg")
    r = session.x("xprop", "-notype", "-id", str(wid), "32c", "_NET_WM_ICON")
    nums = [int(v) for v in r.stdout.partition("=")[2].replace(",", " ").split()]
    sizes = []
    i = 0
    while i + 2 <= len(nums):
        w, h = nums[i], nums[i + 1]
        pixels = nums[i + 2:i + 2 + w * h]
        i += 2 + w * h
        png = subprocess.run(["rsvg-convert", "-w", str(w), "-h", str(h), svg],
                             capture_output=True, check=True).stdout
        want = subprocess.run(["convert", "png:-", "-depth", "8", "rgba:-"], input=png,
                              capture_output=True, check=True).stdout
        worst = 0
        for k, v in enumerate(pixels):
            got = ((v >> 16) & 255, (v >> 8) & 255, v & 255, v >> 24)
            if got[3] or want[4 * k + 3]:
                worst = max(worst, max(abs(a - b) for a, b in zip(got, want[4 * k:4 * k + 4])))
        check(worst <= 2, "the %d px icon is not the SVG drawn at %d px (off by %d)" % (w, w, worst))
        sizes.append(w)
    check(16 in sizes and 32 in sizes, "the window's icons: %s px" % sizes)
    return sizes


def case_run(session, exe):
    trace = os.path.join(session.outdir, TRACE_NAME)
    w = start_traced(session, exe, trace)
    title = session.x("xdotool", "getwindowname", str(w.wid)).stdout.strip()
    check(title == ws.CAPTION, "caption %r" % title)
    g = session.geometry(w.wid)
    check(g[2:4] == ws.CLIENT_SIZE, "client size %sx%s, expected %sx%s" % (g[2:4] + ws.CLIENT_SIZE))
    icons = check_icon(session, w.wid)
    session.screenshot(os.path.join(session.outdir, "start.png"))

    session.click_button(w.wid)
    # The run has begun once the button is greyed; then it runs to Done.
    wait_for(lambda: not w.look()[1], "the button to grey out", alive=session.alive)
    w.wait_done("the first run's Done")
    session.click_button(w.wid)
    wait_for(lambda: w.look() == ([False] * 3, False), "the second run to clear the sums",
             alive=session.alive)
    w.wait_done("the second run's Done")

    shot_path = os.path.join(session.outdir, "done.png")
    shot = session.screenshot(shot_path)
    check_sums_picture(shot_path, shot, w.origin())

    session.alt_f4(w.wid)
    status = session.wait_exit()
    check(status == 0, "status %d after Alt+F4" % status)
    check(not os.path.exists(trace + ".tmp") and
          not [f for f in os.listdir(session.outdir) if f.startswith("tolvane-trace.tmp")],
          "a temporary trace file is left")
    summary = trace_checks.check_trace(trace)
    check(session.stderr().strip() == "", "the program said: %s" % session.stderr())
    return "caption, %dx%d, icons %s px as drawn, two runs, sums drawn; %s" % (
        ws.CLIENT_SIZE + (icons, summary))


def check_closed_in_count(trace):
    """The close came during a count, that count ran to its end, and no count began after."""
    import json
    with open(trace, encoding="utf-8") as f:
        events = json.load(f)["traceEvents"]
    ns = trace_checks.ns
    waits = [e for e in events if e.get("name") == trace_checks.WAIT]
    check(len(waits) == 1, "expected one WaitFor span, found %d" % len(waits))
    wait = waits[0]
    counts = [e for e in events if e.get("cat") == "worker" and e["ph"] == "X"]
    during = [c for c in counts if ns(c["ts"]) < ns(wait["ts"]) < ns(c["ts"]) + ns(c["dur"])]
    check(len(during) == 1, "the close came between counts (WaitFor at %.1f ms; counts %s)" % (
        wait["ts"] / 1000, [(c["name"], c["ts"] / 1000, c["dur"] / 1000) for c in counts]))
    c = during[0]
    n = c["args"]["N"]
    check(ns(c["dur"]) >= n * 5_000_000, "%s was cut short: %.1f ms" % (c["name"], c["dur"] / 1000))
    check(ns(wait["ts"]) + ns(wait["dur"]) >= ns(c["ts"]) + ns(c["dur"]),
          "WaitFor ended before %s did" % c["name"])
    later = [e["name"] for e in counts if ns(e["ts"]) > ns(wait["ts"])]
    check(not later, "counts began after the close: %s" % later)
    return c["name"]


def close_in_count(session, exe, close, how):
    trace = os.path.join(session.outdir, "trace.json")
    w = start_traced(session, exe, trace)
    session.click_button(w.wid)
    w.wait_counting("the count for 500")
    close(w)
    # Hidden at once: seen while the program still finishes its count.
    wait_for(lambda: not session.viewable(w.wid) or not session.alive(), "the window to hide",
             bound=30)
    check(session.alive(), "the program ended before its window was seen hidden")
    hidden_at = time.monotonic()
    status = session.wait_exit()
    check(status == 0, "status %d after %s" % (status, how))
    count = check_closed_in_count(trace)
    return "%s during %s: hidden, then status 0 %.1f s later with that count done" % (
        how, count, time.monotonic() - hidden_at)


def case_close_in_count(session, exe):
    return close_in_count(session, exe, lambda w: session.alt_f4(w.wid), "Alt+F4")


def case_session_end(session, exe):
    def end_session(_):
        # wineboot sends WM_QUERYENDSESSION and WM_ENDSESSION to every window and, once they
        # are answered, terminates the processes that are still there, as Windows does.
        import subprocess
        session.ender = subprocess.Popen([ws.WINE, "wineboot", "--end-session"],
                                         env=session.env(), stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    result = close_in_count(session, exe, end_session, "the session's end")
    check(session.ender.wait(ws.HANG_BOUND) == 0, "wineboot --end-session failed")
    return result


CASES = {"run": case_run, "close-in-count": case_close_in_count, "session-end": case_session_end}


def main(argv):
    if len(argv) != 6 or argv[4] not in CASES:
        print(__doc__, file=sys.stderr)
        return 2
    tree, exe, dll_path, case, outdir = argv[1:]
    try:
        with ws.Session(tree, outdir, dll_path) as session:
            try:
                summary = CASES[case](session, exe)
            except Failure:
                session.screenshot(os.path.join(outdir, "failure.png"))
                print("--- program stderr:\n" + session.stderr()[-4000:], file=sys.stderr)
                raise
        print("PASS wine.e2e.%s: %s" % (case, summary))
        return 0
    except Failure as e:
        print("FAIL wine.e2e.%s: %s (files in %s)" % (case, e, outdir), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
