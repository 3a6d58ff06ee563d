// The reference client library streaming the demo scene to a headless
// Chromium on this machine: every push_frame timed (and whether the client
// took the frame), each frame number's rendering start, first push and
// presentation in the browser, the rates, the sender's CPU; then, with the
// viewer still watching, push_frame's cost for a new frame beside a memcpy.
#pragma once

#include <string>

#include "json_out.h"

struct StreamOptions {
  std::string client_dir;  // where the reference libcorvanewebrtc.so is
  std::string driver;      // watch_stream.js; empty: no browser
  double seconds = 8;      // the measured window
  int push_repetitions = 60;
};

// Writes "stream".
void run_stream(const StreamOptions& options, JsonOut* out);
