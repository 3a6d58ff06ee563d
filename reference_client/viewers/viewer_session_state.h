// A viewer session's record and the steps its files share: the stages and
// the ending (viewer_stages.cpp, viewer_ending.cpp), the request waiting
// for the answer, the gathering wait, liveness, webrtcbin's events and the
// branch. Private to viewers/viewer_*.cpp; the rest of the library uses
// viewer_session.h.
#pragma once

#include <gst/gst.h>
#include <libsoup/soup.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "client/client_log.h"
#include "client/client_state.h"
#include "viewers/peer_setup.h"
#include "viewers/session_description.h"

struct FanoutBranch;
struct ViewerRate;

enum class Stage { kNegotiating, kConnecting, kConnected };

// Shared between the control thread, which alone changes it, and
// webrtcbin's and the streaming threads, which only post events or bump
// counters. Reference counted: events, promises and signal handlers hold
// references.
struct ViewerSession {
  ~ViewerSession() {
    CLIENT_DEBUG("viewer %" G_GUINT64_FORMAT " freed", number);
    if (rtpbin != nullptr) gst_object_unref(rtpbin);
    if (webrtc != nullptr) gst_object_unref(webrtc);
    if (sink != nullptr) gst_object_unref(sink);
  }

  std::atomic<int> refs{1};
  ReferenceClient* client = nullptr;
  std::string id;
  uint64_t number = 0;
  GstElement* webrtc = nullptr;
  GstElement* rtpbin = nullptr;
  FanoutBranch* branch = nullptr;
  GstPad* sink = nullptr;      // webrtcbin's input, where the stream enters
  ViewerRate* rate = nullptr;  // its congestion estimate, null with congestion control off
  SsrcAnnouncement ssrc;
  int vp8_payload = 96;
  int twcc_extension_id = 0;  // the viewer's, or 0: it gets no transport-wide numbers

  // Control thread only.
  Stage stage = Stage::kNegotiating;
  bool ended = false;
  bool peer_gone = false;                // its connection failed or closed: no goodbye
  SoupServerMessage* pending = nullptr;  // the POST waiting for its answer
  gulong pending_handler = 0;
  GSource* deadline = nullptr;
  GSource* liveness = nullptr;
  int64_t connected_at_us = 0;

  // Set when the session ends: webrtcbin's late callbacks start nothing.
  std::atomic<bool> closing{false};
  // When something last came from the viewer; shared with the probe on
  // its ICE transport's output, which may outlive the session's use of it.
  std::shared_ptr<std::atomic<int64_t>> last_heard_us = std::make_shared<std::atomic<int64_t>>(0);
  std::atomic<bool> said_bye{false};
  // Packets pass to webrtcbin only once the connection is up. Before,
  // webrtcbin's input is not yet linked inside it: the branch's queue
  // would get not-linked back, stop its task and never restart it.
  std::atomic<bool> gate_open{false};
  std::atomic<uint64_t> frames_sent{0};
  std::atomic<bool> gathering_posted{false};
  std::atomic<bool> negotiation_busy{false};  // from the offer applied to gathering done
  int64_t ended_at_us = 0;
  CandidateLog candidates;
};

inline ViewerSession* session_ref(ViewerSession* s) {
  s->refs.fetch_add(1, std::memory_order_relaxed);
  return s;
}

inline void session_unref(gpointer data) {
  ViewerSession* s = static_cast<ViewerSession*>(data);
  if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
}

inline void session_closure_unref(gpointer data, GClosure* /*closure*/) { session_unref(data); }

// A handler on instance that holds a reference to the session.
inline void connect_signal(gpointer instance, const char* signal, GCallback callback, ViewerSession* s) {
  g_signal_connect_data(instance, signal, callback, session_ref(s), session_closure_unref,
                        static_cast<GConnectFlags>(0));
}

// ---- the request waiting for the answer (viewer_pending_request.cpp) ----

void set_pending(ViewerSession* s, SoupServerMessage* msg);
// Hands the waiting request to the caller (with its reference), or null.
SoupServerMessage* take_pending(ViewerSession* s);
void reply_pending_text(ViewerSession* s, guint status, const char* text);

// ---- the stages (viewer_stages.cpp) ----

// Ends the session after seconds unless a stage is reached before.
void set_deadline(ViewerSession* s, guint seconds);
// Negotiating to connecting: the complete answer to the waiting request.
void reply_answer(ViewerSession* s);
// Connecting to connected: the gate opens and liveness starts.
void handle_connected(ViewerSession* s);

// ---- ending (viewer_ending.cpp) ----

void session_end(ViewerSession* s, guint status, const char* why);
void remove_branch(ViewerSession* s);

// ---- the gathering wait (viewer_gathering_wait.cpp) ----

bool gathering_in_progress(const ViewerSession* s);
// For an ended session: removes its branch once the gathering is done.
void remove_branch_after_gathering(ViewerSession* s);

// ---- liveness (viewer_liveness.cpp) ----

// Hears whatever the viewer sends, and its RTCP BYE.
void liveness_watch(ViewerSession* s);
// The tick that ends a silent viewer, from the connection on.
void liveness_start(ViewerSession* s);

// ---- webrtcbin's events (viewer_events.cpp) ----

// The handlers that post webrtcbin's events to the control thread.
void events_connect(ViewerSession* s);
// The promise of the offer, set as the remote description.
void on_offer_applied(GstPromise* promise, gpointer data);

// ---- the branch (viewer_branch.cpp) ----

// fanout_add_branch's prepare callback; data is the session.
void prepare_branch(GstPad* output, gpointer data);
