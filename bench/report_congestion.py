"""The benchmark's congestion figures (group 11, "congestion" in
results.json, from bench/congestion_figures.js): the grain scene's viewer
through rate caps beside the Chromium -> Chromium anchor through the same
caps in the same run, a free viewer beside a hard-capped one, and the
sender's CPU with one layer and with two. FIGURES holds their rows in
report_figures.py's form."""
import math
import statistics

from report_stats import Value, load_state

CAPS = ((3000, "3 Mbit/s"), (1500, "1.5 Mbit/s"), (800, "0.8 Mbit/s"), (300, "0.3 Mbit/s"))
# What the cvchat viewer must reach at a cap, beyond never doing worse
# than the anchor at the same cap.
FPS_TARGETS = {1500: 28, 800: 28}
FROZEN_TARGETS = {1500: 1, 800: 1}
SETTLE_TARGETS_S = {1500: 5, 800: 5}
SETTLED_FPS = 25
LIFTED_SHARE = 0.9
LOW_LAYER_FPS = 20
FREE_VIEWER_FPS = 29
FREE_VIEWER_SHARE = 0.9
SECOND_LAYER_COST = 0.5


def section(doc):
    s = doc.get("congestion", {})
    return s if s.get("ran") else None


def series(doc, side, key, name=None):
    """One page's per-second samples in a window: side "cvchat", "anchor"
    or "two"; key "free", a cap, "lift" (or the two-viewer windows); name
    the page (the side's own by default)."""
    s = section(doc)
    if s is None or side not in s:
        return None
    w = s[side]["caps"][str(key)] if isinstance(key, int) else s[side][key]
    return [second[name or side] for second in w["series"]] or None


def mean(samples, key):
    return None if not samples else statistics.fmean(x[key] for x in samples)


def fps(doc, side, key, name=None):
    return mean(series(doc, side, key, name), "fps")


def kbps(doc, side, key, name=None):
    return mean(series(doc, side, key, name), "kbps")


def frozen_per_minute(doc, side, key, name=None):
    v = series(doc, side, key, name)
    return None if not v else sum(x["frozen_s"] for x in v) * 60 / len(v)


def to_settled(doc, side, cap):
    """Seconds from the cap to the end of the first second at 25 fps or
    more that two more such seconds follow (the first seconds after a cap
    still play what came before it); infinite when none did within the
    window."""
    v = series(doc, side, cap)
    if not v:
        return None
    good = [x["fps"] >= SETTLED_FPS for x in v]
    return next((i + 1 for i in range(len(v) - 2) if all(good[i:i + 3])), math.inf)


def to_lifted(doc, side):
    """Seconds from lifting the last cap to the end of the first second at
    90 % of the free window's kbit/s that two more such seconds follow (the
    first second after the lift carries what the cap held back); infinite
    when none did."""
    v, full = series(doc, side, "lift"), kbps(doc, side, "free")
    if not v or not full:
        return None
    good = [x["kbps"] >= LIFTED_SHARE * full for x in v]
    return next((i + 1 for i in range(len(v) - 2) if all(good[i:i + 3])), math.inf)


def on_low_layer(doc):
    """The share of the capped window's seconds the capped viewer spent on
    the low layer, by its /stats entry."""
    v = series(doc, "two", "one_capped", "capped")
    return None if not v else sum(x.get("layer") == "low" for x in v) / len(v)


def free_share(doc):
    a, b = kbps(doc, "two", "one_capped", "free"), kbps(doc, "two", "both_free", "free")
    return None if a is None or not b else a / b


def low_target(doc):
    s = section(doc)
    if s is None or "two" not in s:
        return None
    return statistics.median(x.get("low_target_kbps", 0) for x in s["two"]["one_capped"]["series"])


def capped_width(doc):
    v = series(doc, "two", "one_capped", "capped")
    return None if not v else statistics.median(x["width"] for x in v)


def sender_cpu(doc, window):
    """The demo host's CPU beyond its scene threads, in cores: "idle" (no
    viewer), "one" (one free viewer), "both_free" or "one_capped"."""
    s = section(doc)
    if s is None:
        return None
    if window == "idle":
        return s["idle_cpu"]["sender_cores"]
    if window == "one":
        return s["cvchat"]["free"]["cpu"]["sender_cores"]
    return s["two"][window]["cpu"]["sender_cores"]


def main_encoder_cost(doc):
    return sender_cpu(doc, "one") - sender_cpu(doc, "idle")


def second_layer_cost(doc):
    return sender_cpu(doc, "one_capped") - sender_cpu(doc, "both_free")


def layer_cost_ratio(doc):
    """Second layer cost / main encoder cost; only while a second layer ran
    (the capped viewer on it for most of the window)."""
    share = on_low_layer(doc)
    if share is None or share < 0.5 or not low_target(doc):
        return None
    return second_layer_cost(doc) / main_encoder_cost(doc)


