"""trace_rare_e2e.py PROGRAM CASE OUTDIR

The real program with --trace FILE on the paths that never reach a normal end, one CASE
per run, on its own Xvfb display and D-Bus session. Each case checks the exit status,
what the program says on standard error and what is in (or left of) FILE afterwards:

  fifo-stalls         FILE is a FIFO whose reader stops reading: after the window has
                      gone a termination signal ends the program at once (status 1)
  fifo-reader-leaves  the FIFO's reader goes away: the broken pipe is reported (status
                      1), no death by SIGPIPE
  folder-removed      FILE's folder is removed during the run: reported, status 1
  unwritable          FILE cannot be created (its folder is a file): one line, status 2,
                      no window, nothing created
  display-lost        the X server goes during a count: the program's own line, and FILE
                      (which held an earlier trace) holds the trace up to then
  no-display          DISPLAY names no server: the no-display line, status 2, and an
                      earlier FILE is untouched
  small-buffer        a run at Done with a buffer of 8 events (TOLVANE_TRACE_SLOTS): the
                      middle is missing and said so, the start and the close are there
  wayland-lost        on a headless weston of its own (no DISPLAY), the compositor killed
                      during a count: the same line as on X11, and FILE holds the trace
  wayland-lost-closing  the same, the compositor killed while the close waits for the
                      count for 899 to end (the session's SIGTERM, then its compositor)
  early-end           runs that end before the writer starts (an unknown TOLVANE_WAKE, a
                      recorder too large to allocate, no thread for the writer): status 1,
                      a line that says what failed and one that no trace was written, and
                      an earlier FILE as it was
  file-kinds          FILE of every kind (under /dev/shm, mode 0600, a new one under a
                      umask, links, a 255-byte name, a name that is not UTF-8, a second hard
                      link, another owner, /dev/null, a bind mount): each holds the trace
                      afterwards and is the kind of file it was, with its mode and owner
  other-users         run by a user that cannot write FILE's folder, or whose FILE in a
                      sticky folder belongs to another: the trace is written into FILE
  second-signal       writes slowed to stand for a slow disk, signals after the close: the
                      trace written in full is kept, status 0
  write-fails         a full file system (a small tmpfs) and a shell's file size limit
                      (`ulimit -f`) during the run: reported, status 1, an earlier FILE as
                      it was
  tmpdir-full         FILE writable in a folder that is not, $TMPDIR full: the report names
                      $TMPDIR, where the trace waited
  flush-order         under strace: the trace is flushed before it takes FILE's place, the
                      folder after, and a copy in place after its last write
  write-fails-killed  write-fails killed as a time limit kills it, after an earlier killed
                      run left its tmpfs mounted: nothing stays mounted, the next run passes

The cases that mount run in a mount namespace of their own (as root).

The program's output goes to OUTDIR.
"""

import glob
import json
import os
import random
import re
import shutil
import signal
import socket as socket_module
import stat
import subprocess
import sys
import tempfile
import threading
import time
import tty

here = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, here)
import own_display  # noqa: E402

if __name__ == "__main__":
    own_display.reexec(__doc__, 3, outdir=3, literal=(2,))

import tolvane_e2e as e2e  # noqa: E402
from e2e_common import EARLIER, Failure, check  # noqa: E402

STDOUT = {}  # a row's standard output for the program, when not a file
ENDED_EARLY = "the run ended early"


class Program:
    def __init__(self, program, outdir, trace, env=None, wrapper=(), preexec=None, stdout=None):
        self.outdir = outdir
        self.err_path = os.path.join(outdir, "program.stderr")
        out = stdout if stdout is not None else open(os.path.join(outdir, "program.stdout"), "wb")
        err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(list(wrapper) + [program, "--trace", trace], stdout=out,
                                     stderr=err, env=env or e2e.program_env(),
                                     preexec_fn=preexec)

    def alive(self):
        return self.proc.poll() is None

    def window(self):
        """Waits for the window in full; returns its X id and its accessible reader."""
        wid = e2e.find_window(self.proc.pid)
        return wid, e2e.wait_window(self.proc.pid, self.alive)

    def run_to_done(self):
        wid, w = self.window()
        e2e.click_button(wid, w)
        e2e.wait_for(lambda: e2e.is_done(w.snapshot()), "Done", alive=self.alive)
        return wid, w

    def wait(self, bound=e2e.HANG_BOUND):
        try:
            return self.proc.wait(timeout=bound)
        except subprocess.TimeoutExpired:
            raise Failure("the program still ran %.0f s later" % bound)

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def own_lines(self):
        """The program's own lines about --trace (Qt may add lines of its own)."""
        return [line for line in self.stderr() if line.startswith("tolvane: --trace")]

    def check_end(self, status, what):
        got = self.wait()
        reports = e2e.sanitizer_reports(self.err_path)
        check(not reports, "sanitizer report from the program: %s" % reports)
        check(got == status, "%s: exit status %d, expected %d" % (what, got, status))

    def kill(self):
        if self.alive():
            self.proc.kill()
            self.proc.wait()


def one_own_line(p, *parts):
    lines = p.own_lines()
    check(len(lines) == 1 and all(part in lines[0] for part in parts),
          "expected one line with %s, got %s" % (parts, p.stderr()))


