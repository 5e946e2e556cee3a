"""wine_messages.py TREE PROGRAM.exe LAUNCH.exe DLL_PATH CASE OUTDIR

Where the program's messages go on Windows, under wine64 on a display and in a prefix of
its own; LAUNCH.exe (launch.cpp) starts it as a Windows shell does and says what a user
sees. CASE:

  box         started without a console or standard handles (Explorer, a shortcut): the
              help and the version in an information box, a usage error, a --trace error
              and a start failure in an error box, one box each, with the text a console
              would show and the status it would have; a screenshot of each box
  console     started from a console whose code page cannot show Chinese: the --trace
              error names the file as typed (written as UTF-16), and the status is 2
  redirected  standard error a pipe: the --trace error and the usage error for the same
              Chinese name, both in UTF-8
  ctrl-c      started from a console, Ctrl+C there once the window shows: the clean close
              (status 0, the --trace file complete with the close in it)

TREE is the build tree; DLL_PATH the folders of
Qt's and MinGW's DLLs (Linux paths, colon-separated).
"""

import json
import os
import re
import select
import subprocess
import sys

import wine_session as ws
from wine_session import Failure, check, wait_for

sys.path.insert(0, os.path.join(ws.HERE, "..", "e2e"))
import trace_checks  # noqa: E402

NOWHERE = "C:\\没有 文件夹\\跟踪.json"
BOX_CAPTION = "Tolvane"
# (what, arguments, environment, status, error box, the text's pattern)
BOXES = [
    ("--help", ["--help"], {}, 0, False, r"Usage: .*tolvane\.exe \[options\]\n.*--trace <FILE>.*"),
    ("--version", ["--version"], {}, 0, False, r"tolvane \d+(\.\d+)+"),
    ("a usage error", ["--frobnicate"], {}, 2, True,
     r"tolvane: Unknown option 'frobnicate'\.\nUsage: .*"),
    ("a --trace error", ["--trace", NOWHERE], {}, 2, True,
     r"tolvane: --trace: cannot write %s: [^\n]+" % re.escape(NOWHERE)),
    ("a start failure", ["--trace", "t.json"], {"TOLVANE_TRACE_SLOTS": "100000000000000"}, 1, True,
     r"tolvane: --trace: no memory for a recorder of [^\n]+\n"
     r"tolvane: --trace: the run ended before the trace began: no trace was written.*"),
]


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def launch(session, launcher, how, exe, args, env=None):
    return subprocess.Popen(
        ["wine64", launcher, how, windows_path(exe)] + args, env=dict(session.env(), **(env or {})),
        cwd=session.outdir, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=open(os.path.join(session.outdir, "launch.stderr"), "ab"))


def records(proc):
    """The launcher's records up to its status line (Wine's helpers may hold the pipe
    open after it ends)."""
    buffered = b""
    while True:
        while b"\n" not in buffered:
            ready, _, _ = select.select([proc.stdout], [], [], ws.HANG_BOUND)
            check(ready, "the launcher said nothing for %.0f s (a box not found, or the "
                  "program hung)" % ws.HANG_BOUND)
            chunk = os.read(proc.stdout.fileno(), 65536)
            check(chunk, "the launcher ended without a status")
            buffered += chunk
        line, _, buffered = buffered.partition(b"\n")
        kind, _, rest = line.decode("utf-8").partition("\t")
        yield kind, rest.replace("\\n", "\n")
        if kind == "status":
            return


def box_colours(session, wid):
    """Strongly red and strongly blue pixels in the box: the error icon's red disc, the
    information icon's blue one."""
    g = session.geometry(wid)
    check(g is not None, "the box has gone")
    shot = session.screenshot()
    red = blue = 0
    for y in range(g[1], g[1] + g[3]):
        for x in range(g[0], g[0] + min(g[2], 80)):  # the icon's side, not the button
            i = (y * ws.SCREEN[0] + x) * 3
            r, gr, b = shot[i], shot[i + 1], shot[i + 2]
            red += r > 160 and gr < 90 and b < 90
            blue += b > 140 and r < 110 and gr < 150
    return red, blue


