#!/usr/bin/env python3
"""Measures the program beside its peers and floors, all in one run.

Usage: run_bench.py BUILD_DIR OUT_JSON [--quick] [--only NAME[,NAME...]] [--seed N]

Runs every benchmark program in BUILD_DIR/bench and the program BUILD_DIR/tolvane, each
figure beside its peer (Qt's own calls, or the same window written with Qt alone) and its
floor from the same run, prints one table and writes the same rows to OUT_JSON. Every
figure first checks the state it claims (a run started, Done was reached, the window is
mapped where the click goes; for CPU at rest and at Done, every program with the focus in
its log, the same text in it and the window unfocused) and the run stops with an error
otherwise.

--quick runs each contender once (a smoke check, no figures). --only measures the named
figures alone (and any measured in the same step as them). --seed draws the moments of
the closes at random moments.
"""

import argparse
import json
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ElementTree

FIGURES = ("sync_round_trip_spaced", "sync_round_trip_spaced_fallback_wake", "sync_round_trip",
           "sync_round_trip_one_cpu", "queued_glib", "queued_unix", "count_pacing", "whole_run",
           "ui_latency_p99", "ui_stall_max", "start_to_window", "peak_rss", "close_to_exit",
           "idle_cpu", "done_cpu", "done_cpu_focused", "peer_close_hangs")

SCREEN = (1024, 768)
POINTER_AWAY = (1000, 700)  # on the root, outside every window at the origin
RUN_S = 7.6                 # a whole run: 1499 addends of 5 ms and three passes of 10 ms
DONE_BOUND_S = 40.0         # past this after the click, no Done is a failure
CLOSE_BOUND_MS = 10000      # a close during a count waits for its end, at most 4.5 s
CLOSE_TRIALS = 20
CLOSE_LANES = 5             # closes run on this many displays at once per program


class BenchError(Exception):
    """A figure's state was not what it claims; the run stops here."""


def log(text):
    print(text, file=sys.stderr, flush=True)


class Results:
    def __init__(self):
        self.rows = []

    def add(self, name, unit, ours, peer, floor, goal_peer, goal_floor, met=None, note=""):
        """ours, peer and floor are lists of samples; the medians are reported."""
        o = statistics.median(ours)
        p = statistics.median(peer) if peer else None
        f = statistics.median(floor) if floor else None
        rp = o / p if p else None
        rf = o / f if f else None
        if met is None:
            met = ((goal_peer is None or (rp is not None and rp <= goal_peer)) and
                   (goal_floor is None or (rf is not None and rf <= goal_floor)))
        groups = [g for g in (two_groups("ours", ours), two_groups("peer", peer),
                              two_groups("floor", floor)) if g]
        self.rows.append({"name": name, "unit": unit, "ours": o, "peer": p, "floor": f,
                          "ratio_peer": rp, "ratio_floor": rf, "goal_peer": goal_peer,
                          "goal_floor": goal_floor, "met": bool(met),
                          "spread": [min(ours), max(ours)], "samples": len(ours),
                          "groups": "; ".join(groups), "note": note})


def two_groups(who, samples):
    """Names the two groups where the sorted samples fall apart by a third or more."""
    values = sorted(v for v in (samples or []) if v > 0)
    if len(values) < 4:
        return ""
    ratio, cut = max((values[i + 1] / values[i], i + 1) for i in range(len(values) - 1))
    if ratio < 1.33 or cut < 2 or len(values) - cut < 2:
        return ""
    low, high = values[:cut], values[cut:]
    return "%s in two groups: %d at %s-%s, %d at %s-%s" % (
        who, len(low), fmt(low[0]), fmt(low[-1]), len(high), fmt(high[0]), fmt(high[-1]))


