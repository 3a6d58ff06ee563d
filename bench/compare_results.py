#!/usr/bin/env python3
"""Compares two cvchat_bench JSON results and flags regressions beyond noise.

usage: compare_results.py BASELINE.json CURRENT.json [--threshold 0.10] [--abs-threshold 0.35]

Each figure says what to compare ("compare" in the JSON): its ratio to the
run's own reference, which machine drift cancels out of; its value, which
drifts with the load of a shared machine; or nothing (informational).
A figure regresses when it moved in its worse direction by more than the
noise allowance: the larger of --threshold for ratios (--abs-threshold for
values) and the noise that
either run recorded for the figure (the spread of its per-round ratios, or
twice the standard error of a median, or one display refresh for
latencies). Counts
("exact" figures, such as allocations per steady-state window) regress on
any increase. Ratios to the in-run references are the figures to trust on
a shared machine; absolute times are compared too but drift with load.
Exit status: 0 no regression, 1 regression, 2 bad input.
"""
import json
import signal
import sys

signal.signal(signal.SIGPIPE, signal.SIG_DFL)


def load(path):
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        print(f"compare_results: cannot read {path}: {e}", file=sys.stderr)
        sys.exit(2)
    return {fig["id"]: fig for fig in data.get("figures", [])}, data


def noise(fig):
    return fig.get("noise") or 0.0


def compare_mode(fig):
    # A count is compared as it is, or per event when it was counted over
    # a run-dependent number of them.
    if fig.get("exact"):
        return "per event" if fig.get("per") else "value"
    mode = fig.get("compare")
    if mode is None:  # results written before figures said so
        mode = "ratio" if fig.get("ratio") is not None else "value"
    return mode


def compared_value(fig, mode):
    if mode == "per event":
        if not fig.get("per"):
            return None
        # The counted window's edges may catch one event more or less.
        return round(fig["value"] / fig["per"], 2)
    if mode == "ratio":
        return fig.get("ratio")
    return fig.get("value")


def main(argv):
    threshold = 0.10
    abs_threshold = 0.35
    args = []
    i = 0
    while i < len(argv):
        if argv[i] in ("--threshold", "--abs-threshold") and i + 1 < len(argv):
            if argv[i] == "--threshold":
                threshold = float(argv[i + 1])
            else:
                abs_threshold = float(argv[i + 1])
            i += 2
            continue
        args.append(argv[i])
        i += 1
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    base, base_doc = load(args[0])
    cur, cur_doc = load(args[1])
    if base_doc.get("smoke") or cur_doc.get("smoke"):
        print("note: a smoke run is compared; its short windows make every figure noisy")

    regressions = 0
    print(f"{'figure':<48} {'baseline':>12} {'current':>12} {'change':>8} {'allowed':>8}  verdict")
    for fid, c in cur.items():
        b = base.get(fid)
        if b is None:
            print(f"{c['figure'][:48]:<48} {'-':>12} {'-':>12} {'':>8} {'':>8}  new")
            continue
        kind = compare_mode(c)
        bv = compared_value(b, kind)
        cv = compared_value(c, kind)
        better = "none" if kind == "none" else c.get("better", "none")
        if bv is None or cv is None:
            continue
        if c.get("exact"):
            worse = cv > bv if better == "lower" else cv < bv if better == "higher" else False
            allowed = 0.0
            change = cv - bv
            change_text = f"{change:+.3g}"
        else:
            change = (cv - bv) / abs(bv) if bv != 0 else (0.0 if cv == 0 else float("inf"))
            allowed = max(threshold if kind == "ratio" else abs_threshold, noise(b), noise(c))
            if better == "lower":
                worse = change > allowed
            elif better == "higher":
                worse = -change > allowed
            else:
                worse = False
            change_text = f"{change * 100:+.1f}%"
        verdict = "REGRESSION" if worse else ("info" if better == "none" else "ok")
        regressions += worse
        label = c["figure"] + (f" ({kind})" if kind not in ("value", "none") else "")
        print(f"{label[:48]:<48} {bv:>12.4g} {cv:>12.4g} {change_text:>8} "
              f"{('exact' if c.get('exact') else f'{allowed * 100:.0f}%'):>8}  {verdict}")
    for fid in base:
        if fid not in cur:
            print(f"{base[fid]['figure'][:48]:<48} missing in current run")
    print(f"{regressions} regression(s) beyond noise")
    return 1 if regressions else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
