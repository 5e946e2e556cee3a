"""readme_test.py CHECKOUT OUTDIR

The README's own snippets, as a newcomer runs them: a fresh clone of CHECKOUT (git clone,
so only what is committed), then the snippets of "Without a desktop" and "Seeing the
hand-over" taken from the clone's README.md and run as written, in bash, in the clone.

  - "Without a desktop" starts its own Xvfb, builds and starts the program, takes a
    screenshot, presses 测试, takes another and closes the program: it must end with
    status 0, leave no Xvfb behind, and its screenshots must show the window (its size,
    its grey face, the button) and the log filling in after the press.
  - "Seeing the hand-over" runs on this test's own display; the test does what the
    snippet's comment asks of the user (click, wait for Done, click again, close) with a
    real mouse and the window manager's close, then the snippet draws the picture: a PNG
    with the trace's spans and hand-overs.

Afterwards the clone holds no file that git does not ignore. The clone and the
screenshots stay in OUTDIR. The build inside uses 4 processors.
"""

import os
import re
import shutil
import signal
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
e2e_dir = os.path.join(here, "..", "e2e")
sys.path.insert(0, e2e_dir)
import own_display  # noqa: E402

if __name__ == "__main__":
    own_display.reexec(__doc__, 2, outdir=2)

import tolvane_e2e as e2e  # noqa: E402
from tolvane_e2e import Failure, check  # noqa: E402

# The first snippet builds the program from nothing.
BUILD_BOUND = 1500
WINDOW = (570, 534)  # the window's size; without a window manager it sits at 0,0
BUTTON = (432, 80, 75, 25)
LOG = (8, 232, 249, 291)


def snippet(readme, heading):
    """The first ```sh block after the heading, as the README has it."""
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    at = text.find("\n" + heading + "\n")
    check(at >= 0, "README.md has no heading %r" % heading)
    m = re.search(r"\n```sh\n(.*?)\n```\n", text[at:], re.S)
    check(m is not None, "no sh snippet under %r" % heading)
    return m.group(1) + "\n"


def four_processors():
    """The build in the snippet uses nproc processors: give it four."""
    cpus = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, cpus[:4])
    os.setsid()


def run_snippet(code, clone, outdir, name, env, bound):
    path = os.path.join(outdir, name + ".sh")
    with open(path, "w", encoding="utf-8") as f:
        f.write(code)
    log = open(os.path.join(outdir, name + ".log"), "wb")
    return subprocess.Popen(["bash", path], cwd=clone, env=env, stdout=log,
                            stderr=subprocess.STDOUT, preexec_fn=four_processors), bound


def finish(proc, bound, what, outdir, name):
    try:
        status = proc.wait(timeout=bound)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        raise Failure("%s did not end within %d s" % (what, bound))
    if status != 0:
        with open(os.path.join(outdir, name + ".log"), errors="replace") as f:
            tail = f.read()[-3000:]
        raise Failure("%s ended with status %d:\n%s" % (what, status, tail))


def pixels(png, x, y, w, h):
    """The region's distinct colours and its mean brightness (0..1), as ImageMagick sees it."""
    out = subprocess.run(["convert", png, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage",
                          "-format", "%k %[fx:mean]", "info:"], capture_output=True, text=True,
                         check=True, timeout=60).stdout.split()
    return int(out[0]), float(out[1])


def check_screenshots(shots):
    start, running = (os.path.join(shots, n) for n in ("start.png", "running.png"))
    for png in (start, running):
        check(os.path.exists(png), "the snippet wrote no %s" % png)
        size = subprocess.run(["identify", "-format", "%w %h", png], capture_output=True,
                              text=True, check=True, timeout=60).stdout.split()
        check(size == ["800", "600"], "%s is %s, not the 800x600 screen" % (png, size))
        # The window: a light grey face with controls on it, and the black screen beside it.
        colours, mean = pixels(png, 0, 0, *WINDOW)
        check(colours > 20 and mean > 0.7, "%s shows no window (%d colours, mean %.2f)"
              % (png, colours, mean))
        colours, mean = pixels(png, WINDOW[0] + 10, 0, 800 - WINDOW[0] - 10, 600)
        check(colours == 1 and mean < 0.05, "%s: the window is not alone at 0,0" % png)
        check(pixels(png, *BUTTON)[0] > 10, "%s shows no button" % png)
    # The press started a run: its log lines are there.
    diff = subprocess.run(["compare", "-metric", "AE", "-crop", "%dx%d+%d+%d" % (
        LOG[2], LOG[3], LOG[0], LOG[1]), start, running, "null:"], capture_output=True,
        text=True, timeout=60).stderr.split()[0]
    check(float(diff) > 50, "the log looks the same before and after the press (%s pixels)"
          % diff)


