"""cli_test.py PROGRAM VERSION

Runs the program with one command line after another and checks what it prints and how it
ends. Nothing here opens a window: every case either ends before the application object
exists or fails to get a display.
"""

import os
import re
import subprocess
import sys

# Only a hang reaches it.
HANG_BOUND = 120



def no_display_env():
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        env.pop(name, None)
    return env


def main(argv):
    program, version = argv[1], argv[2]
    # The program names itself as it was called: its whole path, spaces and all.
    usage = re.compile(r"^Usage: %s \[options\]$" % re.escape(program), re.M)
    version_line = "tolvane %s\n" % version
    no_display_line = re.compile(r"^tolvane: .*display.*xvfb-run -a tolvane\)$", re.I)
    platform_line = re.compile(r'^tolvane: [^:]*platform plugin "[^"]+": there is none', re.I)

    def usage_error(what):
        # One line naming the fault, then the usage, all on standard error.
        def check(out, err):
            lines = err.splitlines()
            return (out == "" and len(lines) > 2 and lines[0].startswith("tolvane: ")
                    and what in lines[0] and usage.match(lines[1]) is not None)
        return check

    def only_stdout(pred):
        return lambda out, err: err == "" and pred(out)

    def help_text(out):
        return (usage.search(out) is not None and "--version" in out and "--help" in out
                and "--trace <FILE>" in out
                and "-platform" in out)  # the description says Qt's options still work

    # (name, arguments, environment changes, exit status, check of stdout and stderr).
    # Every case runs without a display, so none of them may need one.
    cases = [
        ("help", ["--help"], {}, 0, only_stdout(help_text)),
        ("help, short", ["-h"], {}, 0, only_stdout(help_text)),
        ("version", ["--version"], {}, 0, only_stdout(lambda out: out == version_line)),
        ("version, short", ["-v"], {}, 0, only_stdout(lambda out: out == version_line)),
        # Qt's options pass the parser, with their values, in either spelling.
        ("version after Qt's options",
         ["-platform", "offscreen", "-style=Fusion", "-reverse", "--qwindowtitle", "x", "-v"],
         {}, 0, only_stdout(lambda out: out == version_line)),
        ("unknown option", ["--bogus"], {}, 2, usage_error("'bogus'")),
        ("unknown single-dash word", ["-bogus"], {}, 2, usage_error("'bogus'")),
        ("stray argument", ["stray"], {}, 2, usage_error("'stray'")),
        # A value of Qt's option is not taken for a stray argument, the next word is.
        ("stray argument after a Qt option", ["-platform", "offscreen", "stray"], {}, 2,
         usage_error("'stray'")),
        ("Qt option without its value", ["-platform"], {}, 2, usage_error("platform")),
        ("--trace without its file", ["--trace"], {}, 2, usage_error("trace")),
        ("--trace with an empty file name", ["--trace", ""], {}, 2, usage_error("trace")),
        ("--trace= with an empty file name", ["--trace="], {}, 2, usage_error("trace")),
        ("help wins over a stray argument", ["--help", "stray"], {}, 0, only_stdout(help_text)),
        ("no display", [], {}, 2,
         lambda out, err: out == "" and len(err.splitlines()) == 1
         and no_display_line.match(err.rstrip("\n")) is not None),
        # DISPLAY names a server that is not there: Qt says why, then the program says what
        # it needs, instead of Qt's abort.
        ("display not there", [], {"DISPLAY": ":65000"}, 2,
         lambda out, err: out == "" and "65000" in err.splitlines()[-1]
         and no_display_line.match(err.splitlines()[-1]) is not None),
        # An explicit platform gets the same word when it finds no display.
        ("platform chosen, no display", [], {"QT_QPA_PLATFORM": "xcb"}, 2,
         lambda out, err: out == "" and "neither DISPLAY" in err.splitlines()[-1]
         and no_display_line.match(err.splitlines()[-1]) is not None),
        # Qt's -display and -platform reach Qt, instead of a complaint about DISPLAY.
        ("Qt's -display reaches Qt", ["-display", ":65000"], {}, 2,
         lambda out, err: out == "" and "65000" in err.splitlines()[0]
         and no_display_line.match(err.splitlines()[-1]) is not None),
        # A plugin that is not there is named as such, not taken for a missing display.
        ("Qt's -platform reaches Qt", ["-platform", "nosuchplatform"], {}, 2,
         lambda out, err: out == "" and platform_line.match(err.splitlines()[-1]) is not None
         and '"nosuchplatform"' in err.splitlines()[-1]),
        ("QT_QPA_PLATFORM names no plugin", [], {"QT_QPA_PLATFORM": "nosuchplatform"}, 2,
         lambda out, err: out == "" and platform_line.match(err.splitlines()[-1]) is not None
         and '"nosuchplatform"' in err.splitlines()[-1]),
    ]

    # An answer that cannot be written is a failure, said in one line, as the standard
    # tools do (`/bin/echo hi > /dev/full` exits 1).
    full = "tolvane: cannot write to standard output: No space left on device\n"
    full_cases = [
        ("help to a full standard output", ["--help"], {}, 1,
         lambda out, err: err == full),
        ("version to a full standard output", ["--version"], {}, 1,
         lambda out, err: err == full),
    ]

    def run(args, env, stdout):
        """Runs the program; stdout None captures its standard output, else names a file."""
        if stdout is None:
            return subprocess.run([program] + args, env=env, capture_output=True, text=True,
                                  timeout=HANG_BOUND)
        with open(stdout, "w") as f:
            return subprocess.run([program] + args, env=env, stdout=f, stderr=subprocess.PIPE,
                                  text=True, timeout=HANG_BOUND)

    failures = []
    for stdout, table in ((None, cases), ("/dev/full", full_cases)):
        for name, args, changes, want_status, check in table:
            env = no_display_env()
            env.update(changes)
            r = run(args, env, stdout)
            if r.returncode != want_status or not check(r.stdout or "", r.stderr):
                failures.append("%s: tolvane %s\n  exit status %d (expected %d)\n"
                                "  stdout: %r\n  stderr: %r"
                                % (name, " ".join(args), r.returncode, want_status, r.stdout,
                                   r.stderr))
    total = len(cases) + len(full_cases)
    for f in failures:
        print("FAIL: " + f)
    print("%d of %d command lines as expected" % (total - len(failures), total))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