def trace_in(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    check(data.get("displayTimeUnit") == "ms", "%s is no complete trace" % path)
    return data["traceEvents"]


def names(events):
    return [e["name"] for e in events if e["ph"] in "Xi"]


def check_close(events):
    n = names(events)
    check("WaitFor: serve the list until the thread ends" in n, "no WaitFor in the trace")
    check(any(x.startswith("Drop: ") for x in n), "no drop in the trace")


def no_leftovers(folder, keep):
    extra = sorted(set(os.listdir(folder)) - set(keep))
    check(not extra, "files left beside the trace: %s" % extra)


class Reader(threading.Thread):
    """Opens a FIFO for reading, reads `first` bytes, then stops reading (stall) or
    closes it (leave)."""

    def __init__(self, fifo, first, leave):
        super().__init__(daemon=True)
        self.fifo, self.first, self.leave = fifo, first, leave
        self.got = 0
        self.read_enough = threading.Event()
        self.release = threading.Event()

    def run(self):
        with open(self.fifo, "rb") as f:
            while self.got < self.first:
                chunk = f.read(min(4096, self.first - self.got))
                if not chunk:
                    break
                self.got += len(chunk)
            self.read_enough.set()
            if not self.leave:
                self.release.wait()


def fifo_case(program, outdir, leave):
    fifo = os.path.join(outdir, "trace.fifo")
    if os.path.exists(fifo):
        os.remove(fifo)
    os.mkfifo(fifo)
    reader = Reader(fifo, 8192, leave)
    reader.start()
    p = Program(program, outdir, fifo)
    try:
        p.run_to_done()
        # At Done the worker hands over every 10 ms: the writer soon fills a stalled pipe,
        # or meets the reader's absence.
        check(reader.read_enough.wait(e2e.HANG_BOUND), "the trace never reached the FIFO")
        time.sleep(2)
        p.proc.send_signal(signal.SIGTERM)  # closes the window
        if leave:
            p.check_end(1, "the FIFO's reader left")
            one_own_line(p, "cannot write the trace to " + fifo, "Broken pipe")
            return "broken pipe reported, status 1"
        # The window goes, and then the last write waits for a reader that reads no more.
        # Signals until the program ends: one that comes while the window is still
        # closing changes nothing, the first after it ends the program.
        start = time.monotonic()
        while p.alive() and time.monotonic() - start < e2e.HANG_BOUND:
            p.proc.send_signal(signal.SIGTERM)
            time.sleep(0.5)
        p.check_end(1, "a signal while the trace's last write waits")
        one_own_line(p, "a signal ended the program before the trace was written in full to " +
                     fifo)
        return "the program ended by a signal %.1f s after the close, status 1" % (
            time.monotonic() - start)
    finally:
        reader.release.set()
        p.kill()


def fifo_stalls(program, outdir):
    return fifo_case(program, outdir, leave=False)


def fifo_reader_leaves(program, outdir):
    return fifo_case(program, outdir, leave=True)


def folder_removed(program, outdir):
    folder = os.path.join(outdir, "going")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    trace = os.path.join(folder, "trace.json")
    p = Program(program, outdir, trace)
    try:
        wid, _ = p.run_to_done()
        shutil.rmtree(folder)
        e2e.close_window(wid)
        p.check_end(1, "the trace's folder removed")
        one_own_line(p, "cannot write the trace to " + trace, "No such file or directory")
        check(not os.path.exists(folder), "the folder came back")
        return "reported, status 1"
    finally:
        p.kill()


def unwritable(program, outdir):
    blocker = os.path.join(outdir, "a file")
    with open(blocker, "w") as f:
        f.write("not a folder\n")
    trace = os.path.join(blocker, "trace.json")
    p = Program(program, outdir, trace)
    try:
        p.check_end(2, "--trace into a path through a file")
        lines = p.stderr()
        check(len(lines) == 1 and trace in lines[0] and "Not a directory" in lines[0],
              "expected one line naming %s: %s" % (trace, lines))
        with open(blocker) as f:
            check(f.read() == "not a folder\n", "the file in the way was changed")
        return "one line, status 2"
    finally:
        p.kill()


def earlier_trace(outdir):
    folder = os.path.join(outdir, "traces")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    trace = os.path.join(folder, "trace.json")
    with open(trace, "w") as f:
        f.write(EARLIER)
    return folder, trace


def check_earlier(trace, what):
    with open(trace) as f:
        check(f.read() == EARLIER, "%s: the earlier trace in %s was changed" % (what, trace))


def display_lost(program, outdir):
    folder, trace = earlier_trace(outdir)
    p = Program(program, outdir, trace)
    try:
        wid, w = p.window()
        e2e.click_button(wid, w)
        e2e.wait_for(lambda: "N:500" in w.snapshot().log, "the count for 500", alive=p.alive)
        os.kill(int(os.environ["TOLVANE_E2E_DISPLAY_PID"]), signal.SIGTERM)
        status = p.wait()
        check(0 < status < 128, "exit status %d after the display went" % status)
        check(not e2e.sanitizer_reports(p.err_path), "sanitizer report from the program")
        check("tolvane: the display connection was lost" in p.stderr(),
              "no line saying the display connection was lost: %s" % p.stderr())
        one_own_line(p, ENDED_EARLY, trace)
        n = names(trace_in(trace))
        check("Synchronize: read N of row 1" in n and 'Queue: log "N:500"' in n,
              "the trace up to the loss is not in %s: %s" % (trace, n[:12]))
        no_leftovers(folder, ["trace.json"])
        return "status %d, the trace up to the loss (%d events) in FILE" % (status, len(n))
    finally:
        p.kill()


def no_display(program, outdir):
    folder, trace = earlier_trace(outdir)
    env = dict(e2e.program_env(), DISPLAY=":65000")
    env.pop("QT_QPA_PLATFORM", None)
    p = Program(program, outdir, trace, env)
    try:
        p.check_end(2, "no display at start")
        last = p.stderr()[-1] if p.stderr() else ""
        check(last.startswith("tolvane: cannot open the display") and "65000" in last,
              "no line about the display: %s" % p.stderr())
        check_earlier(trace, "no display")
        no_leftovers(folder, ["trace.json"])
        return "status 2, the earlier FILE untouched"
    finally:
        p.kill()


def small_buffer(program, outdir):
    folder, trace = earlier_trace(outdir)
    env = dict(e2e.program_env(), TOLVANE_TRACE_SLOTS="8")
    p = Program(program, outdir, trace, env)
    try:
        wid, _ = p.run_to_done()
        time.sleep(3)  # some 900 events at Done, far more than a ring of 8 holds
        e2e.close_window(wid)
        p.check_end(0, "a run past a small buffer")
        one_own_line(p, "events from the middle of the run are missing from " + trace)
        events = trace_in(trace)
        n = names(events)
        # The first events of the run, and the close.
        check("Synchronize: read N of row 1" in n[:8], "the start is not in the trace: %s" % n[:8])
        check_close(events)
        check(len(n) < 900, "%d events kept, more than the buffer holds" % len(n))
        no_leftovers(folder, ["trace.json"])
        return "%d events kept, start and close among them" % len(n)
    finally:
        p.kill()


def wayland_case(program, outdir, closing):
    folder, trace = earlier_trace(outdir)
    # A socket's path must fit in 108 bytes, so not below the build tree.
    runtime = tempfile.mkdtemp(prefix="tolvane-wl.")
    socket = "wayland-0"
    weston_log = open(os.path.join(outdir, "weston.log"), "wb")
    weston = subprocess.Popen(["weston", "--backend=headless-backend.so", "--socket=" + socket],
                              env=dict(os.environ, XDG_RUNTIME_DIR=runtime),
                              stdout=weston_log, stderr=subprocess.STDOUT)
    p = None
    try:
        e2e.wait_for(lambda: os.path.exists(os.path.join(runtime, socket)) or
                     weston.poll() is not None, "weston's socket")
        check(weston.poll() is None, "weston did not start (see weston.log)")
        env = dict(e2e.program_env(), QT_QPA_PLATFORM="wayland", WAYLAND_DISPLAY=socket,
                   XDG_RUNTIME_DIR=runtime)
        env.pop("DISPLAY", None)
        p = Program(program, outdir, trace, env)
        w = e2e.wait_window(p.proc.pid, p.alive)
        w.btnWork.queryAction().doAction(0)  # xdotool does not reach Wayland
        count = "N:899" if closing else "N:500"
        e2e.wait_for(lambda: count in w.snapshot().log, "the count for " + count[2:],
                     alive=p.alive)
        if closing:
            # The session ends it, and its close waits for the count (up to 4.5 s), the UI
            # thread asleep on the procedure list's condition rather than in its loop.
            p.proc.send_signal(signal.SIGTERM)
            e2e.wait_for(lambda: waits_on_futex(p.proc.pid), "the close's WaitFor",
                         alive=p.alive)
        weston.kill()
        status = p.wait()
        check(status == 1, "exit status %d after the compositor went" % status)
        check(not e2e.sanitizer_reports(p.err_path), "sanitizer report from the program")
        check("tolvane: the display connection was lost" in p.stderr(),
              "no line saying the display connection was lost: %s" % p.stderr())
        one_own_line(p, ENDED_EARLY, trace)
        check('Queue: log "%s"' % count in names(trace_in(trace)),
              "the trace up to the loss is lost")
        no_leftovers(folder, ["trace.json"])
        return "status 1, the program's line, the trace up to the loss in FILE%s" % (
            " (lost during the close)" if closing else "")
    finally:
        if p is not None:
            p.kill()
        if weston.poll() is None:
            weston.kill()
        weston.wait()
        shutil.rmtree(runtime, ignore_errors=True)


def wayland_lost(program, outdir):
    return wayland_case(program, outdir, closing=False)


def waits_on_futex(pid):
    """Whether the process's main thread has slept in a futex over several looks (a lock
    taken in passing is not that)."""
    for _ in range(3):
        try:
            with open("/proc/%d/wchan" % pid) as f:
                if "futex" not in f.read():
                    return False
        except OSError:
            return False
        time.sleep(0.02)
    return True


def wayland_lost_closing(program, outdir):
    return wayland_case(program, outdir, closing=True)


def other_uid():
    """A user id of no one's: the limit on a user's processes counts all of the user's."""
    return 1000000 + random.randrange(1 << 30)


def as_user(uid):
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]


