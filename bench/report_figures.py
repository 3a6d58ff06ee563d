"""The benchmark's figures: how each is read from the raw results that
cvchat_bench writes, its target, and the rule by which two runs are
compared; and how busy the CPUs of a run were.

Comparison rules:
  ratio     a ratio to a reference measured side by side in the same run
            (per round where there are rounds), so that machine drift
            cancels: worse by more than its floor (3 % unless named) or
            3 x the combined noise if larger. Compared whatever the load.
  overhead  a difference paired within each round (plugin minus raw
            read-back in the same round), so that load drifting between
            rounds cancels: worse by more than 5 us (or 3 x the combined
            noise). Compared whatever the load.
  loaded    a ratio whose two sides do not meet the same load:
            push_frame hands the frame to the client's own threads and
            waits on them when other work holds the CPUs, the memcpy beside
            it waits on nothing. Its floor as a ratio's, but compared only
            when both runs were quiet
  absolute  a time or rate of its own: drifts with the machine, so it is
            compared only when both runs were quiet
  count     a count per event: any increase; compared whatever the load
  info      never compared
A figure that the baseline has and the new run lacks (or failed to
measure) is a regression, under every rule.
"""
import math
import statistics

import report_congestion
import report_impair
from report_stats import Value, load_state, median_se, of_rounds, pct, quantile_se, ratio_of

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


def quartile(frame_ns):
    return pct(frame_ns, .25) / 1e3  # us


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


def first_presentations(counters, times):
    """(number, time) of the first presentation of each readable frame
    number, in order, without misreads: a number that does not rise with
    both its neighbours, or jumps more than ten from them, is dropped."""
    shown = []
    for n, t in zip(counters, times):
        if n is not None and n >= 0 and (not shown or shown[-1][0] != n):
            shown.append((n, t))
    out = []
    for i, (n, t) in enumerate(shown):
        before = shown[i - 1][0] if i > 0 else n - 1
        after = shown[i + 1][0] if i + 1 < len(shown) else n + 1
        if before < n < after and after - before <= 10:
            out.append((n, t))
    return out


def stream_section(doc):
    st = doc.get("stream", {})
    return st if st.get("ran") else None


def latency_pairs(doc):
    """(render start, first push, presentation) of each frame shown in the window."""
    st = stream_section(doc)
    if st is None:
        return []
    frames = st["frames"]
    start = dict(zip(frames["counter"], frames["render_start_ms"]))
    push = dict(zip(frames["counter"], frames["first_push_ms"]))
    arrivals = st["arrivals"]
    return [(start[n], push.get(n), t) for n, t in first_presentations(arrivals["counter"], arrivals["presentation_ms"])
            if n in start]


def presented_rate(doc, distinct):
    """Pictures presented per second of the window: every presentation, or
    only the first of each rendered picture."""
    st = stream_section(doc)
    if st is None or not st.get("window_ms"):
        return Value(None)
    arrivals = st["arrivals"]
    if not distinct:
        return Value(len(arrivals["presentation_ms"]) / (st["window_ms"] / 1e3))
    shown = first_presentations(arrivals["counter"], arrivals["presentation_ms"])
    if len(shown) < 2 or shown[-1][1] <= shown[0][1]:
        return Value(None)
    return Value((len(shown) - 1) / ((shown[-1][1] - shown[0][1]) / 1e3))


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


def join_times(doc, key):
    """Joins in ms; a join that showed no frame within the driver's 10 s
    counts as endless. None when not measured."""
    st = stream_section(doc)
    if st is None:
        return None
    section = st.get("cold_join", {}) if key == "cold" else st.get("viewers", {})
    v = section.get("join_ms")
    return [math.inf if x is None else x for x in v] if v else None


def join_time(doc, key, q):
    v = join_times(doc, key)
    if not v:
        return Value(None)
    se = quantile_se(v, q)
    return Value(pct(v, q), se if math.isfinite(se) else 0.0)


def joins_failed(doc, key):
    v = join_times(doc, key)
    return Value(sum(1 for x in v if math.isinf(x))) if v else Value(None)


def viewer_fps_while_crashed(doc):
    fps = (stream_section(doc) or {}).get("viewers", {}).get("fps_while_crashed_noticed")
    return Value(min(fps)) if fps else Value(None)


def sfu_section(doc):
    sfu = doc.get("sfu", {})
    return sfu if sfu.get("ran") else None


