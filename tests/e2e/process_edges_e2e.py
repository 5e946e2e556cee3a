"""process_edges_e2e.py PROGRAM CASE OUTDIR

The real program started the way a launcher, a shell or a session may start it, one CASE
per run, on its own Xvfb display and D-Bus session:

  closed-streams   standard input, output and error closed (`>&- 2>&-`, `<&- >&- 2>&-`),
                   with and without --trace, and Qt warning as it starts (no
                   XDG_RUNTIME_DIR): the window comes, a close ends it with status 0, and
                   FILE holds the trace and nothing else
  early-signal     SIGTERM, SIGINT or SIGHUP as soon as the trace's temporary file exists,
                   before the window: the program ends as a close ends it (status 0), FILE
                   holds a complete trace, and nothing is left beside it
  unknown-platform a platform plugin that is not there (-platform bogus, QT_QPA_PLATFORM)
                   with a display that is: status 2 and a line that names the plugin, not
                   the display

The program's output goes to OUTDIR.
"""

import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, here)
import own_display  # noqa: E402

if __name__ == "__main__":
    own_display.reexec(__doc__, 3, outdir=3, literal=(2,))

import tolvane_e2e as e2e  # noqa: E402
from e2e_common import EARLIER, Failure, check  # noqa: E402

# A window that has not come by then never comes (a start that hangs).
WINDOW_BOUND = 60


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def complete_trace(path, what):
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        raise Failure("%s: FILE is no trace: %s" % (what, e))
    check(data.get("displayTimeUnit") == "ms" and not data.get("earlier"),
          "%s: FILE holds no complete trace of this run" % what)
    return data["traceEvents"]


def leftovers(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith("tolvane-trace.tmp"))


def sanitizer_env(env, logs):
    """Sanitizer reports into files under logs: standard error may be closed."""
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
        env[name] = env.get(name, "") + ":log_path=" + os.path.join(logs, name.split("_")[0])
    return env


def sanitizer_logs(logs):
    return sorted(glob.glob(os.path.join(logs, "*SAN.*")))


def closed_streams(program, outdir):
    # (title, descriptors closed, --trace)
    rows = [
        (">&- 2>&-", (1, 2), False),
        ("<&- >&- 2>&- --trace", (0, 1, 2), True),
        (">&- 2>&- --trace", (1, 2), True),
    ]
    done = []
    for title, closed, traced in rows:
        folder = fresh(os.path.join(outdir, "closed"))
        trace = os.path.join(folder, "trace.json")
        env = sanitizer_env(e2e.program_env(), folder)
        env.pop("XDG_RUNTIME_DIR", None)  # Qt warns on standard error as it starts

        def close_them(closed=closed):
            for fd in closed:
                os.close(fd)

        args = [program] + (["--trace", trace] if traced else [])
        proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                preexec_fn=close_them)
        try:
            try:
                wid = e2e.find_window(proc.pid, bound=WINDOW_BOUND)
            except subprocess.TimeoutExpired:
                raise Failure("%s: no window within %d s (status %s)" % (
                    title, WINDOW_BOUND, proc.poll()))
            e2e.close_window(wid)
            try:
                status = proc.wait(timeout=e2e.HANG_BOUND)
            except subprocess.TimeoutExpired:
                raise Failure("%s: still ran %.0f s after the close" % (title, e2e.HANG_BOUND))
            check(not sanitizer_logs(folder), "%s: sanitizer reports %s" % (
                title, sanitizer_logs(folder)))
            check(status == 0, "%s: exit status %d after the close" % (title, status))
            if traced:
                events = complete_trace(trace, title)
                check(any(e.get("name", "").startswith("WaitFor") for e in events),
                      "%s: the close is not in the trace" % title)
            check(not leftovers(folder), "%s: left beside FILE: %s" % (title, leftovers(folder)))
        finally:
            e2e.end_program(proc)
        done.append(title)
    return "status 0 and a whole trace with %s" % ", ".join(done)


