#!/usr/bin/env python3
"""The Windows section of scripts/bench: the program under Wine beside its peers.

Usage: run_bench_windows.py TREE OUT_JSON [--quick] [--before EXE] [--reps N] [--seconds S]

TREE is a windows-bench build tree (the program, bench's qt_peer and bare_window built for
Windows). Each contender runs under wine64 on a display and in a Wine prefix of its own, so
each has its own wineserver, and all of them at once, in the same state: ours (the
program), ours with the portable wake (TOLVANE_WAKE=qt), the Qt-written peer, and the bare
Qt window; with --before, another build of the program too (the wake it replaces, say).
For each, CPU at rest and at Done, whole (every process of its prefix: the program,
wineserver, Wine's own services) and per thread of the program's process (CPU and wakes, a
wake being a voluntary switch, from /proc), and which threads wake per pass at Done (the
worker's pass every 10 ms: about 100 a second). Every figure checks its state first, from
the window's pixels: at rest the button is enabled and no sum is drawn, the click greys it,
and Done is the three sums drawn with the button enabled again. Prints a table and writes
the same figures to OUT_JSON; exits non-zero when a state is wrong or a goal is missed.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "wine"))

import wine_session as ws  # noqa: E402
from run_bench import form_geometry, thread_stats  # noqa: E402

PASSES_PER_S = 100.0      # the worker's pass at Done: a 10 ms sleep and one call
DONE_BOUND_S = 60.0       # a run is 7.6 s; Wine and a loaded machine slow the start
GOAL_DONE_VS_PEER = 0.9   # ours at Done, whole, against the Qt-written peer
WOKEN_PER_PASS = 0.1      # a thread woken less often than this is not woken per pass


class BenchError(Exception):
    """A figure's state was not what it claims; the run stops here."""


BUTTON, GRID, _ = form_geometry(os.path.join(HERE, "..", "ui", "uFrmMain.ui"))


def log(text):
    print(text, file=sys.stderr, flush=True)


def dll_path(tree):
    """Qt's and MinGW's runtime folders for WINEPATH, as the windows tree's tests have."""
    cache = {}
    with open(os.path.join(tree, "CMakeCache.txt")) as f:
        for line in f:
            if "=" in line and ":" in line.split("=", 1)[0]:
                key, value = line.rstrip("\n").split("=", 1)
                cache[key.split(":", 1)[0]] = value
    dirs = [os.path.join(cache["CMAKE_PREFIX_PATH"].split(";")[0], "bin")]
    compiler = None
    for entry in os.listdir(os.path.join(tree, "CMakeFiles")):
        probe = os.path.join(tree, "CMakeFiles", entry, "CMakeCXXCompiler.cmake")
        if os.path.exists(probe):
            with open(probe) as f:
                compiler = next(line.split('"')[1] for line in f
                                if line.startswith("set(CMAKE_CXX_COMPILER "))
    if compiler is None:
        raise BenchError("%s has no C++ compiler recorded: not a configured tree" % tree)
    for dll in ("libstdc++-6.dll", "libwinpthread-1.dll", "libgcc_s_seh-1.dll"):
        found = subprocess.run([compiler, "-print-file-name=" + dll],
                               capture_output=True, text=True, check=True).stdout.strip()
        if os.path.isabs(found) and os.path.dirname(found) not in dirs:
            dirs.append(os.path.dirname(found))
    return ":".join(dirs)


def process_cpu_ns(pid):
    # The process's own CPU clock: every thread, those that ended included.
    return time.clock_gettime_ns(((~pid) << 3) | 2)


def prefix_processes(prefix):
    """{pid: name} of every process of the prefix: wineserver by its name, a Windows
    program by its executable's name (argv[0])."""
    found = {}
    for pid in ws.wine_processes(prefix):
        try:
            with open("/proc/%d/comm" % pid) as f:
                comm = f.read().strip()
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode(errors="replace")
        except OSError:
            continue
        name = comm if comm.startswith("wineserver") else argv0.replace("\\", "/").rsplit("/", 1)[-1]
        found[pid] = name.lower()
    return found