def push_to_presentation(pushes, seen, q):
    """The q-quantile of first push to first presentation of each frame."""
    push = dict(zip(pushes["counter"], pushes["t_ms"]))
    values = [t - push[n] for n, t in first_presentations(seen["counter"], seen["t_ms"]) if n in push]
    if not values:
        return Value(None)
    return Value(pct(values, q), max(1000 / 60, quantile_se(values, q)))


def sfu_latency(doc, page, q):
    """First push to presentation of each frame shown on page (direct, a, b)."""
    sfu = sfu_section(doc)
    if sfu is None:
        return Value(None)
    return push_to_presentation(sfu["pushes"], sfu["presented"][page], q)


def sfu_load_scene(doc, scene):
    load = doc.get("sfu_load", {})
    return load["scenes"].get(scene) if load.get("ran") else None


def sfu_load_last_held(doc, scene, fn):
    """fn of the clean window of the last step that held (per subscriber)."""
    ramp = sfu_load_scene(doc, scene)
    held = [s for s in (ramp or {}).get("steps", []) if s.get("holds")]
    if not held:
        return Value(None)
    window = held[-1]["windows"][-1]
    return Value(fn(window) / held[-1]["subscribers"])


def netlab_section(doc):
    netlab = doc.get("netlab", {})
    return netlab if netlab.get("ran") else None


def netlab_join(doc, where, key, q):
    netlab = netlab_section(doc)
    if netlab is None or not netlab[where][key]:
        return Value(None)
    return Value(pct(netlab[where][key], q))


def netlab_latency(doc, where, q):
    netlab = netlab_section(doc)
    if netlab is None:
        return Value(None)
    return push_to_presentation(netlab[where]["pushes"], netlab[where]["presented"], q)


def coturn_per_viewer(doc):
    netlab = netlab_section(doc)
    if netlab is None:
        return Value(None)
    c = netlab["coturn"]
    return Value((c["cores_relaying"] - c["cores_idle"]) / c["viewers"])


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

# (id, figure, unit, better, rule, value(doc), target text, target(value, doc, state))
# A target is judged on a run of any load, except an absolute or loaded figure's,
# which is judged only when the run's CPUs were not busy (ANY_LOAD names
# those whose target allows for load).
HIGHER, LOWER, NONE = "higher", "lower", "none"
RATIO_FLOOR = 0.03       # a ratio moving less than 3 % is never flagged
OVERHEAD_ALLOWANCE = 5   # us per frame
ABSOLUTE_FLOOR = 0.5     # quiet runs: absolute figures may move by half
# push_frame against a memcpy, both one call a frame period apart: each
# call meets the caches as the moment leaves them, and the ratio moves by
# a fifth between unchanged runs.
# Its fastest tenth, the copy into the client's buffer with no wait, read
# 0.63 to 0.91 over ten unchanged runs on a loaded machine: a second copy
# of the frame would double it.
RATIO_FLOORS = {"push_taken_ratio": 0.25, "push_taken_p95_ratio": 0.5, "push_taken_p10_ratio": 0.5}
ANY_LOAD = {"cold_join_p50_ms"}
# The first viewer of a freshly started sender, POST /whep to its first
# presented frame: on quiet CPUs, and on loaded ones.
COLD_JOIN_QUIET_MS, COLD_JOIN_LOADED_MS = 150, 400

NETLAB_VIEWERS = (("lan", "lan viewer"), ("lan_100ms", "lan viewer, 100 ms each way"),
                  ("nat_turn", "nat viewer through TURN"))

