// The reference client library streaming the demo scene to a headless
// Chromium on this machine: every push_frame timed (and whether the client
// took the frame), each frame number's rendering start, first push and
// presentation in the browser, the rates, the sender's CPU; then the
// figures of many viewers; then, with one viewer still watching,
// push_frame's cost for a new frame beside a memcpy; then, the stream
// stopped, cold joins: the first viewer of a freshly started demo host,
// POST /whep to its first presented frame, over several fresh starts.
#pragma once

#include <string>

#include "json_out.h"
#include "viewer_figures.h"

struct StreamOptions {
  std::string client_dir;  // where the reference libcorvanewebrtc.so is
  std::string driver;      // watch_stream.js; empty: no browser
  double seconds = 6;      // the measured window
  int push_repetitions = 60;
  std::string demo_host;  // cvchat-demo for the cold joins; empty: none
  int cold_starts = 5;    // fresh demo hosts, each joined by one viewer
  ViewerLength viewers;
};

// Writes "stream".
void run_stream(const StreamOptions& options, JsonOut* out);
