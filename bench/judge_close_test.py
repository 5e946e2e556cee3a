#!/usr/bin/env python3
"""run_bench.py's judgement of one close at a random moment, on the lines lifecycle_timer
prints for each way a close can end."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_bench  # noqa: E402


def line(status, signal=0, hung=False):
    return {"start_ms": 50.0, "close_ms": 20.0, "hwm_kb": 35000, "status": status,
            "signal": signal, "hung": hung}


class JudgeClose(unittest.TestCase):
    def test_a_clean_close_and_a_hang_are_counted(self):
        for result in (line(0), line(-1, hung=True)):
            with self.subTest(result=result):
                self.assertIs(run_bench.judge_close(3.25, result), result)

    def test_any_other_end_stops_the_run_naming_the_moment_and_the_status(self):
        cases = ((line(-1, signal=11), "the close 3.25 s after the click ended by "
                  "signal 11 (SIGSEGV)"),
                 (line(-1, signal=6), "the close 3.25 s after the click ended by "
                  "signal 6 (SIGABRT)"),
                 (line(1), "the close 3.25 s after the click ended with status 1"),
                 (line(134), "the close 3.25 s after the click ended with status 134"))
        for result, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(run_bench.BenchError) as caught:
                    run_bench.judge_close(3.25, result)
                self.assertEqual(str(caught.exception), message)


if __name__ == "__main__":
    unittest.main()
