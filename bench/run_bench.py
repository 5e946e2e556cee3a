#!/usr/bin/env python3
"""run_bench.py BUILD_DIR OUT_JSON [--quick] [--only NAME[,NAME...]]

Runs every benchmark program in BUILD_DIR/bench (and the program BUILD_DIR/tolvane),
each figure beside its peer and floor from the same run, prints one table and writes the
same rows to OUT_JSON. --quick runs each contender once (a smoke check, no figures).
--only measures the named figures alone (and any measured in the same run as them).
"""

import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

BUILD, OUT = sys.argv[1], sys.argv[2]
QUICK = "--quick" in sys.argv[3:]
FIGURES = ("sync_round_trip", "queued_glib", "sync_round_trip_one_cpu", "queued_unix",
           "count_pacing", "whole_run", "ui_latency_p99", "ui_stall_max", "start_to_window",
           "peak_rss", "close_to_exit", "idle_cpu", "done_cpu")
ONLY = None
if "--only" in sys.argv[3:]:
    ONLY = set(sys.argv[sys.argv.index("--only") + 1].split(","))
    if not ONLY <= set(FIGURES):
        raise SystemExit("run_bench: no figure named %s" % ", ".join(sorted(ONLY - set(FIGURES))))
BENCH = os.path.join(BUILD, "bench")
PROGRAM = os.path.join(BUILD, "tolvane")
BARE = os.path.join(BENCH, "bare_window")
PROBE = os.path.join(BENCH, "window_probe")

REPS = 1 if QUICK else 7          # micro benchmarks
LONG_REPS = 1 if QUICK else 5     # whole runs and CPU windows
START_REPS = 2 if QUICK else 12   # starts of each window
CPU_SECONDS = 1.0 if QUICK else 10.0
RUN_SECONDS = 9.5                 # a whole run is about 7.6 s; Done follows

rows = []
RUNTIME = tempfile.mkdtemp(prefix="tolvane-bench-")
os.chmod(RUNTIME, 0o700)


def wanted(*names):
    return ONLY is None or not ONLY.isdisjoint(names)


def log(text):
    print(text, file=sys.stderr, flush=True)


def spread(values):
    return [min(values), max(values)]


def add(name, unit, ours, peer, floor, goal_peer, goal_floor, met=None, note=""):
    """ours, peer and floor are lists of samples; the medians are reported."""
    o = statistics.median(ours)
    p = statistics.median(peer) if peer else None
    f = statistics.median(floor) if floor else None
    rp = o / p if p else None
    rf = o / f if f else None
    if met is None:
        met = ((goal_peer is None or (rp is not None and rp <= goal_peer)) and
               (goal_floor is None or (rf is not None and rf <= goal_floor)))
    rows.append({"name": name, "unit": unit, "ours": o, "peer": p, "floor": f,
                 "ratio_peer": rp, "ratio_floor": rf, "goal_peer": goal_peer,
                 "goal_floor": goal_floor, "met": bool(met), "spread": spread(ours),
                 "note": note})


# --- Google Benchmark programs -------------------------------------------------------