FIGURES = [
    ("capture_ratio_median", "1 capture rate at the median frame, plugin / raw read-back", "x", HIGHER, "ratio",
     lambda d: of_rounds(per_round(d, lambda r: med(r["readback"]["frame_ns"]) / med(r["plugin"]["frame_ns"]))),
     ">= 0.95", lambda v, d, s: v >= 0.95),
    # The lower quartile of each window: other work on the CPU stretches
    # some frames, and those that ran undisturbed are below the median;
    # a cost of the plugin's own is in every frame.
    ("capture_overhead_us", "1 plugin overhead per frame (lower quartile - raw lower quartile, per round)", "us",
     LOWER, "overhead",
     lambda d: of_rounds(per_round(d, lambda r: quartile(r["plugin"]["frame_ns"]) - quartile(r["readback"]["frame_ns"]))),
     "", None),
    ("capture_ratio_rate", "1 capture rate in frames/time, plugin / raw read-back", "x", HIGHER, "ratio",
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
     lambda v, d, s: v <= count(d, "readback_counts", "allocations", "frames").value),
    ("readback_allocations", "2 heap allocations per frame, raw read-back loop (GL driver)", "", NONE, "info",
     lambda d: count(d, "readback_counts", "allocations", "frames"), "", None),
    ("plugin_allocations", "2 heap allocations from plugin code, steady state", "", LOWER, "count",
     lambda d: count(d, "plugin_counts", "plugin_allocations"), "0", lambda v, d, s: v == 0),
    ("framebuffers_generated", "2 framebuffers generated, steady state", "", LOWER, "count",
     lambda d: count(d, "plugin_counts", "framebuffers_generated"), "0", lambda v, d, s: v == 0),
    ("stop_loop_exit_passes", "3 stop: ExitCapture call to loop exit", "passes", LOWER, "ratio",
     lambda d: of_rounds(stop_passes(d)), "median <= 2", lambda v, d, s: v <= 2),
    ("stop_frames_after_request", "3 stop: frames pushed after the stop request (max)", "", LOWER, "count",
     lambda d: Value(max((x for x in d["stops"]["frames_after_request"] if x is not None), default=None)),
     "<= 2", lambda v, d, s: v <= 2),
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
    # Under load push_frame's times split in two: calls that only copy,
    # about as fast as the memcpy, and calls that also wait for the
    # client's threads, five to seven times slower; how many wait follows
    # the load. The fastest tenth holds the first kind alone.
    ("push_taken_p10_ratio", "6 push_frame taking a new frame, p10 / memcpy median", "x", LOWER, "ratio",
     lambda d: push_ratio(d, .1), "", None),
    ("push_taken_ratio", "6 push_frame taking a new frame / memcpy, median", "x", LOWER, "loaded",
     lambda d: push_ratio(d, .5), "<= 1.5", lambda v, d, s: v <= 1.5),
    ("push_taken_p95_ratio", "6 push_frame taking a new frame, p95 / memcpy median", "x", LOWER, "loaded",
     lambda d: push_ratio(d, .95), "<= 3", lambda v, d, s: v <= 3),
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
     lambda d: stream_rate(d, "decoded"), ">= 25", lambda v, d, s: v >= 25),
    ("stream_presented_fps", "6 frames presented by the browser (requestVideoFrameCallback)", "fps", HIGHER,
     "absolute", lambda d: presented_rate(d, False), ">= 25", lambda v, d, s: v >= 25),
    ("stream_distinct_per_s", "6 distinct rendered pictures presented per second", "/s", HIGHER, "absolute",
     lambda d: presented_rate(d, True), ">= 29", lambda v, d, s: v >= 29),
    ("glass_p50_ms", "6 glass-to-glass: render start to browser presentation (p50)", "ms", LOWER, "absolute",
     lambda d: latency(d, "glass", .5), "< 100", lambda v, d, s: v < 100),
    ("glass_p95_ms", "6 glass-to-glass: render start to browser presentation (p95)", "ms", LOWER, "absolute",
     lambda d: latency(d, "glass", .95), "< 200", lambda v, d, s: v < 200),
    ("push_to_display_p50_ms", "6 first push to browser presentation (p50)", "ms", LOWER, "absolute",
     lambda d: latency(d, "push", .5), "", None),
    ("push_to_display_p95_ms", "6 first push to browser presentation (p95)", "ms", LOWER, "absolute",
     lambda d: latency(d, "push", .95), "", None),
    ("render_to_push_p50_ms", "6 render start to first push (p50)", "ms", LOWER, "absolute",
     lambda d: latency(d, "render", .5), "", None),
    ("render_to_push_p95_ms", "6 render start to first push (p95)", "ms", LOWER, "absolute",
     lambda d: latency(d, "render", .95), "", None),
    ("frames_timed", "6 frames presented and timed", "", NONE, "info",
     lambda d: Value(len(latency_pairs(d)) if stream_section(d) else None), "", None),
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
       HIGHER, "absolute", (lambda n: lambda d: viewer_fps(d, n))(n), ">= 25", lambda v, d, s: v >= 25)
      for n in (1, 4, 8)],
    ("join_p50_ms", "7 POST /whep to first presented frame (p50)", "ms", LOWER, "absolute",
     lambda d: join_time(d, "warm", .5), "", None),
    ("join_p95_ms", "7 POST /whep to first presented frame (p95)", "ms", LOWER, "absolute",
     lambda d: join_time(d, "warm", .95), "< 1000", lambda v, d, s: v < 1000),
    ("joins_without_frame", "7 joins that showed no frame within 10 s", "", LOWER, "count",
     lambda d: joins_failed(d, "warm"), "0", lambda v, d, s: v == 0),
    ("cold_join_p50_ms", "7 cold join: POST /whep to first presented frame, first viewer of a fresh sender (p50)",
     "ms", LOWER, "absolute", lambda d: join_time(d, "cold", .5),
     f"<= {COLD_JOIN_QUIET_MS} quiet, <= {COLD_JOIN_LOADED_MS} loaded",
     lambda v, d, s: v <= (COLD_JOIN_QUIET_MS if s == "quiet" else COLD_JOIN_LOADED_MS)),
    ("cold_join_max_ms", "7 cold join: the slowest of the fresh starts", "ms", LOWER, "absolute",
     lambda d: join_time(d, "cold", 1), "", None),
    ("cold_joins_without_frame", "7 cold joins that showed no frame within 10 s", "", LOWER, "count",
     lambda d: joins_failed(d, "cold"), "0", lambda v, d, s: v == 0),
    ("leave_detect_ms", "7 page crashed without DELETE to its removal", "ms", LOWER, "absolute",
     lambda d: Value((stream_section(d) or {}).get("viewers", {}).get("vanished_removed_after_ms")), "<= 10000",
     lambda v, d, s: v <= 10000),
    ("viewers_fps_crash", "7 frames decoded per second, slowest viewer left while a crashed page is noticed", "fps",
     HIGHER, "absolute", viewer_fps_while_crashed, ">= 25", lambda v, d, s: v >= 25),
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
     ">= 25", lambda v, d, s: v >= 25),
    ("sfu_republish_ms", "8 Janus A back after a kill: to the client publishing again", "ms", LOWER, "absolute",
     lambda d: Value(sfu_section(d)["janus_republished_ms"]) if sfu_section(d) else Value(None), "", None),
    ("sfu_recovery_ms", "8 Janus A back after a kill: to a new subscriber's first frame", "ms", LOWER, "absolute",
     lambda d: Value(sfu_section(d)["janus_recovery_ms"]) if sfu_section(d) else Value(None), "<= 15000",
     lambda v, d, s: v <= 15000),
    ("sfu_publish_branch_cpu", "8 client: the publisher branch's own threads", "cores", LOWER, "absolute",
     lambda d: sfu_publish_cpu(d, "branch"), "", None),
    ("sfu_publish_extra_cpu", "8 client: library threads publishing and 1 viewer, minus 1 viewer alone", "cores",
     NONE, "info", lambda d: sfu_publish_cpu(d, "extra"), "", None),
    *[(f"sfu_subscribers_per_core_{scene}",
       f"8 subscribers per Janus core at >= 29 fps with no loss, {scene} scene", "", HIGHER, "absolute",
       (lambda scene: lambda d: Value(sfu_load_scene(d, scene)["subscribers_per_core"]))(scene), "", None)
      for scene in ("flat", "grain")],
    *[(f"sfu_load_{who}_cores_per_subscriber_{scene}",
       f"8 {label} CPU per subscriber at the last load that held, {scene} scene", "cores", NONE, "info",
       (lambda scene, fn: lambda d: sfu_load_last_held(d, scene, fn))(scene, fn), "", None)
      for scene in ("flat", "grain")
      for who, label, fn in (("janus", "Janus", lambda w: w["janus_cores"]),
                             ("generator", "load generators", lambda w: sum(w["generator_cores"])))],
    *[(f"netlab_{where}_{key}_p50", f"9 {label}: {what} (p50, cold browser)", "ms", LOWER, "absolute",
       (lambda where, key: lambda d: netlab_join(d, where, key, .5))(where, key), "", None)
      for where, label in NETLAB_VIEWERS
      for key, what in (("join_ms", "POST /whep to first frame"), ("load_ms", "page start to first frame"))],
    *[(f"netlab_{where}_push_to_display_{name}_ms", f"9 {label}: first push to presentation ({name})", "ms", LOWER,
       "absolute", (lambda where, q: lambda d: netlab_latency(d, where, q))(where, q), "", None)
      for where, label in NETLAB_VIEWERS
      for name, q in (("p50", .5), ("p95", .95))],
    ("netlab_coturn_cores_per_viewer", "9 coturn CPU per relayed viewer", "cores", LOWER, "absolute",
     coturn_per_viewer, "", None),
]
# The impaired-path figures (group 9) live in report_impair.py.
FIGURES += report_impair.FIGURES
# The congestion figures (group 11) live in report_congestion.py.
FIGURES += report_congestion.FIGURES




