#!/usr/bin/env python3
"""The cvchat benchmark's report: figures, targets and comparisons from
the raw results that cvchat_bench writes.

usage: bench_report.py RESULTS.json [--plot OUT.svg]   the table, targets judged
       bench_report.py --compare OLD.json NEW.json     regressions beyond noise

Every figure, its target and its comparison rule are defined here, once
(FIGURES). A figure's noise is the standard error of its median, from the
median absolute deviation of its per-round (or per-repetition) values.
Comparison rules:
  ratio     a ratio to a reference measured in the same run (machine drift
            cancels): worse by more than max(floor, 3 x combined noise)
  overhead  a difference of two medians measured side by side: worse by
            more than an absolute allowance (or 3 x combined noise if larger)
  absolute  a time or rate of its own: drifts with the machine, so it is
            compared only when both runs were quiet
  count     a count per event: any increase
  info      never compared
The load and steal recorded over each run decide: a busy run (steal over
3 % or other work on more than a third of the cores) gets no verdict at
all; absolute figures need quiet runs (steal at most 1 %, other work on at
most 15 % of the cores).
Exit status: 0 fine, 1 regression (compare), 2 bad input, 3 no verdict.
"""
import argparse
import json
import math
import signal
import statistics
import sys

# ---------------------------------------------------------------- statistics


def pct(values, q):
    """The q-quantile (0..1) by nearest rank; None for no values."""
    v = sorted(x for x in values if x is not None)
    if not v:
        return None
    return v[min(len(v) - 1, max(0, math.ceil(q * len(v)) - 1))]


def quantile_se(values, q):
    """Standard error of the q-quantile, from the order statistics one
    standard deviation of the rank away on either side (distribution-free)."""
    v = [x for x in values if x is not None]
    if len(v) < 2:
        return 0.0
    d = math.sqrt(q * (1 - q) / len(v))
    return (pct(v, min(1.0, q + d)) - pct(v, max(0.0, q - d))) / 2


def median_se(values):
    """Standard error of the median (normal approximation) from the MAD."""
    v = [x for x in values if x is not None]
    if len(v) < 2:
        return 0.0
    m = statistics.median(v)
    mad = statistics.median(abs(x - m) for x in v)
    return 1.2533 * 1.4826 * mad / math.sqrt(len(v))


class Value:
    """A figure's value and its noise (standard error), None when unmeasured."""

    def __init__(self, value, noise=0.0):
        self.value, self.noise = value, noise


def of_rounds(values, scale=1.0):
    v = [x * scale for x in values if x is not None]
    if not v:
        return Value(None)
    return Value(statistics.median(v), median_se(v))


def ratio_of(a, b):
    if a.value is None or b.value in (None, 0):
        return Value(None)
    r = a.value / b.value
    rel = math.hypot(a.noise / a.value if a.value else 0, b.noise / b.value)
    return Value(r, abs(r) * rel)


# ---------------------------------------------------------------- raw results


def round_medians(doc, kind):
    return [statistics.median(r[kind]["frame_ns"]) / 1e3 if r.get(kind, {}).get("frame_ns") else None
            for r in doc["capture"]["rounds"]]


def per_round(doc, fn):
    out = []
    for r in doc["capture"]["rounds"]:
        try:
            out.append(fn(r))
        except (KeyError, ZeroDivisionError, statistics.StatisticsError):
            out.append(None)
    return out


def med(frame_ns):
    return statistics.median(frame_ns) / 1e3  # us


def rate(side):
    return side["frames"] / side["span_s"]


def stop_passes(doc):
    s = doc["stops"]
    k = s["passes_kept_per_cycle"]
    out = []
    for c, exit_ms in enumerate(s["loop_exit_ms"]):
        chunk = s["recent_pass_ms"][c * k:(c + 1) * k]
        if exit_ms is not None and chunk:
            out.append(exit_ms / statistics.median(chunk))
    return out


def micro(report, name):
    """Per-repetition real times (ns) of one Google Benchmark, and its median aggregate."""
    if not report:
        return [], None
    reps, median = [], None
    for b in report.get("benchmarks", []):
        unit = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        base = b.get("run_name", b["name"])
        if base != name and not base.startswith(name + "/"):
            continue
        if b.get("run_type") == "iteration" and b.get("taken", 1) >= 1:
            reps.append(b["real_time"] * unit)
        elif b.get("aggregate_name") == "median":
            median = b["real_time"] * unit
    return reps, median