def usable_by(uid, program):
    return subprocess.run(as_user(uid) + ["test", "-x", program]).returncode == 0


def with_sanitizer_options(env, options):
    for name in ("ASAN_OPTIONS", "TSAN_OPTIONS"):
        env[name] = env.get(name, "") + ":" + options
    return env


def early_end(program, outdir):
    """Each row ends the run before the writer starts: the line that says what failed, the
    line that says no trace was written, status 1, FILE as it was and nothing beside it."""
    uid = other_uid()
    rows = [
        ("an unknown TOLVANE_WAKE", {"TOLVANE_WAKE": "bogus"}, [], "TOLVANE_WAKE"),
        # A sanitizer's allocator refuses the size outright unless told to return null.
        ("a recorder too large to allocate", {"TOLVANE_TRACE_SLOTS": "100000000000000"}, [],
         "no memory for a recorder"),
        # The limit does not bind root, so a user of its own; LeakSanitizer needs a thread.
        ("no thread for the writer", {"ASAN_OPTIONS": "detect_leaks=0"},
         ["prlimit", "--nproc=1"] + as_user(uid), "cannot create a thread"),
    ]
    if not usable_by(uid, program):
        rows.pop()
    for title, changes, wrapper, failed in rows:
        folder, trace = earlier_trace(outdir)
        os.chmod(folder, 0o777)
        os.chmod(trace, 0o666)
        env = with_sanitizer_options(e2e.program_env(), "allocator_may_return_null=1")
        env.update(QT_QPA_PLATFORM="offscreen", HOME=folder, XDG_RUNTIME_DIR=folder)
        for name, value in changes.items():
            env[name] = env.get(name, "") + ":" + value if name.endswith("_OPTIONS") else value
        p = Program(program, outdir, trace, env, wrapper)
        try:
            p.check_end(1, title)
            mine = [line for line in p.stderr() if line.startswith("tolvane: ")]
            check(len(mine) == 2 and failed in mine[0] and
                  "no trace was written; %s is left as it was" % trace in mine[1],
                  "%s: expected a line with %r, then one that no trace was written: %s" % (
                      title, failed, p.stderr()))
            check_earlier(trace, title)
            no_leftovers(folder, ["trace.json"])
        finally:
            p.kill()
    return "%d ways to end early, each leaves FILE as it was" % len(rows)


