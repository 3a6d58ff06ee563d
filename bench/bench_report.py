#!/usr/bin/env python3
"""The cvchat benchmark's report: figures, targets and comparisons from
the raw results that cvchat_bench writes.

usage: bench_report.py RESULTS.json [--plot OUT.svg]   the table, targets judged
       bench_report.py --compare OLD.json NEW.json     regressions beyond noise

Every figure, its target and its comparison rule are defined once, in
report_figures.py (statistics in report_stats.py); this file prints them.
A figure's noise is the standard error of its median, from the median
absolute deviation of its per-round (or per-repetition) values.

The load and steal recorded on the CPUs the run was pinned to decide what
is judged: absolute figures are compared only when both runs were quiet
there (steal at most 1 %, other work on at most 15 % of their cores), and
their targets are not judged on a busy run (steal over 3 % or other work on
more than a third of those cores). Ratios, paired differences and counts
are compared and judged whatever the load. Work on other CPUs of the
machine does not count.
Exit status: 0 fine, 1 regression (compare: a figure worse beyond its
allowance, or one that the baseline has and this run lacks), 2 bad input,
3 (report only) a busy run: absolute targets not judged.
"""
import argparse
import json
import math
import signal
import sys

import report_congestion
from report_figures import FIGURES, evaluate, judged, machine_state, verdict
from report_stats import pct

# ---------------------------------------------------------------- output


def load(path):
    try:
        with open(path) as f:
            doc = json.load(f)
    except (OSError, ValueError) as e:
        print(f"bench_report: cannot read {path}: {e}", file=sys.stderr)
        sys.exit(2)
    if doc.get("format") != 2:
        print(f"bench_report: {path} is not a cvchat_bench result of format 2", file=sys.stderr)
        sys.exit(2)
    return doc


def number(v):
    if v is None:
        return "-"
    if math.isinf(v):
        return "never"
    a = abs(v)
    return f"{v:.3g}" if a >= 1e5 else f"{v:.0f}" if a >= 100 else f"{v:.1f}" if a >= 10 else \
        f"{v:.2f}" if a >= 1 else f"{v:.3f}" if a >= 0.01 else f"{v:.2g}"


