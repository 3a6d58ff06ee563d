// The reference client's one object and what its parts share.
#pragma once

#include <gst/gst.h>
#include <libsoup/soup.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/network_settings.h"
#include "corvane_webrtc_client.h"

struct MediaPath;
struct FrameIntake;
struct ViewerSession;
struct JanusPublisher;
struct JanusSettings;
struct PathWatchdog;
struct RateControl;

// Figures shown by the stats endpoint. Written from the capture, streaming
// and control threads, hence atomics.
struct ClientCounters {
  std::atomic<uint64_t> frames_received{0};   // push_frame calls
  std::atomic<uint64_t> frames_accepted{0};   // copied and handed to the encoder
  std::atomic<uint64_t> frames_encoded{0};    // left the encoder
  std::atomic<uint64_t> frames_sent{0};       // left the encoder while a viewer or Janus took them
  std::atomic<uint64_t> sessions_started{0};  // offers taken up for negotiation
  std::atomic<uint64_t> viewers_total{0};     // viewers that were given an answer
  std::atomic<uint64_t> bad_requests{0};
  std::atomic<uint64_t> keyframes_forced{0};  // asked of the encoder: a viewer or SFU joined, or a PLI/FIR
  std::atomic<int> viewers{0};                // viewer sessions now, in any state
  std::atomic<int> viewers_connected{0};      // of which connected
  std::atomic<bool> publishing{false};        // the publisher into Janus is up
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
  int max_viewers;
  NetworkSettings network;
  int fec_percent;  // ULPFEC redundancy for viewers that offer it, 0 for none

  ClientCounters counters;

  // The one media path, built at create and running until destroy, and
  // its watchdog (control thread only).
  MediaPath* media;
  PathWatchdog* watchdog;
  // The encoder's rate, following the viewers' estimates (control thread).
  RateControl* rate;
  // Frame intake state, touched only under the intake's lock.
  FrameIntake* intake;

  // Control side: the signalling server and the viewer sessions live on
  // one thread with its own main context, and are touched only there.
  std::thread control_thread;
  std::thread warm_up;  // makes the first viewer's WebRTC set-up cheap (peer_warm_up.h)
  GMainContext* context;
  GMainLoop* loop;
  SoupServer* server;
  std::map<std::string, ViewerSession*> viewers;  // by the id in their Location
  // Failed token checks by remote address, monotonic microseconds.
  std::map<std::string, std::vector<int64_t>> auth_failures;
  // Publishing into Janus: its settings when CORVANE_JANUS_URL is set
  // (else null), and the publisher while the control thread runs.
  JanusSettings* janus_settings;
  JanusPublisher* janus;
  uint64_t last_viewer_number;
  int settling_viewers;  // ended, their branches not yet on the way out
  bool closing;          // set at shutdown: no new session starts
};
