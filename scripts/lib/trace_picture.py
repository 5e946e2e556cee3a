#!/usr/bin/env python3
"""Draws a trace written by `tolvane --trace TRACE.json` as a two-lane timeline.

usage: trace_picture.py [--from S] [--to S] TRACE.json OUT.png

The worker's lane sits above the UI thread's, spans as bars, each hand-over as an arrow
from the worker's call to the run of its procedure on the UI thread, the counts labelled
with their N, and an inset that zooms into one synchronous call. --from and --to draw
only that window of a long trace (seconds since the program started).

A trace cut short (a run killed before its end leaves `tolvane-trace.tmp-PID`) is drawn up
to its last whole event, and a line says so. Anything else that is no trace gets one line
saying what is wrong, and exit status 1.
"""
import argparse
import json
import math
import sys

H = 0.34
SYNC, QUEUE, COUNT, BATCH, WAIT = "tab:red", "tab:orange", "tab:blue", "tab:green", "0.85"
SYNC_RUN, QUEUE_RUN = "darkred", "saddlebrown"
# Above this many in view, the counts go unlabelled and the UI thread's notes unnamed: the
# labels would only cover each other.
MAX_LABELS = 40


class BadTrace(Exception):
    pass


def sec(us):
    return us / 1e6


def _number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def _cut_events(text, src):
    """The whole events of a trace cut short: `{"traceEvents":[` (or a bare `[`) and then
    events, the last one possibly half written. None if the text is not of that form."""
    decoder = json.JSONDecoder()
    stripped = text.lstrip()
    start = len(text) - len(stripped)
    for opening in ('{"traceEvents":[', "["):
        if stripped.startswith(opening):
            pos = start + len(opening)
            break
    else:
        return None
    events = []
    after_event = False
    while True:
        while pos < len(text) and text[pos] in " \t\r\n":
            pos += 1
        if pos == len(text):
            return events
        # The program writes one event a line: only the last line may be half written.
        last_line = "\n" not in text[pos:].rstrip()
        if after_event:
            if text[pos] == ",":
                pos, after_event = pos + 1, False
                continue
            return events if text[pos] == "]" and last_line else None
        try:
            event, pos = decoder.raw_decode(text, pos)
        except json.JSONDecodeError:
            return events if last_line else None
        events.append(event)
        after_event = True


