// Figure 6: the reference client library streaming the demo scene to a
// headless Chromium on this machine: push_frame cost, sustained rate,
// glass-to-glass latency and the sender's CPU.
#pragma once

#include <string>
#include <vector>

#include "report.h"

struct ReferenceOptions {
  std::string library_dir;     // where the reference libcorvanewebrtc.so is
  std::string browser_driver;  // node script that watches the stream (watch_stream.js)
  double seconds = 10;         // the measured window
};

struct ReferenceFigures {
  bool ran = false;
  std::string note;                   // why a part did not run
  std::vector<double> push_us;        // every push_frame in the window
  std::vector<double> taken_push_us;  // the slowest, one per frame the client took
  bool watched = false;               // a browser watched: the rest is set
  double window_s = 0;
  double encoded_fps = 0, sent_fps = 0, decoded_fps = 0;
  std::vector<double> glass_ms;       // first push of a frame number to its display
  std::vector<double> receive_ms;     // first push to the browser's receive time
  int unreadable = 0;                 // presented frames whose number could not be read
  int inconsistent = 0;               // or did not fit between its neighbours
  uint64_t pushes = 0;                // push_frame calls in the window
  uint64_t unreadable_pushes = 0;     // pushed frames (whole run) whose number could not be read
  double clock_offset_ms = 0;
  double sender_cpu_ms_per_frame = 0;   // client library threads (encoder, network, control)
  double process_cpu_ms_per_frame = 0;  // the whole sending process, capture loop included
  double capture_cpu_cores = 0;
};

ReferenceFigures measure_reference_client(const ReferenceOptions& options);
void add_reference_rows(const ReferenceFigures& f, std::vector<Row>* rows);