class Contender:
    def __init__(self, name, exe, args=(), env=None, clicked=True):
        self.name = name
        self.exe = exe
        self.args = list(args)
        self.env = env or {}
        self.clicked = clicked
        self.session = None
        self.window = None
        self.pid = None
        self.rest = {"total": [], "program": [], "wineserver": [], "others": [], "threads": []}
        self.done = {"total": [], "program": [], "wineserver": [], "others": [], "threads": []}

    def open(self, tree, outdir, dlls):
        self.session = ws.Session(tree, os.path.join(outdir, self.name), dlls)
        self.session.__enter__()
        if self.env:
            base = self.session.env
            self.session.env = lambda: dict(base(), **self.env)

    def start(self):
        s = self.session
        s.start(self.exe, *self.args)
        self.wid = s.find_window()
        self.rest_pixels = None
        exe = os.path.basename(self.exe).lower()
        deadline = time.monotonic() + 60
        while True:
            pids = [p for p, n in prefix_processes(s.prefix).items() if n == exe]
            if len(pids) == 1:
                self.pid = pids[0]
                break
            if time.monotonic() > deadline:
                raise BenchError("%s: expected one process of %s, found %s" % (
                    self.name, exe, prefix_processes(s.prefix)))
            time.sleep(0.1)

    def pixels(self):
        """Whether the button's text is drawn dark (enabled), and the table's pixels."""
        shot = self.session.screenshot()
        g = self.session.geometry(self.wid)
        if g is None:
            raise BenchError("%s: the window has gone" % self.name)
        enabled = ws.dark_extent(shot, g[:2], ws.BUTTON_FACE, threshold=60)[0] > 0
        x, y, w, h = GRID
        grid = b"".join(shot[((g[1] + row) * ws.SCREEN[0] + g[0] + x) * 3:
                             ((g[1] + row) * ws.SCREEN[0] + g[0] + x + w) * 3]
                        for row in range(y, y + h))
        return enabled, grid

    def remember_rest(self):
        self.rest_pixels = self.pixels()
        if not self.rest_pixels[0]:
            raise BenchError("%s: the button is not enabled at rest" % self.name)

    def state(self):
        """rest, running (the button greyed) or done (the button back, the table changed)."""
        enabled, grid = self.pixels()
        if not enabled:
            return "running"
        return "rest" if grid == self.rest_pixels[1] else "done"

    def expect(self, state, what):
        now = self.state()
        if now != state:
            raise BenchError("%s: %s (the window shows %s)" % (self.name, what, now))

    def snapshot(self):
        procs = prefix_processes(self.session.prefix)
        cpu = {}
        for pid, name in procs.items():
            try:
                cpu[pid] = (name, process_cpu_ns(pid))
            except OSError:
                pass
        return time.monotonic(), cpu, thread_stats(self.pid)

    def account(self, before, after, bucket):
        t0, cpu0, threads0 = before
        t1, cpu1, threads1 = after
        seconds = t1 - t0
        parts = {"program": 0.0, "wineserver": 0.0, "others": 0.0}
        exe = os.path.basename(self.exe).lower()
        for pid in set(cpu0) & set(cpu1):
            name = cpu1[pid][0]
            ms = (cpu1[pid][1] - cpu0[pid][1]) / 1e6 / seconds
            key = "program" if pid == self.pid and name == exe else (
                "wineserver" if name.startswith("wineserver") else "others")
            parts[key] += ms
        for key, value in parts.items():
            bucket[key].append(value)
        bucket["total"].append(sum(parts.values()))
        threads = {}
        for tid in sorted(set(threads0) & set(threads1)):
            name = "UI" if tid == self.pid else threads1[tid][0]
            key, n = name, 2
            while key in threads:
                key, n = "%s#%d" % (name, n), n + 1
            threads[key] = ((threads1[tid][1] - threads0[tid][1]) / 1e6 / seconds,
                            (threads1[tid][2] - threads0[tid][2]) / seconds)
        bucket["threads"].append(threads)

    def stop(self):
        s = self.session
        if s.alive():
            s.alt_f4(self.wid)
            try:
                status = s.wait_exit(30)
            except ws.Failure:
                status = None
            if status != 0:
                raise BenchError("%s: status %s after Alt+F4" % (self.name, status))

    def close(self):
        if self.session is not None:
            self.session.__exit__(None, None, None)