def run_and_close(p, what, status=0):
    """Closes the window once it shows; status 0 means without a word about the trace."""
    found = []

    def window():
        try:
            found.append(e2e.find_window(p.proc.pid, bound=1))
        except subprocess.TimeoutExpired:
            pass
        return bool(found)

    e2e.wait_for(window, "the window", alive=p.alive)
    e2e.close_window(found[0])
    p.check_end(status, what)
    if status == 0:
        check(not p.own_lines(), "%s: the program reported %s" % (what, p.own_lines()))


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def kinds_rows(folder, cleanups):
    """(what FILE is, make it and return the name to give, check it afterwards); what a
    row leaves to undo whatever happens goes into cleanups."""
    shm = "/dev/shm/tolvane-trace-kinds-%d.json" % os.getpid()
    earlier = os.path.join(folder, "earlier.json")
    elsewhere = os.path.join(folder, "elsewhere.json")
    link = os.path.join(folder, "link.json")

    def write_earlier(path, mode=0o644):
        with open(path, "w") as f:
            f.write(EARLIER)
        os.chmod(path, mode)
        return path

    def is_file_with_trace(path, mode=None, owner=None):
        trace_in(path)
        st = os.lstat(path)
        check(stat.S_ISREG(st.st_mode), "%s is no longer a regular file" % path)
        if mode is not None:
            check(stat.S_IMODE(st.st_mode) == mode, "%s has mode %o, expected %o" % (
                path, stat.S_IMODE(st.st_mode), mode))
        if owner is not None:
            check((st.st_uid, st.st_gid) == owner, "%s is owned by %s, expected %s" % (
                path, (st.st_uid, st.st_gid), owner))

    def linked_twice():
        write_earlier(earlier)
        os.link(earlier, elsewhere)
        return earlier

    def both_names():
        is_file_with_trace(earlier)
        check(os.path.samefile(earlier, elsewhere) and os.stat(earlier).st_nlink == 2,
              "the hard link to FILE was broken")

    def foreign():
        write_earlier(earlier)
        os.chown(earlier, 4242, 4343)
        return earlier

    long_name = os.path.join(folder, "t" * 250 + ".json")
    odd = os.path.join(os.fsencode(folder), b"caf\xe9.json")

    def odd_kept():
        is_file_with_trace(odd)
        check(not os.path.exists(os.path.join(os.fsencode(folder), b"caf\xef\xbf\xbd.json")),
              "the name's byte was changed")

    got = {}

    def reader(name, read):
        def run():
            chunks = []
            try:
                while True:
                    chunk = read()
                    if not chunk:
                        break
                    chunks.append(chunk)
            except OSError:  # a terminal's other end reads EIO once the program has gone
                pass
            got[name] = b"".join(chunks)
        t = threading.Thread(target=run, daemon=True)
        t.start()
        return t

    def listening():
        # A socket's path must fit in 108 bytes, so not below the build tree.
        where = tempfile.mkdtemp(prefix="tolvane-sock.")
        cleanups.append(lambda: shutil.rmtree(where, ignore_errors=True))
        path = os.path.join(where, "trace.sock")
        server = socket_module.socket(socket_module.AF_UNIX, socket_module.SOCK_STREAM)
        server.bind(path)
        server.listen(1)

        def accepted():
            conn, _ = server.accept()
            got["conn"] = conn
            return conn

        def read():
            conn = got.get("conn") or accepted()
            return conn.recv(65536)

        got["socket-thread"] = reader("socket", read)
        got["server"] = server
        return path

    def stdout_socket():
        ours, theirs = socket_module.socketpair()
        STDOUT["socket"] = theirs
        got["stdout-thread"] = reader("stdout", lambda: ours.recv(65536))
        got["stdout-ours"] = ours
        return "/dev/stdout"

    def stdout_received():
        got["stdout-thread"].join(e2e.HANG_BOUND)
        got["stdout-ours"].close()
        data = json.loads(got.get("stdout", b"").decode())
        check(data.get("displayTimeUnit") == "ms", "no complete trace through standard output")

    def terminal():
        master, slave = os.openpty()
        tty.setraw(slave)  # no newline translation
        got["tty-thread"] = reader("tty", lambda: os.read(master, 65536))
        got["tty-fds"] = (master, slave)
        return os.ttyname(slave)

    def received(name):
        def verify():
            if name == "tty":
                os.close(got["tty-fds"][1])
            got[name + "-thread"].join(e2e.HANG_BOUND)
            data = json.loads(got.get(name, b"").decode())
            check(data.get("displayTimeUnit") == "ms", "no complete trace through the " + name)
            if name == "socket":
                got["conn"].close()
                got["server"].close()
            else:
                os.close(got["tty-fds"][0])
        return verify

    def bind_mounted():
        write_earlier(earlier)
        source = write_earlier(elsewhere)
        r = subprocess.run(["mount", "--bind", source, earlier], capture_output=True)
        if r.returncode != 0:
            return None
        cleanups.append(lambda: subprocess.run(["umount", earlier]))
        return earlier

    def unmount_after():
        is_file_with_trace(earlier)
        check(os.path.samefile(earlier, elsewhere), "the mount over FILE is gone")

    return [
        ("a new name under /dev/shm", lambda: shm, lambda: is_file_with_trace(shm), [shm]),
        ("mode 0600", lambda: write_earlier(earlier, 0o600),
         lambda: is_file_with_trace(earlier, mode=0o600), []),
        ("a new name under umask 027", lambda: earlier,
         lambda: is_file_with_trace(earlier, mode=0o640), []),
        ("a link to an earlier trace",
         lambda: (write_earlier(elsewhere), os.symlink("elsewhere.json", link))[1] or link,
         lambda: (check(os.path.islink(link), "the link was replaced"),
                  is_file_with_trace(elsewhere)), []),
        ("a dangling link", lambda: os.symlink("elsewhere.json", link) or link,
         lambda: (check(os.path.islink(link), "the link was replaced"),
                  is_file_with_trace(elsewhere)), []),
        ("a 255-byte name", lambda: long_name, lambda: is_file_with_trace(long_name), []),
        ("a name that is not UTF-8", lambda: odd, odd_kept, []),
        ("a second hard link", linked_twice, both_names, []),
        ("another owner", foreign, lambda: is_file_with_trace(earlier, owner=(4242, 4343)), []),
        ("a listening socket", listening, received("socket"), []),
        ("a terminal", terminal, received("tty"), []),
        # A service's standard output is a socket to its journal: no path to connect to.
        ("/dev/stdout, a connected socket", stdout_socket, stdout_received, []),
        ("/dev/null", lambda: "/dev/null",
         lambda: check(stat.S_ISCHR(os.stat("/dev/null").st_mode), "/dev/null was replaced"), []),
        ("a bind mount over FILE", bind_mounted, unmount_after, []),
    ]


