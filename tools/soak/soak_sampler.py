#!/usr/bin/env python3
"""Samples a running demo host once a second for the soak run.

Writes one CSV row a second (resident memory, open descriptors, threads,
the live EGL/GL objects from the census file that gl_census.so keeps, and
the client library's frame counters from /stats on 127.0.0.1), then a
summary of the drift of each figure after the warm-up: a least-squares
slope per hour, and whether the figure stayed flat.

  soak_sampler.py --pid PID --census FILE --port PORT --seconds N
                  --warmup S --csv OUT.csv --summary OUT.txt

Exit status: 0 all flat and the stream ran, 1 drift or a stalled stream,
2 the process went away.
"""
import argparse
import json
import os
import struct
import sys
import time
import urllib.request

CENSUS_SLOTS = ["magic", "egl_contexts", "egl_surfaces", "textures", "framebuffers",
                "renderbuffers", "buffers", "vertex_arrays", "programs", "shaders"]
CENSUS_MAGIC = 0x63656E7375730001
PROCESS = ["rss_kb", "fds", "threads"]
OBJECTS = CENSUS_SLOTS[1:]
STREAM = ["frames_received", "frames_sent", "viewers"]
COLUMNS = ["t_s"] + PROCESS + OBJECTS + STREAM

# How far a figure may move over the window, as fitted, and still be flat.
# RSS: a few MB (allocator and encoder buffers settle, pages come and go).
# Threads: GStreamer's and GLib's pools may park or start one or two.
TOLERANCE = {"rss_kb": 4096, "threads": 2}
DEFAULT_TOLERANCE = 0.5


def read_status(pid):
    rss = threads = None
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


def read_census(path):
    try:
        with open(path, "rb") as f:
            data = f.read(8 * len(CENSUS_SLOTS))
    except OSError:
        return None
    if len(data) < 8 * len(CENSUS_SLOTS):
        return None
    values = struct.unpack(f"={len(CENSUS_SLOTS)}q", data)
    if values[0] != CENSUS_MAGIC:
        return None
    return dict(zip(CENSUS_SLOTS[1:], values[1:]))


def read_stats(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/stats", timeout=1.0) as reply:
            return json.loads(reply.read())
    except (OSError, ValueError):
        return None


def sample(pid, census_path, port, t):
    rss, threads = read_status(pid)
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    census = read_census(census_path) or {}
    stats = read_stats(port) or {}
    row = {"t_s": round(t, 2), "rss_kb": rss, "fds": fds, "threads": threads}
    for name in OBJECTS:
        row[name] = census.get(name, "")
    for name in STREAM:
        row[name] = stats.get(name, "")
    return row


def slope_per_hour(points):
    n = len(points)
    if n < 2:
        return 0.0
    mx = sum(t for t, _ in points) / n
    my = sum(v for _, v in points) / n
    sxx = sum((t - mx) ** 2 for t, _ in points)
    if sxx == 0:
        return 0.0
    sxy = sum((t - mx) * (v - my) for t, v in points)
    return sxy / sxx * 3600.0


def summarise(rows, warmup, out):
    window = [r for r in rows if r["t_s"] >= warmup]
    if len(window) < 10:
        out.write(f"only {len(window)} samples after the {warmup} s warm-up: no verdict\n")
        return False
    span_h = (window[-1]["t_s"] - window[0]["t_s"]) / 3600.0
    out.write(f"{len(rows)} samples, {len(window)} after the {warmup} s warm-up "
              f"({span_h * 60:.1f} min window)\n")
    out.write(f"{'figure':<16}{'first':>10}{'last':>10}{'min':>10}{'max':>10}"
              f"{'drift/h':>12}{'over run':>11}  verdict\n")
    flat = True
    for name in PROCESS + OBJECTS:
        points = [(r["t_s"], r[name]) for r in window if r[name] != "" and r[name] is not None]
        if not points:
            out.write(f"{name:<16}{'(no data)':>10}\n")
            continue
        values = [v for _, v in points]
        per_hour = slope_per_hour(points)
        change = per_hour * span_h
        ok = abs(change) <= TOLERANCE.get(name, DEFAULT_TOLERANCE)
        flat &= ok
        out.write(f"{name:<16}{values[0]:>10}{values[-1]:>10}{min(values):>10}{max(values):>10}"
                  f"{per_hour:>12.1f}{change:>11.1f}  {'flat' if ok else 'DRIFT'}\n")
    sent = [r["frames_sent"] for r in window if r["frames_sent"] != ""]
    streamed = len(sent) >= 2 and sent[-1] > sent[0]
    rate = (sent[-1] - sent[0]) / (span_h * 3600.0) if streamed and span_h > 0 else 0.0
    out.write(f"stream: {'frames kept flowing' if streamed else 'STALLED'}, "
              f"{rate:.1f} frames/s sent to the viewer over the window\n")
    return flat and streamed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--census", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--warmup", type=float, default=60.0)
    parser.add_argument("--csv", required=True)
    parser.add_argument("--summary", required=True)
    args = parser.parse_args()

    rows = []
    gone = False
    start = time.monotonic()
    with open(args.csv, "w") as csv:
        csv.write(",".join(COLUMNS) + "\n")
        tick = 0
        while True:
            t = time.monotonic() - start
            if t > args.seconds:
                break
            try:
                row = sample(args.pid, args.census, args.port, t)
            except (FileNotFoundError, ProcessLookupError):
                gone = True
                break
            rows.append(row)
            csv.write(",".join(str(row[c]) for c in COLUMNS) + "\n")
            csv.flush()
            tick += 1
            time.sleep(max(0.0, start + tick - time.monotonic()))

    with open(args.summary, "w") as summary:
        if gone:
            summary.write(f"the process {args.pid} went away after {len(rows)} samples\n")
        ok = summarise(rows, args.warmup, summary)
    with open(args.summary) as summary:
        sys.stdout.write(summary.read())
    if gone:
        return 2
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