def measure(contenders, seconds, bucket_name):
    before = {c.name: c.snapshot() for c in contenders}
    time.sleep(seconds)
    for c in contenders:
        c.account(before[c.name], c.snapshot(), getattr(c, bucket_name))


def per_thread(bucket):
    """The medians over the windows of each thread's CPU and wakes."""
    runs = bucket["threads"]
    names = [n for n in runs[0] if all(n in r for r in runs) and
             any(r[n][0] >= 0.005 or r[n][1] >= 0.5 for r in runs)]
    return {n: (statistics.median(r[n][0] for r in runs),
                statistics.median(r[n][1] for r in runs)) for n in names}


def worker_thread(threads):
    """The worker: the thread other than UI that wakes most."""
    others = [(wakes, n) for n, (_, wakes) in threads.items() if n != "UI"]
    return max(others)[1] if others else None


def run(args):
    tree = os.path.abspath(args.tree)
    dlls = dll_path(tree)
    outdir = os.path.join(os.path.dirname(os.path.abspath(args.out)), "windows")
    exe = lambda name: os.path.join(tree, name)  # noqa: E731
    contenders = [Contender("ours", exe("tolvane.exe")),
                  Contender("ours-qt-wake", exe("tolvane.exe"), env={"TOLVANE_WAKE": "qt"}),
                  Contender("peer", exe("qt_peer.exe")),
                  Contender("bare", exe("bare_window.exe"), clicked=False)]
    if args.before:
        contenders.insert(1, Contender("before", os.path.abspath(args.before)))
    reps = 1 if args.quick else args.reps
    seconds = 2.0 if args.quick else args.seconds
    log("Windows under Wine: %s, %d windows of %.0f s each at rest and at Done, each "
        "program on its own display and in its own prefix ..." % (
            ", ".join(c.name for c in contenders), reps, seconds))
    try:
        for c in contenders:
            c.open(tree, outdir, dlls)
        for rep in range(reps):
            for c in contenders:
                c.start()
            time.sleep(2.0)
            for c in contenders:
                c.remember_rest()
            measure(contenders, seconds, "rest")
            for c in contenders:
                c.expect("rest", "no longer at rest after the window at rest")
            clicked = [c for c in contenders if c.clicked]
            for c in clicked:
                c.session.click_button(c.wid)
                # Away from the button, which a hovering pointer would highlight.
                c.session.x("xdotool", "mousemove", "1000", "700")
            time.sleep(0.5)
            for c in clicked:
                c.expect("running", "the click started no run")
            deadline = time.monotonic() + DONE_BOUND_S
            for c in clicked:
                while c.state() != "done":
                    if time.monotonic() > deadline:
                        raise BenchError("%s: no Done within %.0f s of the click"
                                         % (c.name, DONE_BOUND_S))
                    time.sleep(0.2)
            time.sleep(1.0)
            measure(contenders, seconds, "done")
            for c in clicked:
                c.expect("done", "no longer at Done after the window at Done")
            for c in contenders:
                c.stop()
            log("  window %d of %d: at Done, ms CPU per s: %s" % (
                rep + 1, reps, ", ".join("%s %.1f" % (c.name, c.done["total"][-1])
                                         for c in contenders)))
    finally:
        for c in contenders:
            c.close()
    return contenders


