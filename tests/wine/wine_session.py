"""What the Wine end-to-end tests share: a display of their own (Xvfb with a small window
manager, as a Wine user has one: without it Wine waits for a manager to acknowledge every
hide, and the window lingers), a Wine prefix of their own (cmake/wine_prefix.py: a copy of
one made once per machine), the program started in it, the window found, read and pressed from
outside, and the teardown that leaves no Wine process of the prefix behind.
"""

import contextlib
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "cmake"))

from e2e_common import HANG_BOUND, POLL, Failure, check, wait_for  # noqa: E402, F401
import wine_prefix  # noqa: E402

CAPTION = "FrmMain Tolvane"
CLIENT_SIZE = (570, 534)
BUTTON_CENTRE = (469, 92)  # btnWork (432, 80, 75, 25), window coordinates
# The Sum column's cells, window coordinates: x, y, width, height (inside the grid lines).
SUM_CELLS = [(154, 50 + 24 * row, 60, 20) for row in range(3)]
BUTTON_FACE = (440, 84, 59, 17)
WINE_DIR = "/usr/lib/wine"  # Debian's wine, wine64 and wineserver
SCREEN = (1024, 768)
# The tree's architecture (CTest sets TOLVANE_WINDOWS_ARCH): what MinGW calls its tools
# and its runtime. Both run under wine64 in a 64-bit prefix, an i686 program as on 64-bit
# Windows, on Wine's 32-bit half (see cmake/wine-run for why not in a 32-bit prefix).
ARCHES = {
    "x86_64": dict(triple="x86_64-w64-mingw32", libgcc="libgcc_s_seh-1.dll"),
    "i686": dict(triple="i686-w64-mingw32", libgcc="libgcc_s_dw2-1.dll"),
}
ARCH = os.environ.get("TOLVANE_WINDOWS_ARCH", "x86_64")
WINE = "wine64"


def wine_env(prefix, display=None, dll_path=""):
    env = dict(os.environ)
    # No debug output but the loader's errors, which name a DLL it cannot load.
    env.update(WINEPREFIX=prefix, WINEARCH="win64", WINEDEBUG="-all,err+module",
               # No Mono or Gecko installer in a new prefix.
               WINEDLLOVERRIDES="mscoree,mshtml=",
               PATH=os.environ.get("PATH", "") + ":" + WINE_DIR)
    env.pop("WAYLAND_DISPLAY", None)
    if display:
        env["DISPLAY"] = display
    else:
        env.pop("DISPLAY", None)
    env.pop("WINEPATH", None)
    if dll_path:
        # Wine sees the Linux root as drive Z:.
        env["WINEPATH"] = ";".join("Z:" + d.replace("/", "\\") for d in dll_path.split(":") if d)
    return env


def wine_processes(prefix):
    """Pids of the processes that run in the Wine prefix (by their environment)."""
    mark = ("WINEPREFIX=" + prefix).encode()
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if mark in f.read().split(b"\0"):
                    pids.append(int(entry))
        except OSError:
            pass
    return pids