def evaluate(doc):
    """Every figure's Value, by id; unmeasured ones are Value(None)."""
    out = {}
    for fid, name, unit, better, rule, fn, target_text, target in FIGURES:
        try:
            v = fn(doc)
        except (KeyError, TypeError, IndexError, ZeroDivisionError, ValueError, statistics.StatisticsError):
            v = Value(None)
        out[fid] = v
    return out


def judged(fid, rule, state, doc=None):
    """Whether a figure's target is judged on a run in this state. The
    congestion figures are judged on their own run's CPUs (given doc)."""
    if doc is not None and fid in report_congestion.IDS and report_congestion.run_state(doc):
        state = report_congestion.run_state(doc)[0]
    return rule not in ("absolute", "loaded") or state != "busy" or fid in ANY_LOAD


def verdict(fid, better, rule, x, y, quiet):
    """(verdict, allowed) of a figure from baseline x to current y (Values):
    verdict is "REGRESSION", "ok", "info", "info (not quiet)", "not measured"
    or "new"; allowed the change allowed in the worse direction, or None."""
    if x.value is None:
        return ("not measured" if y.value is None else "new"), None
    if y.value is None:
        return "REGRESSION", None  # the baseline measured it; this run lost it
    if rule == "info" or better == NONE:
        return "info", None
    if rule in ("absolute", "loaded") and not quiet:
        return "info (not quiet)", None
    change = y.value - x.value
    worse = change if better == LOWER else -change
    noise = 3 * math.hypot(x.noise, y.noise)
    if rule in ("ratio", "loaded"):
        allowed = max(RATIO_FLOORS.get(fid, RATIO_FLOOR) * abs(x.value), noise)
    elif rule == "overhead":
        allowed = max(OVERHEAD_ALLOWANCE, noise)
    elif rule == "absolute":
        allowed = max(ABSOLUTE_FLOOR * abs(x.value), noise)
    else:  # count
        allowed = 0
    return ("REGRESSION" if worse > allowed else "ok"), allowed