def early_signal(program, outdir):
    # (signal, how long after the temporary file appears)
    rows = [(signal.SIGTERM, 0.0), (signal.SIGINT, 0.0), (signal.SIGHUP, 0.0),
            (signal.SIGTERM, 0.03)]
    seen = []
    for sig, after in rows:
        title = "%s %.0f ms after the temporary file" % (sig.name, after * 1000)
        folder = fresh(os.path.join(outdir, "early"))
        trace = os.path.join(folder, "trace.json")
        with open(trace, "w") as f:
            f.write(EARLIER)
        err = os.path.join(outdir, "program.stderr")

        def defaults():
            for s in e2e.SESSION_SIGNALS:
                signal.signal(s, signal.SIG_DFL)

        with open(err, "wb") as err_file:
            proc = subprocess.Popen([program, "--trace", trace], env=e2e.program_env(),
                                    stdout=subprocess.DEVNULL, stderr=err_file,
                                    preexec_fn=defaults)
        try:
            temp = os.path.join(folder, "tolvane-trace.tmp-%d" % proc.pid)
            deadline = time.monotonic() + e2e.HANG_BOUND
            while not os.path.exists(temp):
                check(proc.poll() is None, "%s: the program ended before its temporary file"
                      % title)
                check(time.monotonic() < deadline, "%s: no temporary file" % title)
                time.sleep(0.0002)
            if after:
                time.sleep(after)
            proc.send_signal(sig)
            try:
                status = proc.wait(timeout=e2e.HANG_BOUND)
            except subprocess.TimeoutExpired:
                raise Failure("%s: still ran %.0f s later" % (title, e2e.HANG_BOUND))
            reports = e2e.sanitizer_reports(err)
            check(not reports, "%s: sanitizer report: %s" % (title, reports))
            check(status >= 0, "%s: the program was killed by it, %s left beside FILE" % (
                title, leftovers(folder) or "nothing"))
            check(status == 0, "%s: exit status %d" % (title, status))
            complete_trace(trace, title)
            check(not leftovers(folder), "%s: left beside FILE: %s" % (title, leftovers(folder)))
        finally:
            e2e.end_program(proc)
        seen.append(title)
    return "each ended as a close, status 0, a whole trace, nothing left: %s" % "; ".join(seen)


def unknown_platform(program, outdir):
    rows = [("-platform bogus", ["-platform", "bogus"], {}),
            ("QT_QPA_PLATFORM=bogus", [], {"QT_QPA_PLATFORM": "bogus"})]
    for title, args, changes in rows:
        env = dict(e2e.program_env(), **changes)
        if not changes:
            env.pop("QT_QPA_PLATFORM", None)
        r = subprocess.run([program] + args, env=env, capture_output=True, text=True,
                           timeout=e2e.HANG_BOUND)
        lines = r.stderr.splitlines()
        last = lines[-1] if lines else ""
        check(r.returncode == 2, "%s: exit status %d, expected 2" % (title, r.returncode))
        check(last.startswith("tolvane: ") and '"bogus"' in last and "platform plugin" in last
              and "display" not in last,
              "%s (DISPLAY=%s works): expected a line naming the plugin, got %r" % (
                  title, os.environ.get("DISPLAY"), last))
    return "status 2, the line names the plugin: %s" % last


CASES = {
    "closed-streams": closed_streams,
    "early-signal": early_signal,
    "unknown-platform": unknown_platform,
}


def main(program, case, outdir):
    if case not in CASES:
        print("unknown case %r; the cases: %s" % (case, ", ".join(CASES)), file=sys.stderr)
        return 2
    try:
        summary = CASES[case](program, outdir)
    except (Failure, subprocess.SubprocessError, OSError, ValueError) as e:
        print("FAIL: %s: %s" % (case, e), file=sys.stderr)
        err = os.path.join(outdir, "program.stderr")
        if os.path.exists(err):
            e2e.print_program_stderr(outdir)
        return 1
    print("PASS: %s: %s" % (case, summary))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3]))
