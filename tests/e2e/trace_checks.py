"""trace_checks.py TRACE.json

Checks a trace written by `tolvane --trace` after two runs (a click, Done, a second
click, the window closed during or after the last count): both lanes, every hand-over on
the worker's lane in the order of the log, each count at least N x 5 ms, each hand-over
paired with the run of its procedure on the UI lane, each synchronous call holding its
run, every run inside a batch of the size it claims, and the close (WaitFor, the drop).
Prints a summary, or FAIL and the first problem found.
"""

import json
import sys

from e2e_common import Failure, check

NUMS = (100, 500, 899)
ENABLE = "Synchronize: enable the button"
FINAL = 'Queue: log "线程马上结束"'
WAIT = "WaitFor: serve the list until the thread ends"


def ns(us):
    """Trace times are microseconds with three decimals; compare them exactly."""
    return round(us * 1000)


def run_names():
    names = []
    for row, n in enumerate(NUMS, start=1):
        names += [
            "Synchronize: read N of row %d" % row,
            'Queue: log "N:%d"' % n,
            "Count: 1..%d" % n,
            'Queue: log "N的累加和为:%d"' % (n * (n + 1) // 2),
            "Synchronize: write sum of row %d" % row,
        ]
    return names


def collapse(names):
    """Runs of the enable call become one: the worker asks every 10 ms once done."""
    out = []
    for name in names:
        if not (name == ENABLE and out and out[-1] == ENABLE):
            out.append(name)
    return out


def contains(outer, inner):
    return (ns(outer["ts"]) <= ns(inner["ts"]) and
            ns(inner["ts"]) + ns(inner["dur"]) <= ns(outer["ts"]) + ns(outer["dur"]))


def check_trace(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    check(data.get("displayTimeUnit") == "ms", "displayTimeUnit is %r" % data.get("displayTimeUnit"))
    events = data["traceEvents"]
    lanes = {e["tid"]: e["args"]["name"] for e in events
             if e["ph"] == "M" and e["name"] == "thread_name"}
    by_name = {}
    for tid, name in lanes.items():
        by_name.setdefault(name, []).append(tid)
    check(len(by_name.get("UI thread", [])) == 1 and len(by_name.get("TCountThread", [])) == 1,
          "expected one UI thread and one TCountThread lane: %s" % lanes)
    ui, worker = by_name["UI thread"][0], by_name["TCountThread"][0]
    check(set(e["tid"] for e in events) == {ui, worker}, "events on other lanes: %s" % lanes)
    for e in events:
        check(e["ph"] in "MXisf", "unexpected phase %r" % e)
        if e["ph"] == "X":
            check(e["dur"] >= 0, "negative duration: %s" % e)

    timed = [e for e in events if e["ph"] in "Xi"]
    on_worker = sorted((e for e in timed if e["tid"] == worker), key=lambda e: ns(e["ts"]))
    on_ui = [e for e in timed if e["tid"] == ui]

    # The worker's lane, in time order, is the log's story: two runs, then the last line.
    seq = collapse([e["name"] for e in on_worker])
    want = run_names() + [ENABLE] + run_names()
    check(seq in (want + [FINAL], want + [ENABLE, FINAL]),
          "the worker's lane is not two runs in order:\n  got  %s\n  want %s" % (
              seq, want + [FINAL]))
    calls = [e for e in on_worker if e["ph"] == "X" and e["cat"] == "hand-over"]
    queued = [e for e in on_worker if e["ph"] == "i"]
    check(all(e["name"].startswith("Synchronize: ") for e in calls), "a span that is no call")
    check(all(e["name"].startswith("Queue: ") for e in queued), "an instant that is no Queue")

    for e in on_worker:
        if e["cat"] == "worker":
            n = e["args"]["N"]
            check(e["name"] == "Count: 1..%d" % n, "count named %r for N=%d" % (e["name"], n))
            check(ns(e["dur"]) >= n * 5_000_000,
                  "%s took %.3f ms, less than %d x 5 ms" % (e["name"], e["dur"] / 1000, n))

    # Flows: each hand-over starts one, bound to its call or instant; its run ends it.
    starts = {e["id"]: e for e in events if e["ph"] == "s"}
    ends = {e["id"]: e for e in events if e["ph"] == "f"}
    check(len(starts) == sum(1 for e in events if e["ph"] == "s"), "a flow id starts twice")
    check(len(ends) == sum(1 for e in events if e["ph"] == "f"), "a flow id ends twice")
    check(set(starts) == set(ends), "flows without both ends: %s" % (
        set(starts) ^ set(ends)))
    runs = {}
    for e in on_ui:
        if e["cat"] == "hand-over":
            check(e["ph"] == "X", "a hand-over event on the UI lane that is no run: %s" % e)
            runs[e["args"]["flow"]] = e
    handovers = {e["args"]["flow"]: e for e in calls + queued}
    check(set(handovers) == set(starts) == set(runs),
          "hand-overs, flows and runs do not match one to one")
    for fid, h in handovers.items():
        s, f, run = starts[fid], ends[fid], runs[fid]
        check((s["tid"], ns(s["ts"]), s["name"], s["cat"]) ==
              (h["tid"], ns(h["ts"]), h["name"], h["cat"]), "flow start not bound to %s" % h)
        check((f["tid"], ns(f["ts"]), f["name"], f["cat"], f.get("bp")) ==
              (run["tid"], ns(run["ts"]), run["name"], run["cat"], "e"),
              "flow end not bound to the run %s" % run)
        if h["ph"] == "X":
            check(contains(h, run), "%s does not hold the run of its procedure" % h["name"])
        else:
            check(ns(run["ts"]) >= ns(h["ts"]), "%s ran before it was queued" % h["name"])

    # The UI thread runs procedures in hand-over order, each inside one batch.
    order = [r["args"]["flow"] for r in sorted(runs.values(), key=lambda r: ns(r["ts"]))]
    check(order == sorted(order), "runs out of hand-over order")
    batches = [e for e in on_ui if e["name"].startswith("Batch of ")]
    held = 0
    for b in batches:
        inside = [r for r in runs.values() if contains(b, r)]
        check(len(inside) == b["args"]["size"],
              "%s holds %d runs" % (b["name"], len(inside)))
        held += len(inside)
    check(held == len(runs), "%d runs, %d of them inside batches" % (len(runs), held))

    waits = [e for e in on_ui if e["name"] == WAIT]
    check(len(waits) == 1, "expected one WaitFor span, found %d" % len(waits))
    drops = [e for e in on_ui if e["name"].startswith("Drop: ")]
    check(len(drops) == 1, "expected one drop, found %d" % len(drops))
    wait, drop = waits[0], drops[0]
    check(ns(drop["ts"]) >= ns(wait["ts"]) + ns(wait["dur"]), "the drop came before WaitFor ended")
    check(drop["name"] == "Drop: procedures left unrun: %d" % drop["args"]["dropped"],
          "drop named %r" % drop["name"])
    last = max(on_worker, key=lambda e: ns(e["ts"]) + ns(e.get("dur", 0)))
    check(ns(wait["ts"]) + ns(wait["dur"]) >= ns(last["ts"]) + ns(last.get("dur", 0)),
          "WaitFor ended before the worker's last hand-over: %s" % last["name"])
    during = any(e["name"] == "Count: 1..899" and
                 ns(e["ts"]) < ns(wait["ts"]) < ns(e["ts"]) + ns(e["dur"]) for e in on_worker)
    return "%d synchronous calls, %d queued, %d batches; closed %s the count for 899" % (
        len(calls), len(queued), len(batches), "during" if during else "after")


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        print("PASS: " + check_trace(argv[1]))
    except (Failure, KeyError, ValueError) as e:
        print("FAIL: %s: %s" % (argv[1], e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