def file_kinds(program, outdir):
    folder = os.path.join(outdir, "kinds")
    done, skipped, failed, cleanups = [], [], [], []
    for title, make, verify, elsewhere in kinds_rows(folder, cleanups):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        target = make()
        if target is None:
            skipped.append(title)
            continue
        stdout = STDOUT.pop("socket", None)
        p = Program(program, outdir, target,
                    preexec=(lambda: os.umask(0o027)) if "umask" in title else None,
                    stdout=stdout)
        if stdout is not None:
            stdout.close()  # the program's now: its end is the reader's end of file
        try:
            run_and_close(p, title)
            verify()
            keep = {os.fsencode(n) for n in os.listdir(os.fsencode(folder))}
            extra = [n for n in keep if n.startswith(b"tolvane-trace.tmp")]
            check(not extra, "%s: files left beside the trace: %s" % (title, extra))
        except (Failure, OSError, ValueError) as e:
            failed.append("%s: %s" % (title, e))
            continue
        finally:
            p.kill()
            while cleanups:
                cleanups.pop()()
            for path in elsewhere:
                if os.path.exists(path):
                    os.remove(path)
        done.append(title)
    check(not failed, "%d of %d kinds failed:\n  %s" % (len(failed), len(done) + len(failed),
                                                         "\n  ".join(failed)))
    check(not any(n.startswith("tolvane-trace.tmp") for n in os.listdir("/dev/shm")),
          "a temporary file left in /dev/shm")
    return "%d kinds of FILE hold the trace as they were%s" % (
        len(done), "; not tried here: " + ", ".join(skipped) if skipped else "")


