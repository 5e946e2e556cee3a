"""What the end-to-end tests share that needs no display and no accessibility library:
failing a check, waiting with a bound, what a run writes, starting the program with the
test environment, and reading its sanitizer reports. The window reader (tolvane_e2e.py)
builds on it; checks that only read files (a trace, say) import this module alone.
"""

import os
import signal
import subprocess
import sys
import time

NUMS = (100, 500, 899)
SESSION_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
SANITIZER_MARKS = (
    "ERROR: AddressSanitizer",
    "ERROR: LeakSanitizer",
    "runtime error:",
    "WARNING: ThreadSanitizer",
)

# A trace an earlier run left in FILE, which a run that writes nothing must leave as it is.
EARLIER = '{"traceEvents":[],"displayTimeUnit":"ms","earlier":true}\n'

# Only a hang breaks these; machines are shared and sanitizer builds are slow.
HANG_BOUND = 120.0
POLL = 0.02

# The display the test runs on, as with_display.sh set it up: xcb (Xvfb) or wayland
# (headless weston). The program is started on the same platform.
PLATFORM = os.environ.get("TOLVANE_E2E_PLATFORM", "xcb")


def sum_line(n):
    return "N的累加和为:%d" % (n * (n + 1) // 2)


def run_lines():
    """The six log lines one run appends."""
    lines = []
    for n in NUMS:
        lines += ["N:%d" % n, sum_line(n)]
    return lines


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def wait_for(pred, what, bound=HANG_BOUND, alive=None):
    """Polls pred until it returns a true value and returns that value. Fails after
    bound seconds, or at once when alive() says the program has gone."""
    deadline = time.monotonic() + bound
    while True:
        value = pred()
        if value:
            return value
        if alive is not None and not alive():
            raise Failure("the program ended while waiting for " + what)
        if time.monotonic() >= deadline:
            raise Failure("timed out after %.0f s waiting for %s" % (bound, what))
        time.sleep(POLL)


# --- The program's process ------------------------------------------------------------


# Sanitizer settings for the program; the caller's own settings come after and win.
# Qt and libdbus are not built with ThreadSanitizer and synchronise through futexes it
# cannot see, so their threads (D-Bus, thread pool) race only in its eyes: interceptor
# calls from uninstrumented libraries are not checked. The program's own code still is.
SANITIZER_DEFAULTS = {
    "ASAN_OPTIONS": "detect_leaks=1",
    "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
    "TSAN_OPTIONS": "halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1",
}


HERE = os.path.dirname(os.path.abspath(__file__))
# Qt's Wayland plugin leaks at exit (see the file); its suppressions need whole stacks.
WAYLAND_SANITIZER_DEFAULTS = {
    "ASAN_OPTIONS": "fast_unwind_on_malloc=0",
    "LSAN_OPTIONS": "suppressions=" + os.path.join(HERE, "lsan-wayland.supp"),
}


def program_env_changes():
    env = {
        "QT_QPA_PLATFORM": PLATFORM,
        # Qt's AT-SPI bridge stays off unless a screen reader is announced on the bus.
        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        "QT_ACCESSIBILITY": "1",
    }
    defaults = dict(SANITIZER_DEFAULTS)
    if PLATFORM == "wayland":
        for name, value in WAYLAND_SANITIZER_DEFAULTS.items():
            defaults[name] = defaults[name] + ":" + value if name in defaults else value
    for name, default in defaults.items():
        mine = os.environ.get(name, "")
        env[name] = default + (":" + mine if mine else "")
    return env


def program_env():
    return dict(os.environ, **program_env_changes())


def start_program(program, outdir, session_signals=False, ignored=(), wrapper=()):
    """Starts the program with its output in outdir. session_signals: SIGTERM, SIGINT and
    SIGHUP at their defaults, as a desktop session starts it (a background job of a shell
    script starts with SIGINT ignored, and the program keeps an inherited ignore), except
    the signals in ignored, as nohup starts it. wrapper: a command line the program runs
    under (valgrind, say)."""

    def dispositions():
        for sig in SESSION_SIGNALS:
            signal.signal(sig, signal.SIG_IGN if sig in ignored else signal.SIG_DFL)

    out = open(os.path.join(outdir, "program.stdout"), "wb")
    err = open(os.path.join(outdir, "program.stderr"), "wb")
    return subprocess.Popen(list(wrapper) + [program], stdout=out, stderr=err,
                            env=program_env(),
                            preexec_fn=dispositions if session_signals or ignored else None)


def sanitizer_reports(stderr_path):
    with open(stderr_path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    return [line for line in text.splitlines() if any(m in line for m in SANITIZER_MARKS)]


def print_program_stderr(outdir):
    """After a failure: the tail of what the program wrote to standard error."""
    with open(os.path.join(outdir, "program.stderr"), encoding="utf-8", errors="replace") as err:
        tail = err.read()[-6000:]
    if tail:
        print("--- program stderr:\n" + tail, file=sys.stderr)


def end_program(proc):
    """Kills the program if it still runs."""
    if proc is not None and proc.poll() is None:
        proc.kill()
        proc.wait()