def read_events(path):
    """(events, note): the events of a finished trace ({"traceEvents": [...]}) or of a plain
    array, or the whole events of one cut short, with a note saying so (else None)."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise BadTrace("cannot read %s: %s" % (path, e.strerror or e))
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise BadTrace("%s is not UTF-8 text (byte 0x%02x at offset %d)"
                       % (path, raw[e.start], e.start))
    if not text.strip():
        raise BadTrace("%s is empty" % path)
    note = None
    try:
        data = json.loads(text)
    except RecursionError:
        raise BadTrace("%s is nested too deeply to be a trace" % path)
    except json.JSONDecodeError as e:
        try:
            data = _cut_events(text, path)
        except RecursionError:
            raise BadTrace("%s is nested too deeply to be a trace" % path)
        if data is None:
            raise BadTrace("%s is not JSON: %s at line %d, column %d"
                           % (path, e.msg, e.lineno, e.colno))
        if not data:
            raise BadTrace("%s was cut short before its first event" % path)
        note = "%s was cut short: drawing its first %d events" % (path, len(data))
    if isinstance(data, dict) and isinstance(data.get("traceEvents"), list):
        events = data["traceEvents"]
    elif isinstance(data, list):
        events = data
    else:
        raise BadTrace("%s holds %s, not a trace (an object with a traceEvents array)"
                       % (path, "null" if data is None else type(data).__name__))
    check_events(events, path)
    return events, note


# What each kind of event must carry to be drawn.
NEEDS = {"X": ("tid", "ts", "dur"), "i": ("tid", "ts"), "s": ("tid", "ts", "id"),
         "f": ("tid", "ts", "id"), "M": ("tid",)}


def check_events(events, path):
    for i, e in enumerate(events):
        what = "%s: event %d" % (path, i + 1)
        if not isinstance(e, dict):
            raise BadTrace("%s is %s, not an object" % (what, json.dumps(e)[:40]))
        ph = e.get("ph")
        if not isinstance(ph, str):
            raise BadTrace('%s has no "ph" (its kind)' % what)
        for key in NEEDS.get(ph, ()):
            if key not in e:
                raise BadTrace('%s ("ph":"%s") has no "%s"' % (what, ph, key))
            if key in ("ts", "dur") and not _number(e[key]):
                raise BadTrace('%s has "%s":%s, not a number' % (what, key, json.dumps(e[key])))
        if not isinstance(e.get("name", ""), str) or not isinstance(e.get("args", {}), dict):
            raise BadTrace('%s has a "name" or "args" of the wrong type' % what)


class Timeline:
    """The events of the two lanes, sorted into what the picture draws."""

    def __init__(self, events, src, lo=float("-inf"), hi=float("inf")):
        self.lanes = {e["tid"]: e.get("args", {}).get("name") for e in events
                      if e["ph"] == "M" and e.get("name") == "thread_name"}
        self.ui = next((t for t, n in self.lanes.items() if n == "UI thread"), None)
        self.worker = next((t for t, n in self.lanes.items() if t != self.ui), None)
        if self.ui is None or self.worker is None:
            raise BadTrace("%s has no UI thread and worker lanes (threads named: %s)"
                           % (src, ", ".join(map(str, self.lanes.values())) or "none"))
        self.Y = {self.worker: 1.0, self.ui: 0.0}
        inside = lambda e: e["ts"] <= hi and e["ts"] + e.get("dur", 0) >= lo  # noqa: E731
        self.spans = [e for e in events if e["ph"] == "X" and e["tid"] in self.Y and inside(e)]
        self.instants = [e for e in events
                         if e["ph"] == "i" and e["tid"] in self.Y and inside(e)]
        flow_end = {e["id"]: e for e in events if e["ph"] == "f" and e["tid"] in self.Y}
        self.flows = [(s, flow_end[s["id"]]) for s in events
                      if s["ph"] == "s" and s["tid"] in self.Y and s["id"] in flow_end
                      and (inside(s) or inside(flow_end[s["id"]]))]

    def kind(self, e):
        name = e.get("name", "")
        if e.get("cat") == "worker":
            return "count"
        if e.get("cat") == "hand-over":
            if e["tid"] == self.ui:
                return "sync-run" if name.startswith("Synchronize") else "queue-run"
            return "sync" if e["ph"] == "X" else "queue"
        if name.startswith("Batch"):
            return "batch"
        if name.startswith("WaitFor"):
            return "wait"
        return "other"

    def draw(self, ax, scale, t0=0.0, label_counts=False, window=None):
        """Draws the events that overlap window (all by default), one collection per lane
        and kind; scale turns trace microseconds into axis units."""
        from matplotlib.collections import LineCollection

        lo, hi = window or (float("-inf"), float("inf"))
        inside = lambda e: e["ts"] <= hi and e["ts"] + e.get("dur", 0) >= lo  # noqa: E731
        x = lambda us: (us - t0) * scale  # noqa: E731
        # kind: (height, colour, extra style, z-order)
        style = {
            "wait": (H * 1.5, WAIT, {}, 1),
            "count": (H, COUNT, {"edgecolor": "white", "linewidth": 1.5}, 2),
            "batch": (H, BATCH, {"alpha": 0.45}, 2),
            "sync-run": (H * 2 / 3, SYNC_RUN, {}, 3),
            "queue-run": (H * 2 / 3, QUEUE_RUN, {}, 3),
            "sync": (H, SYNC, {}, 3),
        }
        bars = {}
        counts = []
        for e in self.spans:
            if not inside(e):
                continue
            k = self.kind(e)
            if k in style:
                bars.setdefault((e["tid"], k), []).append((x(e["ts"]), e["dur"] * scale))
                if k == "count":
                    counts.append(e)
        for (tid, k), ranges in bars.items():
            height, color, extra, z = style[k]
            y = self.Y[tid]
            ax.broken_barh(ranges, (y - height / 2, height), color=color, zorder=z, **extra)
        if label_counts and len(counts) <= MAX_LABELS:
            for e in counts:
                if isinstance(e.get("args", {}).get("N"), int):
                    ax.text(x(e["ts"] + e["dur"] / 2), self.Y[e["tid"]] + H / 2 + 0.06,
                            "N = %d" % e["args"]["N"], ha="center", va="bottom", fontsize=9,
                            color=COUNT)

        marks = {}
        for e in self.instants:
            if inside(e):
                queued = self.kind(e) == "queue"
                y = self.Y[e["tid"]] + (H / 2 if queued else 0)
                marks.setdefault(queued, ([], []))
                marks[queued][0].append(x(e["ts"]))
                marks[queued][1].append(y)
        for queued, (xs, ys) in marks.items():
            ax.plot(xs, ys, linestyle="none", zorder=4,
                    **(dict(marker="v", color=QUEUE, markersize=5) if queued else
                       dict(marker="X", color="black", markersize=7)))

        arrows = {SYNC: [], QUEUE: []}
        for s, f in self.flows:
            if inside(s) or inside(f):
                color = SYNC if s.get("name", "").startswith("Synchronize") else QUEUE
                arrows[color].append(((x(s["ts"]), self.Y[s["tid"]] - H / 2),
                                      (x(f["ts"]), self.Y[f["tid"]] + H / 3)))
        for color, segments in arrows.items():
            if segments:
                ax.add_collection(LineCollection(segments, colors=color, linewidths=0.7,
                                                 zorder=5))
                # The arrow heads, all in one artist.
                ax.plot([b[0] for _, b in segments], [b[1] for _, b in segments],
                        linestyle="none", marker=7, color=color, markersize=4, zorder=5)


def draw_picture(t, out, window):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Patch

    fig, ax = plt.subplots(figsize=(13, 5.2), dpi=110)
    t.draw(ax, 1e-6, label_counts=True)
    shown = t.spans + t.instants
    first = min((e["ts"] for e in shown), default=0.0)
    end = max((e["ts"] + e.get("dur", 0) for e in shown), default=1.0)
    lo = sec(window[0]) if window[0] > float("-inf") else 0.0
    hi = sec(window[1]) if window[1] < float("inf") else sec(end) * 1.01
    if window[0] > float("-inf") and window[1] == float("inf"):
        hi = sec(end) + (sec(end) - lo) * 0.01
    if hi <= lo:
        hi = lo + max(sec(end - first), 1e-3)
    ax.set_xlim(lo, hi)
    ax.set_ylim(-0.55, 3.1)
    ax.set_yticks([0, 1], [t.lanes[t.ui], t.lanes[t.worker]])
    ax.set_xlabel("seconds since the program started")
    ax.spines[["top", "right"]].set_visible(False)
    notes = [e for e in t.instants if e["tid"] == t.ui and t.kind(e) == "other"]
    for e in notes[:MAX_LABELS]:
        ax.annotate(e.get("name", ""), (sec(e["ts"]), 0), xytext=(-8, 14),
                    textcoords="offset points", ha="right", fontsize=8)
    for e in [e for e in t.spans if t.kind(e) == "wait"][:MAX_LABELS]:
        ax.annotate("WaitFor keeps serving the list", (sec(max(e["ts"], window[0])), -H * 0.75),
                    xytext=(0, -12), textcoords="offset points", ha="left", fontsize=8)
    # The worker asks every 10 ms once a run is done; each answer re-enables the button.
    idle = next((e for e in t.spans if e.get("name") == "Synchronize: enable the button"), None)
    if idle is not None:
        ax.annotate("enable the button: asked every 10 ms until the next click",
                    (sec(max(idle["ts"], window[0])), 0.5), ha="right", va="center",
                    fontsize=8, color=SYNC, backgroundcolor="white", zorder=6)

    # The inset: one synchronous call, to the microsecond.
    calls = [e for e in t.spans if t.kind(e) == "sync"]
    call = next((e for e in calls if e.get("name") == "Synchronize: write sum of row 2"),
                calls[0] if calls else None)
    if call is not None:
        margin = max(call["dur"] * 0.6, 20.0)
        c_lo, c_hi = call["ts"] - margin, call["ts"] + call["dur"] + margin
        inset = ax.inset_axes([0.33, 0.62, 0.50, 0.33])
        t.draw(inset, 1.0, t0=call["ts"], window=(c_lo, c_hi))
        inset.set_xlim(c_lo - call["ts"], c_hi - call["ts"])
        inset.set_ylim(-0.45, 1.45)
        inset.set_yticks([0, 1], ["UI", "worker"], fontsize=8)
        inset.tick_params(axis="x", labelsize=8)
        inset.set_xlabel("µs from the call", fontsize=8)
        inset.set_title("%s: %.0f µs from call to return" % (call.get("name"), call["dur"]),
                        fontsize=9)
        flow = call.get("args", {}).get("flow")
        run = next((e for e in t.spans if t.kind(e).endswith("-run") and flow is not None
                    and e.get("args", {}).get("flow") == flow), None)
        for b in t.spans:
            if t.kind(b) == "batch" and b["ts"] <= c_hi and b["ts"] + b["dur"] >= c_lo:
                inset.annotate(b.get("name", "").lower(), (b["ts"] - call["ts"], -H / 2),
                               xytext=(0, -10), textcoords="offset points", fontsize=8,
                               color=BATCH)
        if run is not None:
            inset.annotate("its run: %.0f µs" % run["dur"], (run["ts"] - call["ts"], H / 3),
                           xytext=(0, 4), textcoords="offset points", fontsize=8, color=SYNC_RUN)
        # The zoomed call is a hair wide on the main axis: point at it.
        ax.annotate("", xy=(sec(call["ts"]), 1 + H / 2),
                    xytext=(0.55, 0.60), textcoords="axes fraction",
                    arrowprops=dict(arrowstyle="->", color="0.4", lw=0.8, linestyle="--"))

    ax.legend(handles=[
        Patch(color=COUNT, label="count over N (worker)"),
        Patch(color=SYNC, label="Synchronize: call to return, and its hand-over"),
        Patch(color=QUEUE, label="Queue: hand-over of a log line"),
        Patch(color=BATCH, alpha=0.45, label="batch taken from the list"),
        Patch(color=SYNC_RUN, label="run of a synchronous procedure on the UI thread"),
        Patch(color=QUEUE_RUN, label="run of a queued procedure"),
        Patch(color=WAIT, label="WaitFor serving the list at the close"),
    ], loc="upper left", fontsize=8, frameon=False)
    fig.subplots_adjust(left=0.09, right=0.98, top=0.97, bottom=0.11)
    try:
        fig.savefig(out, format="png")
    except OSError as e:
        raise BadTrace("cannot write %s: %s" % (out, e.strerror or e))


def main():
    parser = argparse.ArgumentParser(prog="trace-picture",
                                     description=__doc__.splitlines()[0])
    parser.add_argument("trace", help="a trace written by tolvane --trace")
    parser.add_argument("out", help="the PNG to write")
    parser.add_argument("--from", dest="lo", type=float, metavar="S",
                        help="draw only from S seconds since the program started")
    parser.add_argument("--to", dest="hi", type=float, metavar="S",
                        help="draw only up to S seconds since the program started")
    args = parser.parse_args()
    lo = float("-inf") if args.lo is None else args.lo * 1e6
    hi = float("inf") if args.hi is None else args.hi * 1e6
    if not lo < hi:
        parser.error("--from must come before --to")
    try:
        events, note = read_events(args.trace)
        if note:
            print("trace-picture: " + note, file=sys.stderr)
        t = Timeline(events, args.trace, lo, hi)
        draw_picture(t, args.out, (lo, hi))
    except BadTrace as e:
        print("trace-picture: %s" % e, file=sys.stderr)
        return 1
    print("trace-picture: %d spans, %d hand-overs from %s drawn in %s" % (
        len(t.spans), len(t.flows), args.trace, args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