def load(doc, which):
    """The congestion run's own CPUs: all work on them ("busy", cores),
    work not of this run there ("other") and the load average at its end."""
    s = section(doc)
    a, b = s["load"]["start"], s["load"]["end"]
    if which == "loadavg":
        return b["loadavg_1min"]
    wall = b["wall_s"] - a["wall_s"]
    busy = 0.0
    for x, y in zip(a["per_cpu_s"], b["per_cpu_s"]):
        d = [q - p for p, q in zip(x, y)]
        busy += (d[0] + d[1] + d[2] + d[5] + d[6]) / sum(d)
    if which == "busy":
        return busy
    return max(0.0, busy - (b["own_cpu_s"] - a["own_cpu_s"]) / wall)


def run_state(doc):
    """(state, text) of the congestion run's own CPUs, judged as
    report_figures.machine_state judges cvchat_bench's: it runs later, and
    on CPUs of its own choosing; None without one."""
    s = section(doc)
    if s is None or "end" not in s.get("load", {}):
        return None
    a, b = s["load"]["start"], s["load"]["end"]
    d = [sum(col) for col in zip(*([q - p for p, q in zip(x, y)] for x, y in zip(a["per_cpu_s"], b["per_cpu_s"])))]
    cores = len(a["cpus"])
    steal = d[7] / sum(d)
    busy, other = load(doc, "busy"), load(doc, "other")
    text = (f"congestion run on CPUs {','.join(map(str, a['cpus']))} ({cores} cores): steal {steal * 100:.1f} %, "
            f"other work {other:.1f} cores (busy {busy:.1f}), load average {b['loadavg_1min']:.1f}")
    return load_state(steal, other, cores), text


def at_least(v, other, floor=None):
    return (floor is None or v >= floor) and (other is None or v >= other)


def at_most(v, other, ceiling=None):
    return (ceiling is None or v <= ceiling) and (other is None or v <= other)


def target_text(bound, op):
    return (f"{op} {bound}, " if bound is not None else "") + f"{op} anchor"