def _stop(proc, bound=5.0):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(bound)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Session:
    """A display and a prefix of the test's own, in outdir; `with Session(...) as s:`."""

    def __init__(self, tree, outdir, dll_path=""):
        self.tree = tree
        self.outdir = outdir
        self.dll_path = dll_path
        self.xvfb = self.wm = self.program = None
        self.display = None
        self.prefix = None
        self._work = None

    def __enter__(self):
        try:
            return self._begin()
        except BaseException:
            self.__exit__(None, None, None)
            raise

    def _begin(self):
        shutil.rmtree(self.outdir, ignore_errors=True)
        os.makedirs(self.outdir)
        self._work = tempfile.mkdtemp(prefix="tolvane-wine.")
        self.prefix = wine_prefix.make(os.path.join(self._work, "prefix"))
        self.display = self._start_xvfb()
        # The number comes once Xvfb listens; a client may still be refused a moment.
        wait_for(lambda: self._xvfb_ready(), "Xvfb to accept a client")
        self.wm = subprocess.Popen(["evilwm", "-fn", "fixed", "-bw", "0"],
                                   env=dict(os.environ, DISPLAY=self.display),
                                   stdout=subprocess.DEVNULL,
                                   stderr=open(os.path.join(self.outdir, "wm.log"), "wb"))
        wait_for(lambda: self._wm_ready(), "the window manager")
        # The prefix's server and system processes (services, the desktop) are up before the
        # program starts: a program started as the first process of a prefix races their
        # start, and under load start.exe could not start it ("ShellExecuteEx failed").
        # The first process here is a bare `cmd /c exit`, which meets that race in its turn
        # (seen once in about 2,000 starts under load); it is what waits for the prefix, so
        # it is tried again, and the program itself is started only into a prefix that ran
        # a process. The server stays for a while after the last program, until the
        # teardown ends it; the system processes keep the output they were given, so it
        # goes to a file.
        env = self.env()
        log = os.path.join(self.outdir, "prefix-start.log")
        with open(log, "wb") as out:
            subprocess.run(["wineserver", "-p30"], env=env, stdin=subprocess.DEVNULL,
                           stdout=out, stderr=out, timeout=60)
            for _ in range(3):
                status = subprocess.run([WINE, "cmd", "/c", "exit"], env=env,
                                        stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                        timeout=HANG_BOUND).returncode
                if status == 0:
                    break
        check(status == 0, "the prefix did not start: %s cmd /c exit: status %d (see %s)" % (
            WINE, status, log))
        return self

    def _start_xvfb(self):
        """A display of a number of its own, far above those that servers started with
        -displayfd alone probe from 0 upwards: while one of those probes a number a live
        server holds, that server's clients could not connect (the window manager, seen
        under load). A number in use already makes Xvfb exit at once; then another.
        -noreset: a server that resets as its last client leaves (the readiness probe) refuses
        the next one for a moment ("can't open display", the window manager, seen under load)."""
        for _ in range(20):
            read, write = os.pipe()
            self.xvfb = subprocess.Popen(
                ["Xvfb", ":%d" % random.randint(1000, 29999), "-displayfd", str(write),
                 "-screen", "0", "%dx%dx24" % SCREEN, "-dpi", "96", "-nolisten", "tcp", "-noreset"],
                pass_fds=(write,), stdout=subprocess.DEVNULL,
                stderr=open(os.path.join(self.outdir, "xvfb.log"), "ab"))
            os.close(write)
            with os.fdopen(read) as f:
                number = f.readline().strip()
            if number:
                return ":" + number
            self.xvfb.wait()
        raise Failure("Xvfb did not start on any of 20 display numbers: see xvfb.log")

    def _xvfb_ready(self):
        check(self.xvfb.poll() is None, "Xvfb ended: see xvfb.log")
        return subprocess.run(["xprop", "-root", "-display", self.display, "-len", "0"],
                              capture_output=True).returncode == 0

    def _wm_ready(self):
        check(self.wm.poll() is None, "the window manager ended: see wm.log")
        r = subprocess.run(["xprop", "-root", "-display", self.display, "_NET_SUPPORTING_WM_CHECK"],
                           capture_output=True, text=True)
        return "window id" in r.stdout

    def env(self):
        return wine_env(self.prefix, self.display, self.dll_path)

    def wine(self, *args, bound=HANG_BOUND, check_status=True):
        """Runs a Wine program (wineboot, taskkill) in the prefix and waits for it."""
        r = subprocess.run([WINE] + list(args), env=self.env(), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=bound)
        if check_status:
            check(r.returncode == 0, "%s %s: status %d: %s" % (
                WINE, " ".join(args), r.returncode, r.stderr.decode(errors="replace")[-2000:]))
        return r

    def start(self, exe, *args, cwd=None):
        """The program under start /wait, whose status is the program's as Windows has it
        (a process the session ends is terminated by Wine, which a Linux parent would see
        as SIGKILL)."""
        self.program = subprocess.Popen(
            [WINE, "start", "/wait", "/unix", exe] + list(args), env=self.env(), cwd=cwd,
            stdin=subprocess.DEVNULL, stdout=open(os.path.join(self.outdir, "program.stdout"), "wb"),
            stderr=open(os.path.join(self.outdir, "program.stderr"), "wb"))
        return self.program

    def alive(self):
        return self.program is not None and self.program.poll() is None

    def stderr(self):
        with open(os.path.join(self.outdir, "program.stderr"), encoding="utf-8",
                  errors="replace") as f:
            return f.read()

    def wait_exit(self, bound=HANG_BOUND):
        try:
            return self.program.wait(bound)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end within %.0f s" % bound) from None

    # --- the window, from outside ------------------------------------------------------

    def x(self, *cmd, bound=30):
        return subprocess.run(list(cmd), env=dict(os.environ, DISPLAY=self.display),
                              capture_output=True, text=True, timeout=bound)

    def find_window(self):
        def found():
            r = self.x("xdotool", "search", "--onlyvisible", "--name", "^%s$" % CAPTION)
            ids = r.stdout.split()
            return int(ids[0]) if len(ids) == 1 else None
        return wait_for(found, "the window %r" % CAPTION, alive=self.alive)

    def geometry(self, wid):
        """x, y, width, height of the client window on the screen, and whether it is viewable;
        None when it is gone."""
        r = self.x("xwininfo", "-id", str(wid))
        if r.returncode != 0:
            return None
        info = dict(line.strip().split(":", 1) for line in r.stdout.splitlines()
                    if ":" in line and not line.startswith("xwininfo"))
        get = lambda k: int(info[k].strip())  # noqa: E731
        return (get("Absolute upper-left X"), get("Absolute upper-left Y"), get("Width"),
                get("Height"), info["Map State"].strip() == "IsViewable")

    def viewable(self, wid):
        g = self.geometry(wid)
        return g is not None and g[4]

    def click_button(self, wid):
        """A real click: the pointer moves onto 测试 and presses (XTEST)."""
        x, y = BUTTON_CENTRE
        r = self.x("xdotool", "mousemove", "--window", str(wid), str(x), str(y), "click", "1")
        check(r.returncode == 0, "xdotool click: " + r.stderr)

    def alt_f4(self, wid):
        """Alt+F4 typed on the keyboard (XTEST) while the pointer rests on the window, which
        the window manager gives the focus."""
        x, y = BUTTON_CENTRE
        r = self.x("xdotool", "mousemove", "--window", str(wid), str(x), str(y - 40), "sleep",
                   "0.1", "key", "alt+F4")
        check(r.returncode == 0, "xdotool key: " + r.stderr)

    def screenshot(self, path=None):
        """The screen as rows of RGB bytes; saved as a PNG too when path is given."""
        r = subprocess.run(["import", "-display", self.display, "-window", "root", "-depth", "8",
                            "rgb:-"], capture_output=True, timeout=30)
        check(r.returncode == 0 and len(r.stdout) == SCREEN[0] * SCREEN[1] * 3,
              "screenshot failed: %s" % r.stderr.decode(errors="replace"))
        if path:
            subprocess.run(["convert", "-size", "%dx%d" % SCREEN, "-depth", "8", "rgb:-", path],
                           input=r.stdout, check=True, timeout=30)
        return r.stdout

    # --- teardown ----------------------------------------------------------------------

    def __exit__(self, *exc):
        stray = []
        try:
            if self.prefix:
                env = wine_env(self.prefix)
                subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=30)
                deadline = time.monotonic() + 10
                while wine_processes(self.prefix) and time.monotonic() < deadline:
                    time.sleep(0.1)
                stray = wine_processes(self.prefix)
                for pid in stray:
                    with contextlib.suppress(OSError):
                        os.kill(pid, signal.SIGKILL)
            if self.program is not None and self.program.poll() is None:
                self.program.kill()
                self.program.wait()
        finally:
            _stop(self.wm)
            _stop(self.xvfb)
            if self._work:
                shutil.rmtree(self._work, ignore_errors=True)
        if stray and exc[0] is None:
            raise Failure("Wine processes of the prefix left after wineserver -k: %s" % stray)
        return False


# --- pixels --------------------------------------------------------------------------


def dark_extent(shot, origin, cell, threshold=100):
    """The dark pixels (text) in a cell of the window: their count and horizontal extent."""
    ox, oy = origin
    x0, y0, w, h = cell
    xs = []
    for y in range(oy + y0, oy + y0 + h):
        row = (y * SCREEN[0]) * 3
        for x in range(ox + x0, ox + x0 + w):
            i = row + x * 3
            if max(shot[i], shot[i + 1], shot[i + 2]) < threshold:
                xs.append(x)
    return len(xs), (max(xs) - min(xs) + 1 if xs else 0)
