// The reference client's one object and what its parts share.
#pragma once

#include <gst/gst.h>
#include <libsoup/soup.h>
#include <stdint.h>

#include <atomic>
#include <thread>

#include "corvane_webrtc_client.h"

struct StreamSession;

// Figures shown by the stats endpoint. Written from the capture, streaming
// and control threads, hence atomics.
struct ClientCounters {
  std::atomic<uint64_t> frames_received{0};  // push_frame calls
  std::atomic<uint64_t> frames_accepted{0};  // copied and handed to the encoder
  std::atomic<uint64_t> frames_encoded{0};   // left the encoder
  std::atomic<uint64_t> frames_sent{0};      // left the encoder while a viewer was connected
  std::atomic<uint64_t> sessions_started{0};
  std::atomic<uint64_t> bad_requests{0};
  std::atomic<int> viewers{0};
};

struct ReferenceClient {
  // The start of the object is what the plugin sees: it reads only the
  // second field.
  void* reserved;
  const FrameSinkOps* frame_sink_ops;

  void (*on_connect_success)();
  int port;
  int max_fps;
  int bitrate_kbps;
  int request_timeout_s;

  ClientCounters counters;

  // Frame intake, guarded by the intake's lock (frame_intake.cpp).
  GstElement* appsrc;  // the current session's, or null when nobody watches
  int32_t frame_width;
  int32_t frame_height;
  int32_t caps_width;
  int32_t caps_height;
  int64_t next_frame_due_us;

  // Control side: the signalling server and the sessions live on one
  // thread with its own main context, and are touched only there.
  std::thread control_thread;
  GMainContext* context;
  GMainLoop* loop;
  SoupServer* server;
  StreamSession* session;
  uint64_t last_session_id;
  bool closing;  // set at shutdown: no new session starts
};
