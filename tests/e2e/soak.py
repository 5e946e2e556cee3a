"""soak.py PROGRAM OUTDIR TRIALS SEED JOBS

Runs the real program TRIALS times, JOBS at a time, each slot on its own Xvfb display
and D-Bus session. A trial: the window appears, a random delay, zero to three real
clicks on 测试 at random moments, then a close at a random moment, through the window
system (WM_DELETE_WINDOW) or by SIGTERM, SIGINT or SIGHUP. Until the close the window
is read through the accessibility tree; every log line must be in order and every sum
right. After the close the window must hide and the program end with status 0 once the
count in progress has finished.

Trial i's plan depends on SEED and i only, so a failure replays with the same SEED.
Writes OUTDIR/trials.jsonl (one line per trial) and keeps the program's output of failed
trials in OUTDIR/trial-NNN. Prints the figures and one summary line; exits 1 on any
failure.
"""

import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, here)

PAUSE = 0.005  # a count over N takes at least N x 5 ms
METHODS = ("WM_DELETE_WINDOW", "SIGTERM", "SIGINT", "SIGHUP")
# Reported, not enforced: the window should hide within HIDE_GOAL and the program end
# within EXIT_GOAL of the end of the count in progress. Only a hang breaks the bounds.
HIDE_GOAL, HIDE_BOUND = 0.5, 5.0
EXIT_GOAL, EXIT_BOUND = 1.0, 30.0
SNAPSHOT_PAUSE = 0.03


def plan(seed, index):
    rng = random.Random("%d:%d" % (seed, index))
    delay = rng.uniform(0.0, 1.0)
    close_at = delay + rng.uniform(0.0, 10.5)
    clicks = sorted(rng.uniform(delay, close_at) for _ in range(rng.randint(0, 3)))
    return {"trial": index, "method": rng.choice(METHODS), "clicks": clicks,
            "close_at": close_at}


# --- One trial, inside a slot's display -----------------------------------------------


