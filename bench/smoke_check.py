#!/usr/bin/env python3
"""bench_smoke's checks on the results of a smoke run: the table prints; the
results compare clean with themselves; the comparison fails (exit 1, the
figure named) against a copy with one figure made worse, against one that
lacks a figure, and against one whose capture ratio fell while its CPUs
were busy; and load is judged on the CPUs a run was pinned to, not on the
whole machine.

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


def with_load(doc, pinned_busy, rest_busy):
    """doc as if pinned to CPUs 0 and 1 of the machine, these busy with other
    work for the fraction pinned_busy of the run (beside the run's own), the
    rest of the machine for rest_busy."""
    d = copy.deepcopy(doc)
    a, b = d["load"]["start"], d["load"]["end"]
    wall = b["wall_s"] - a["wall_s"]
    own = b["own_cpu_s"] - a["own_cpu_s"]
    online = int(d["machine"]["cores_online"])
    pinned = [min(wall, own / 2 + pinned_busy * wall)] * 2
    busy = pinned + [rest_busy * wall] * (online - 2)
    for sample, end in ((a, False), (b, True)):
        sample["cpus"] = [0, 1]
        rows = [[100.0, 0, 0, 100.0, 0, 0, 0, 0] for _ in range(online)]
        if end:
            for row, used in zip(rows, busy):
                row[0] += used
                row[3] += max(0.0, wall - used)
        sample["proc_stat_per_cpu_s"] = rows[:2]
        sample["proc_stat_cpu_s"] = [sum(col) for col in zip(*rows)]
    return d


def expect_state(what, path, state):
    code, text = run(path)
    line = next((l for l in text.splitlines() if l.startswith("machine:")), "")
    ok = line.endswith(f": {state}")
    print(f"{'ok' if ok else 'FAILED'}: {what}: {line}")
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
    # Quiet pinned CPUs on a full machine, and the other way round.
    quiet_here = with_load(doc, 0.0, 1.0)
    busy_here = with_load(doc, 0.9, 0.0)
    # Every plugin frame three times as long, on busy CPUs: a ratio taken
    # within each round is compared whatever the load. Both sides repeat the
    # first round, so that the smoke run's own noise (two short rounds on a
    # loaded machine) cannot widen the allowance past the change.
    steady_busy = copy.deepcopy(busy_here)
    rounds = steady_busy["capture"]["rounds"]
    rounds[:] = [copy.deepcopy(rounds[0]) for _ in rounds]
    slower_busy = copy.deepcopy(steady_busy)
    for r in slower_busy["capture"]["rounds"]:
        r["plugin"]["frame_ns"] = [t * 3 for t in r["plugin"]["frame_ns"]]
    copies = (("worse", worse), ("lacking", lacking), ("quiet_here", quiet_here), ("busy_here", busy_here),
              ("steady_busy", steady_busy), ("slower_busy", slower_busy))
    for name, d in copies:
        with open(f"{base}.{name}.json", "w") as f:
            json.dump(d, f)

    results = [
        expect("the table", [path], (0, 3)),  # 3: a busy run, absolute targets not judged
        expect("the results against themselves", ["--compare", path, path], (0,)),
        expect("one figure made worse", ["--compare", path, f"{base}.worse.json"], (1,), "plugin_allocations"),
        expect("one figure missing", ["--compare", path, f"{base}.lacking.json"], (1,), "framebuffers_generated"),
        expect_state("its CPUs quiet, the rest of the machine full", f"{base}.quiet_here.json", "quiet"),
        expect_state("its CPUs busy, the rest of the machine idle", f"{base}.busy_here.json", "busy"),
        expect("the capture ratio fell on busy CPUs", ["--compare", f"{base}.steady_busy.json",
                                                       f"{base}.slower_busy.json"], (1,), "capture_ratio_median"),
    ]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
