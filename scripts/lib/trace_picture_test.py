#!/usr/bin/env python3
"""trace_picture.py on made traces: a whole one, one cut at each of its line ends, the
temporary file a killed run leaves, every kind of input that is no trace, a time window,
and a trace of 100,000 events.

usage: trace_picture_test.py [PICTURE_SCRIPT]   (default: scripts/trace-picture)
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
import trace_picture  # noqa: E402

SCRIPT = os.path.join(HERE, "..", "trace-picture")
PNG = b"\x89PNG\r\n\x1a\n"
# Far above today's 2 s; the drawing with an artist per event did not finish in 300 s.
BIG_BOUND = 60.0


def events_of_runs(runs, t0=2e6):
    """The events the program records for `runs` clicks, in its order and format."""
    ev = [{"name": "thread_name", "ph": "M", "pid": 1, "tid": 1, "args": {"name": "UI thread"}},
          {"name": "thread_name", "ph": "M", "pid": 1, "tid": 2,
           "args": {"name": "TCountThread"}}]
    t, flow = t0, 0

    def hand_over(name, sync):
        nonlocal t, flow
        flow += 1
        if sync:
            ev.append({"name": name, "cat": "hand-over", "ph": "X", "pid": 1, "tid": 2,
                       "ts": t, "dur": 60.0, "args": {"flow": flow}})
        else:
            ev.append({"name": name, "cat": "hand-over", "ph": "i", "pid": 1, "tid": 2,
                       "ts": t, "s": "t", "args": {"flow": flow}})
        ev.append({"name": name, "cat": "hand-over", "ph": "s", "pid": 1, "tid": 2, "ts": t,
                   "id": flow})
        ev.append({"name": name, "cat": "hand-over", "ph": "X", "pid": 1, "tid": 1,
                   "ts": t + 20, "dur": 10.0, "args": {"flow": flow}})
        ev.append({"name": name, "cat": "hand-over", "ph": "f", "pid": 1, "tid": 1,
                   "ts": t + 20, "id": flow, "bp": "e"})
        ev.append({"name": "Batch of 1", "cat": "list", "ph": "X", "pid": 1, "tid": 1,
                   "ts": t + 19, "dur": 12.0, "args": {"size": 1}})
        t += 100

    for _ in range(runs):
        for row, n in enumerate((100, 500, 899), 1):
            hand_over("Synchronize: read N of row %d" % row, True)
            hand_over('Queue: log "N:%d"' % n, False)
            ev.append({"name": "Count: 1..%d" % n, "cat": "worker", "ph": "X", "pid": 1,
                       "tid": 2, "ts": t, "dur": n * 5000.0, "args": {"N": n}})
            t += n * 5000.0
            hand_over('Queue: log "sum of %d"' % n, False)
            hand_over("Synchronize: write sum of row %d" % row, True)
        for _ in range(5):
            hand_over("Synchronize: enable the button", True)
            t += 10000
    ev.append({"name": "WaitFor: serve the list until the thread ends", "cat": "list",
               "ph": "X", "pid": 1, "tid": 1, "ts": t, "dur": 5000.0, "args": {}})
    ev.append({"name": "Drop: procedures left unrun: 0", "cat": "list", "ph": "i", "pid": 1,
               "tid": 1, "ts": t + 5000, "s": "t", "args": {"dropped": 0}})
    return ev


def trace_text(events):
    """As the program writes it: one event a line."""
    return ('{"traceEvents":[\n' + ",\n".join(json.dumps(e, ensure_ascii=False) for e in events)
            + '\n],"displayTimeUnit":"ms"}\n')


class TracePicture(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="tolvane-trace-picture-")

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data.encode("utf-8") if isinstance(data, str) else data)
        return self.path(name)

    def draw(self, trace, *options, timeout=120):
        out = self.path("out.png")
        if os.path.exists(out):
            os.remove(out)
        done = subprocess.run([SCRIPT, *options, trace, out], capture_output=True, text=True,
                              timeout=timeout)
        picture = None
        if os.path.exists(out):
            with open(out, "rb") as f:
                picture = f.read()
        return done.returncode, done.stdout, done.stderr, picture

    def assertDrawn(self, result, spans=None):
        code, out, err, picture = result
        self.assertEqual(code, 0, err)
        self.assertNotIn("Traceback", err)
        self.assertTrue(picture and picture.startswith(PNG), "no PNG drawn: %s" % err)
        if spans is not None:
            self.assertIn("trace-picture: %d spans" % spans, out)

    def test_a_whole_trace_is_drawn(self):
        events = events_of_runs(2)
        spans = sum(1 for e in events if e["ph"] == "X")
        result = self.draw(self.write("whole.json", trace_text(events)))
        self.assertDrawn(result, spans)
        self.assertEqual(result[2], "")

    def test_a_trace_cut_at_any_line_end_is_read_up_to_its_last_whole_event(self):
        events = events_of_runs(1)
        lines = trace_text(events).splitlines(keepends=True)
        # Line 0 is the opening; the last two close the array and the object.
        for cut in range(1, len(events) + 1):
            with self.subTest(lines=cut):
                path = self.write("cut.json", "".join(lines[:cut + 1]))
                got, note = trace_picture.read_events(path)
                self.assertEqual(got, events[:cut])
                self.assertIn("was cut short: drawing its first %d events" % cut, note)
        # Half an event more changes nothing.
        path = self.write("cut.json", "".join(lines[:20]) + lines[20][:25])
        self.assertEqual(trace_picture.read_events(path)[0], events[:19])

    def test_a_cut_trace_and_a_killed_runs_temporary_file_are_drawn_with_a_line(self):
        events = events_of_runs(1)
        text = trace_text(events)
        lines = text.splitlines(keepends=True)
        for name, data, whole in (
                ("half", "".join(lines[:len(lines) // 2]), len(lines) // 2 - 1),
                ("tolvane-trace.tmp-4242", text[:text.rindex("\n]")] + ",\n", len(events))):
            with self.subTest(file=name):
                path = self.write(name, data)
                spans = sum(1 for e in events[:whole] if e["ph"] == "X")
                result = self.draw(path)
                self.assertDrawn(result, spans)
                self.assertEqual(result[2].splitlines(), [
                    "trace-picture: %s was cut short: drawing its first %d events"
                    % (path, whole)])

    def test_what_is_no_trace_gets_one_line_and_status_1(self):
        whole = events_of_runs(1)
        no_dur = [dict(e) for e in whole]
        del no_dur[4]["dur"]
        no_ph = [dict(e) for e in whole]
        del no_ph[3]["ph"]
        cases = (
            ("empty", "", "is empty"),
            ("blank", " \n\n", "is empty"),
            ("not JSON", "hello, trace\n", "is not JSON: Expecting value at line 1"),
            ("broken in the middle", trace_text(whole).replace("},\n{", "}\n{", 1),
             "is not JSON: Expecting ',' delimiter"),
            ("null", "null", "holds null, not a trace"),
            ("a number", "42", "holds int, not a trace"),
            ("another object", '{"events": []}', "holds dict, not a trace"),
            ("events without ph", trace_text(no_ph), 'event 4 has no "ph"'),
            ("a span without dur", trace_text(no_dur), 'event 5 ("ph":"X") has no "dur"'),
            ("a ts that is no number", trace_text(whole).replace('"ts": 2000020.0',
                                                                   '"ts": "soon"', 1),
             'has "ts":"soon", not a number'),
            ("an event that is no object", '{"traceEvents":[1,2]}', "event 1 is 1, not an object"),
            ("no lanes", '{"traceEvents":[]}', "has no UI thread and worker lanes"),
            ("cut before its first event", '{"traceEvents":[\n', "cut short before its first"),
            ("100,000 nested brackets", "[" * 100000 + "]" * 100000, "nested too deeply"),
            ("100,000 open brackets", "[" * 100000, "nested too deeply"),
            ("bytes that are not UTF-8", b'{"traceEvents":[\n{"name":"\xff\xfe"}\n]}',
             "is not UTF-8 text (byte 0xff at offset 26)"),
            ("a missing file", None, "No such file or directory"),
            ("a folder", "DIR", "Is a directory"),
        )
        for name, data, what in cases:
            with self.subTest(input=name):
                if data is None:
                    path = self.path("missing.json")
                elif data == "DIR":
                    path = self.path("folder.json")
                    os.mkdir(path)
                else:
                    path = self.write("bad.json", data)
                code, out, err, picture = self.draw(path)
                self.assertEqual(code, 1, err)
                lines = err.splitlines()
                self.assertEqual(len(lines), 1, err)
                self.assertTrue(lines[0].startswith("trace-picture: "), err)
                self.assertIn(what, lines[0])
                self.assertIsNone(picture)

    def test_a_time_window_draws_only_that_part(self):
        path = self.write("runs.json", trace_text(events_of_runs(3)))
        # The second run: its events lie between 9.6 s and 17.2 s.
        result = self.draw(path, "--from", "10", "--to", "16")
        self.assertDrawn(result)
        drawn = int(result[1].split()[1])
        self.assertGreater(drawn, 0)
        self.assertLess(drawn, sum(1 for e in events_of_runs(3) if e["ph"] == "X") / 2)
        code, _, err, _ = self.draw(path, "--from", "5", "--to", "1")
        self.assertEqual(code, 2, err)
        self.assertIn("--from must come before --to", err)

    def test_a_trace_of_100000_events_draws_in_seconds(self):
        events = events_of_runs(1)
        while len(events) < 100000:
            events += events_of_runs(1, t0=events[-1]["ts"] + 1e6)[2:]
        path = self.write("big.json", trace_text(events[:100000]))
        start = time.monotonic()
        result = self.draw(path, timeout=BIG_BOUND * 2)
        took = time.monotonic() - start
        self.assertDrawn(result)
        self.assertLess(took, BIG_BOUND, "100,000 events took %.1f s" % took)
        print("\n100,000 events drawn in %.1f s" % took, file=sys.stderr)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        SCRIPT = sys.argv.pop(1)
    unittest.main()