def other_users(program, outdir):
    uid, other = other_uid(), other_uid()
    if not usable_by(uid, program):
        return "not run: %s cannot be run by another user here" % program
    folder = os.path.join(outdir, "users")
    runtime = os.path.join(outdir, "users-runtime")
    trace = os.path.join(folder, "trace.json")
    rows = [
        ("a folder the user cannot write, FILE it can", 0o755, (0, 0)),
        ("another user's FILE in a sticky folder", 0o1777, (other, other)),
    ]
    failed = []
    for title, folder_mode, owner in rows:
        for path in (folder, runtime):
            shutil.rmtree(path, ignore_errors=True)
            os.makedirs(path)
        os.chown(runtime, uid, uid)
        os.chmod(runtime, 0o700)
        with open(trace, "w") as f:
            f.write(EARLIER)
        os.chown(trace, *owner)
        os.chmod(trace, 0o666)
        os.chmod(folder, folder_mode)
        # The session bus is the tester's, which this user may not use, and libdbus leaks
        # what it made for the connection refused: leaks are checked in file-kinds, as
        # root, on the same paths of our own.
        env = with_sanitizer_options(e2e.program_env(), "detect_leaks=0")
        env.update(HOME=runtime, XDG_RUNTIME_DIR=runtime)
        for name in ("DBUS_SESSION_BUS_ADDRESS", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON",
                     "QT_ACCESSIBILITY"):
            env.pop(name, None)
        p = Program(program, outdir, trace, env, as_user(uid))
        try:
            run_and_close(p, title)
            trace_in(trace)
            st = os.stat(trace)
            check((st.st_uid, st.st_gid) == owner and stat.S_IMODE(st.st_mode) == 0o666,
                  "%s: FILE's owner or mode changed" % title)
            no_leftovers(folder, ["trace.json"])
        except (Failure, OSError, ValueError) as e:
            failed.append("%s: %s" % (title, e))
        finally:
            p.kill()
    check(not failed, "%d of %d cases failed:\n  %s" % (len(failed), len(rows),
                                                         "\n  ".join(failed)))
    return "both write the trace into FILE in place"


def second_signal(program, outdir):
    folder, trace = earlier_trace(outdir)
    env = dict(e2e.program_env(), TOLVANE_TRACE_WRITE_DELAY_MS="300")
    p = Program(program, outdir, trace, env)
    try:
        p.window()
        p.proc.send_signal(signal.SIGTERM)  # closes the window
        # Signals until the program ends, some of them during the writer's last pass.
        while p.alive():
            p.proc.send_signal(signal.SIGTERM)
            time.sleep(0.1)
        p.check_end(0, "signals during the last, slow write")
        check(not p.own_lines(), "the program reported %s" % p.own_lines())
        trace_in(trace)
        no_leftovers(folder, ["trace.json"])
        return "the trace written in full is kept, status 0"
    finally:
        p.kill()


def mount_tmpfs(folder, options):
    """A small tmpfs over folder, or False where none can be mounted. Mounted only in the
    test's own mount namespace (main), so it goes with the test however the test ends."""
    return subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", folder],
                          capture_output=True).returncode == 0


def write_fails(program, outdir):
    # (what fills up, what the report says); a shell's `ulimit -f` leaves SIGXFSZ at its
    # default action, as every user's does.
    rows = [("a full tmpfs", "No space left on device", ()),
            ("a file size limit", "File too large",
             ("bash", "-c", 'ulimit -f 8 && exec "$@"', "bash"))]
    done = []
    for how, error, wrapper in rows:
        folder, trace = earlier_trace(outdir)
        if not wrapper:
            # A file system of two pages, the earlier trace in one of them.
            if not mount_tmpfs(folder, "size=8k"):
                continue
            with open(trace, "w") as f:
                f.write(EARLIER)
        p = Program(program, outdir, trace, wrapper=wrapper)
        try:
            wid, _ = p.run_to_done()  # some 8 KiB of trace, more than either leaves
            e2e.close_window(wid)
            got = p.wait()
            if got < 0:
                raise Failure("%s: the program was killed by %s, its window gone mid-run" % (
                    how, signal.Signals(-got).name))
            p.check_end(1, how)
            one_own_line(p, "cannot write the trace to " + trace, error)
            check_earlier(trace, how)
            no_leftovers(folder, ["trace.json"])
        finally:
            p.kill()
            if not wrapper:
                subprocess.run(["umount", folder])
        done.append(how)
    return "%s: reported, status 1, the earlier FILE as it was" % " and ".join(done)