class Bench:
    def __init__(self, args):
        self.only = args.only
        self.quick = args.quick
        self.seed = args.seed
        self.results = Results()
        bench = os.path.join(args.build, "bench")
        self.crossthread = os.path.join(bench, "crossthread_bench")
        self.pacing = os.path.join(bench, "pacing_bench")
        self.window_bench = os.path.join(bench, "window_bench")
        self.timer = os.path.join(bench, "lifecycle_timer")
        self.program = os.path.join(args.build, "tolvane")
        self.peer = os.path.join(bench, "qt_peer")
        self.bare = os.path.join(bench, "bare_window")
        self.floors = os.path.join(bench, "handover_floor")
        self.reps = 1 if args.quick else 7          # micro benchmarks
        self.long_reps = 1 if args.quick else 5     # whole runs and CPU windows
        self.start_reps = 2 if args.quick else 12   # starts of each window
        self.close_trials = 2 if args.quick else CLOSE_TRIALS
        self.cpu_seconds = 1.0 if args.quick else 10.0
        self.runtime = tempfile.mkdtemp(prefix="tolvane-bench-")
        os.chmod(self.runtime, 0o700)
        self.button, self.grid, self.log = form_geometry(args.form)
        self.displays = []

    def wanted(self, *names):
        return self.only is None or not self.only.isdisjoint(names)

    # --- Google Benchmark programs ---------------------------------------------------

    def gbench(self, program, env=None, prefix=(), filt=None):
        """Runs a Google Benchmark program; returns {name: [seconds per call]} and its
        context. A benchmark whose iteration makes many calls states how many in its
        "calls" counter; the others time one thing per iteration."""
        with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
            out = f.name
        cmd = list(prefix) + [program, "--benchmark_repetitions=%d" % self.reps,
                              "--benchmark_enable_random_interleaving=true",
                              "--benchmark_out=" + out, "--benchmark_out_format=json"]
        if filt:
            cmd.append("--benchmark_filter=" + filt)
        full_env = dict(os.environ, QT_QPA_PLATFORM="offscreen", **(env or {}))
        subprocess.run(cmd, env=full_env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=1800)
        with open(out) as f:
            data = json.load(f)
        os.unlink(out)
        per_call = {}
        counters = {}
        for b in data["benchmarks"]:
            if b.get("run_type") != "iteration":
                continue
            name = b["run_name"].split("/")[0]
            scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
            per_call.setdefault(name, []).append(b["real_time"] * scale / b.get("calls", 1.0))
            counters.setdefault(name, []).append(b)
        return per_call, counters, data["context"]

    def cross_thread(self):
        r = self.results
        if self.wanted("sync_round_trip_spaced", "sync_round_trip", "queued_glib"):
            log("cross-thread calls, glib dispatcher ...")
            s, counters, context = self.gbench(self.crossthread)
            r.add("sync_round_trip_spaced", "us per call, 2 ms apart",
                  us(s["BM_RoundTripSpaced_Synchronize"]),
                  us(s["BM_RoundTripSpaced_QtBlockingQueued"]),
                  us(s["BM_RoundTripSpaced_MinimalQt"]), 1.0, None,
                  note="floor: (a), an eventfd watched by a QSocketNotifier, the answer by "
                  "futex; " + spaced_note(counters) + "; wake: %s" % wake_label(context, None))
            self.default_context = context
            self.spaced_cpu_us = {
                name: statistics.median(b["caller_cpu_us"] + b["server_cpu_us"]
                                        for b in counters[name])
                for name in ("BM_RoundTripSpaced_Synchronize",
                             "BM_RoundTripSpaced_QtBlockingQueued",
                             "BM_RoundTripSpaced_BareHandshake")}
            r.add("sync_round_trip", "us per call, back to back (best case)",
                  us(s["BM_RoundTrip_Synchronize"]), us(s["BM_RoundTrip_QtBlockingQueued"]),
                  us(s["BM_RoundTrip_BareHandshake"]), 1.0, 1.1)
            r.add("queued_glib", "ns per procedure", ns(s["BM_Queued_Queue"]),
                  ns(s["BM_Queued_QtQueued"]), ns(s["BM_Queued_PlainDrain"]), 0.2, 1.5)

        if self.wanted("sync_round_trip_spaced_fallback_wake"):
            log("spaced round trips with TOLVANE_WAKE=qt ...")
            s, counters, context = self.gbench(self.crossthread, env={"TOLVANE_WAKE": "qt"},
                                               filt="RoundTripSpaced")
            default = getattr(self, "default_context", None)
            r.add("sync_round_trip_spaced_fallback_wake", "us per call, 2 ms apart",
                  us(s["BM_RoundTripSpaced_Synchronize"]),
                  us(s["BM_RoundTripSpaced_QtBlockingQueued"]),
                  us(s["BM_RoundTripSpaced_MinimalQt"]), None, None,
                  note="reported, no goal; floor: (a); " + spaced_note(counters) +
                  "; wake: %s" % wake_label(context, default))

        if self.wanted("sync_round_trip_one_cpu"):
            cpu = sorted(os.sched_getaffinity(0))[-1]
            log("cross-thread round trip on CPU %d alone ..." % cpu)
            s, _, _ = self.gbench(self.crossthread, prefix=("taskset", "-c", str(cpu)),
                                  filt="RoundTrip_")
            r.add("sync_round_trip_one_cpu", "us per call, back to back, one CPU",
                  us(s["BM_RoundTrip_Synchronize"]), us(s["BM_RoundTrip_QtBlockingQueued"]),
                  us(s["BM_RoundTrip_BareHandshake"]), 1.0, 1.3)

        if self.wanted("queued_unix"):
            log("queued procedures, Qt's own dispatcher (QT_NO_GLIB=1) ...")
            s, _, _ = self.gbench(self.crossthread, env={"QT_NO_GLIB": "1"}, filt="Queued")
            r.add("queued_unix", "ns per procedure", ns(s["BM_Queued_Queue"]),
                  ns(s["BM_Queued_QtQueued"]), ns(s["BM_Queued_PlainDrain"]), 0.2, 1.5)

    def count_pacing(self):
        if not self.wanted("count_pacing"):
            return
        log("count pacing ...")
        s, _, _ = self.gbench(self.pacing)
        self.results.add("count_pacing", "ms per count of 100",
                         [x * 1e3 for x in s["BM_CountPacing_DoCount"]], None,
                         [x * 1e3 for x in s["BM_CountPacing_KernelPeriod"]], None, 1.01)

    # --- Whole runs, offscreen ----------------------------------------------------------

    def window_runs(self):
        if not self.wanted("whole_run", "ui_latency_p99", "ui_stall_max"):
            return
        log("whole runs of our window and the Qt-written peer, offscreen, %d each ..."
            % self.long_reps)
        got = {"ours": [], "peer": []}
        for i in range(self.long_reps):
            for who in (("ours", "peer") if i % 2 == 0 else ("peer", "ours")):
                cmd = [self.window_bench, "--reps", "1"] + (["--peer"] if who == "peer" else [])
                done = subprocess.run(cmd, env=dict(os.environ, QT_QPA_PLATFORM="offscreen",
                                                    XDG_RUNTIME_DIR=self.runtime),
                                      capture_output=True, text=True, timeout=120)
                if done.returncode != 0:
                    raise BenchError("window_bench (%s): %s" % (who, done.stderr.strip()))
                got[who] += [json.loads(line) for line in done.stdout.splitlines()
                             if line.startswith("{")]
        ours, peer = got["ours"], got["peer"]
        r = self.results
        r.add("whole_run", "s click to Done", [x["run_s"] for x in ours],
              [x["run_s"] for x in peer], [x["floor_s"] for x in ours], 1.05, 1.01)
        r.add("ui_latency_p99", "ms late, 1 ms timer, during a run",
              [x["run_p99_late_ms"] for x in ours], [x["run_p99_late_ms"] for x in peer],
              [x["rest_p99_late_ms"] for x in ours], 1.05, None,
              note="floor: our window after the run, no run going")
        busy = [x["run_max_busy_ms"] for x in ours]
        r.add("ui_stall_max", "ms longest UI-thread stretch", busy,
              [x["run_max_busy_ms"] for x in peer], None, None, None, met=max(busy) <= 5.0,
              note="ours <= 5 ms (UI thread CPU in one timer gap); wall gaps run %.1f, "
              "peer %.1f ms" % (max(x["run_max_gap_ms"] for x in ours),
                                max(x["run_max_gap_ms"] for x in peer)))

    # --- Programs under Xvfb, one window per display -----------------------------------

    def start_xvfb(self):
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0",
                                 "%dx%dx24" % SCREEN, "-dpi", "96", "-nolisten", "tcp", "-noreset"],
                                pass_fds=(w,), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise BenchError("Xvfb did not start")
        self.displays.append(xvfb)
        return x_env(":" + number, self.runtime)

    def stop_xvfbs(self):
        for xvfb in self.displays:
            xvfb.terminate()
        for xvfb in self.displays:
            xvfb.wait()
        self.displays = []

    def starts(self):
        if not self.wanted("start_to_window", "peak_rss", "close_to_exit"):
            return
        log("start to window, peak memory and close to exit, %d rotated starts of each ..."
            % self.start_reps)
        env = self.start_xvfb()
        progs = (self.program, self.peer, self.bare)
        got = {p: [] for p in progs}
        for prog in progs:  # warm the page cache; not counted
            self.timed_life(prog, env)
        for i in range(self.start_reps):
            for prog in progs[i % 3:] + progs[:i % 3]:
                got[prog].append(self.timed_life(prog, env))
        ours, peer, bare = got[self.program], got[self.peer], got[self.bare]
        r = self.results
        r.add("start_to_window", "ms fork to MapNotify", [x["start_ms"] for x in ours],
              [x["start_ms"] for x in peer], [x["start_ms"] for x in bare], 1.05, None,
              note="floor: bare window, no worker")
        r.add("peak_rss", "MiB VmHWM", [x["hwm_kb"] / 1024 for x in ours],
              [x["hwm_kb"] / 1024 for x in peer], [x["hwm_kb"] / 1024 for x in bare], 1.05,
              None, note="floor: bare window, no worker")
        oc = statistics.median(x["close_ms"] for x in ours)
        bc = statistics.median(x["close_ms"] for x in bare)
        r.add("close_to_exit", "ms WM_DELETE_WINDOW to exit, at rest",
              [x["close_ms"] for x in ours], [x["close_ms"] for x in peer],
              [x["close_ms"] for x in bare], None, None, met=oc - bc <= 15.0,
              note="ours - floor (bare window) = %.1f ms, goal <= 15 ms" % (oc - bc))

    def timed_life(self, prog, env):
        done = subprocess.run([self.timer, prog], env=env, capture_output=True, text=True,
                              timeout=90)
        result = json.loads(done.stdout) if done.stdout.startswith("{") else None
        if done.returncode != 0 or not result or result["hung"]:
            raise BenchError("%s did not start and close cleanly: %s %s"
                             % (os.path.basename(prog), done.stdout.strip(), done.stderr.strip()))
        return result

    def cpu(self):
        if not self.wanted("idle_cpu", "done_cpu", "done_cpu_focused"):
            return
        log("CPU at rest and at Done, %d windows of %.0f s, each window on its own display ..."
            % (self.long_reps, self.cpu_seconds))
        # The windows, each on its own display: ours, the Qt-written peer, the bare window
        # with a sleeping thread (the floor at rest) and (a), the minimal Qt hand-over (the
        # floor at Done); beside them, without a window, the floors below Qt.
        windowed = ("ours", "peer", "floor", "minimal")
        envs = {who: self.start_xvfb() for who in windowed}
        commands = {"ours": [self.program], "peer": [self.peer],
                    "floor": [self.bare, "--sleeper"], "minimal": [self.bare, "--handover"],
                    "handshake": [self.floors, "--handshake"], "poll": [self.floors, "--poll"],
                    "glib": [self.floors, "--glib"]}
        idle = {k: [] for k in commands}
        done = {k: [] for k in commands}
        focused = {k: [] for k in commands}
        idle_threads = {k: [] for k in commands}
        done_threads = {k: [] for k in commands}
        focused_threads = {k: [] for k in commands}
        at_rest = ("ours", "peer", "floor")
        at_done = ("ours", "peer", "minimal")
        for _ in range(self.long_reps):
            procs = {k: subprocess.Popen(cmd, env=envs.get(k, os.environ))
                     for k, cmd in commands.items()}
            try:
                windows = {k: Window(self, procs[k].pid, envs[k]) for k in windowed}
                time.sleep(1.0)
                # At rest: the focus in the log, which holds its first line in all three, and
                # the window unfocused.
                same_state({k: windows[k] for k in at_rest}, "at rest")
                for w in windows.values():
                    w.remember_rest()
                self.measure_cpu(procs, idle, idle_threads)
                for who in at_rest:
                    windows[who].expect_state(who + ", after the window at rest")
                for who in at_done:
                    windows[who].expect_rest(who + ", after the window at rest")

                for who in at_done:
                    windows[who].click()
                time.sleep(0.3)
                for who in ("ours", "peer"):
                    windows[who].expect_running(who)
                deadline = time.monotonic() + DONE_BOUND_S
                for who in ("ours", "peer"):
                    windows[who].wait_done(who, deadline)

                # At Done, the figure of record: the focus in the log, which holds the run's
                # seven lines in all three, and the window unfocused (no cursor anywhere).
                same_state({k: windows[k] for k in at_done}, "at Done")
                self.measure_cpu(procs, done, done_threads)
                for who in at_done:
                    windows[who].expect_state(who + ", after the window at Done")
                for who in ("ours", "peer"):
                    windows[who].expect_done(who + ", after the window at Done")
                # (a) hands over every 10 ms, so its UI thread wakes about 100 times a second.
                ui_wakes = done_threads["minimal"][-1]["UI"][1]
                if ui_wakes < 50:
                    raise BenchError("minimal Qt hand-over: its UI thread woke %.0f times a "
                                     "second at Done, not about 100" % ui_wakes)

                # The same with the windows focused: the log's cursor blinks in all three.
                for who in at_done:
                    windows[who].focus_window(who)
                self.measure_cpu(procs, focused, focused_threads)
                for who in at_done:
                    if not windows[who].cursor_blinks():
                        raise BenchError("%s: the log's cursor stopped blinking while the "
                                         "focused window was measured" % who)
            finally:
                for p in procs.values():
                    p.send_signal(signal.SIGTERM)
                for p in procs.values():
                    p.wait(timeout=30)
        r = self.results
        med = lambda values: statistics.median(values)

        r.add("idle_cpu", "ms CPU per s, at rest", idle["ours"], idle["peer"], idle["floor"],
              1.05, 1.2, note="floor: bare window and a thread sleeping 10 ms; all three with "
              "the focus in the log, the same text in it, the window unfocused (checked by "
              "pixels); per thread, ms CPU / wakes per s: " +
              per_thread(idle_threads, ("ours", "peer", "floor")))
        note = ("floor: (a), the minimal Qt hand-over (a bare window, an eventfd watched by a "
                "QSocketNotifier, the answer by futex, setEnabled in the slot); all three with "
                "the focus in the log, the run's seven lines in it, the window unfocused "
                "(checked by pixels); the same pass below Qt, ms/s: a thread sleeping 10 ms "
                "%.2f, a bare futex handshake %.2f, a thread in poll() on an eventfd %.2f, a "
                "bare glib main loop woken by one %.2f; ours / the glib loop %.2f" % (
                    med(done["floor"]), med(done["handshake"]), med(done["poll"]),
                    med(done["glib"]), med(done["ours"]) / med(done["glib"])))
        note += "; per thread, ms CPU / wakes per s: " + per_thread(
            done_threads, ("ours", "minimal", "peer", "glib", "handshake"))
        r.add("done_cpu", "ms CPU per s, at Done, unfocused", done["ours"], done["peer"],
              done["minimal"], 0.9, 1.0, note=note)
        r.add("done_cpu_focused", "ms CPU per s, at Done, focused", focused["ours"],
              focused["peer"], focused["minimal"], None, None,
              note="reported, no goal: the same windows focused, the log's cursor blinking in "
              "all three; per thread, ms CPU / wakes per s: " + per_thread(
                  focused_threads, ("ours", "minimal", "peer")))
        self.done_cpu_floors = {k: sorted(v) for k, v in done.items()}

    def measure_cpu(self, procs, bucket, threads_bucket):
        before = {k: (cpu_ns(p.pid), thread_stats(p.pid), time.monotonic())
                  for k, p in procs.items()}
        time.sleep(self.cpu_seconds)
        for k, p in procs.items():
            ns_before, threads_before, t = before[k]
            seconds = time.monotonic() - t
            bucket[k].append((cpu_ns(p.pid) - ns_before) / 1e6 / seconds)
            threads_bucket[k].append(thread_rates(p.pid, threads_before, thread_stats(p.pid),
                                                  seconds))

    def closes(self):
        if not self.wanted("peer_close_hangs"):
            return
        rng = random.Random(self.seed)
        moments = sorted(rng.uniform(0.5, 9.0) for _ in range(self.close_trials))
        log("closes at %d random moments 0.5-9 s after the click, ours and the peer, "
            "each bounded by %d s ..." % (len(moments), CLOSE_BOUND_MS // 1000))
        outcome = {"ours": [None] * len(moments), "peer": [None] * len(moments)}
        progs = {"ours": self.program, "peer": self.peer}
        errors = []

        def lane(who, env, indices):
            try:
                for i in indices:
                    outcome[who][i] = self.close_at(progs[who], env, moments[i], who)
            except (BenchError, ValueError, subprocess.SubprocessError) as e:
                errors.append("%s: %s" % (who, e))

        lanes = []
        for who in progs:
            for n in range(CLOSE_LANES):
                env = self.start_xvfb()
                indices = range(n, len(moments), CLOSE_LANES)
                lanes.append(threading.Thread(target=lane, args=(who, env, indices)))
        for t in lanes:
            t.start()
        for t in lanes:
            t.join()
        if errors:
            raise BenchError(errors[0])
        hangs = {who: sum(x["hung"] for x in outcome[who]) for who in progs}
        in_run = sum(m < RUN_S for m in moments)
        peer_in_run = sum(x["hung"] for m, x in zip(moments, outcome["peer"]) if m < RUN_S)
        slowest = max(x["close_ms"] for x in outcome["ours"])
        self.results.add(
            "peer_close_hangs", "closes of %d that hang" % len(moments), [hangs["ours"]],
            [hangs["peer"]], None, None, None, met=hangs["ours"] == 0,
            note="ours must be 0; %d of the moments fell in a run, where the peer hung %d "
            "times; our slowest close %.0f ms (a count runs to its end)"
            % (in_run, peer_in_run, slowest))

    def close_at(self, prog, env, moment, who):
        """Starts prog, clicks its button, closes it moment seconds after the click."""
        timer = subprocess.Popen([self.timer, "--hold", "--exit-bound", str(CLOSE_BOUND_MS),
                                  prog], env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            first = timer.stdout.readline()
            if not first.startswith("{"):
                raise BenchError("%s: no window: %s" % (who, timer.stderr.read().strip()))
            w = Window(self, timer.pid, env, window=json.loads(first)["window"])
            time.sleep(0.3)
            w.remember_rest()
            clicked = time.monotonic()
            w.click()
            time.sleep(0.2)
            w.expect_running(who)
            time.sleep(max(0.0, clicked + moment - time.monotonic()))
            timer.stdin.write("\n")
            timer.stdin.flush()
            last = timer.stdout.readline()
            timer.wait(timeout=CLOSE_BOUND_MS / 1000 + 30)
        finally:
            if timer.poll() is None:
                timer.kill()
                timer.wait()
        return judge_close(moment, json.loads(last))


def judge_close(moment, result):
    """A close that hung is the figure; one that ended otherwise than with status 0 (a
    crash, an error) is not a close the figure may count."""
    if result["hung"]:
        return result
    if result.get("signal"):
        try:
            name = " (%s)" % signal.Signals(result["signal"]).name
        except ValueError:
            name = ""
        raise BenchError("the close %.2f s after the click ended by signal %d%s"
                         % (moment, result["signal"], name))
    if result["status"] != 0:
        raise BenchError("the close %.2f s after the click ended with status %d"
                         % (moment, result["status"]))
    return result


class Window:
    """One window of a program alone on its display, looked at from outside (its pixels)
    and pressed as a user presses it (the pointer, through XTEST)."""

    def __init__(self, bench, pid, env, window=None):
        self.bench = bench
        self.env = env
        if window is None:
            out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid",
                                  str(pid), "--name", "Tolvane"], env=env, check=True,
                                 capture_output=True, text=True, timeout=30).stdout.split()
            if len(out) != 1:
                raise BenchError("expected one window of pid %d, found %s" % (pid, out))
            window = out[0]
        self.id = str(window)
        self.check_place()
        self.rest_button = self.rest_grid = self.state_log = None

    def check_place(self):
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", self.id],
                                  env=self.env, check=True, capture_output=True,
                                  text=True).stdout
        g = dict(line.split("=", 1) for line in geometry.split())
        x, y, w, h = (int(g[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        bx, by, bw, bh = self.bench.button
        if not (0 <= x and 0 <= y and x + w <= POINTER_AWAY[0] and y + h <= POINTER_AWAY[1]
                and bx + bw <= w and by + bh <= h):
            raise BenchError("window %s is at %d,%d size %dx%d: the click would miss it"
                             % (self.id, x, y, w, h))

    def pixels(self, rect):
        x, y, w, h = rect
        return subprocess.run(["import", "-window", self.id, "-crop",
                               "%dx%d+%d+%d" % (w, h, x, y), "rgb:-"], env=self.env,
                              check=True, capture_output=True).stdout

    def pointer_away(self):
        subprocess.run(["xdotool", "mousemove", str(POINTER_AWAY[0]), str(POINTER_AWAY[1])],
                       env=self.env, check=True)

    def remember_rest(self):
        self.pointer_away()
        time.sleep(0.05)
        self.rest_button = self.pixels(self.bench.button)
        self.rest_grid = self.pixels(self.bench.grid)

    def click(self):
        x, y, w, h = self.bench.button
        subprocess.run(["xdotool", "mousemove", "--window", self.id, str(x + w // 2),
                        str(y + h // 2), "click", "1"], env=self.env, check=True)
        self.pointer_away()

    def expect_rest(self, who):
        if (self.pixels(self.bench.button) != self.rest_button or
                self.pixels(self.bench.grid) != self.rest_grid):
            raise BenchError("%s: the window is no longer at rest" % who)

    def focus_log(self):
        """Clicks into the log below its last line: the focus goes there, the cursor to the
        end of its text."""
        x, y, w, h = self.bench.log
        subprocess.run(["xdotool", "mousemove", "--window", self.id, str(x + w // 3),
                        str(y + h - 40), "click", "1"], env=self.env, check=True)
        self.pointer_away()

    def unfocus_window(self):
        # No window manager on these displays: the X input focus goes to nobody.
        subprocess.run(["xdotool", "windowfocus", "0"], env=self.env, check=True)

    def focus_window(self, who):
        subprocess.run(["xdotool", "windowfocus", self.id], env=self.env, check=True)
        time.sleep(0.2)
        if not self.cursor_blinks():
            raise BenchError("%s: focused again, the window shows no cursor in its log" % who)

    def expect_state(self, who):
        """The window still shows what same_state checked (unfocused: nothing blinks)."""
        if self.pixels(self.bench.log) != self.state_log:
            raise BenchError("%s: the log no longer looks as it did when its state was "
                             "checked (text or focus changed)" % who)

    def cursor_blinks(self):
        """Whether a text cursor blinks in the log (Qt's flash time is 1 s): four looks
        0.35 s apart fall in both halves of its period."""
        looks = []
        for _ in range(4):
            looks.append(self.pixels(self.bench.log))
            time.sleep(0.35)
        return len(set(looks)) > 1

    def expect_running(self, who):
        if self.pixels(self.bench.button) == self.rest_button:
            raise BenchError("%s: the click started no run (the button did not grey)" % who)

    def is_done(self):
        # The button comes back only after the third row's sum; the sums changed the table.
        return (self.pixels(self.bench.button) == self.rest_button and
                self.pixels(self.bench.grid) != self.rest_grid)

    def expect_done(self, who):
        if not self.is_done():
            raise BenchError("%s: the window is not at Done" % who)

    def wait_done(self, who, deadline):
        time.sleep(max(0.0, deadline - DONE_BOUND_S + RUN_S - time.monotonic()))
        while not self.is_done():
            if time.monotonic() > deadline:
                raise BenchError("%s: no Done within %.0f s of the click" % (who, DONE_BOUND_S))
            time.sleep(0.1)
        time.sleep(0.5)


def same_state(windows, when):
    """Puts every window into the same state and checks it by its pixels: the focus in the
    log (its cursor blinks there once the window is focused, and nowhere else), the window
    unfocused (then nothing blinks), and the logs alike pixel for pixel (the same text,
    drawn the same way). Stops the run on any window that is not so."""
    for who, w in windows.items():
        w.focus_log()
    time.sleep(0.3)
    for who, w in windows.items():
        button, grid = w.pixels(w.bench.button), w.pixels(w.bench.grid)
        if not w.cursor_blinks():
            raise BenchError("%s %s: clicked into its log, it shows no blinking cursor there: "
                             "the focus is not in the log" % (who, when))
        if w.pixels(w.bench.button) != button or w.pixels(w.bench.grid) != grid:
            raise BenchError("%s %s: the button or the table changed while the log had the "
                             "focus" % (who, when))
        w.unfocus_window()
    time.sleep(0.3)
    logs = {}
    for who, w in windows.items():
        if w.cursor_blinks():
            raise BenchError("%s %s: unfocused, a cursor still blinks in its log" % (who, when))
        w.state_log = logs[who] = w.pixels(w.bench.log)
    first = next(iter(logs))
    differ = [who for who in logs if logs[who] != logs[first]]
    if differ:
        raise BenchError("%s: the log of %s does not look as that of %s (not the same text): "
                         "not the same state" % (when, ", ".join(differ), first))


def form_geometry(path):
    """The button's and the table's rectangles from the window's layout file."""
    rects = {}
    for widget in ElementTree.parse(path).iter("widget"):
        rect = widget.find("./property[@name='geometry']/rect")
        if rect is not None:
            rects[widget.get("name")] = tuple(int(rect.find(k).text)
                                              for k in ("x", "y", "width", "height"))
    return rects["btnWork"], rects["sgNums"], rects["memMsg"]


def x_env(display, runtime):
    env = {k: v for k, v in os.environ.items()
           if k not in ("QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY")}
    env["DISPLAY"] = display
    env["QT_QPA_PLATFORM"] = "xcb"
    env["XDG_RUNTIME_DIR"] = runtime
    return env


def cpu_ns(pid):
    # The process's own CPU clock (what clock_getcpuclockid gives): every thread, those
    # that have ended included, in nanoseconds.
    return time.clock_gettime_ns(((~pid) << 3) | 2)


def thread_stats(pid):
    """{tid: (name, ns on a CPU, voluntary switches)} from the scheduler's own accounting;
    a voluntary switch is the thread going to sleep, so one per wake."""
    stats = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return stats  # the process ended meanwhile
    for tid in tids:
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            with open(base + "comm") as f:
                name = f.read().strip()
            with open(base + "schedstat") as f:
                ns = int(f.read().split()[0])
            with open(base + "status") as f:
                switches = next(int(line.split()[1]) for line in f
                                if line.startswith("voluntary_ctxt_switches"))
        except (OSError, StopIteration):
            continue  # the thread ended meanwhile
        stats[int(tid)] = (name, ns, switches)
    return stats


def thread_rates(pid, before, after, seconds):
    """{thread: (ms CPU per s, wakes per s)} for the threads alive through the window: the
    main thread as UI, the others by name (numbered when a name repeats)."""
    rates = {}
    for tid in sorted(set(before) & set(after)):
        name = "UI" if tid == pid else after[tid][0]
        key, n = name, 2
        while key in rates:
            key, n = "%s#%d" % (name, n), n + 1
        rates[key] = ((after[tid][1] - before[tid][1]) / 1e6 / seconds,
                      (after[tid][2] - before[tid][2]) / seconds)
    return rates


def per_thread(threads, whos):
    """The medians over the windows of each thread's CPU and wakes, per program."""
    parts = []
    for who in whos:
        # Threads that neither ran nor woke (Qt's idle pool, say) are left out.
        names = [n for n in threads[who][0] if all(n in w for w in threads[who]) and
                 any(w[n][0] >= 0.005 or w[n][1] >= 0.5 for w in threads[who])]
        cells = ["%s %.2f / %.0f" % (n, statistics.median(w[n][0] for w in threads[who]),
                                     statistics.median(w[n][1] for w in threads[who]))
                 for n in names]
        parts.append("%s: %s" % (LABELS.get(who, who), ", ".join(cells)))
    return "; ".join(parts)


LABELS = {"minimal": "(a)", "glib": "glib loop", "floor": "sleep floor"}


def us(seconds):
    return [s * 1e6 for s in seconds]


def ns(seconds):
    return [s * 1e9 for s in seconds]


def spaced_note(counters):
    def median(name, key):
        return statistics.median(b[key] for b in counters[name])

    parts = []
    for label, name in (("ours", "BM_RoundTripSpaced_Synchronize"),
                        ("Qt", "BM_RoundTripSpaced_QtBlockingQueued"),
                        ("(a)", "BM_RoundTripSpaced_MinimalQt"),
                        ("handshake", "BM_RoundTripSpaced_BareHandshake"),
                        ("handshake with atomic::wait",
                         "BM_RoundTripSpaced_AtomicWaitHandshake")):
        parts.append("%s: call %.1f us (p99 %.0f) = %.1f hand-over + %.1f back; CPU %.1f "
                     "caller + %.1f server" % (
                         label, median(name, "median_us"), median(name, "p99_us"),
                         median(name, "hand_over_us"), median(name, "back_us"),
                         median(name, "caller_cpu_us"), median(name, "server_cpu_us")))
    return "per call, medians of the reps: " + "; ".join(parts)


def wake_label(context, default):
    """The wake cannot be asked for; a fallback shows as fewer eventfds than the default."""
    env = context.get("tolvane_wake", "default")
    fds = int(context.get("eventfds", "-1"))
    if default is None:
        return "%s (eventfd; the process holds %d eventfds)" % (env, fds)
    fds_default = int(default.get("eventfds", "-1"))
    if fds < fds_default:
        return "TOLVANE_WAKE=%s in effect: %d eventfds against %d by default" % (
            env, fds, fds_default)
    return ("TOLVANE_WAKE=%s not in effect: %d eventfds as by default, so this is the eventfd "
            "wake again" % (env, fds))


def fmt(x, digits=3):
    if x is None:
        return "-"
    return ("%." + str(digits) + "g") % x


def print_table(rows):
    head = ["figure", "unit", "ours", "peer", "floor", "ours/peer", "ours/floor", "spread",
            "goal", "met?"]
    lines = []
    for r in rows:
        goal = []
        if r["goal_peer"] is not None:
            goal.append("peer<=%g" % r["goal_peer"])
        if r["goal_floor"] is not None:
            goal.append("floor<=%g" % r["goal_floor"])
        lines.append([r["name"], r["unit"], fmt(r["ours"], 4), fmt(r["peer"], 4),
                      fmt(r["floor"], 4), fmt(r["ratio_peer"]), fmt(r["ratio_floor"]),
                      "%s-%s" % (fmt(r["spread"][0]), fmt(r["spread"][1])), "; ".join(goal),
                      "yes" if r["met"] else "NO"])
    widths = [max(len(str(c)) for c in col) for col in zip(head, *lines)]
    for line in [head] + lines:
        print("  ".join(str(c).ljust(w) for c, w in zip(line, widths)).rstrip())
    for r in rows:
        for text in (r["note"], r["groups"]):
            if text:
                print("  %s: %s" % (r["name"], text))


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", help="the Release build tree")
    parser.add_argument("out", help="where the JSON rows go")
    parser.add_argument("--quick", action="store_true", help="each contender once")
    parser.add_argument("--only", type=lambda s: set(s.split(",")),
                        help="comma-separated figures to measure")
    parser.add_argument("--seed", type=int, default=16, help="for the moments of the closes")
    parser.add_argument("--form", default=os.path.join(os.path.dirname(__file__), "..", "ui",
                                                       "uFrmMain.ui"),
                        help="the window's layout file")
    args = parser.parse_args(argv)
    if args.only and not args.only <= set(FIGURES):
        parser.error("no figure named %s" % ", ".join(sorted(args.only - set(FIGURES))))
    return args


def main(argv=None):
    args = parse_args(argv)
    t0 = time.monotonic()
    load = os.getloadavg()
    bench = Bench(args)
    try:
        bench.cross_thread()
        bench.count_pacing()
        bench.window_runs()
        bench.starts()
        bench.cpu()
        bench.closes()
    except (BenchError, subprocess.SubprocessError) as e:
        print("run_bench: %s" % e, file=sys.stderr)
        return 1
    finally:
        bench.stop_xvfbs()
    rows = sorted(bench.results.rows, key=lambda r: FIGURES.index(r["name"]))
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump({"load_average_at_start": load, "load_average_at_end": os.getloadavg(),
                   "figures": rows}, f, indent=1)
    print_table(rows)
    met = sum(r["met"] for r in rows)
    print("%d of %d goals met in %.0f s (load %.1f at the start, %.1f at the end); "
          "figures in %s" % (met, len(rows), time.monotonic() - t0, load[0],
                             os.getloadavg()[0], args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