def micro_value(doc, section, name, scale=1.0):
    report = doc.get(section) if section != "push" else doc.get("stream", {}).get("push_micro")
    reps, median = micro(report, name)
    if not reps:
        return Value(None)
    # The value is Google Benchmark's median; its noise from the repetitions.
    value = median if median is not None else statistics.median(reps)
    return Value(value * scale, median_se(reps) * scale)


def push_reps(doc):
    report = doc.get("stream", {}).get("push_micro")
    return (micro(report, "push/reference_client_push_frame")[0], micro(report, "push/memcpy_4915200_B")[0])


def push_ratio(doc, q):
    push, copy = push_reps(doc)
    if not push or not copy:
        return Value(None)
    p = Value(pct(push, q), quantile_se(push, q))
    return ratio_of(p, Value(statistics.median(copy), median_se(copy)))


def latency_pairs(doc):
    """(render start, first push, presentation) of each frame shown in the window."""
    st = doc.get("stream", {})
    if not st.get("ran"):
        return []
    frames = st["frames"]
    start = dict(zip(frames["counter"], frames["render_start_ms"]))
    push = dict(zip(frames["counter"], frames["first_push_ms"]))
    arrivals = st["arrivals"]
    shown = []  # first presentation of each readable number, in order
    for n, t in zip(arrivals["counter"], arrivals["presentation_ms"]):
        if n is not None and n >= 0 and (not shown or shown[-1][0] != n):
            shown.append((n, t))
    out = []
    for i, (n, t) in enumerate(shown):
        # A number that does not rise with both neighbours is a misread.
        before = shown[i - 1][0] if i > 0 else n - 1
        after = shown[i + 1][0] if i + 1 < len(shown) else n + 1
        if before < n < after and after - before <= 10 and n in start:
            out.append((start[n], push.get(n), t))
    return out


def latency(doc, which, q):
    pairs = latency_pairs(doc)
    values = [t - s for s, p, t in pairs] if which == "glass" else \
        [t - p for s, p, t in pairs if p is not None] if which == "push" else \
        [p - s for s, p, t in pairs if p is not None]
    if not values:
        return Value(None)
    # A frame is shown on a display refresh: a latency to its presentation
    # is known to about 1/60 s.
    floor = 1000 / 60 if which != "render" else 0
    return Value(pct(values, q), max(floor, quantile_se(values, q)))


def stream_rate(doc, key):
    st = doc.get("stream", {})
    if not st.get("ran"):
        return Value(None)
    s = st["decoded"] if key == "decoded" else st["sender_stats"]
    column = s["frames"] if key == "decoded" else s[key]
    if len(column) != 2 or s["t_ms"][1] <= s["t_ms"][0]:
        return Value(None)
    return Value((column[1] - column[0]) / ((s["t_ms"][1] - s["t_ms"][0]) / 1e3))


def sender_cpu(doc, kind):
    st = doc.get("stream", {})
    sent = stream_rate(doc, "frames_sent").value
    if not st.get("ran") or not sent:
        return Value(None)
    cpu = st["cpu_s"]
    wall = st["cpu_wall_s"]
    if kind == "capture":
        return Value(cpu["capture"] / wall)
    seconds = cpu["sender"] if kind == "sender" else sum(cpu.values())
    return Value(seconds * 1e3 / (sent * wall))


def stream_push(doc, taken, q):
    st = doc.get("stream", {})
    if not st.get("ran"):
        return Value(None)
    v = st["pushes"]["taken_cost_ns" if taken else "dropped_cost_ns"]
    return Value(pct(v, q) / 1e3, quantile_se(v, q) / 1e3) if v else Value(None)


def count(doc, section, key, per=None):
    c = doc["capture"][section]
    n = c[key]
    return Value(round(n / c[per], 2) if per else n)


def stream_count(doc, fn):
    st = doc.get("stream", {})
    return Value(fn(st)) if st.get("ran") else Value(None)


def viewer_level(doc, n):
    for level in doc.get("stream", {}).get("viewers", {}).get("levels", []):
        if level["viewers"] == n and level["wall_s"] > 0:
            return level
    return None


def viewer_cpu(doc, n):
    level = viewer_level(doc, n)
    return Value(level["cpu_s"] / level["wall_s"]) if level else Value(None)