def gbench(program, reps, env=None, prefix=(), filt=None):
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
        out = f.name
    cmd = list(prefix) + [program, "--benchmark_repetitions=%d" % reps,
                          "--benchmark_enable_random_interleaving=true",
                          "--benchmark_out=" + out, "--benchmark_out_format=json"]
    if filt:
        cmd.append("--benchmark_filter=" + filt)
    full_env = dict(os.environ, QT_QPA_PLATFORM="offscreen", **(env or {}))
    subprocess.run(cmd, env=full_env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    with open(out) as f:
        data = json.load(f)
    os.unlink(out)
    samples = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"].split("/")[0]
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        samples.setdefault(name, []).append(b["real_time"] * scale)
    return samples


def per_item_us(seconds, count):
    return [s / count * 1e6 for s in seconds]


def cross_thread():
    if wanted("sync_round_trip", "queued_glib"):
        log("cross-thread calls, glib dispatcher ...")
        s = gbench(os.path.join(BENCH, "crossthread_bench"), REPS)
        add("sync_round_trip", "us per call",
            per_item_us(s["BM_RoundTrip_Synchronize"], 2000),
            per_item_us(s["BM_RoundTrip_QtBlockingQueued"], 2000),
            per_item_us(s["BM_RoundTrip_BareHandshake"], 2000), 1.0, 1.1)
        add("queued_glib", "ns per procedure",
            [x * 1e3 for x in per_item_us(s["BM_Queued_Queue"], 1000000)],
            [x * 1e3 for x in per_item_us(s["BM_Queued_QtQueued"], 1000000)],
            [x * 1e3 for x in per_item_us(s["BM_Queued_PlainDrain"], 1000000)], 0.2, 1.5)

    if wanted("sync_round_trip_one_cpu"):
        cpu = sorted(os.sched_getaffinity(0))[-1]
        log("cross-thread round trip on CPU %d alone ..." % cpu)
        s = gbench(os.path.join(BENCH, "crossthread_bench"), REPS,
                   prefix=("taskset", "-c", str(cpu)), filt="RoundTrip")
        add("sync_round_trip_one_cpu", "us per call",
            per_item_us(s["BM_RoundTrip_Synchronize"], 2000),
            per_item_us(s["BM_RoundTrip_QtBlockingQueued"], 2000),
            per_item_us(s["BM_RoundTrip_BareHandshake"], 2000), 1.0, 1.3)

    if wanted("queued_unix"):
        log("queued procedures, Qt's own dispatcher (QT_NO_GLIB=1) ...")
        s = gbench(os.path.join(BENCH, "crossthread_bench"), REPS, env={"QT_NO_GLIB": "1"},
                   filt="Queued")
        add("queued_unix", "ns per procedure",
            [x * 1e3 for x in per_item_us(s["BM_Queued_Queue"], 1000000)],
            [x * 1e3 for x in per_item_us(s["BM_Queued_QtQueued"], 1000000)],
            [x * 1e3 for x in per_item_us(s["BM_Queued_PlainDrain"], 1000000)], 0.2, 1.5)


def pacing():
    if not wanted("count_pacing"):
        return
    log("count pacing ...")
    s = gbench(os.path.join(BENCH, "pacing_bench"), REPS)
    add("count_pacing", "ms per count of 100",
        [x * 1e3 for x in s["BM_CountPacing_DoCount"]], None,
        [x * 1e3 for x in s["BM_CountPacing_KernelPeriod"]], None, 1.01)


def window():
    if not wanted("whole_run", "ui_latency_p99", "ui_stall_max"):
        return
    log("whole runs of the real window, offscreen ...")
    out = subprocess.run([os.path.join(BENCH, "window_bench"), "--reps", str(LONG_REPS)],
                         env=dict(os.environ, QT_QPA_PLATFORM="offscreen"), check=True,
                         capture_output=True, text=True).stdout
    reps = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    add("whole_run", "s click to Done", [r["run_s"] for r in reps], None,
        [r["floor_s"] for r in reps], None, 1.01)
    add("ui_latency_p99", "ms late, 1 ms timer", [r["run_p99_late_ms"] for r in reps],
        [r["rest_p99_late_ms"] for r in reps], None, 1.2, None)
    busy = [r["run_max_busy_ms"] for r in reps]
    add("ui_stall_max", "ms longest UI-thread stretch", busy,
        [r["rest_max_busy_ms"] for r in reps], None, None, None, met=max(busy) <= 5.0,
        note="ours <= 5 ms (UI thread CPU in one timer gap); wall gaps run %.1f, rest %.1f ms"
        % (max(r["run_max_gap_ms"] for r in reps), max(r["rest_max_gap_ms"] for r in reps)))


# --- Programs under Xvfb -------------------------------------------------------------

def start_xvfb():
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24",
                             "-dpi", "96", "-nolisten", "tcp"], pass_fds=(w,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip()
    if not number:
        raise SystemExit("run_bench: Xvfb did not start")
    return xvfb, ":" + number


def x_env(display):
    env = {k: v for k, v in os.environ.items()
           if k not in ("QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY")}
    env["DISPLAY"] = display
    env["QT_QPA_PLATFORM"] = "xcb"
    env["XDG_RUNTIME_DIR"] = RUNTIME
    return env


def starts(env):
    log("start to window, peak memory and close to exit, %d alternated starts ..." % START_REPS)
    got = {PROGRAM: [], BARE: []}
    for prog in (PROGRAM, BARE):  # warm the page cache; not counted
        subprocess.run([PROBE, prog], env=env, check=True, capture_output=True)
    for i in range(START_REPS):
        for prog in ((PROGRAM, BARE) if i % 2 == 0 else (BARE, PROGRAM)):
            out = subprocess.run([PROBE, prog], env=env, check=True, capture_output=True,
                                 text=True).stdout
            got[prog].append(json.loads(out))
    ours, bare = got[PROGRAM], got[BARE]
    add("start_to_window", "ms fork to MapNotify", [r["start_ms"] for r in ours],
        [r["start_ms"] for r in bare], None, 1.10, None)
    add("peak_rss", "MiB VmHWM", [r["hwm_kb"] / 1024 for r in ours],
        [r["hwm_kb"] / 1024 for r in bare], None, 1.05, None)
    oc = statistics.median(r["close_ms"] for r in ours)
    pc = statistics.median(r["close_ms"] for r in bare)
    add("close_to_exit", "ms WM_DELETE_WINDOW to exit", [r["close_ms"] for r in ours],
        [r["close_ms"] for r in bare], None, None, None, met=oc - pc <= 15.0,
        note="ours - peer = %.1f ms, goal <= 15 ms" % (oc - pc))


def cpu_ns(pid):
    # The process's own CPU clock (what clock_getcpuclockid gives): every thread, those
    # that have ended included, in nanoseconds.
    return time.clock_gettime_ns(((~pid) << 3) | 2)


def window_id(pid, env):
    out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(pid),
                          "--name", "Tolvane"], env=env, check=True, capture_output=True,
                         text=True, timeout=30).stdout.split()
    return out[0]


