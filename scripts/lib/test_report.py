#!/usr/bin/env python3
"""What scripts/test prints about its CTest runs.

usage:
  test_report.py run NAME LOGS CTEST_ARG...  runs ctest with CTEST_ARG (its log, JUnit results
                                           and exit status go to LOGS/NAME.*), then prints the
                                           tree's failed tests and CTest's totals
  test_report.py summary LOGS NAME...      one line per failure in every tree; exit 1 if any
  test_report.py timeouts BUILD_DIR...     every registered test has a TIMEOUT; exit 1 if not

A tree passes when CTest exited 0, at least one test ran, and every test passed or skipped
itself on purpose (SKIP_RETURN_CODE, or SKIP_REGULAR_EXPRESSION as GoogleTest's GTEST_SKIP
uses). Any other test that did not run (its executable or a required file missing,
disabled) is a failure.
"""
import contextlib
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

# Lines that say what went wrong, in the order a reader looks for them.
MARKS = re.compile(r"(: Failure$|^FAIL|^\[  FAILED  \]|ERROR: \w+Sanitizer|runtime error:|"
                   r"WARNING: ThreadSanitizer|Assertion .* failed|terminate called|"
                   r"Segmentation fault|timed out|Timeout|error:)")


# CTest's <skipped> messages for a test that skipped itself; its other "Not Run" reasons
# ("Unable to find executable", "Required Files Missing", a failed fixture) are failures.
SKIPPED_ON_PURPOSE = ("SKIP_RETURN_CODE=", "SKIP_REGULAR_EXPRESSION_MATCHED")


def run(name, logs, ctest_args):
    log, results, status = (os.path.join(logs, name + ext)
                            for ext in (".ctest.log", ".xml", ".ctest.status"))
    for path in (results, status):
        if os.path.exists(path):
            os.remove(path)
    with written(log) as out:
        code = subprocess.run(["ctest", *ctest_args, "--output-junit", os.path.abspath(results)],
                              stdout=out, stderr=subprocess.STDOUT).returncode
    with written(status) as out:
        out.write("%d\n" % code)
    return preset(log)


@contextlib.contextmanager
def written(path):
    """A file to write, whose errors (a full disk says so only at the end) name it."""
    try:
        with open(path, "w") as f:
            yield f
    except OSError as e:
        raise OSError(e.errno, e.strerror, e.filename or path) from None


class Unreadable(Exception):
    """A results file that is there but cannot be read (cut short, empty, not XML)."""


def ctest_status(logs, name):
    path = os.path.join(logs, name + ".ctest.status")
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return None
    except OSError as e:
        raise Unreadable("%s: %s" % (os.path.basename(path), e.strerror))
    try:
        return int(text)
    except ValueError:
        raise Unreadable("%s holds %s, not a status" % (
            os.path.basename(path), repr(text.strip()[:40]) if text.strip() else "nothing"))


def test_cases(path):
    try:
        return list(ET.parse(path).getroot().iter("testcase"))
    except ET.ParseError as e:
        raise Unreadable("%s is not whole XML (%s)" % (os.path.basename(path), e))
    except OSError as e:
        raise Unreadable("%s: %s" % (os.path.basename(path), e.strerror))


# CTest's list at the end of its log, "  12 - name (Timeout)": why each test failed, which
# its JUnit file does not say.
FAILED_ENTRY = re.compile(r"^\s*\d+ - (.+) \(([^()]*)\)$")


