// Drives the real plugin as a host does: a render thread with its own
// context (the tests' host harness), a pattern texture, the rendering
// event fired on that thread and ExitCapture from the benchmark's thread.
#pragma once

#include <stdint.h>

#include <vector>

#include "host_harness.h"

struct StopTiming {
  int64_t call_ns = 0;     // ExitCapture called
  int64_t request_ns = 0;  // ExitCapture locked the mutex to set the stop request
  int64_t destroy_ns = 0;  // the capture thread entered the client's destroy
  int64_t return_ns = 0;   // ExitCapture returned
  uint64_t frames = 0;     // frames pushed in this capture
};

class PluginSession {
 public:
  PluginSession(HostHarness* host, GLuint texture);

  // Clears the frame log and fires the rendering event; returns how long
  // the handler ran on the render thread, in ns.
  int64_t start();
  StopTiming stop();
  // Fires the event n times in a row on the render thread while a capture
  // runs (the plugin ignores it): each call's duration in ns.
  std::vector<double> fire_ignored_events(int n);

  HostHarness* host() { return host_; }
  void* texture_pointer() const { return texture_pointer_; }

 private:
  HostHarness* host_;
  void* texture_pointer_;
};
