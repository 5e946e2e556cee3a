"""desktop_e2e.py PROGRAM OUTDIR

The real program as a desktop meets it, on its own Xvfb display and D-Bus session, once
under each locale of a table: its window carries its own icon (_NET_WM_ICON, the sizes
made from data/tolvane.svg), and Qt's own texts follow the locale: the log's context menu
(a real right click) is in Chinese under zh_CN.UTF-8 and in English under C.UTF-8. The
zh_CN.UTF-8 locale is compiled into OUTDIR with localedef (LOCPATH), so the test needs no
locale set up on the machine. The program must then close with status 0 and no sanitizer
report.

Writes the program's output (program.stdout, program.stderr) to OUTDIR.
"""

import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, here)
import own_display  # noqa: E402

if __name__ == "__main__":
    own_display.reexec(__doc__, 2, outdir=2)

import gi  # noqa: E402

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

import tolvane_e2e as e2e  # noqa: E402
from tolvane_e2e import Failure, check  # noqa: E402

ICON_SIZES = {16, 22, 24, 32, 48, 64, 128}
# The log's context menu: Qt's texts, as qtbase_zh_CN.qm gives them.
MENUS = (
    ("zh_CN.UTF-8", ("撤消(U)", "复制(C)", "全选")),
    ("C.UTF-8", ("Undo", "Copy", "Select All")),
)


def locale_dir(outdir):
    """A folder holding zh_CN.UTF-8, made here: the test relies on no machine setting."""
    path = os.path.join(outdir, "locales")
    if not os.path.isdir(os.path.join(path, "zh_CN.UTF-8")):
        os.makedirs(path, exist_ok=True)
        subprocess.run(["localedef", "-i", "zh_CN", "-f", "UTF-8",
                        os.path.join(path, "zh_CN.UTF-8")], check=True, timeout=120)
    return path


def icon_sizes(wid):
    """The sizes in the window's _NET_WM_ICON: width, height, then width*height pixels."""
    out = subprocess.run(["xprop", "-id", str(wid), "-notype", "32c", "_NET_WM_ICON"],
                         capture_output=True, text=True, timeout=e2e.HANG_BOUND).stdout
    check("=" in out, "the window has no _NET_WM_ICON: %s" % out.strip())
    values = [int(v) for v in out.split("=", 1)[1].replace(",", " ").split()]
    sizes, i = set(), 0
    while i + 2 <= len(values):
        w, h = values[i], values[i + 1]
        check(w > 0 and h > 0 and i + 2 + w * h <= len(values), "_NET_WM_ICON is malformed")
        pixels = values[i + 2:i + 2 + w * h]
        check(any(p >> 24 for p in pixels), "the %dx%d icon is transparent" % (w, h))
        check(len(set(pixels)) > 2, "the %dx%d icon is one colour" % (w, h))
        sizes.add(w)
        i += 2 + w * h
    return sizes


class MenuWatch:
    """The items of each popup menu the program shows, as the accessibility bus announces
    it (a popup menu is no child of the application in the tree: a screen reader learns of
    it by its event). Qt sends only the events someone listens to, as it learns at its
    start and, later, some time after a listener registers: so the watch begins before
    the program starts."""

    def __init__(self):
        self.menus = []
        self.listener = Atspi.EventListener.new(self._event)
        self.listener.register("object:state-changed:showing")

    def _event(self, event):
        menu = event.source
        try:
            if menu.get_role() == Atspi.Role.POPUP_MENU and event.detail1:
                # Qt names an item by its text without the & and its shortcut after a tab.
                self.menus.append([menu.get_child_at_index(i).get_name().split("\t")[0]
                                   for i in range(menu.get_child_count())])
        except GLib.Error:
            pass  # an event of a program that has ended since

    def shown(self):
        context = GLib.MainContext.default()
        while context.iteration(False):
            pass
        return self.menus[-1] if self.menus else None

    def close(self):
        self.listener.deregister("object:state-changed:showing")


def one_locale(program, outdir, locale, want, locpath, watch):
    env = dict(e2e.program_env(), LC_ALL=locale, LANG=locale, LANGUAGE="", LOCPATH=locpath)
    out = open(os.path.join(outdir, "program.stdout"), "wb")
    err = open(os.path.join(outdir, "program.stderr"), "wb")
    proc = subprocess.Popen([program], stdout=out, stderr=err, env=env)
    try:
        alive = lambda: proc.poll() is None  # noqa: E731
        wid = e2e.find_window(proc.pid)
        w = e2e.wait_window(proc.pid, alive)
        sizes = icon_sizes(wid)
        check(sizes == ICON_SIZES, "the window's icon sizes are %s, not %s"
              % (sorted(sizes), sorted(ICON_SIZES)))

        x, y, width, height = w.extents(w.memMsg)
        watch.shown()
        watch.menus.clear()
        subprocess.run(["xdotool", "mousemove", "--window", str(wid), str(x + width // 2),
                        str(y + height // 2), "click", "3"], check=True, timeout=e2e.HANG_BOUND)
        items = e2e.wait_for(watch.shown, "the log's context menu", alive=alive)
        missing = [name for name in want if name not in items]
        check(not missing, "under %s the context menu shows %s, not %s"
              % (locale, items, list(want)))
        subprocess.run(["xdotool", "key", "Escape"], check=True, timeout=e2e.HANG_BOUND)

        e2e.close_window(wid)
        status = proc.wait(timeout=e2e.HANG_BOUND)
        reports = e2e.sanitizer_reports(os.path.join(outdir, "program.stderr"))
        check(not reports, "sanitizer report from the program: %s" % reports)
        check(status == 0, "exit status %d after the close" % status)
        return items
    finally:
        e2e.end_program(proc)


def main(program, outdir):
    seen = []
    watch = MenuWatch()
    try:
        locpath = locale_dir(outdir)
        for locale, want in MENUS:
            items = one_locale(program, outdir, locale, want, locpath, watch)
            seen.append("%s: %s" % (locale, ", ".join(i for i in items if i)))
    except (Failure, subprocess.SubprocessError) as e:
        print("FAIL: %s" % e, file=sys.stderr)
        e2e.print_program_stderr(outdir)
        return 1
    finally:
        watch.close()
    print("PASS: the window's own icon in %s sizes; the log's menu under %s"
          % (len(ICON_SIZES), "; ".join(seen)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