def tmpdir_full(program, outdir):
    """FILE writable in a folder that is not, so the trace waits in $TMPDIR, which is full:
    the report names where it waited, not FILE's disk."""
    uid = other_uid()
    if not usable_by(uid, program):
        return "not run: %s cannot be run by another user here" % program
    folder = os.path.join(outdir, "tmpdir-full")
    tmpdir = os.path.join(outdir, "tmpdir")
    runtime = os.path.join(outdir, "tmpdir-runtime")
    for path in (folder, tmpdir, runtime):
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
    if not mount_tmpfs(tmpdir, "size=8k,mode=1777"):
        return "not run: no tmpfs can be mounted here"
    try:
        try:
            with open(os.path.join(tmpdir, "filler"), "wb") as f:
                while True:
                    f.write(b"x" * 1024)
                    f.flush()
        except OSError:
            pass
        trace = os.path.join(folder, "trace.json")
        with open(trace, "w") as f:
            f.write(EARLIER)
        os.chmod(trace, 0o666)
        os.chmod(folder, 0o755)
        os.chown(runtime, uid, uid)
        os.chmod(runtime, 0o700)
        env = with_sanitizer_options(e2e.program_env(), "detect_leaks=0")
        env.update(HOME=runtime, XDG_RUNTIME_DIR=runtime, TMPDIR=tmpdir)
        for name in ("DBUS_SESSION_BUS_ADDRESS", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON",
                     "QT_ACCESSIBILITY"):
            env.pop(name, None)
        p = Program(program, outdir, trace, env, as_user(uid))
        try:
            run_and_close(p, "$TMPDIR full", status=1)
            one_own_line(p, "cannot write the trace to %s (it waited in %s" % (trace, tmpdir),
                         "No space left on device")
            check_earlier(trace, "$TMPDIR full")
            no_leftovers(folder, ["trace.json"])
        finally:
            p.kill()
    finally:
        subprocess.run(["umount", tmpdir])
    return "the report names $TMPDIR, status 1, FILE as it was"


class NotTraced(Exception):
    pass


def strace_log(program, outdir, trace, what):
    """The calls that put the trace in place, from strace attached to every thread of the
    program once its window shows, up to its end."""
    log = os.path.join(outdir, "strace.log")
    for old in glob.glob(log + ".*"):
        os.remove(old)
    said = os.path.join(outdir, "strace.stderr")
    # LeakSanitizer cannot run under ptrace; leaks are checked on the same paths elsewhere.
    env = with_sanitizer_options(e2e.program_env(), "detect_leaks=0")
    p = Program(program, outdir, trace, env)
    tracer = None
    try:
        wid, _ = p.window()
        with open(said, "wb") as f:
            tracer = subprocess.Popen(
                ["strace", "-f", "-ff", "-y", "-o", log, "-p", str(p.proc.pid),
                 "-e", "trace=fsync,fdatasync,rename,renameat,renameat2,pwrite64"], stderr=f)

        def attached():  # "Process N attached with T threads", once all are
            with open(said, encoding="utf-8", errors="replace") as f:
                return " attached" in f.read() or tracer.poll() is not None

        e2e.wait_for(attached, "strace to attach to every thread")
        if tracer.poll() is not None:  # not allowed here (kernel.yama.ptrace_scope)
            with open(said, encoding="utf-8", errors="replace") as f:
                raise NotTraced(f.read().strip())
        e2e.close_window(wid)
        p.check_end(0, what)
        check(not p.own_lines(), "%s: the program reported %s" % (what, p.own_lines()))
        tracer.wait(timeout=e2e.HANG_BOUND)
    finally:
        p.kill()
        if tracer is not None and tracer.poll() is None:
            tracer.kill()
            tracer.wait()
    # One log per thread (-ff), so that no call is split by another thread's: FILE is put
    # in place on the UI thread, the main one.
    with open("%s.%d" % (log, p.proc.pid), encoding="utf-8", errors="replace") as f:
        return f.read().splitlines()


def flush_order(program, outdir):
    """The trace reaches the disk before it takes FILE's place, and the place itself after:
    seen in the system calls the program makes (strace)."""
    if shutil.which("strace") is None or subprocess.run(
            ["strace", "-o", "/dev/null", "true"], capture_output=True).returncode != 0:
        return "not run: strace cannot trace here"
    folder = os.path.join(outdir, "flush")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    trace = os.path.join(folder, "trace.json")

    try:
        return check_flush_order(program, outdir, folder, trace)
    except NotTraced as e:
        return "not run: strace cannot attach to the program here (%s)" % e


def check_flush_order(program, outdir, folder, trace):
    def flushed(line, name):
        return line.startswith("fsync(") and ("/%s>" % name) in line and "= 0" in line

    # Replaced: fsync of the temporary file, the rename, then fsync of the folder.
    lines = strace_log(program, outdir, trace, "a new FILE")
    renames = [i for i, line in enumerate(lines) if "rename" in line and "tolvane-trace.tmp-" in line
               and '/trace.json"' in line and "= 0" in line]
    check(len(renames) == 1, "expected one rename of the temporary file over FILE: %s" % lines)
    at = renames[0]
    check(any(line.startswith("fsync(") and "tolvane-trace.tmp-" in line and "= 0" in line
              for line in lines[:at]),
          "the temporary file was renamed over FILE before it was flushed (fsync): %s" % lines)
    check(any(flushed(line, "flush") for line in lines[at:]),
          "FILE's folder was not flushed after the rename: %s" % lines[at:])

    # Copied in place (a second hard link): fsync of FILE after its last write.
    earlier = os.path.join(folder, "earlier.json")
    with open(earlier, "w") as f:
        f.write(EARLIER)
    os.link(earlier, os.path.join(folder, "elsewhere.json"))
    lines = strace_log(program, outdir, earlier, "FILE with a second hard link")
    writes = [i for i, line in enumerate(lines) if "pwrite64(" in line and "/earlier.json>" in line]
    check(writes, "no write into FILE in place: %s" % lines)
    check(any(flushed(line, "earlier.json") for line in lines[writes[-1]:]),
          "the trace copied into FILE was not flushed (fsync) after its last write: %s" %
          lines[writes[-1]:])
    return "replaced: fsync, rename, fsync of the folder; copied in place: writes, fsync"


