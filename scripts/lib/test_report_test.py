#!/usr/bin/env python3
"""test_report.py on planted CTest trees: what it must call a failure, and what a pass.

Each tree is a hand-written CTestTestfile.cmake, run through `test_report.py run` with
the arguments scripts/test gives it, then judged by `summary` as scripts/test judges
its trees; `timeouts` reads the same kind of trees.
"""
import os
import subprocess
import sys
import tempfile
import unittest

REPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "test_report.py")

PASS = 'add_test(pass "true")\n'
FAIL = 'add_test(fails "false")\n'
NO_EXECUTABLE = 'add_test(no_executable "/nonexistent/tolvane-planted")\n'
NO_FILE = ('add_test(no_file "true")\n'
           'set_tests_properties(no_file PROPERTIES REQUIRED_FILES /nonexistent/planted)\n')
SKIP_CODE = ('add_test(skips_by_code "sh" "-c" "exit 77")\n'
             'set_tests_properties(skips_by_code PROPERTIES SKIP_RETURN_CODE 77)\n')
# What gtest_discover_tests sets, and what GTEST_SKIP prints.
SKIP_GTEST = ('add_test(gtest_skip "sh" "-c" "echo \'[  SKIPPED ] Suite.Case\'")\n'
              'set_tests_properties(gtest_skip PROPERTIES '
              'SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")\n')
# A test that outlives its TIMEOUT, and one that a signal ends; each prints a line first.
HANGS = ('add_test(hangs "sh" "-c" "echo started; exec sleep 60")\n'
         'set_tests_properties(hangs PROPERTIES TIMEOUT 1)\n')
CRASHES = 'add_test(crashes "sh" "-c" "echo started; kill -SEGV $$")\n'
DISABLED = ('add_test(disabled "true")\n'
            'set_tests_properties(disabled PROPERTIES DISABLED ON)\n')


def timeout(name):
    return "set_tests_properties(%s PROPERTIES TIMEOUT 10)\n" % name


class Planted(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="tolvane-report-")
        self.logs = os.path.join(self.dir.name, "logs")
        os.mkdir(self.logs)

    def tearDown(self):
        self.dir.cleanup()

    def tree(self, name, text):
        path = os.path.join(self.dir.name, name)
        os.mkdir(path)
        with open(os.path.join(path, "CTestTestfile.cmake"), "w") as f:
            f.write(text)
        return path

    def report(self, *args):
        done = subprocess.run([sys.executable, REPORT, *args], capture_output=True, text=True,
                              timeout=60)
        return done.returncode, done.stdout + done.stderr

    def judge(self, name, text):
        tree = self.tree(name, text)
        code, out = self.report("run", name, self.logs, "--test-dir", tree, "--no-tests=error")
        self.assertEqual(code, 0, out)
        return self.report("summary", self.logs, name)

    def test_summary_of_each_planted_tree(self):
        cases = (
            ("passing", PASS, 0, "total: 1 passed, 0 skipped on purpose, 0 failed"),
            ("failing", PASS + FAIL, 1, "fails"),
            ("missing_executable", PASS + NO_EXECUTABLE, 1,
             "not run (Unable to find executable): Unable to find executable: "
             "/nonexistent/tolvane-planted"),
            ("missing_file", PASS + NO_FILE, 1, "not run (Required Files Missing)"),
            ("disabled", PASS + DISABLED, 1, "not run (disabled)"),
            ("empty", "", 1, "(no test ran; see empty.ctest.log)"),
            ("skipped_on_purpose", PASS + SKIP_CODE + SKIP_GTEST, 0,
             "total: 1 passed, 2 skipped on purpose, 0 failed"),
            ("only_skipped", SKIP_CODE, 1, "(no test ran; see only_skipped.ctest.log)"),
            ("timed_out", PASS + HANGS, 1,
             "timed out (its TIMEOUT ran out); last output: started"),
            ("crashed", PASS + CRASHES, 1, "crashed (SEGFAULT); last output: started"),
        )
        for name, text, want, line in cases:
            with self.subTest(tree=name):
                code, out = self.judge(name, text)
                self.assertEqual(code, want, out)
                self.assertIn(line, out)

    def test_a_non_zero_ctest_status_fails_a_tree_whose_results_all_passed(self):
        with open(os.path.join(self.logs, "canned.xml"), "w") as f:
            f.write('<testsuite tests="1"><testcase name="pass" status="run"/></testsuite>\n')
        with open(os.path.join(self.logs, "canned.ctest.status"), "w") as f:
            f.write("8\n")
        code, out = self.report("summary", self.logs, "canned")
        self.assertEqual(code, 1, out)
        self.assertIn("(ctest exited with status 8; see canned.ctest.log)", out)

    def test_an_unreadable_results_file_fails_its_tree_and_the_others_are_still_judged(self):
        # CTest killed half-way leaves its JUnit file cut short; a full disk, an empty status.
        self.judge("whole", PASS + FAIL)
        cases = (
            ("cut_short", "cut_short.xml is not whole XML"),
            ("empty_status", "empty_status.ctest.status holds nothing, not a status"),
        )
        for name, what in cases:
            self.judge(name, PASS)
        with open(os.path.join(self.logs, "cut_short.xml"), "r+") as f:
            f.truncate(len(f.read()) // 2)
        open(os.path.join(self.logs, "empty_status.ctest.status"), "w").close()
        code, out = self.report("summary", self.logs, "cut_short", "empty_status", "whole")
        self.assertEqual(code, 1, out)
        self.assertNotIn("Traceback", out)
        for name, what in cases:
            with self.subTest(tree=name):
                self.assertIn("%-10s (results unreadable: %s" % (name, what), out)
                self.assertIn("; see %s.ctest.log)" % name, out)
        self.assertRegex(out, r"whole +fails")
        self.assertIn("total: 1 passed, 0 skipped on purpose, 3 failed", out)

    def test_a_disk_that_fills_during_a_run_fails_its_tree_in_one_line(self):
        # A test fills the disk: after CTest, its status cannot be written (/dev/full).
        status = os.path.join(self.logs, "full.ctest.status")
        tree = self.tree("full", PASS + 'add_test(fills "ln" "-s" "/dev/full" "%s")\n' % status
                         + timeout("pass") + timeout("fills"))
        code, out = self.report("run", "full", self.logs, "--test-dir", tree, "--no-tests=error")
        self.assertEqual(code, 1, out)
        self.assertNotIn("Traceback", out)
        self.assertIn("the results of full cannot be written: %s: No space left on device"
                      % status, out)
        self.judge("whole", PASS)
        code, out = self.report("summary", self.logs, "full", "whole")
        self.assertEqual(code, 1, out)
        self.assertIn("%-10s (ctest's exit status was not written; see full.ctest.log)" % "full",
                      out)
        self.assertIn("total: 1 passed, 0 skipped on purpose, 1 failed", out)

    def test_timeouts_of_each_planted_tree(self):
        cases = (
            ("all_set", PASS + timeout("pass") + FAIL + timeout("fails"), 0,
             "timeouts: 2 tests in 1 trees, 0 without a TIMEOUT"),
            ("one_unset", PASS + timeout("pass") + FAIL, 1, "no TIMEOUT: one_unset: fails"),
            ("empty", "", 1, "timeouts: 0 tests in 1 trees, 0 without a TIMEOUT"),
        )
        for name, text, want, line in cases:
            with self.subTest(tree=name):
                code, out = self.report("timeouts", self.tree(name, text))
                self.assertEqual(code, want, out)
                self.assertIn(line, out)


if __name__ == "__main__":
    unittest.main()
