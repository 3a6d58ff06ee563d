// What the plugin's capture costs, measured through the real library with
// the counting client, against a bare read-back loop and a memcpy of one
// frame in the same run. Writes raw samples and counts; the report script
// turns them into figures.
#pragma once

#include <stdint.h>

#include "host_harness.h"
#include "json_out.h"

struct CaptureLength {
  double seconds = 0.05;      // every timed window lasts at least this long
  uint64_t min_frames = 200;  // and holds at least this many frames
  int rounds = 80;            // plugin, read-back and memcpy windows, interleaved
  int stop_cycles = 40;       // start/stop cycles
  double idle_seconds = 0.5;  // the idle loop's window
  int cpu = -1;               // the CPU every measured loop runs on; -1: the idlest of the run's set
};

// The capture thread runs while fn does (the ignored-event figure needs one).
void with_capture_running(HostHarness* host, GLuint texture, const std::function<void()>& fn);

// "capture": interleaved rounds (per-frame intervals, span, frames and the
// capture thread's CPU) and the steady-state counts.
void run_capture_rounds(HostHarness* host, GLuint texture, const CaptureLength& len, JsonOut* out);
// "stops": per start/stop cycle, the starting event, the stop's steps and
// the passes just before it.
void run_stop_cycles(HostHarness* host, GLuint texture, const CaptureLength& len, JsonOut* out);
// "idle": the loop with a null texture, in slices: passes and CPU.
void run_idle_loop(HostHarness* host, GLuint texture, const CaptureLength& len, JsonOut* out);
