"""The window as the end-to-end tests see it: finding it, reading it the way a screen
reader does (AT-SPI), pressing its button, and closing it the way a window manager does.
What needs no display lives in e2e_common.py and is re-exported here.

Used as a module by the Python tests and from the command line by the shell tests:

    tolvane_e2e.py wait-start PID       the starting window is shown in full
    tolvane_e2e.py wait-running PID     a run has started (button disabled, or log lines)
    tolvane_e2e.py wait-done PID        the run is done (button enabled, three sums)
    tolvane_e2e.py press PID            presses the button through its accessible action
    tolvane_e2e.py button-centre PID    the button's centre in window coordinates, "X Y"
    tolvane_e2e.py close WID            asks the window to close (WM_DELETE_WINDOW)
    tolvane_e2e.py viewable WID         exit 0 if the window is mapped and viewable
    tolvane_e2e.py env                  the program's environment, as shell exports

Needs the system python3 (Debian's python3-pyatspi lives there), the test display
(xcb: DISPLAY; wayland: only the AT-SPI parts work) and the D-Bus session the program
runs in.
"""

import ctypes
import os
import shlex
import subprocess
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402
import pyatspi  # noqa: E402

# The display-free half, under the names its users know from this module.
from e2e_common import (  # noqa: E402, F401
    HANG_BOUND, NUMS, PLATFORM, POLL, SESSION_SIGNALS, Failure, check, end_program,
    print_program_stderr, program_env, program_env_changes, run_lines, sanitizer_reports,
    start_program, sum_line, wait_for)

CAPTION = "FrmMain Tolvane"
BUTTON = "测试"
BUTTON_DESCRIPTION = "依次计算表中每个 N 从 1 加到 N 的和，写入 Sum 列"
# What a screen reader calls each control (its accessible name).
NAMES = {"memMsg": "运行日志", "memInfo": "说明", "sgNums": "数字与累加和", "btnWork": BUTTON}
START_CELLS = (
    ("序号", "Num", "Sum"),
    ("1", "100", ""),
    ("2", "500", ""),
    ("3", "899", ""),
)
INFO_LINES = [
    "memInfo",
    "Tolvane by Marrisk",
    "",
    None,  # note 1: its wording is the program's own; it starts with "1."
    "",
    "2.本节是线程主动向调用者(FrmMain)请求数据。",
    "",
    "3.主要演示，在线程中如何与 FrmMain 互动。",
    "",
    "4.需要的私M",
]
# Window-relative geometry of the controls: x, y, width, height.
GEOMETRY = {
    "memMsg": (8, 232, 249, 291),
    "memInfo": (280, 232, 273, 291),
    "sgNums": (24, 24, 385, 161),
    "btnWork": (432, 80, 75, 25),
}

# --- X11 ------------------------------------------------------------------------------


def find_window(pid, bound=HANG_BOUND):
    """The id of the program's visible top-level window with the caption."""
    out = subprocess.run(
        ["xdotool", "search", "--sync", "--onlyvisible", "--name", "^%s$" % CAPTION],
        capture_output=True, text=True, timeout=bound, check=True).stdout.split()
    for wid in out:
        owner = subprocess.run(["xdotool", "getwindowpid", wid], capture_output=True,
                               text=True).stdout.strip()
        if owner == str(pid):
            return int(wid)
    raise Failure("no window %r belongs to process %d (found %s)" % (CAPTION, pid, out))


def viewable(wid):
    r = subprocess.run(["xwininfo", "-id", str(wid)], capture_output=True, text=True)
    return r.returncode == 0 and "Map State: IsViewable" in r.stdout


def click_button(wid, w):
    """A real click on the button: the pointer moves to its centre and clicks. Without a
    window manager nothing reparents or decorates the window, so its origin is the client
    area's origin and xdotool's --window coordinates are the accessible window coordinates."""
    x, y = w.button_centre()
    subprocess.run(["xdotool", "mousemove", "--window", str(wid), str(x), str(y), "click", "1"],
                   check=True, timeout=HANG_BOUND)