def hand_over(clone, outdir):
    """Runs "Seeing the hand-over" on this display, doing what its comment says."""
    code = snippet(os.path.join(clone, "README.md"), "### Seeing the hand-over")
    lines = [line for line in code.splitlines() if line.strip()]
    check(len(lines) == 2 and "--trace" in lines[0] and "trace-picture" in lines[1],
          "the snippet is not a traced run and its picture: %s" % lines)
    trace = lines[0].split("--trace", 1)[1].split()[0]
    picture = lines[1].split()[-1]
    proc, bound = run_snippet(code, clone, outdir, "hand-over", e2e.program_env(), 600)
    try:
        wid = int(subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                                  "^%s$" % e2e.CAPTION], capture_output=True, text=True,
                                 timeout=e2e.HANG_BOUND, check=True).stdout.split()[0])
        pid = int(subprocess.run(["xdotool", "getwindowpid", str(wid)], capture_output=True,
                                 text=True, check=True, timeout=60).stdout)
        alive = lambda: proc.poll() is None  # noqa: E731
        w = e2e.wait_window(pid, alive)
        e2e.check_start(w)
        for runs in (1, 2):
            e2e.click_button(wid, w)
            e2e.wait_for(lambda: e2e.is_done(w.snapshot(), runs),
                         "Done after click %d" % runs, alive=alive)
        e2e.close_window(wid)
        finish(proc, bound, "the snippet of Seeing the hand-over", outdir, "hand-over")
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    with open(os.path.join(outdir, "hand-over.log"), errors="replace") as f:
        said = f.read()
    m = re.search(r"trace-picture: (\d+) spans, (\d+) hand-overs from (\S+) drawn in (\S+)",
                  said)
    check(m is not None, "trace-picture said nothing of a picture:\n%s" % said[-2000:])
    check(int(m.group(1)) >= 24 and int(m.group(2)) >= 24,
          "the picture holds too little of two runs: %s" % m.group(0))
    png = os.path.join(clone, picture)
    with open(png, "rb") as f:
        check(f.read(8) == b"\x89PNG\r\n\x1a\n", "%s is no PNG" % png)
    check(os.path.getsize(os.path.join(clone, trace)) > 10000, "the trace is too small")
    return m.group(0)


def main(checkout, outdir):
    clone = os.path.join(outdir, "clone")
    tmp = os.path.join(outdir, "tmp")
    for path in (clone, tmp):
        shutil.rmtree(path, ignore_errors=True)
    os.makedirs(tmp)
    try:
        subprocess.run(["git", "clone", "--quiet", "--no-hardlinks", checkout, clone],
                       check=True, timeout=300)
        code = snippet(os.path.join(clone, "README.md"), "### Without a desktop")
        # As a newcomer on a server: no display named; TMPDIR tells where mktemp puts shots.
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        env["TMPDIR"] = tmp
        proc, bound = run_snippet(code, clone, outdir, "without-a-desktop", env, BUILD_BOUND)
        finish(proc, bound, "the snippet of Without a desktop", outdir, "without-a-desktop")
        session = lambda: subprocess.run(["pgrep", "-s", str(proc.pid)],  # noqa: E731
                                         capture_output=True, text=True).stdout.split()
        try:
            e2e.wait_for(lambda: not session(), "the snippet's processes to end", bound=30)
        except Failure:
            raise Failure("the snippet left processes running: %s" % session())
        shots = [os.path.join(tmp, d) for d in os.listdir(tmp)]
        check(len(shots) == 1, "expected one folder of screenshots in %s: %s" % (tmp, shots))
        check_screenshots(shots[0])

        said = hand_over(clone, outdir)

        untracked = subprocess.run(["git", "status", "--porcelain"], cwd=clone, check=True,
                                   capture_output=True, text=True, timeout=60).stdout
        check(not untracked.strip(), "the snippets left files in the checkout:\n" + untracked)
    except (Failure, subprocess.SubprocessError, OSError) as e:
        print("FAIL: %s" % e, file=sys.stderr)
        return 1
    print("PASS: on a fresh clone, Without a desktop built, showed and pressed the window "
          "(screenshots in %s); Seeing the hand-over: two runs, closed, %s" % (shots[0], said))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