def viewer_marginal(doc):
    """CPU per viewer beyond the first: the slope over 1, 2, 4 and 8 viewers."""
    points = [(n, viewer_cpu(doc, n).value) for n in (1, 2, 4, 8)]
    points = [(n, c) for n, c in points if c is not None]
    if len(points) < 2:
        return Value(None)
    slope, _ = statistics.linear_regression([n for n, _ in points], [c for _, c in points])
    return Value(slope)


def viewer_fps(doc, n):
    level = viewer_level(doc, n)
    return Value(min(level["fps"]), 0) if level and level["fps"] else Value(None)


def join_time(doc, q):
    # A join that showed no frame within the driver's 10 s counts as endless.
    v = [math.inf if x is None else x for x in doc.get("stream", {}).get("viewers", {}).get("join_ms", [])]
    if not v:
        return Value(None)
    se = quantile_se(v, q)
    return Value(pct(v, q), se if math.isfinite(se) else 0.0)


def joins_failed(doc):
    v = doc.get("stream", {}).get("viewers", {}).get("join_ms")
    return Value(sum(1 for x in v if x is None)) if v else Value(None)


def sfu_section(doc):
    sfu = doc.get("sfu", {})
    return sfu if sfu.get("ran") else None


def sfu_latency(doc, page, q):
    """First push to presentation of each frame shown on page (direct, a, b)."""
    sfu = sfu_section(doc)
    if sfu is None:
        return Value(None)
    push = dict(zip(sfu["pushes"]["counter"], sfu["pushes"]["t_ms"]))
    shown = []  # first presentation of each readable number, in order
    seen = sfu["presented"][page]
    for n, t in zip(seen["counter"], seen["t_ms"]):
        if n is not None and n >= 0 and (not shown or shown[-1][0] != n):
            shown.append((n, t))
    values = []
    for i, (n, t) in enumerate(shown):
        # A number that does not rise with both neighbours is a misread.
        before = shown[i - 1][0] if i > 0 else n - 1
        after = shown[i + 1][0] if i + 1 < len(shown) else n + 1
        if before < n < after and after - before <= 10 and n in push:
            values.append(t - push[n])
    if not values:
        return Value(None)
    return Value(pct(values, q), max(1000 / 60, quantile_se(values, q)))


def library_cores(threads):
    """Cores of the client library's threads: all but the demo host's own
    (cvchat-*) and the GL driver's (llvmpipe-*)."""
    return sum(v for name, v in threads.items() if not name.startswith(("cvchat-", "llvmpipe-")))


def sfu_publish_cpu(doc, kind):
    sfu = sfu_section(doc)
    if sfu is None:
        return Value(None)
    without, with_ = sfu["client_threads_direct"], sfu["client_threads_publishing"]
    if kind == "branch":
        # The threads that only publishing has: the publisher's webrtcbin,
        # its ICE agent, its queue.
        return Value(sum(v for name, v in with_.items() if name not in without))
    return Value(library_cores(with_) - library_cores(without))


def sfu_janus_cpu(doc, per_subscriber):
    sfu = sfu_section(doc)
    if sfu is None:
        return Value(None)
    loaded = sfu["janus_a_cores_subscribers"]
    return Value((loaded - sfu["janus_a_cores_publisher_only"]) / sfu["subscribers"] if per_subscriber else loaded)


# ---------------------------------------------------------------- the figures

# (id, figure, unit, better, rule, value(doc), target text, target(value))
HIGHER, LOWER, NONE = "higher", "lower", "none"
RATIO_FLOOR = 0.03       # a ratio moving less than 3 % is never flagged
OVERHEAD_ALLOWANCE = 5   # us per frame
ABSOLUTE_FLOOR = 0.5     # quiet runs: absolute figures may move by half
# push_frame against a memcpy, both one call a frame period apart: each
# call meets the caches as the moment leaves them, and the ratio moves by
# a fifth between unchanged runs.
RATIO_FLOORS = {"push_taken_ratio": 0.25, "push_taken_p95_ratio": 0.5}