# ---------------------------------------------------------------- the machine


def _columns(sample, cpus):
    """Summed /proc/stat columns (seconds) of the CPUs named, from a load sample."""
    by_cpu = dict(zip(sample["cpus"], sample["proc_stat_per_cpu_s"]))
    rows = [by_cpu[c] for c in cpus if c in by_cpu and len(by_cpu[c]) == 8]
    return [sum(col) for col in zip(*rows)] if rows else None


def machine_state(doc):
    """(state, text): 'quiet', 'normal' or 'busy', judged on the CPUs the run
    was pinned to (its affinity set, per-CPU figures of /proc/stat), not on
    the whole machine: other work elsewhere does not touch the figures."""
    load = doc.get("load", {})
    try:
        a, b = load["start"], load["end"]
        wall = b["wall_s"] - a["wall_s"]
        own = (b["own_cpu_s"] - a["own_cpu_s"]) / wall
        cpus = a.get("cpus") or []
        before = _columns(a, cpus) if cpus else None
        after = _columns(b, cpus) if cpus else None
        if before and after:
            where = f"CPUs {cpu_list(cpus)}"
            cores = len(cpus)
        else:  # results from before per-CPU figures: the whole machine
            before, after = a["proc_stat_cpu_s"], b["proc_stat_cpu_s"]
            where = "the whole machine"
            cores = doc["machine"]["cores_online"]
        d = [y - x for x, y in zip(before, after)]
        total = sum(d)
        busy = (d[0] + d[1] + d[2] + d[5] + d[6]) / total * cores
        steal = d[7] / total
        whole = [y - x for x, y in zip(a["proc_stat_cpu_s"], b["proc_stat_cpu_s"])]
        rest = max(0.0, (whole[0] + whole[1] + whole[2] + whole[5] + whole[6]) / sum(whole)
                   * doc["machine"]["cores_online"] - busy)
    except (KeyError, ZeroDivisionError, IndexError, TypeError):
        return "normal", "load not recorded"
    other = max(0.0, busy - own)
    text = (f"{where} ({cores} cores): steal {steal * 100:.1f} %, other work {other:.1f} cores "
            f"(busy {busy:.1f}, this run {own:.1f}); the rest of the machine {rest:.1f} cores busy, "
            f"load average {b['loadavg_1min']:.1f}")
    return load_state(steal, other, cores), text


def cpu_list(cpus):
    """[0, 1, 2, 5] as "0-2,5"."""
    parts, i = [], 0
    while i < len(cpus):
        j = i
        while j + 1 < len(cpus) and cpus[j + 1] == cpus[j] + 1:
            j += 1
        parts.append(str(cpus[i]) if i == j else f"{cpus[i]}-{cpus[j]}")
        i = j + 1
    return ",".join(parts)