def cpu(env):
    log("CPU at rest and in Done, %d windows of %.0f s ..." % (LONG_REPS, CPU_SECONDS))
    idle = {"ours": [], "bare": [], "floor": []}
    done = {"ours": [], "bare": [], "floor": []}
    for _ in range(LONG_REPS):
        # Side by side: the three run at once, so each window sees the same machine.
        procs = {"ours": subprocess.Popen([PROGRAM], env=env),
                 "bare": subprocess.Popen([BARE], env=env),
                 "floor": subprocess.Popen([BARE, "--sleeper"], env=env)}
        try:
            wid = {k: window_id(p.pid, env) for k, p in procs.items()}
            time.sleep(1.0)
            for bucket, seconds in ((idle, CPU_SECONDS), (None, None), (done, CPU_SECONDS)):
                if bucket is None:
                    # Press the button as a user does (the pointer, through XTEST); Done
                    # follows the whole run.
                    subprocess.run(["xdotool", "mousemove", "--window", wid["ours"], "469", "92",
                                    "click", "1"], env=env, check=True)
                    time.sleep(RUN_SECONDS)
                    continue
                before = {k: (cpu_ns(p.pid), time.monotonic()) for k, p in procs.items()}
                time.sleep(seconds)
                for k, p in procs.items():
                    ns, t = before[k]
                    bucket[k].append((cpu_ns(p.pid) - ns) / 1e6 / (time.monotonic() - t))
        finally:
            for p in procs.values():
                p.send_signal(signal.SIGTERM)
            for p in procs.values():
                p.wait(timeout=30)
    add("idle_cpu", "ms CPU per s", idle["ours"], idle["bare"], idle["floor"], None, 1.2)
    add("done_cpu", "ms CPU per s", done["ours"], done["bare"], done["floor"], None, 2.5)


def fmt(x, digits=3):
    if x is None:
        return "-"
    return ("%." + str(digits) + "g") % x


def table():
    head = ["figure", "unit", "ours", "peer", "floor", "ours/peer", "ours/floor", "spread",
            "goal", "met?"]
    lines = []
    for r in rows:
        goal = []
        if r["goal_peer"] is not None:
            goal.append("peer<=%g" % r["goal_peer"])
        if r["goal_floor"] is not None:
            goal.append("floor<=%g" % r["goal_floor"])
        if r["note"]:
            goal.append(r["note"])
        lines.append([r["name"], r["unit"], fmt(r["ours"], 4), fmt(r["peer"], 4),
                      fmt(r["floor"], 4), fmt(r["ratio_peer"]), fmt(r["ratio_floor"]),
                      "%s-%s" % (fmt(r["spread"][0]), fmt(r["spread"][1])), "; ".join(goal),
                      "yes" if r["met"] else "NO"])
    widths = [max(len(str(c)) for c in col) for col in zip(head, *lines)]
    for line in [head] + lines:
        print("  ".join(str(c).ljust(w) for c, w in zip(line, widths)).rstrip())


def main():
    t0 = time.monotonic()
    cross_thread()
    pacing()
    window()
    on_x = [wanted("start_to_window", "peak_rss", "close_to_exit"),
            wanted("idle_cpu", "done_cpu")]
    if any(on_x):
        xvfb, display = start_xvfb()
        try:
            env = x_env(display)
            if on_x[0]:
                starts(env)
            if on_x[1]:
                cpu(env)
        finally:
            xvfb.terminate()
            xvfb.wait()
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        json.dump([{k: v for k, v in r.items() if k != "note"} for r in rows], f, indent=1)
    table()
    met = sum(r["met"] for r in rows)
    print("%d of %d goals met in %.0f s; figures in %s" % (met, len(rows), time.monotonic() - t0,
                                                            OUT))


main()