def report(contenders, out, quick, load):
    med = statistics.median
    by = {c.name: c for c in contenders}
    rows = []
    for c in contenders:
        row = {"name": c.name, "samples": len(c.done["total"])}
        for state in ("rest", "done"):
            bucket = getattr(c, state)
            row[state] = {k: med(v) for k, v in bucket.items() if k != "threads"}
            row[state]["spread"] = [min(bucket["total"]), max(bucket["total"])]
            row[state]["threads"] = per_thread(bucket)
        rows.append(row)
    print("Windows under Wine: ms CPU per s (medians of %d windows): the whole prefix = the "
          "program + wineserver + Wine's other processes" % rows[0]["samples"])
    head = ("contender", "at rest", "at Done", "program", "wineserver", "others", "Done spread")
    lines = [head] + [(r["name"], "%.2f" % r["rest"]["total"], "%.2f" % r["done"]["total"],
                       "%.2f" % r["done"]["program"], "%.2f" % r["done"]["wineserver"],
                       "%.2f" % r["done"]["others"],
                       "%.1f-%.1f" % tuple(r["done"]["spread"])) for r in rows]
    widths = [max(len(line[i]) for line in lines) for i in range(len(head))]
    for line in lines:
        print("  ".join(cell.ljust(w) for cell, w in zip(line, widths)).rstrip())
    print("Per thread of the program's process at Done, ms CPU / wakes per s (wakes per pass "
          "at %d passes a second):" % PASSES_PER_S)
    woken = {}
    for r in rows:
        threads = r["done"]["threads"]
        print("  %s: %s" % (r["name"], ", ".join(
            "%s %.2f / %.0f (%.2f)" % (n, cpu, wakes, wakes / PASSES_PER_S)
            for n, (cpu, wakes) in sorted(threads.items(), key=lambda t: -t[1][1]))))
        if by[r["name"]].clicked:
            worker = worker_thread(threads)
            woken[r["name"]] = sorted(n for n, (_, wakes) in threads.items()
                                      if n not in ("UI", worker) and
                                      wakes / PASSES_PER_S >= WOKEN_PER_PASS)
    ours, peer = by["ours"].done["total"], by["peer"].done["total"]
    ratio = med(ours) / med(peer)
    goals = [("ours at Done <= %.1f x the Qt-written peer" % GOAL_DONE_VS_PEER,
              ratio <= GOAL_DONE_VS_PEER, "%.2f x (%.2f against %.2f ms/s)" % (
                  ratio, med(ours), med(peer))),
             ("no thread but the UI thread and the worker woken per pass (ours)",
              not woken["ours"], ", ".join(woken["ours"]) or "none other")]
    for name in sorted(woken):
        if name != "ours":
            print("  threads woken per pass besides UI and the worker, %s: %s" % (
                name, ", ".join(woken[name]) or "none"))
    for goal, met, value in goals:
        print("goal: %s: %s, %s" % (goal, value, "met" if met else "NOT MET"))
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    with open(out, "w") as f:
        json.dump({"load_average_at_start": load, "load_average_at_end": os.getloadavg(),
                   "contenders": rows, "woken_per_pass_besides": woken,
                   "goals": [{"goal": g, "met": m, "value": v} for g, m, v in goals]},
                  f, indent=1)
    met = sum(m for _, m, _ in goals)
    print("Windows: %d of %d goals met (load %.1f at the start, %.1f at the end); figures in "
          "%s" % (met, len(goals), load[0], os.getloadavg()[0], out))
    return quick or met == len(goals)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("tree", help="the windows-bench build tree")
    parser.add_argument("out", help="where the JSON figures go")
    parser.add_argument("--quick", action="store_true", help="one short window: a smoke check")
    parser.add_argument("--before", help="another build of the program to measure beside ours")
    parser.add_argument("--reps", type=int, default=3, help="windows at rest and at Done")
    parser.add_argument("--seconds", type=float, default=10.0, help="length of a window")
    args = parser.parse_args(argv)
    load = os.getloadavg()
    try:
        contenders = run(args)
    except (BenchError, ws.Failure, subprocess.SubprocessError) as e:
        print("run_bench_windows: %s" % e, file=sys.stderr)
        return 1
    return 0 if report(contenders, args.out, args.quick, load) else 1


if __name__ == "__main__":
    sys.exit(main())