def phase_of(snap, clicked):
    """What the program was doing when the snapshot's log was read: ("idle"|"done"|
    "count"|"between", N of the count running or due next)."""
    import tolvane_e2e as e2e
    n = len(snap.log) - 1
    if n == 0:
        return ("between", e2e.NUMS[0]) if clicked else ("idle", None)
    last = (n - 1) % 6
    if last % 2 == 0:
        return "count", e2e.NUMS[last // 2]
    if last == 5:
        # A click at Done starts the next run before its first line shows.
        return ("done", None) if snap.enabled else ("between", e2e.NUMS[0])
    return "between", e2e.NUMS[last // 2 + 1]


def check_snapshot(snap):
    import tolvane_e2e as e2e
    want = ["memMsg"] + e2e.run_lines() * (len(snap.log) // 6 + 1)
    if list(snap.log) != want[:len(snap.log)]:
        return "log out of order: %s" % (list(snap.log),)
    for r in range(4):
        for c in range(2):
            if snap.grid[r][c] != e2e.START_CELLS[r][c]:
                return "cell (%d,%d) shows %r" % (c, r, snap.grid[r][c])
    for r, n in enumerate(e2e.NUMS, start=1):
        if snap.grid[r][2] not in ("", str(n * (n + 1) // 2)):
            return "cell (2,%d) shows %r" % (r, snap.grid[r][2])
    return None


def trial(program, outdir, seed, index):
    import tolvane_e2e as e2e
    p = plan(seed, index)
    tdir = os.path.join(outdir, "trial-%03d" % index)
    os.makedirs(tdir, exist_ok=True)
    result = dict(p, phase=None, status=None, hidden_after=None, exit_after=None,
                  late=None, log_error=None, error=None)
    proc = e2e.start_program(program, tdir, session_signals=True)
    try:
        wid = e2e.find_window(proc.pid)
        w = e2e.wait_window(proc.pid, lambda: proc.poll() is None)
        t0 = time.monotonic()
        clicks = list(p["clicks"])
        clicked = False
        snap, line_seen, prev_began = None, {}, t0
        while True:
            now = time.monotonic() - t0
            if clicks and now >= clicks[0]:
                clicks.pop(0)
                e2e.click_button(wid, w)
                clicked = True
                continue
            if now >= p["close_at"]:
                break
            began = time.monotonic()
            s = w.snapshot()
            seen = time.monotonic()
            for i in range(len(s.log)):
                if i not in line_seen:
                    # Absent when the previous snapshot read the log, after it began.
                    line_seen[i] = (prev_began, seen)
            prev_began = began
            if result["log_error"] is None:
                result["log_error"] = check_snapshot(s)
            snap = s
            if proc.poll() is not None:
                raise e2e.Failure("the program ended before the close (status %s)"
                                  % proc.returncode)
            time.sleep(SNAPSHOT_PAUSE)
        if snap is None:
            snap = w.snapshot()
            line_seen.setdefault(0, (t0, time.monotonic()))
        phase, n = phase_of(snap, clicked)
        result["phase"] = phase if phase != "count" else "count %d" % n

        closed = time.monotonic()
        if p["method"] == "WM_DELETE_WINDOW":
            e2e.close_window(wid)
        else:
            os.kill(proc.pid, getattr(signal, p["method"]))
        hidden = None
        while True:
            if hidden is None and not e2e.viewable(wid):
                hidden = time.monotonic()
            now = time.monotonic()
            if proc.poll() is not None:
                if hidden is None:
                    hidden = now
                break
            if now - closed > EXIT_BOUND + 899 * PAUSE:
                break
            time.sleep(0.01)
        ended = time.monotonic()
        result["hidden_after"] = (hidden - closed) if hidden is not None else None
        if proc.returncode is None:
            result["status"] = "hang"
            return result
        result["status"] = proc.returncode
        result["exit_after"] = ended - closed
        # The end of the count in progress, as far as the snapshots can tell: the last
        # one was read a moment before the close, so the count it showed may have ended
        # and the next one begun by then.
        next_n = None
        if phase == "count":
            absent, seen = line_seen[len(snap.log) - 1]
            count_end = seen + n * PAUSE
            if closed >= absent + n * PAUSE and n != e2e.NUMS[-1]:
                next_n = e2e.NUMS[e2e.NUMS.index(n) + 1]
        elif phase == "between":
            count_end, next_n = closed, n
        else:
            count_end = closed
        if next_n is not None and ended - count_end > EXIT_GOAL:
            count_end = closed + next_n * PAUSE
            result["phase"] += " (count %d may have started)" % next_n
        result["late"] = ended - count_end
        reports = e2e.sanitizer_reports(os.path.join(tdir, "program.stderr"))
        if reports:
            result["error"] = "sanitizer report: %s" % reports[:3]
        return result
    except Exception as e:  # a harness error fails this trial, not the whole slot
        result["error"] = "%s: %s" % (type(e).__name__, e)
        return result
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        result["failed"] = failures(result)
        if not result["failed"]:
            shutil.rmtree(tdir, ignore_errors=True)


def failures(r):
    out = []
    if r["error"]:
        out.append(r["error"])
    if r["status"] == "hang":
        out.append("hang: still running %.0f s after the close" % EXIT_BOUND)
    elif r["status"] is not None and r["status"] < 0:
        out.append("killed by %s" % signal.Signals(-r["status"]).name)
    elif r["status"] is not None and r["status"] != 0:
        out.append("exit status %d" % r["status"])
    if r["log_error"]:
        out.append(r["log_error"])
    if r["status"] is not None and (r["hidden_after"] is None or r["hidden_after"] > HIDE_BOUND):
        out.append("window not hidden within %.0f s" % HIDE_BOUND)
    if r["late"] is not None and r["late"] > EXIT_BOUND:
        out.append("ended %.1f s after the count in progress" % r["late"])
    return out


def slot_main(program, outdir, seed, indices):
    for i in indices:
        print(json.dumps(trial(program, outdir, seed, i)), flush=True)
    return 0


# --- The whole soak -------------------------------------------------------------------


def figures(values):
    values = sorted(v for v in values if v is not None)
    if not values:
        return "none"
    p95 = values[min(len(values) - 1, int(round(0.95 * (len(values) - 1))))]
    return "median %.3f s, 95th %.3f s, max %.3f s" % (statistics.median(values), p95,
                                                        values[-1])


def report(results, seed, trials, outdir):
    def tally(key):
        counts = {}
        for r in results:
            k = r[key].split(" (")[0] if r[key] else "not reached"
            counts[k] = counts.get(k, 0) + 1
        return ", ".join("%s %d" % kv for kv in sorted(counts.items()))

    print("closes by method: %s" % tally("method"))
    print("closes by phase: %s" % tally("phase"))
    print("window hidden after the close: %s; over %.1f s: %d" % (
        figures(r["hidden_after"] for r in results), HIDE_GOAL,
        sum(1 for r in results if (r["hidden_after"] or 0) > HIDE_GOAL)))
    print("exit after the end of the count in progress (or the close): %s; over %.1f s: %d"
          % (figures(r["late"] for r in results), EXIT_GOAL,
             sum(1 for r in results if (r["late"] or 0) > EXIT_GOAL)))
    failed = [r for r in results if r["failed"]]
    for r in failed[:20]:
        print("FAIL trial %d (%s, clicks at %s, close at %.2f s, phase %s): %s" % (
            r["trial"], r["method"], ["%.2f" % c for c in r["clicks"]], r["close_at"],
            r["phase"], "; ".join(r["failed"])))
    def hang(r):
        return r["status"] == "hang"

    def crash(r):
        return r["status"] not in (0, "hang", None) or (r["error"] or "").startswith(
            "sanitizer")

    def disorder(r):
        return bool(r["log_error"])

    exits0 = sum(1 for r in results if r["status"] == 0)
    other = sum(1 for r in failed if not (hang(r) or crash(r) or disorder(r)))
    missing = trials - len(results)
    verdict = "PASS" if not failed and not missing else "FAIL"
    print("soak %s: trials %d, exits 0 %d, hangs %d, crashes %d, out-of-order logs %d%s "
          "(seed %d; details in %s)" % (
              verdict, trials, exits0, sum(map(hang, results)), sum(map(crash, results)),
              sum(map(disorder, results)),
              ", other failures %d" % other if other else "", seed, outdir))
    if missing:
        print("soak: %d trials gave no result" % missing)
    return 0 if verdict == "PASS" else 1


def main(program, outdir, trials, seed, jobs):
    os.makedirs(outdir, exist_ok=True)
    jobs = max(1, min(jobs, trials))
    env = dict(os.environ, TOLVANE_E2E_INNER="1")
    slots = []
    for j in range(jobs):
        indices = ",".join(str(i) for i in range(j, trials, jobs))
        slots.append(subprocess.Popen(
            [os.path.join(here, "with_display.sh"), sys.executable, os.path.abspath(__file__),
             "--slot", program, outdir, str(seed), indices],
            stdout=subprocess.PIPE, text=True, env=env))
    results = []
    with open(os.path.join(outdir, "trials.jsonl"), "w", encoding="utf-8") as log:
        for s in slots:
            for line in s.stdout:
                if line.startswith("{"):
                    results.append(json.loads(line))
                    log.write(line)
            s.wait()
    results.sort(key=lambda r: r["trial"])
    return report(results, seed, trials, outdir)


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "--slot":
        sys.exit(slot_main(os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]),
                           int(sys.argv[4]), [int(i) for i in sys.argv[5].split(",") if i]))
    if len(sys.argv) != 6:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]),
                  int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])))