FIGURES = [
    ("capture_ratio_median", "1 capture rate at the median frame, plugin / raw read-back", "x", HIGHER, "ratio",
     lambda d: of_rounds(per_round(d, lambda r: med(r["readback"]["frame_ns"]) / med(r["plugin"]["frame_ns"]))),
     ">= 0.95", lambda v, d: v >= 0.95),
    ("capture_overhead_us", "1 plugin overhead per frame (median - raw median)", "us", LOWER, "overhead",
     lambda d: of_rounds(per_round(d, lambda r: med(r["plugin"]["frame_ns"]) - med(r["readback"]["frame_ns"]))),
     "", None),
    ("capture_ratio_rate", "1 capture rate in frames/time, plugin / raw read-back", "x", HIGHER, "absolute",
     lambda d: of_rounds(per_round(d, lambda r: rate(r["plugin"]) / rate(r["readback"]))), "", None),
    ("readback_vs_memcpy", "1 raw read-back at the median frame / memcpy", "x", NONE, "info",
     lambda d: of_rounds(per_round(d, lambda r: med(r["memcpy"]["frame_ns"]) / med(r["readback"]["frame_ns"]))),
     "", None),
    ("capture_frame_us", "1 frame time, plugin (median)", "us", LOWER, "absolute",
     lambda d: of_rounds(round_medians(d, "plugin")), "", None),
    ("readback_frame_us", "1 frame time, raw read-back (median)", "us", LOWER, "absolute",
     lambda d: of_rounds(round_medians(d, "readback")), "", None),
    ("memcpy_frame_us", "1 frame time, memcpy 4,915,200 B (median)", "us", LOWER, "absolute",
     lambda d: of_rounds(round_medians(d, "memcpy")), "", None),
    ("capture_cpu_us", "1 capture thread CPU per frame", "us", LOWER, "absolute",
     lambda d: of_rounds(per_round(d, lambda r: r["plugin"]["thread_cpu_s"] * 1e6 / r["plugin"]["cpu_frames"])),
     "", None),
    ("capture_allocations", "2 heap allocations per capture, capture thread", "", LOWER, "count",
     lambda d: count(d, "plugin_counts", "allocations", "captures"), "<= raw loop's",
     lambda v, d: v <= count(d, "readback_counts", "allocations", "frames").value),
    ("readback_allocations", "2 heap allocations per frame, raw read-back loop (GL driver)", "", NONE, "info",
     lambda d: count(d, "readback_counts", "allocations", "frames"), "", None),
    ("plugin_allocations", "2 heap allocations from plugin code, steady state", "", LOWER, "count",
     lambda d: count(d, "plugin_counts", "plugin_allocations"), "0", lambda v, d: v == 0),
    ("framebuffers_generated", "2 framebuffers generated, steady state", "", LOWER, "count",
     lambda d: count(d, "plugin_counts", "framebuffers_generated"), "0", lambda v, d: v == 0),
    ("stop_loop_exit_passes", "3 stop: ExitCapture call to loop exit", "passes", LOWER, "ratio",
     lambda d: of_rounds(stop_passes(d)), "median <= 2", lambda v, d: v <= 2),
    ("stop_frames_after_request", "3 stop: frames pushed after the stop request (max)", "", LOWER, "count",
     lambda d: Value(max((x for x in d["stops"]["frames_after_request"] if x is not None), default=None)),
     "<= 2", lambda v, d: v <= 2),
    ("stop_ms", "3 stop: ExitCapture call to return", "ms", LOWER, "absolute",
     lambda d: of_rounds(d["stops"]["stop_ms"]), "", None),
    ("stop_teardown_ms", "3 stop: teardown, client destroy to return", "ms", LOWER, "absolute",
     lambda d: of_rounds(d["stops"]["teardown_ms"]), "", None),
    ("stop_request_us", "3 stop: call to stop request set", "us", LOWER, "absolute",
     lambda d: of_rounds(d["stops"]["request_us"]), "", None),
    ("cycle_plugin_allocations", "3 heap allocations from plugin code, start to stop", "", LOWER, "count",
     lambda d: Value(statistics.median(d["stops"]["plugin_allocations"])), "", None),
    ("event_start_us", "4 rendering event that starts a capture", "us", LOWER, "absolute",
     lambda d: of_rounds(d["stops"]["start_event_us"]), "", None),
    ("event_ignored_ns", "4 rendering event, ignored while a capture runs", "ns", LOWER, "absolute",
     lambda d: micro_value(d, "host_calls", "host/ignored_event"), "", None),
    ("set_texture_ns", "4 SetCaptureTexture", "ns", LOWER, "absolute",
     lambda d: micro_value(d, "host_calls", "host/SetCaptureTexture"), "", None),
    ("init_ctx_ns", "4 InitCaptureCtx", "ns", LOWER, "absolute",
     lambda d: micro_value(d, "host_calls", "host/InitCaptureCtx"), "", None),
    ("idle_passes_per_s", "5 idle loop (null texture): passes", "/s", NONE, "info",
     lambda d: of_rounds([p / w for p, w in zip(d["idle"]["passes"], d["idle"]["wall_s"])]), "", None),
    ("idle_capture_cpu", "5 idle loop: capture thread CPU", "cores", NONE, "info",
     lambda d: of_rounds([c / w for c, w in zip(d["idle"]["capture_cpu_s"], d["idle"]["wall_s"])]), "", None),
    ("push_taken_ratio", "6 push_frame taking a new frame / memcpy, median", "x", LOWER, "ratio",
     lambda d: push_ratio(d, .5), "<= 1.5", lambda v, d: v <= 1.5),
    ("push_taken_p95_ratio", "6 push_frame taking a new frame, p95 / memcpy median", "x", LOWER, "ratio",
     lambda d: push_ratio(d, .95), "<= 3", lambda v, d: v <= 3),
    ("push_taken_us", "6 push_frame taking a new frame (median)", "us", LOWER, "absolute",
     lambda d: micro_value(d, "push", "push/reference_client_push_frame", 1e-3), "", None),
    ("push_memcpy_us", "6 memcpy of a frame, timed the same way (median)", "us", NONE, "info",
     lambda d: micro_value(d, "push", "push/memcpy_4915200_B", 1e-3), "", None),
    ("stream_push_taken_p50_us", "6 streaming: push_frame, frames taken (p50)", "us", LOWER, "absolute",
     lambda d: stream_push(d, True, .5), "", None),
    ("stream_push_taken_p95_us", "6 streaming: push_frame, frames taken (p95)", "us", LOWER, "absolute",
     lambda d: stream_push(d, True, .95), "", None),
    ("stream_push_dropped_us", "6 streaming: push_frame, frames dropped (median)", "us", NONE, "info",
     lambda d: stream_push(d, False, .5), "", None),
    ("stream_encoded_fps", "6 frames encoded (30 rendered)", "fps", HIGHER, "absolute",
     lambda d: stream_rate(d, "frames_encoded"), "", None),
    ("stream_sent_fps", "6 frames sent", "fps", HIGHER, "absolute",
     lambda d: stream_rate(d, "frames_sent"), "", None),
    ("stream_decoded_fps", "6 frames decoded by the browser", "fps", HIGHER, "absolute",
     lambda d: stream_rate(d, "decoded"), "", None),
    ("glass_p50_ms", "6 glass-to-glass: render start to browser presentation (p50)", "ms", LOWER, "absolute",
     lambda d: latency(d, "glass", .5), "< 100", lambda v, d: v < 100),
    ("glass_p95_ms", "6 glass-to-glass: render start to browser presentation (p95)", "ms", LOWER, "absolute",
     lambda d: latency(d, "glass", .95), "< 200", lambda v, d: v < 200),
    ("push_to_display_p50_ms", "6 first push to browser presentation (p50)", "ms", LOWER, "absolute",
     lambda d: latency(d, "push", .5), "", None),
    ("push_to_display_p95_ms", "6 first push to browser presentation (p95)", "ms", LOWER, "absolute",
     lambda d: latency(d, "push", .95), "", None),
    ("render_to_push_p50_ms", "6 render start to first push (p50)", "ms", LOWER, "absolute",
     lambda d: latency(d, "render", .5), "", None),
    ("render_to_push_p95_ms", "6 render start to first push (p95)", "ms", LOWER, "absolute",
     lambda d: latency(d, "render", .95), "", None),
    ("frames_timed", "6 frames presented and timed", "", NONE, "info",
     lambda d: Value(len(latency_pairs(d)) if d.get("stream", {}).get("ran") else None), "", None),
    ("frames_unreadable", "6 presented frames with an unreadable number", "", NONE, "info",
     lambda d: stream_count(d, lambda s: sum(1 for n in s["arrivals"]["counter"] if n is None or n < 0)),
     "", None),
    ("pushes_unreadable", "6 pushed frames with an unreadable number (torn)", "", NONE, "info",
     lambda d: stream_count(d, lambda s: s["pushes"]["unreadable_frames"]), "", None),
    ("sender_cpu_ms", "6 client library threads' CPU per frame sent", "ms", LOWER, "absolute",
     lambda d: sender_cpu(d, "sender"), "", None),
    ("process_cpu_ms", "6 whole process CPU per frame sent", "ms", LOWER, "absolute",
     lambda d: sender_cpu(d, "all"), "", None),
    ("stream_capture_cpu", "6 capture thread CPU while streaming", "cores", NONE, "info",
     lambda d: sender_cpu(d, "capture"), "", None),
    ("clock_offset_ms", "6 page clock offset applied (wall minus page)", "ms", NONE, "info",
     lambda d: stream_count(d, lambda s: s["clock_offset_ms"]), "", None),
    *[(f"viewers_cpu_{n}", f"7 sending process CPU, {n} viewer{'s' if n != 1 else ''}", "cores", LOWER, "absolute",
       (lambda n: lambda d: viewer_cpu(d, n))(n), "", None) for n in (0, 1, 2, 4, 8)],
    ("viewers_marginal_cpu", "7 CPU per viewer beyond the first (slope over 1-8)", "cores", LOWER, "absolute",
     viewer_marginal, "", None),
    *[(f"viewers_fps_{n}", f"7 frames decoded per second, slowest of {n} viewer{'s' if n != 1 else ''}", "fps",
       HIGHER, "absolute", (lambda n: lambda d: viewer_fps(d, n))(n), ">= 25", lambda v, d: v >= 25)
      for n in (1, 4, 8)],
    ("join_p50_ms", "7 POST /whep to first presented frame (p50)", "ms", LOWER, "absolute",
     lambda d: join_time(d, .5), "", None),
    ("join_p95_ms", "7 POST /whep to first presented frame (p95)", "ms", LOWER, "absolute",
     lambda d: join_time(d, .95), "< 1000", lambda v, d: v < 1000),
    ("joins_without_frame", "7 joins that showed no frame within 10 s", "", LOWER, "count", joins_failed, "0",
     lambda v, d: v == 0),
    ("leave_detect_ms", "7 page crashed without DELETE to its removal", "ms", LOWER, "absolute",
     lambda d: Value(d.get("stream", {}).get("viewers", {}).get("vanished_removed_after_ms")), "<= 10000",
     lambda v, d: v <= 10000),
    *[(f"sfu_push_to_display_{page}_{name}_ms", f"8 first push to presentation, {label} ({name})", "ms", LOWER,
       "absolute", (lambda page, q: lambda d: sfu_latency(d, page, q))(page, q), "", None)
      for page, label in (("direct", "direct WHEP viewer"), ("a", "through Janus A"), ("b", "through Janus A -> B"))
      for name, q in (("p50", .5), ("p95", .95))],
    ("sfu_janus_cpu_10", "8 Janus A CPU with the publisher and 10 subscribers", "cores", LOWER, "absolute",
     lambda d: sfu_janus_cpu(d, False), "", None),
    ("sfu_janus_cpu_per_subscriber", "8 Janus A CPU per subscriber (10 subscribers against none)", "cores", LOWER,
     "absolute", lambda d: sfu_janus_cpu(d, True), "", None),
    ("sfu_subscriber_fps", "8 frames decoded per second, slowest of 10 subscribers on Janus A", "fps", HIGHER,
     "absolute", lambda d: Value(min(sfu_section(d)["subscriber_fps"])) if sfu_section(d) else Value(None),
     ">= 25", lambda v, d: v >= 25),
    ("sfu_publish_branch_cpu", "8 client: the publisher branch's own threads", "cores", LOWER, "absolute",
     lambda d: sfu_publish_cpu(d, "branch"), "", None),
    ("sfu_publish_extra_cpu", "8 client: library threads publishing and 1 viewer, minus 1 viewer alone", "cores",
     NONE, "info", lambda d: sfu_publish_cpu(d, "extra"), "", None),
]