def figure_rows():
    rows = []
    for cap, label in ((None, "free"),) + CAPS:
        key = "free" if cap is None else cap
        fps_floor, frozen_ceiling, settle = FPS_TARGETS.get(cap), FROZEN_TARGETS.get(cap), SETTLE_TARGETS_S.get(cap)
        name = f"congestion_{key}"
        where = "no cap" if cap is None else f"capped at {label}"
        rows += [
            (f"{name}_fps", f"11 {where}: frames decoded per second, cvchat viewer", "fps", "higher", "absolute",
             (lambda k: lambda d: Value(fps(d, "cvchat", k)))(key), target_text(fps_floor, ">="),
             (lambda k, f: lambda v, d, *_: at_least(v, fps(d, "anchor", k), f))(key, fps_floor)),
            (f"{name}_anchor_fps", f"11 {where}: frames decoded per second, anchor (Chromium -> Chromium)", "fps",
             "none", "info", (lambda k: lambda d: Value(fps(d, "anchor", k)))(key), "", None),
            (f"{name}_frozen_s_per_min", f"11 {where}: frozen seconds per minute, cvchat viewer", "s", "lower",
             "absolute", (lambda k: lambda d: Value(frozen_per_minute(d, "cvchat", k)))(key),
             target_text(frozen_ceiling, "<="),
             (lambda k, f: lambda v, d, *_: at_most(v, frozen_per_minute(d, "anchor", k), f))(key, frozen_ceiling)),
            (f"{name}_anchor_frozen_s_per_min", f"11 {where}: frozen seconds per minute, anchor", "s", "none", "info",
             (lambda k: lambda d: Value(frozen_per_minute(d, "anchor", k)))(key), "", None),
            (f"{name}_kbps", f"11 {where}: kbit/s received, cvchat viewer", "kbit/s", "none", "info",
             (lambda k: lambda d: Value(kbps(d, "cvchat", k)))(key), "", None),
            (f"{name}_anchor_kbps", f"11 {where}: kbit/s received, anchor", "kbit/s", "none", "info",
             (lambda k: lambda d: Value(kbps(d, "anchor", k)))(key), "", None),
        ]
        if cap is not None:
            rows += [
                (f"{name}_to_{SETTLED_FPS}fps_s", f"11 capped at {label}: to settled (3 s in a row at >= {SETTLED_FPS} fps), "
                 "cvchat viewer", "s", "lower", "absolute",
                 (lambda c: lambda d: Value(to_settled(d, "cvchat", c)))(cap), target_text(settle, "<="),
                 (lambda c, t: lambda v, d, *_: at_most(v, to_settled(d, "anchor", c), t))(cap, settle)),
                (f"{name}_anchor_to_{SETTLED_FPS}fps_s", f"11 capped at {label}: to settled (3 s in a row at >= "
                 f"{SETTLED_FPS} fps), anchor", "s", "none", "info",
                 (lambda c: lambda d: Value(to_settled(d, "anchor", c)))(cap), "", None),
            ]
    rows += [
        ("congestion_lift_to_90pct_s", "11 cap lifted: to 3 s in a row at 90 % of the free kbit/s, cvchat viewer",
         "s", "lower", "absolute", lambda d: Value(to_lifted(d, "cvchat")), "<= anchor",
         lambda v, d, *_: at_most(v, to_lifted(d, "anchor"))),
        ("congestion_lift_anchor_to_90pct_s", "11 cap lifted: to 3 s in a row at 90 % of the free kbit/s, anchor",
         "s", "none", "info", lambda d: Value(to_lifted(d, "anchor")), "", None),
        ("congestion_free_viewer_fps", "11 free viewer beside one capped at 0.3 Mbit/s: frames decoded per second",
         "fps", "higher", "absolute", lambda d: Value(fps(d, "two", "one_capped", "free")),
         target_text(FREE_VIEWER_FPS, ">="), lambda v, d, *_: at_least(v, fps(d, "anchor", "free"), FREE_VIEWER_FPS)),
        ("congestion_free_viewer_kbps", "11 free viewer beside one capped at 0.3 Mbit/s: kbit/s received", "kbit/s",
         "none", "info", lambda d: Value(kbps(d, "two", "one_capped", "free")), "", None),
        ("congestion_free_viewer_uncapped_kbps", "11 free viewer beside another free one: kbit/s received", "kbit/s",
         "none", "info", lambda d: Value(kbps(d, "two", "both_free", "free")), "", None),
        ("congestion_free_viewer_kbps_share", "11 free viewer's kbit/s beside a capped viewer / beside a free one", "x",
         "higher", "ratio", lambda d: Value(free_share(d)), f">= {FREE_VIEWER_SHARE}",
         lambda v, d, *_: v >= FREE_VIEWER_SHARE),
        ("congestion_capped_viewer_fps", "11 viewer capped at 0.3 Mbit/s beside a free one: frames decoded per second",
         "fps", "higher", "absolute", lambda d: Value(fps(d, "two", "one_capped", "capped")),
         f">= {LOW_LAYER_FPS} on the low layer, >= anchor",
         lambda v, d, *_: (on_low_layer(d) or 0) >= 0.5 and at_least(v, fps(d, "anchor", 300), LOW_LAYER_FPS)),
        ("congestion_capped_viewer_low_layer_share", "11 viewer capped at 0.3 Mbit/s: share of the window on the low "
         "layer (/stats)", "x", "none", "info", lambda d: Value(on_low_layer(d)), "", None),
        ("congestion_capped_viewer_width", "11 viewer capped at 0.3 Mbit/s: picture width received (median)", "px",
         "none", "info", lambda d: Value(capped_width(d)), "", None),
        ("congestion_low_target_kbps", "11 viewer capped at 0.3 Mbit/s: the low layer's target (median, /stats)",
         "kbit/s", "none", "info", lambda d: Value(low_target(d)), "", None),
        ("congestion_sender_cpu_idle", "11 sender CPU beyond the scene, no viewer", "cores", "lower", "absolute",
         lambda d: Value(sender_cpu(d, "idle")), "", None),
        ("congestion_sender_cpu_one_layer", "11 sender CPU beyond the scene, one free viewer (one layer)", "cores",
         "lower", "absolute", lambda d: Value(sender_cpu(d, "one")), "", None),
        ("congestion_sender_cpu_two_free", "11 sender CPU beyond the scene, two free viewers", "cores", "lower",
         "absolute", lambda d: Value(sender_cpu(d, "both_free")), "", None),
        ("congestion_sender_cpu_two_layers", "11 sender CPU beyond the scene, one free and one capped viewer "
         "(two layers once the capped one is on the low layer)", "cores", "lower", "absolute",
         lambda d: Value(sender_cpu(d, "one_capped")), "", None),
        ("congestion_main_encoder_cores", "11 main encoder cost: one free viewer - no viewer", "cores", "lower",
         "absolute", lambda d: Value(main_encoder_cost(d)), "", None),
        ("congestion_second_layer_cores", "11 second layer cost: a free and a capped viewer - two free viewers",
         "cores", "lower", "absolute", lambda d: Value(second_layer_cost(d)), "", None),
        ("congestion_second_layer_cost_ratio", "11 second layer cost / main encoder cost (only while a low layer runs)",
         "x", "lower", "ratio", lambda d: Value(layer_cost_ratio(d)), f"<= {SECOND_LAYER_COST}",
         lambda v, d, *_: v <= SECOND_LAYER_COST),
        ("congestion_run_cpus", "11 the congestion run's CPUs (taskset)", "", "none", "info",
         lambda d: Value(len(section(d)["load"]["start"]["cpus"])), "", None),
        ("congestion_run_busy_cores", "11 the congestion run's CPUs: busy, all work", "cores", "none", "info",
         lambda d: Value(load(d, "busy")), "", None),
        ("congestion_run_other_cores", "11 the congestion run's CPUs: work not of this run", "cores", "none", "info",
         lambda d: Value(load(d, "other")), "", None),
        ("congestion_run_loadavg", "11 load average at the end of the congestion run (whole machine)", "", "none",
         "info", lambda d: Value(load(d, "loadavg")), "", None),
    ]
    return rows


FIGURES = figure_rows()
IDS = {row[0] for row in FIGURES}
