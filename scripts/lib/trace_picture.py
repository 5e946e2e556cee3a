#!/usr/bin/env python3
"""Draws a trace written by `tolvane --trace TRACE.json` as a two-lane timeline.

usage: trace_picture.py TRACE.json OUT.png

The worker's lane sits above the UI thread's, spans as bars, each hand-over as an arrow
from the worker's call to the run of its procedure on the UI thread, the counts labelled
with their N, and an inset that zooms into one synchronous call.
"""
import argparse
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.patches import Patch  # noqa: E402

H = 0.34
SYNC, QUEUE, COUNT, BATCH, WAIT = "tab:red", "tab:orange", "tab:blue", "tab:green", "0.85"
SYNC_RUN, QUEUE_RUN = "darkred", "saddlebrown"




def sec(us):
    return us / 1e6


def read_events(path):
    """The events of a finished trace ({"traceEvents": [...]}) or of a plain array, also
    one cut short: a run that ended early leaves the array unclosed."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    try:
        data = json.loads(text)
    except json.JSONDecodeError:
        data = json.loads(text.rstrip().rstrip(",") + "]")
    return data["traceEvents"] if isinstance(data, dict) else data


class Timeline:
    """The events of the two lanes, sorted into what the picture draws."""

    def __init__(self, events, src):
        self.lanes = {e["tid"]: e["args"]["name"] for e in events
                      if e.get("ph") == "M" and e.get("name") == "thread_name"}
        self.ui = next((t for t, n in self.lanes.items() if n == "UI thread"), None)
        self.worker = next((t for t, n in self.lanes.items() if t != self.ui), None)
        if self.ui is None or self.worker is None:
            sys.exit("trace-picture: %s has no UI thread and worker lanes: %s"
                     % (src, self.lanes))
        self.Y = {self.worker: 1.0, self.ui: 0.0}
        self.spans = [e for e in events if e["ph"] == "X" and e["tid"] in self.Y]
        self.instants = [e for e in events if e["ph"] == "i" and e["tid"] in self.Y]
        flow_end = {e["id"]: e for e in events if e["ph"] == "f"}
        self.flows = [(s, flow_end[s["id"]]) for s in events
                      if s["ph"] == "s" and s["id"] in flow_end]

    def kind(self, e):
        if e["cat"] == "worker":
            return "count"
        if e["cat"] == "hand-over":
            if e["tid"] == self.ui:
                return "run"
            return "sync" if e["ph"] == "X" else "queue"
        if e["name"].startswith("Batch"):
            return "batch"
        if e["name"].startswith("WaitFor"):
            return "wait"
        return "other"


    def draw(self, ax, scale, t0=0.0, label_counts=False, window=None):
        """Draws the events that overlap window (all by default); scale turns trace
        microseconds into axis units."""
        x = lambda us: (us - t0) * scale  # noqa: E731
        lo, hi = window or (float("-inf"), float("inf"))
        inside = lambda e: e["ts"] <= hi and e["ts"] + e.get("dur", 0) >= lo  # noqa: E731
        for e in filter(inside, self.spans):
            k = self.kind(e)
            y = self.Y[e["tid"]]
            start, width = x(e["ts"]), e["dur"] * scale
            if k == "wait":
                ax.broken_barh([(start, width)], (y - H * 0.75, H * 1.5), color=WAIT, zorder=1)
            elif k == "count":
                ax.broken_barh([(start, width)], (y - H / 2, H), color=COUNT, edgecolor="white",
                               linewidth=1.5, zorder=2)
                if label_counts:
                    ax.text(start + width / 2, y + H / 2 + 0.06, "N = %d" % e["args"]["N"],
                            ha="center", va="bottom", fontsize=9, color=COUNT)
            elif k == "batch":
                ax.broken_barh([(start, width)], (y - H / 2, H), color=BATCH, alpha=0.45,
                               zorder=2)
            elif k == "run":
                color = SYNC_RUN if e["name"].startswith("Synchronize") else QUEUE_RUN
                ax.broken_barh([(start, width)], (y - H / 3, H * 2 / 3), color=color, zorder=3)
            elif k == "sync":
                ax.broken_barh([(start, width)], (y - H / 2, H), color=SYNC, zorder=3)
        for e in filter(inside, self.instants):
            y = self.Y[e["tid"]]
            if self.kind(e) == "queue":
                ax.plot([x(e["ts"])], [y + H / 2], marker="v", color=QUEUE, markersize=5, zorder=4)
            else:
                ax.plot([x(e["ts"])], [y], marker="X", color="black", markersize=7, zorder=4)
        for s, f in self.flows:
            if not (inside(s) or inside(f)):
                continue
            color = SYNC if s["name"].startswith("Synchronize") else QUEUE
            ax.annotate("", xy=(x(f["ts"]), self.Y[f["tid"]] + H / 3),
                        xytext=(x(s["ts"]), self.Y[s["tid"]] - H / 2),
                        arrowprops=dict(arrowstyle="->", color=color, lw=0.7, shrinkA=0,
                                        shrinkB=0), zorder=5)




def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("trace", help="a trace written by tolvane --trace")
    parser.add_argument("out", help="the PNG to write")
    args = parser.parse_args()
    t = Timeline(read_events(args.trace), args.trace)

    fig, ax = plt.subplots(figsize=(13, 5.2), dpi=110)
    t.draw(ax, 1e-6, label_counts=True)
    end = max((e["ts"] + e.get("dur", 0) for e in t.spans + t.instants), default=1.0)
    ax.set_xlim(0, sec(end) * 1.01)
    ax.set_ylim(-0.55, 3.1)
    ax.set_yticks([0, 1], [t.lanes[t.ui], t.lanes[t.worker]])
    ax.set_xlabel("seconds since the program started")
    ax.spines[["top", "right"]].set_visible(False)
    for e in t.instants:
        if e["tid"] == t.ui and t.kind(e) == "other":
            ax.annotate(e["name"], (sec(e["ts"]), 0), xytext=(-8, 14),
                        textcoords="offset points", ha="right", fontsize=8)
    for e in t.spans:
        if t.kind(e) == "wait":
            ax.annotate("WaitFor keeps serving the list", (sec(e["ts"]), -H * 0.75),
                        xytext=(0, -12), textcoords="offset points", ha="left", fontsize=8)
    # The worker asks every 10 ms once a run is done; each answer re-enables the button.
    idle = [e for e in t.spans if e["name"] == "Synchronize: enable the button"]
    if idle:
        ax.annotate("enable the button: asked every 10 ms until the next click",
                    (sec(idle[0]["ts"]), 0.5), ha="right", va="center", fontsize=8, color=SYNC,
                    backgroundcolor="white", zorder=6)

    # The inset: one synchronous call, to the microsecond.
    calls = [e for e in t.spans if t.kind(e) == "sync"]
    call = next((e for e in calls if e["name"] == "Synchronize: write sum of row 2"),
                calls[0] if calls else None)
    if call is not None:
        margin = max(call["dur"] * 0.6, 20.0)
        lo, hi = call["ts"] - margin, call["ts"] + call["dur"] + margin
        inset = ax.inset_axes([0.33, 0.62, 0.50, 0.33])
        t.draw(inset, 1.0, t0=call["ts"], window=(lo, hi))
        inset.set_xlim(lo - call["ts"], hi - call["ts"])
        inset.set_ylim(-0.45, 1.45)
        inset.set_yticks([0, 1], ["UI", "worker"], fontsize=8)
        inset.tick_params(axis="x", labelsize=8)
        inset.set_xlabel("µs from the call", fontsize=8)
        inset.set_title("%s: %.0f µs from call to return" % (call["name"], call["dur"]),
                        fontsize=9)
        run = next((e for e in t.spans if t.kind(e) == "run" and e["args"].get("flow") ==
                    call["args"].get("flow")), None)
        for b in t.spans:
            if t.kind(b) == "batch" and b["ts"] <= hi and b["ts"] + b["dur"] >= lo:
                inset.annotate(b["name"].lower(), (b["ts"] - call["ts"], -H / 2), xytext=(0, -10),
                               textcoords="offset points", fontsize=8, color=BATCH)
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
    fig.savefig(args.out)
    print("trace-picture: %d spans, %d hand-overs from %s drawn in %s" % (
        len(t.spans), len(t.flows), args.trace, args.out))


if __name__ == "__main__":
    main()