def failure_reasons(log_path):
    try:
        with open(log_path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return {}
    reasons = {}
    for line in lines[next((i for i, l in enumerate(lines)
                            if l.startswith("The following tests FAILED")), len(lines)):]:
        m = FAILED_ENTRY.match(line)
        if m:
            reasons[m.group(1)] = m.group(2)
    return reasons


def ended_how(reason):
    """What a test's end was, in words, when it did not just fail; None when it did."""
    if reason == "Timeout":
        return "timed out (its TIMEOUT ran out)"
    if reason in ("Failed", "Not Run", "") or reason.startswith("Not Run"):
        return None
    return "crashed (%s)" % reason


def preset(log_path):
    lines = open(log_path, encoding="utf-8", errors="replace").read().splitlines()
    for line in lines:
        if re.search(r"\*\*\*(Failed|Timeout|Exception)|\*\*\*Not Run", line):
            print(re.sub(r" \.{3,}", " ", line.strip()))
    # CTest's own closing lines: the pass rate and the time.
    tail = [l for l in lines if re.match(r"\d+% tests passed|Total Test time", l)]
    print("\n".join(tail) if tail else "\n".join(lines[-20:]))
    return 0


def first_failing_line(out, last=True):
    """The first line that says what went wrong; else the last line (None if not last)."""
    at = next((i for i, l in enumerate(out) if MARKS.search(l)), None)
    if at is None:
        if not last:
            return None
        return next((l.strip() for l in reversed(out) if l.strip()), "(no output)")
    first = out[at].strip()
    # gtest names the place on one line and says what failed on the next few.
    if first.endswith(": Failure"):
        first += " " + " ".join(l.strip() for l in out[at + 1:at + 6] if l.strip())
    return first


def summary(logs, presets):
    passed = failed = skipped = 0
    failures = []

    def fail(name, what, line=None):
        nonlocal failed
        failed += 1
        failures.append("  %-10s %s" % (name, what)
                        + ("" if line is None else "\n             %s" % line[:300]))

    for name in presets:
        path = os.path.join(logs, name + ".xml")
        try:
            status = ctest_status(logs, name)
            cases = test_cases(path) if os.path.exists(path) else None
        except Unreadable as e:
            fail(name, "(results unreadable: %s; see %s.ctest.log)" % (e, name))
            continue
        if cases is None:
            if status is not None or os.path.exists(os.path.join(logs, name + ".ctest.log")):
                fail(name, "(ctest wrote no results; see %s.ctest.log)" % name)
            continue
        if status is None:
            fail(name, "(ctest's exit status was not written; see %s.ctest.log)" % name)
            continue
        reasons = failure_reasons(os.path.join(logs, name + ".ctest.log"))
        judged, failed_before = 0, failed  # tests that passed or failed, not skipped
        for case in cases:
            state = case.get("status", "")
            reason = case.find("skipped")
            reason = "" if reason is None else reason.get("message", "")
            if state == "run":
                passed += 1
                judged += 1
                continue
            if state == "notrun" and reason.startswith(SKIPPED_ON_PURPOSE):
                skipped += 1
                continue
            judged += 1
            out = (case.findtext("system-out") or "").splitlines()
            how = ended_how(reasons.get(case.get("name"), ""))
            if how is not None:
                mark = first_failing_line(out, last=False)
                line = how + ("; first failing line: " + mark if mark else
                              "; last output: " + first_failing_line(out))
            else:
                line = first_failing_line(out)
            if state != "fail":
                line = "not run (%s): %s" % (reason or state, line)
            fail(name, case.get("name"), line)
        if judged == 0:
            fail(name, "(no test ran; see %s.ctest.log)" % name)
        elif status and failed == failed_before:
            fail(name, "(ctest exited with status %d; see %s.ctest.log)" % (status, name))
    print()
    if failures:
        print("Failed tests (preset, test, first failing line); full output in %s:" % logs)
        print("\n".join(failures))
    print("total: %d passed, %d skipped on purpose, %d failed" % (passed, skipped, failed))
    return 1 if failed else 0


def timeouts(build_dirs):
    """A test without TIMEOUT gets CTest's 1,500 s: one hang would eat CI's time."""
    missing = []
    total = 0
    for build in build_dirs:
        shown = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, check=True,
                               capture_output=True, text=True).stdout
        for test in json.loads(shown)["tests"]:
            total += 1
            names = {p["name"] for p in test.get("properties", [])}
            if "TIMEOUT" not in names:
                missing.append("%s: %s" % (os.path.basename(build), test["name"]))
    for line in missing:
        print("no TIMEOUT: " + line)
    print("timeouts: %d tests in %d trees, %d without a TIMEOUT"
          % (total, len(build_dirs), len(missing)))
    return 1 if missing or total == 0 else 0


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("run", "summary", "timeouts") or (
            sys.argv[1] == "run" and len(sys.argv) < 4):
        sys.exit(__doc__)
    command, args = sys.argv[1], sys.argv[2:]
    if command == "run":
        try:
            return run(args[0], args[1], args[2:])
        except OSError as e:
            # A full disk, most often: one line, and no status, so the summary fails the tree.
            print("test_report.py: the results of %s cannot be written: %s: %s" % (
                args[0], e.filename, e.strerror))
            with contextlib.suppress(OSError):
                os.remove(os.path.join(args[1], args[0] + ".ctest.status"))
            return 1
    if command == "summary":
        return summary(args[0], args[1:])
    return timeouts(args)


if __name__ == "__main__":
    sys.exit(main())
