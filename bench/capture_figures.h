// Figures 1 to 5: what the plugin's capture costs, measured through the
// real library against the read-back and memcpy limits in the same run.
#pragma once

#include <stdint.h>

#include <vector>

#include "plugin_session.h"
#include "reference_loops.h"

struct BenchLength {
  double seconds = 1.0;         // every timed window lasts at least this long
  uint64_t min_frames = 200;    // and holds at least this many frames
  uint64_t alloc_captures = 1000;  // steady-state captures for the counters
  int rounds = 7;               // plugin, read-back and memcpy windows, interleaved
  int stop_cycles = 100;        // start/stop cycles for stop latency and start cost
  int host_calls = 10000;       // calls of each host entry point
};

struct FrameSeries {
  std::vector<double> frame_ms;   // intervals between consecutive frames, all rounds
  std::vector<double> round_fps;  // one throughput per round (frames / time)
  std::vector<double> round_median_fps;  // 1 / the round's median frame time: deaf to stalls
};

struct ThroughputFigures {
  FrameSeries plugin, readback, copy;
  uint64_t steady_captures = 0;          // captures inside the counted windows
  uint64_t capture_allocations = 0;      // heap allocations on the capture thread there
  uint64_t plugin_allocations = 0;       // of those, called from the plugin's own code
  uint64_t readback_frames = 0;          // the read-back loops' frames
  uint64_t readback_allocations = 0;     // and the allocations on their thread
  uint64_t framebuffers_generated = 0;   // glGenFramebuffers names there, any thread
  std::vector<double> capture_cpu_us;    // capture thread CPU per frame, per round
  bool readback_ok = true;
};

struct StopFigures {
  std::vector<double> stop_ms;         // ExitCapture call to return
  std::vector<double> loop_exit_ms;    // call to the capture thread's client destroy
  std::vector<double> loop_exit_passes;
  std::vector<double> frames_after_call;     // frames pushed after ExitCapture was called
  std::vector<double> frames_after_request;  // and after it set the stop request
  std::vector<double> request_us;            // call to the request
  std::vector<double> teardown_ms;     // client destroy to ExitCapture's return
  std::vector<double> pass_ms;         // median pass just before each stop
  std::vector<double> start_event_us;  // the rendering event that starts a capture
  std::vector<double> plugin_allocations_per_cycle;  // made by plugin code, start to stop
};

struct HostCallFigures {
  std::vector<double> ignored_event_us;
  std::vector<double> set_texture_us;
  std::vector<double> init_ctx_us;
  std::vector<double> timer_us;  // an empty timed region: the clock's own cost
};

struct IdleFigures {
  std::vector<double> passes_per_s;      // per slice of the window
  std::vector<double> capture_cpu_cores; // capture thread CPU seconds per second
  std::vector<double> process_cpu_cores; // whole process (getrusage)
};

ThroughputFigures measure_throughput(PluginSession* session, GLuint texture, const BenchLength& len);
StopFigures measure_stops(PluginSession* session, const BenchLength& len);
HostCallFigures measure_host_calls(PluginSession* session, const BenchLength& len);
IdleFigures measure_idle(PluginSession* session, const BenchLength& len);