def table(rows):
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for k, r in enumerate(rows):
        print(" | ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
        if k == 0:
            print("-+-".join("-" * w for w in widths))


def with_unit(v, unit):
    return f"{number(v)} {unit}".strip() if v is not None else "-"


def report(doc):
    state, text = machine_state(doc)
    m = doc["machine"]
    print(f"cvchat benchmark{' (smoke run: short windows, figures indicative)' if m['smoke'] else ''}: "
          f"{m['cpu']}, GL {m['gl_renderer']}, {m['date']}, tag {m['tag'] or '-'}, slowdown {doc['slowdown']}")
    print(f"machine: {text}: {state}")
    if state == "busy":
        print("WARNING: the run's CPUs were busy: the targets of absolute figures are not judged")
    congestion = report_congestion.run_state(doc)
    if congestion:
        print(f"{congestion[1]}: {congestion[0]}" +
              (" (its absolute targets not judged)" if congestion[0] == "busy" else ""))
    values = evaluate(doc)
    rows = [("figure", "value", "noise", "target", "met", "rule")]
    for fid, name, unit, better, rule, fn, target_text, target in FIGURES:
        v = values[fid]
        met = "-"
        if target and v.value is not None and judged(fid, rule, state, doc):
            met = "yes" if target(v.value, doc, state) else "NO"
        rows.append((name, with_unit(v.value, unit), f"\u00b1{number(v.noise)}" if v.noise else "",
                     target_text, met, rule))
    table(rows)
    return 3 if state == "busy" else 0


def compare(old, new):
    states = [machine_state(d) for d in (old, new)]
    for label, (state, text) in zip(("baseline", "current"), states):
        print(f"{label}: {text}: {state}")
    quiet = all(s == "quiet" for s, _ in states)
    if not quiet:
        print("note: not both runs quiet on their CPUs: absolute figures are shown, not compared")
    if old["slowdown"] != "none" or new["slowdown"] != "none":
        print(f"note: slowdown injected: baseline {old['slowdown']}, current {new['slowdown']}")
    a, b = evaluate(old), evaluate(new)
    rows = [("figure", "baseline", "current", "change", "allowed", "verdict")]
    flagged = []
    for fid, name, unit, better, rule, fn, target_text, target in FIGURES:
        x, y = a[fid], b[fid]
        result, allowed = verdict(fid, better, rule, x, y, quiet)
        change = f"{y.value - x.value:+.3g}" if x.value is not None and y.value is not None else ""
        if result == "REGRESSION":
            flagged.append(f"{fid} ({name}): " +
                           (f"{number(x.value)} -> {number(y.value)} {unit}".strip() if y.value is not None
                            else "measured in the baseline, missing from this run"))
        rows.append((name, with_unit(x.value, unit), with_unit(y.value, unit), change,
                     with_unit(allowed, unit) if allowed is not None else "",
                     "REGRESSION (missing)" if result == "REGRESSION" and y.value is None else result))
    table(rows)
    print(f"{len(flagged)} regression(s) beyond noise")
    for line in flagged:
        print(f"  REGRESSION {line}")
    return 1 if flagged else 0


def plot(doc, path):
    """Per-frame time distributions (fraction of frames at or below) on a linear axis."""
    series = {}
    for kind, colour in (("plugin", "#d62728"), ("readback", "#1f77b4"), ("memcpy", "#2ca02c")):
        v = sorted(t / 1e3 for r in doc["capture"]["rounds"] for t in r.get(kind, {}).get("frame_ns", []))
        if v:
            series[kind] = (v, colour)
    if not series:
        return
    lo = min(v[0] for v, _ in series.values())
    hi = max(pct(v, .99) for v, _ in series.values())
    w, h, pad = 900, 520, 60
    x = lambda t: pad + (min(t, hi) - lo) / (hi - lo or 1) * (w - 2 * pad)
    y = lambda f: h - pad - f * (h - 2 * pad)
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" font-family="sans-serif" '
             f'font-size="13"><rect width="100%" height="100%" fill="white"/>',
             f'<text x="{pad}" y="25">Per-frame time, 1280x960 RGBA, {doc["machine"]["cores"]} cores, '
             f'{doc["machine"]["tag"]} (to the 99th percentile)</text>']
    for i in range(6):
        t = lo + (hi - lo) * i / 5
        parts.append(f'<line x1="{x(t):.1f}" y1="{y(0)}" x2="{x(t):.1f}" y2="{y(1)}" stroke="#ddd"/>'
                     f'<text x="{x(t):.1f}" y="{h - pad + 18}" text-anchor="middle">{t:.1f} us</text>')
        parts.append(f'<line x1="{pad}" y1="{y(i / 5):.1f}" x2="{w - pad}" y2="{y(i / 5):.1f}" stroke="#ddd"/>'
                     f'<text x="{pad - 8}" y="{y(i / 5) + 4:.1f}" text-anchor="end">{i / 5:.1f}</text>')
    for k, (name, (v, colour)) in enumerate(series.items()):
        step = max(1, len(v) // 2000)
        points = " ".join(f"{x(v[i]):.1f},{y((i + 1) / len(v)):.1f}" for i in range(0, len(v), step))
        parts.append(f'<polyline fill="none" stroke="{colour}" stroke-width="2" points="{points}"/>'
                     f'<text x="{w - pad - 150}" y="{y(0.3) + 18 * k:.1f}" fill="{colour}">{name}</text>')
    with open(path, "w") as f:
        f.write("\n".join(parts + ["</svg>\n"]))


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("results", nargs="?", help="a results.json to report")
    p.add_argument("--compare", nargs=2, metavar=("OLD", "NEW"), help="compare two results")
    p.add_argument("--plot", metavar="OUT.svg", help="draw the per-frame time distributions")
    args = p.parse_args()
    if args.compare:
        return compare(load(args.compare[0]), load(args.compare[1]))
    if not args.results:
        p.print_usage(sys.stderr)
        return 2
    doc = load(args.results)
    status = report(doc)
    if args.plot:
        plot(doc, args.plot)
    return status


if __name__ == "__main__":
    sys.exit(main())