def evaluate(doc):
    out = {}
    for fid, name, unit, better, rule, fn, target_text, target in FIGURES:
        try:
            v = fn(doc)
        except (KeyError, TypeError, IndexError, ZeroDivisionError, statistics.StatisticsError):
            v = Value(None)
        out[fid] = v
    return out


# ---------------------------------------------------------------- the machine


def machine_state(doc):
    """(state, text): 'quiet', 'normal' or 'busy', from /proc/stat over the run."""
    load = doc.get("load", {})
    try:
        a, b = load["start"], load["end"]
        d = [y - x for x, y in zip(a["proc_stat_cpu_s"], b["proc_stat_cpu_s"])]
        total = sum(d)
        cores = doc["machine"]["cores_online"]
        wall = b["wall_s"] - a["wall_s"]
        busy = (d[0] + d[1] + d[2] + d[5] + d[6]) / total * cores
        own = (b["own_cpu_s"] - a["own_cpu_s"]) / wall
        steal = d[7] / total
    except (KeyError, ZeroDivisionError, IndexError):
        return "normal", "load not recorded"
    other = max(0.0, busy - own)
    text = (f"{cores} cores, steal {steal * 100:.1f} %, other work {other:.1f} cores "
            f"(busy {busy:.1f}, this run {own:.1f}), load average {b['loadavg_1min']:.1f}")
    # Other work on a third of the cores already moves the capture's
    # figures by more than the 5 us a comparison must resolve.
    if steal > 0.03 or other > cores / 3:
        return "busy", text
    if steal <= 0.01 and other <= max(1.0, 0.15 * cores):
        return "quiet", text
    return "normal", text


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


