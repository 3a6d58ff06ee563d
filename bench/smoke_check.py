#!/usr/bin/env python3
"""bench_smoke's checks on the results of a smoke run: the table prints; the
results compare clean with themselves; and the comparison fails (exit 1,
the figure named) against a copy with one figure made worse, and against
one that lacks a figure.

usage: smoke_check.py RESULTS.json
"""
import copy
import json
import os
import subprocess
import sys

REPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench_report.py")


def run(*args):
    p = subprocess.run([sys.executable, REPORT, *args], capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def expect(what, args, codes, named=None):
    code, text = run(*args)
    ok = code in codes and (named is None or f"REGRESSION {named} " in text)
    print(f"{'ok' if ok else 'FAILED'}: {what}: exit {code}" + (f", {named} named" if ok and named else ""))
    if not ok:
        print(text)
    return ok


def main():
    path = sys.argv[1]
    with open(path) as f:
        doc = json.load(f)
    base = os.path.splitext(path)[0]

    # The plugin's code allocating in the steady state: a count, flagged on
    # any increase, so that the check holds however noisy the short run.
    worse = copy.deepcopy(doc)
    worse["capture"]["plugin_counts"]["plugin_allocations"] += 5
    # The steady-state framebuffer count lost: a figure the baseline has.
    lacking = copy.deepcopy(doc)
    del lacking["capture"]["plugin_counts"]["framebuffers_generated"]
    for name, d in (("worse", worse), ("lacking", lacking)):
        with open(f"{base}.{name}.json", "w") as f:
            json.dump(d, f)

    results = [
        expect("the table", [path], (0, 3)),  # 3: a busy run, absolute targets not judged
        expect("the results against themselves", ["--compare", path, path], (0,)),
        expect("one figure made worse", ["--compare", path, f"{base}.worse.json"], (1,), "plugin_allocations"),
        expect("one figure missing", ["--compare", path, f"{base}.lacking.json"], (1,), "framebuffers_generated"),
    ]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