def mounts_under(folder):
    """The mount points at or below folder, as this process sees them."""
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4]
            point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), point)
            if point == folder or point.startswith(folder.rstrip("/") + "/"):
                found.append(point)
    return found


def unmount_leftovers(outdir):
    """What an earlier run that was killed left mounted below outdir (before its mounts
    were its own) goes, deepest first."""
    for point in sorted(mounts_under(os.path.abspath(outdir)), key=len, reverse=True):
        subprocess.run(["umount", "-l", point], capture_output=True)


def write_fails_killed(program, outdir):
    """write-fails ended as a time limit ends a test (the whole process tree killed), with
    a tmpfs left mounted by an earlier killed run: neither leaves a mount behind, and the
    next run passes."""
    inner = os.path.join(outdir, "killed")
    os.makedirs(inner, exist_ok=True)
    unmount_leftovers(inner)
    traces = os.path.join(inner, "traces")
    os.makedirs(traces, exist_ok=True)
    if not mount_tmpfs(traces, "size=8k"):
        return "not run: no tmpfs can be mounted here"
    cmd = [sys.executable, os.path.abspath(__file__), program, "write-fails", inner]
    env = dict(os.environ, TOLVANE_E2E_INNER="1")
    env.pop("TOLVANE_E2E_OWN_MOUNTS", None)
    try:
        first = subprocess.run(cmd, env=env, capture_output=True, text=True,
                               timeout=e2e.HANG_BOUND * 2)
        check(first.returncode == 0, "write-fails after an earlier run left its tmpfs mounted: "
              "%s" % (first.stdout + first.stderr).strip()[-2000:])
        started = time.time()
        proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        err = os.path.join(inner, "program.stderr")
        try:
            # The program starts once its tmpfs is mounted.
            e2e.wait_for(lambda: os.path.exists(err) and os.stat(err).st_mtime >= started - 1
                         and proc.poll() is None, "the program of write-fails")
            time.sleep(1)
        finally:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        deadline = time.monotonic() + 10  # a namespace goes once its last process has
        while mounts_under(inner) and time.monotonic() < deadline:
            time.sleep(0.1)
        left = mounts_under(inner)
        check(not left, "write-fails killed mid-run left %s mounted" % left)
    finally:
        unmount_leftovers(inner)
    return "a leftover mount removed, nothing left mounted by a killed run"


CASES = {
    "fifo-stalls": fifo_stalls,
    "fifo-reader-leaves": fifo_reader_leaves,
    "folder-removed": folder_removed,
    "unwritable": unwritable,
    "display-lost": display_lost,
    "no-display": no_display,
    "small-buffer": small_buffer,
    "wayland-lost": wayland_lost,
    "wayland-lost-closing": wayland_lost_closing,
    "early-end": early_end,
    "file-kinds": file_kinds,
    "other-users": other_users,
    "second-signal": second_signal,
    "write-fails": write_fails,
    "tmpdir-full": tmpdir_full,
    "flush-order": flush_order,
    "write-fails-killed": write_fails_killed,
}
# The cases that mount: each runs in a mount namespace of its own, where its mounts go
# with its last process, however it ends (a time limit kills the whole tree).
MOUNTING = {"write-fails", "tmpdir-full", "file-kinds"}


def own_mounts(case, outdir):
    """Runs the case again in a private mount namespace (as root, where one can be had),
    after removing what an earlier killed run left mounted below outdir."""
    if case not in MOUNTING or os.geteuid() != 0 or os.environ.get("TOLVANE_E2E_OWN_MOUNTS"):
        return
    unmount_leftovers(outdir)
    if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
        return
    env = dict(os.environ, TOLVANE_E2E_OWN_MOUNTS="1")
    os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                           os.path.abspath(__file__)] + sys.argv[1:], env)


def main(program, case, outdir):
    if case not in CASES:
        print("unknown case %r; the cases: %s" % (case, ", ".join(CASES)), file=sys.stderr)
        return 2
    own_mounts(case, outdir)
    err = os.path.join(outdir, "program.stderr")
    try:
        summary = CASES[case](program, outdir)
    except (Failure, subprocess.SubprocessError, OSError, ValueError, KeyError) as e:
        print("FAIL: %s: %s" % (case, e), file=sys.stderr)
        if os.path.exists(err):
            with open(err, encoding="utf-8", errors="replace") as f:
                tail = f.read().splitlines()[-40:]
            if tail:
                print("--- program stderr:\n" + "\n".join(tail), file=sys.stderr)
        return 1
    print("PASS: --trace, %s: %s" % (case, summary))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3]))