def report(doc):
    state, text = machine_state(doc)
    m = doc["machine"]
    print(f"cvchat benchmark{' (smoke run: short windows, figures indicative)' if m['smoke'] else ''}: "
          f"{m['cpu']}, GL {m['gl_renderer']}, {m['date']}, tag {m['tag'] or '-'}, slowdown {doc['slowdown']}")
    print(f"machine: {text}: {state}")
    if state == "busy":
        print("WARNING: the machine was busy over this run: no target is judged")
    values = evaluate(doc)
    rows = [("figure", "value", "noise", "target", "met", "rule")]
    for fid, name, unit, better, rule, fn, target_text, target in FIGURES:
        v = values[fid]
        met = "-"
        if target and v.value is not None and state != "busy":
            met = "yes" if target(v.value, doc) else "NO"
        rows.append((name, f"{number(v.value)} {unit}".strip(), f"±{number(v.noise)}" if v.noise else "",
                     target_text, met, rule))
    table(rows)
    return 3 if state == "busy" else 0


def compare(old, new):
    states = [machine_state(d) for d in (old, new)]
    for label, (state, text) in zip(("baseline", "current"), states):
        print(f"{label}: {text}: {state}")
    if any(s == "busy" for s, _ in states):
        print("WARNING: a run was made on a busy machine: no verdict (rerun when it is quieter)")
        return 3
    quiet = all(s == "quiet" for s, _ in states)
    if not quiet:
        print("note: not both runs quiet: absolute figures are shown, not compared")
    if old["slowdown"] != "none" or new["slowdown"] != "none":
        print(f"note: slowdown injected: baseline {old['slowdown']}, current {new['slowdown']}")
    a, b = evaluate(old), evaluate(new)
    rows = [("figure", "baseline", "current", "change", "allowed", "verdict")]
    regressions = 0
    for fid, name, unit, better, rule, fn, target_text, target in FIGURES:
        x, y = a[fid], b[fid]
        if x.value is None or y.value is None:
            rows.append((name, number(x.value), number(y.value), "", "", "not measured"))
            continue
        change = y.value - x.value
        worse = change if better == LOWER else -change if better == HIGHER else 0
        noise = 3 * math.hypot(x.noise, y.noise)
        if rule == "ratio":
            allowed = max(RATIO_FLOORS.get(fid, RATIO_FLOOR) * abs(x.value), noise)
        elif rule == "overhead":
            allowed = max(OVERHEAD_ALLOWANCE, noise)
        elif rule == "absolute":
            allowed = max(ABSOLUTE_FLOOR * abs(x.value), noise)
        else:
            allowed = 0
        if rule == "info" or better == NONE:
            verdict, allowed_text = "info", ""
        elif rule == "absolute" and not quiet:
            verdict, allowed_text = "info (not quiet)", ""
        else:
            verdict = "REGRESSION" if worse > allowed else "ok"
            allowed_text = f"{number(allowed)} {unit}".strip()
        regressions += verdict == "REGRESSION"
        rows.append((name, f"{number(x.value)} {unit}".strip(), f"{number(y.value)} {unit}".strip(),
                     f"{change:+.3g}", allowed_text, verdict))
    table(rows)
    print(f"{regressions} regression(s) beyond noise")
    return 1 if regressions else 0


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