def case_box(session, exe, launcher):
    results = []
    for n, (what, args, env, status, error, pattern) in enumerate(BOXES):
        proc = launch(session, launcher, "box", exe, args, env)
        boxes = []
        got = None
        for kind, rest in records(proc):
            if kind == "box":
                caption, _, text = rest.partition("\t")
                boxes.append(text)
                check(caption == BOX_CAPTION, "%s: the box's caption is %r" % (what, caption))
                wid = wait_for(lambda: (session.x("xdotool", "search", "--onlyvisible", "--name",
                                                  "^%s$" % caption).stdout.split() or [None])[0],
                               "%s: the box on the display" % what)
                session.screenshot(os.path.join(session.outdir, "box-%d.png" % n))
                red, blue = box_colours(session, wid)
                check((red > 50) == error and (blue > 50) == (not error),
                      "%s: expected an %s icon, found %d red and %d blue pixels (box-%d.png)" % (
                          what, "error" if error else "information", red, blue, n))
                # Enter, typed, answers OK.
                r = session.x("xdotool", "mousemove", "--window", wid, "4", "4", "sleep", "0.1",
                              "key", "Return")
                check(r.returncode == 0, "xdotool: " + r.stderr)
            elif kind == "status":
                got = int(rest)
            else:
                raise Failure("%s: the launcher said %s %s" % (what, kind, rest))
        proc.wait(ws.HANG_BOUND)
        check(len(boxes) == 1, "%s: %d boxes: %s" % (what, len(boxes), boxes))
        check(re.fullmatch(pattern, boxes[0], re.S),
              "%s: the box says %r, expected /%s/" % (what, boxes[0], pattern))
        check(got == status, "%s: status %s, expected %d" % (what, got, status))
        results.append("%s (status %d)" % (what, got))
    return "one box each, as text and icon: " + ", ".join(results)


def case_console(session, exe, launcher):
    proc = launch(session, launcher, "console", exe, ["--trace", NOWHERE])
    lines = []
    status = None
    for kind, rest in records(proc):
        if kind == "console":
            lines.append(rest)
        elif kind == "status":
            status = int(rest)
    proc.wait(ws.HANG_BOUND)
    text = "\n".join(lines).strip()
    check(re.fullmatch(r"tolvane: --trace: cannot write %s: [^\n]+" % re.escape(NOWHERE), text),
          "the console shows %r" % text)
    check(status == 2, "status %s" % status)
    return "the console (code page 437) shows %r; status 2" % text


def case_redirected(session, exe, launcher):
    def run(args):
        r = subprocess.run(["wine64", exe] + args, env=session.env(), cwd=session.outdir,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=ws.HANG_BOUND)
        return r.returncode, r.stderr
    name = NOWHERE.encode("utf-8")
    status, err = run(["--trace", NOWHERE])
    check(status == 2 and err.startswith(b"tolvane: --trace: cannot write " + name + b": "),
          "the --trace error: status %d, %r" % (status, err))
    status, err = run([NOWHERE])
    check(status == 2 and err.startswith(b"tolvane: unexpected argument '" + name + b"'\r\n"),
          "the usage error: status %d, %r" % (status, err[:200]))
    return "the --trace error and the usage error name %s in UTF-8" % NOWHERE


def case_ctrl_c(session, exe, launcher):
    trace = os.path.join(session.outdir, "trace.json")
    proc = launch(session, launcher, "ctrl-c", exe, ["--trace", windows_path(trace)])
    session.program = proc
    said = []
    for kind, rest in records(proc):
        said.append((kind, rest))
        if kind == "window":
            # Drawn means the event loop runs, which begins after the handler is installed.
            wid = session.find_window()
            wait_for(lambda: session.viewable(wid) and ws.dark_extent(
                session.screenshot(), session.geometry(wid)[:2], ws.BUTTON_FACE, 60)[0] > 0,
                "the window drawn")
            proc.stdin.write(b"go\n")
            proc.stdin.flush()
    proc.wait(ws.HANG_BOUND)
    check(("window", "") in said, "the window never showed: %s" % said)
    check(said[-1] == ("status", "0"), "after Ctrl+C: %s" % said)
    check(os.path.exists(trace), "no trace: the process ended without the close")
    with open(trace, encoding="utf-8") as f:
        names = [e.get("name") for e in json.load(f)["traceEvents"]]
    check(trace_checks.WAIT in names, "the trace holds no close (%s)" % trace)
    return "Ctrl+C: the clean close, status 0, the trace complete"


CASES = {"box": case_box, "console": case_console, "redirected": case_redirected,
         "ctrl-c": case_ctrl_c}


def main(argv):
    if len(argv) != 7 or argv[5] not in CASES:
        print(__doc__, file=sys.stderr)
        return 2
    tree, exe, launcher, dll_path, case, outdir = argv[1:]
    try:
        with ws.Session(tree, outdir, dll_path) as session:
            try:
                summary = CASES[case](session, exe, launcher)
            except Failure:
                session.screenshot(os.path.join(outdir, "failure.png"))
                raise
        print("PASS wine.messages.%s: %s" % (case, summary))
        return 0
    except Failure as e:
        print("FAIL wine.messages.%s: %s (files in %s)" % (case, e, outdir), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