class _ClientMessage(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def close_window(wid):
    """Asks the window to close as a window manager's close button does: a
    WM_DELETE_WINDOW client message. (xdotool windowclose destroys the window and
    windowkill kills the client, so neither is a user's close.)"""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(_XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    dpy = x11.XOpenDisplay(None)
    check(dpy, "cannot open display %r" % os.environ.get("DISPLAY"))
    try:
        ev = _XEvent()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = wid
        ev.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.xclient.format = 32
        ev.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        ev.xclient.data[1] = 0  # CurrentTime
        check(x11.XSendEvent(dpy, wid, 0, 0, ctypes.byref(ev)) != 0, "XSendEvent failed")
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


# --- The window as a screen reader sees it --------------------------------------------


def _children(acc):
    for i in range(acc.childCount):
        c = acc.getChildAtIndex(i)
        if c is not None:
            yield c


def _states(acc):
    return acc.getState()


class Window:
    """The program's window in the accessibility tree, with its four controls."""

    def __init__(self, pid):
        desktop = pyatspi.Registry.getDesktop(0)
        app = None
        for a in _children(desktop):
            try:
                if a.get_process_id() == pid:
                    app = a
                    break
            except Exception:
                continue
        check(app is not None, "process %d is not on the accessibility bus" % pid)
        # Always ask the program itself: some values (cell names) change without an
        # event that would refresh a cache.
        app.set_cache_mask(Atspi.Cache.NONE)
        self.app = app
        frames = [c for c in _children(app) if c.name == CAPTION]
        check(len(frames) == 1, "expected one top-level %r, found %d" % (CAPTION, len(frames)))
        self.frame = frames[0]

        texts, tables, buttons = [], [], []
        self._collect(self.frame, texts, tables, buttons)
        check(len(texts) == 2, "expected two text boxes, found %d" % len(texts))
        check(len(tables) == 1, "expected one table, found %d" % len(tables))
        check(len(buttons) == 1, "expected one button, found %d" % len(buttons))
        # The log is the left text box, the information memo the right one.
        texts.sort(key=lambda t: self.extents(t)[0])
        self.memMsg, self.memInfo = texts
        self.sgNums = tables[0]
        self.btnWork = buttons[0]
        self.table = self.sgNums.queryTable()

    def _collect(self, acc, texts, tables, buttons):
        role = acc.getRole()
        if role == pyatspi.ROLE_TEXT:
            texts.append(acc)
        elif role == pyatspi.ROLE_TABLE:
            tables.append(acc)
            return
        elif role == pyatspi.ROLE_PUSH_BUTTON:
            buttons.append(acc)
        for c in _children(acc):
            self._collect(c, texts, tables, buttons)

    @staticmethod
    def extents(acc):
        e = acc.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
        return (e.x, e.y, e.width, e.height)

    def geometry(self):
        return {name: self.extents(getattr(self, name)) for name in GEOMETRY}

    @staticmethod
    def text_lines(acc):
        text = acc.queryText()
        lines = text.getText(0, text.characterCount).split("\n")
        # A box whose text ends with a line end has no further line.
        if len(lines) > 1 and lines[-1] == "":
            lines.pop()
        return lines

    def button_centre(self):
        x, y, width, height = self.extents(self.btnWork)
        return x + width // 2, y + height // 2

    def button_name(self):
        return self.btnWork.name

    def button_enabled(self):
        s = _states(self.btnWork)
        return s.contains(pyatspi.STATE_ENABLED) and s.contains(pyatspi.STATE_SENSITIVE)

    def cell(self, col, row):
        """The grid's cell (col, row) as the grid shows it, row 0 and column 0 being its
        fixed header row and column: through the table interface, whose data are the
        other cells and whose headers are the fixed ones; the corner is the table's
        first child."""
        if row == 0 and col == 0:
            return self.sgNums.getChildAtIndex(0).name
        if row == 0:
            return self.table.getColumnHeader(col - 1).name
        if col == 0:
            return self.table.getRowHeader(row - 1).name
        return self.table.getAccessibleAt(row - 1, col - 1).name

    def size(self):
        """The table's data: (columns, rows), headers not counted."""
        return (self.table.nColumns, self.table.nRows)

    def button_focused(self):
        return _states(self.btnWork).contains(pyatspi.STATE_FOCUSED)

    def snapshot(self):
        """What a screen reader can see now, one control at a time. The reads go button,
        then the Sum column bottom-up, then the other cells, then the log, so an enabled
        button or a sum always comes with every change made before it. The log is read
        last and may already show lines queued after a cell that was read empty (N:899
        follows row 2's sum): a wait must end on a condition over everything it relies
        on, never on the log alone."""
        enabled = self.button_enabled()
        cells = {}
        for row in (3, 2, 1):
            cells[(2, row)] = self.cell(2, row)
        for row in range(4):
            for col in range(3):
                if (col, row) not in cells:
                    cells[(col, row)] = self.cell(col, row)
        grid = tuple(tuple(cells[(c, r)] for c in range(3)) for r in range(4))
        return Snapshot(enabled, grid, tuple(self.text_lines(self.memMsg)))

    def press(self):
        """Presses the button through its accessible action, as a screen reader does."""
        action = self.btnWork.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        check("Press" in names or "press" in names, "button offers no press action: %s" % names)
        idx = names.index("Press") if "Press" in names else names.index("press")
        check(action.doAction(idx), "the button's press action failed")


class Snapshot:
    def __init__(self, enabled, grid, log):
        self.enabled = enabled
        self.grid = grid
        self.log = log

    def sums(self):
        return [self.grid[r][2] for r in (1, 2, 3)]

    def __eq__(self, other):
        return (self.enabled, self.grid, self.log) == (other.enabled, other.grid, other.log)

    def __repr__(self):
        return "Snapshot(enabled=%s, grid=%s, log=%s)" % (self.enabled, self.grid, self.log)


def wait_window(pid, alive=None):
    """Waits until the program's window is on the accessibility bus with its controls
    and its grid filled (FormCreate has run)."""

    def ready():
        try:
            w = Window(pid)
            return w if w.size() == (2, 3) and w.cell(1, 3) == "899" else None
        except Failure:
            return None
        except Exception:  # the tree is still being built
            return None

    return wait_for(ready, "the window in the accessibility tree", alive=alive)


def check_start(w):
    """The starting window: caption, controls, memos and every grid cell."""
    check(w.frame.name == CAPTION, "caption %r" % w.frame.name)
    check(w.frame.getRole() == pyatspi.ROLE_FRAME,
          "the window's role is %s, not frame" % w.frame.getRoleName())
    check(w.button_name() == BUTTON, "button caption %r" % w.button_name())
    check(w.button_enabled(), "the button is disabled at start")
    check(w.size() == (2, 3), "the table's data is %d x %d cells, not 2 x 3" % w.size())
    check_accessible(w)
    snap = w.snapshot()
    check(snap.grid == START_CELLS, "starting grid %s" % (snap.grid,))
    check(list(snap.log) == ["memMsg"], "starting log %s" % (snap.log,))
    info = w.text_lines(w.memInfo)
    check(len(info) == len(INFO_LINES), "memInfo has %d lines: %s" % (len(info), info))
    for i, (got, want) in enumerate(zip(info, INFO_LINES)):
        if want is None:
            check(got.startswith("1.") and len(got) > 2, "memInfo line %d %r" % (i + 1, got))
        else:
            check(got == want, "memInfo line %d is %r, expected %r" % (i + 1, got, want))
    geo = w.geometry()
    check(geo == GEOMETRY, "control geometry %s, expected %s" % (geo, GEOMETRY))
    return snap


def check_accessible(w):
    """What a screen reader is told of the controls beyond their texts: each one's name,
    the button's description, and the table's headers as headers."""
    names = {name: getattr(w, name).name for name in NAMES}
    check(names == NAMES, "accessible names %s, expected %s" % (names, NAMES))
    desc = w.btnWork.description
    check(desc == BUTTON_DESCRIPTION, "the button's description is %r" % desc)
    headers = [(w.table.getColumnHeader(c), pyatspi.ROLE_TABLE_COLUMN_HEADER)
               for c in range(w.table.nColumns)]
    headers += [(w.table.getRowHeader(r), pyatspi.ROLE_TABLE_ROW_HEADER)
                for r in range(w.table.nRows)]
    headers.append((w.sgNums.getChildAtIndex(0), pyatspi.ROLE_TABLE_COLUMN_HEADER))
    check(all(h is not None for h, _ in headers), "a header is missing")
    got = [(h.name, h.getRoleName()) for h, role in headers if h.getRole() != role]
    check(not got, "headers of the wrong role: %s" % got)
    names = [h.name for h, _ in headers]
    check(names == ["Num", "Sum", "1", "2", "3", "序号"], "the table's headers are %s" % names)


def is_done(snap, runs=1):
    want = ["memMsg"] + run_lines() * runs
    sums = [str(n * (n + 1) // 2) for n in NUMS]
    return snap.enabled and snap.sums() == sums and list(snap.log) == want


def _pid_alive(pid):
    def alive():
        try:
            os.kill(pid, 0)
            return True
        except OSError:
            return False

    return alive


def main(argv):
    if argv[1:] == ["env"]:
        for name, value in program_env_changes().items():
            print("export %s=%s" % (name, shlex.quote(value)))
        return 0
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    cmd, arg = argv[1], int(argv[2])
    try:
        if cmd == "close":
            close_window(arg)
            return 0
        if cmd == "viewable":
            return 0 if viewable(arg) else 1
        alive = _pid_alive(arg)
        w = wait_window(arg, alive)
        if cmd == "wait-start":
            print(check_start(w))
        elif cmd == "press":
            w.press()
        elif cmd == "button-centre":
            print("%d %d" % w.button_centre())
        elif cmd == "wait-running":
            print(wait_for(lambda: (lambda s: s if not s.enabled or len(s.log) > 1 else None)(
                w.snapshot()), "the run to start (button disabled or a log line)",
                alive=alive))
        elif cmd == "wait-done":
            print(wait_for(lambda: (lambda s: s if s.enabled and all(s.sums()) else None)(
                w.snapshot()), "Done (button enabled, three sums)", alive=alive))
            snap = w.snapshot()
            check(is_done(snap), "Done state is wrong: %s" % (snap,))
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except Failure as e:
        print("FAIL: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
