#!/usr/bin/env python3
"""What scripts/test prints about its CTest runs.

usage:
  test_report.py preset CTEST_LOG          the failed tests of one tree and CTest's totals
  test_report.py summary LOGS PRESET...    one line per failure in every tree; exit 1 if any
  test_report.py timeouts BUILD_DIR...     every registered test has a TIMEOUT; exit 1 if not
"""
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


def preset(log_path):
    lines = open(log_path, encoding="utf-8", errors="replace").read().splitlines()
    for line in lines:
        if re.search(r"\*\*\*(Failed|Timeout|Exception)|\*\*\*Not Run", line):
            print(re.sub(r" \.{3,}", " ", line.strip()))
    # CTest's own closing lines: the pass rate and the time.
    tail = [l for l in lines if re.match(r"\d+% tests passed|Total Test time", l)]
    print("\n".join(tail) if tail else "\n".join(lines[-20:]))
    return 0


def first_failing_line(out):
    at = next((i for i, l in enumerate(out) if MARKS.search(l)), None)
    if at is None:
        return next((l.strip() for l in reversed(out) if l.strip()), "(no output)")
    first = out[at].strip()
    # gtest names the place on one line and says what failed on the next few.
    if first.endswith(": Failure"):
        first += " " + " ".join(l.strip() for l in out[at + 1:at + 6] if l.strip())
    return first


def summary(logs, presets):
    passed = failed = 0
    failures = []
    for name in presets:
        path = os.path.join(logs, name + ".xml")
        if not os.path.exists(path):
            if os.path.exists(os.path.join(logs, name + ".ctest.log")):
                failed += 1
                failures.append("  %-10s (ctest wrote no results; see %s.ctest.log)" % (name, name))
            continue
        for case in ET.parse(path).getroot().iter("testcase"):
            status = case.get("status", "")
            if status == "run" or status == "" and case.find("failure") is None:
                passed += 1
                continue
            if status == "notrun" and case.find("skipped") is not None:
                continue  # skipped on purpose (SKIP_RETURN_CODE)
            failed += 1
            out = (case.findtext("system-out") or "").splitlines()
            failures.append("  %-10s %s\n             %s"
                            % (name, case.get("name"), first_failing_line(out)[:300]))
    print()
    if failures:
        print("Failed tests (preset, test, first failing line); full output in %s:" % logs)
        print("\n".join(failures))
    print("total: %d passed, %d failed" % (passed, failed))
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
    if len(sys.argv) < 3 or sys.argv[1] not in ("preset", "summary", "timeouts"):
        sys.exit(__doc__)
    command, args = sys.argv[1], sys.argv[2:]
    if command == "preset":
        return preset(args[0])
    if command == "summary":
        return summary(args[0], args[1:])
    return timeouts(args)


if __name__ == "__main__":
    sys.exit(main())
