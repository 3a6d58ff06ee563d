"""The benchmark's figures on an impaired path (group 10, "impair" in
results.json, from bench/impair_figures.js): the cvchat viewer and, in
the same run through the same impairment, the Chromium -> Chromium anchor.
FIGURES holds their rows in report_figures.py's form."""
from report_stats import Value, pct, quantile_se

CONDITIONS = (("loss0", "no loss"), ("loss1", "1 % loss"), ("loss3", "3 % loss"), ("loss5", "5 % loss"),
              ("loss10", "10 % loss"), ("delay", "100 +- 20 ms delay, 2 % loss"))
# What the cvchat viewer must reach, beyond never doing worse than the anchor.
FPS_TARGETS = {"loss5": 29, "loss10": 28}
FROZEN_TARGETS = {"loss5": 1, "loss10": 3}
BLACKOUT_TARGET_MS = 100
REMOVAL_P95_TARGET_MS = 10000


def section(doc):
    s = doc.get("impair", {})
    return s if s.get("ran") else None


def window(doc, condition, side):
    """(before, after, seconds) of a side's inbound-rtp over a condition's window, or None."""
    s = section(doc)
    if s is None or condition not in s["conditions"]:
        return None
    w = s["conditions"][condition][side]
    seconds = (w["after"]["at"] - w["before"]["at"]) / 1e3
    return (w["before"], w["after"], seconds) if seconds > 0 else None


def fps(doc, condition, side):
    w = window(doc, condition, side)
    return None if w is None else (w[1]["framesDecoded"] - w[0]["framesDecoded"]) / w[2]


def frozen_per_minute(doc, condition, side):
    w = window(doc, condition, side)
    return None if w is None else (w[1]["totalFreezesDuration"] - w[0]["totalFreezesDuration"]) * 60 / w[2]


def at_least(v, other, floor=None):
    return (floor is None or v >= floor) and (other is None or v >= other)


def at_most(v, other, ceiling=None):
    return (ceiling is None or v <= ceiling) and (other is None or v <= other)


def quantile(values, q):
    v = [x for x in values or [] if x is not None]
    if not v:
        return Value(None)
    return Value(pct(v, q), quantile_se(v, q))


def blackout(doc, side):
    s = section(doc)
    return quantile(s.get("blackout_first_picture_ms", {}).get(side) if s else None, .5)


def removal(doc, q):
    s = section(doc)
    if s is None or not s.get("removal_ms"):
        return Value(None)
    # A viewer never removed (within the driver's 60 s) counts as endless.
    v = [float("inf") if x is None else x for x in s["removal_ms"]]
    return Value(pct(v, q), 0.0 if float("inf") in v else quantile_se(v, q))


def figure_rows():
    rows = []
    for c, label in CONDITIONS:
        fps_floor, frozen_ceiling = FPS_TARGETS.get(c), FROZEN_TARGETS.get(c)
        rows += [
            (f"impair_{c}_fps", f"10 {label}: frames decoded per second, cvchat viewer", "fps", "higher", "absolute",
             (lambda c: lambda d: Value(fps(d, c, "cvchat")))(c),
             (f">= {fps_floor}, " if fps_floor else "") + ">= anchor",
             (lambda c, f: lambda v, d, *_: at_least(v, fps(d, c, "anchor"), f))(c, fps_floor)),
            (f"impair_{c}_anchor_fps", f"10 {label}: frames decoded per second, anchor (Chromium -> Chromium)", "fps",
             "none", "info", (lambda c: lambda d: Value(fps(d, c, "anchor")))(c), "", None),
            (f"impair_{c}_frozen_s_per_min", f"10 {label}: frozen seconds per minute, cvchat viewer", "s", "lower",
             "absolute", (lambda c: lambda d: Value(frozen_per_minute(d, c, "cvchat")))(c),
             (f"<= {frozen_ceiling}, " if frozen_ceiling else "") + "<= anchor",
             (lambda c, f: lambda v, d, *_: at_most(v, frozen_per_minute(d, c, "anchor"), f))(c, frozen_ceiling)),
            (f"impair_{c}_anchor_frozen_s_per_min", f"10 {label}: frozen seconds per minute, anchor", "s", "none",
             "info", (lambda c: lambda d: Value(frozen_per_minute(d, c, "anchor")))(c), "", None),
        ]
    rows += [
        ("impair_blackout_first_picture_p50_ms", "10 end of a 2 s blackout to the first picture, cvchat viewer (p50)",
         "ms", "lower", "absolute", lambda d: blackout(d, "cvchat"), f"<= {BLACKOUT_TARGET_MS}",
         lambda v, d, *_: v <= BLACKOUT_TARGET_MS),
        ("impair_blackout_anchor_first_picture_p50_ms", "10 end of a 2 s blackout to the first picture, anchor (p50)",
         "ms", "none", "info", lambda d: blackout(d, "anchor"), "", None),
        ("impair_removal_p50_ms", "10 viewer page crashed (no DELETE) to its removal from /stats (p50)", "ms", "lower",
         "absolute", lambda d: removal(d, .5), "", None),
        ("impair_removal_p95_ms", "10 viewer page crashed (no DELETE) to its removal from /stats (p95)", "ms", "lower",
         "absolute", lambda d: removal(d, .95), f"<= {REMOVAL_P95_TARGET_MS}",
         lambda v, d, *_: v <= REMOVAL_P95_TARGET_MS),
    ]
    return rows


FIGURES = figure_rows()
