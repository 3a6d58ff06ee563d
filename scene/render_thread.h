// The host's render thread: its own surfaceless EGL context with GLES 3,
// the scene drawn at a steady rate, and the plugin driven as Unity does
// (texture set, rendering event fired on this thread).
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "scene.h"

enum class Cadence {
  kNever,     // frame_index is never written: every capture pass reads back
  kPerFrame,  // frame_index advances once per rendered frame
};

struct RenderThread {
  int fps = 30;
  Cadence cadence = Cadence::kNever;
  SceneStyle scene_style = SceneStyle::kFlat;

  // Optional: frame n's rendering start (CLOCK_REALTIME ns) goes to
  // render_start_ns[n] for n below the capacity, so that a benchmark can
  // time the frame from its start to a viewer's display. Read it after
  // render_thread_stop.
  int64_t* render_start_ns = nullptr;
  uint64_t render_start_capacity = 0;

  std::atomic<uint64_t> frames_rendered{0};
  std::atomic<bool> stop{false};

  std::thread thread;
  std::mutex mutex;
  std::condition_variable started;
  int phase = 0;  // 0 starting, 1 running, -1 failed; guarded by mutex
};

// Starts the thread and waits until it has fired the rendering event
// (true) or failed to set up GL (false, the thread is joined). A thread
// stopped (or failed) may be started again.
bool render_thread_start(RenderThread* rt);
// Stops drawing and tears the GL context down. Call after ExitCapture, so
// that the capture never reads a deleted texture.
void render_thread_stop(RenderThread* rt);
