// webrtcbin's callbacks, on its own threads: they post what happened as
// an event, handled on the control thread (unless the session has ended).
#include <string>
#include <utility>

#include "client/main_context.h"
#include "viewers/peer_negotiation.h"
#include "viewers/viewer_session_state.h"

namespace {

// ---- events from webrtcbin's threads, handled on the control thread ----

enum class EventKind { kNegotiationFailed, kGatheringComplete, kPeerState };

// One thing that happened on a webrtcbin thread, carried to the control thread. What value means
// depends on kind: the HTTP status for kNegotiationFailed, a GstWebRTCPeerConnectionState for
// kPeerState, and 0, unread, for kGatheringComplete. The session pointer holds no reference
// itself; post_event takes one for as long as the event is queued.
struct SessionEvent {
  ViewerSession* session;
  EventKind kind;
  int value;
  std::string text;
};

void handle_event(const SessionEvent* e) {
  ViewerSession* s = e->session;
  switch (e->kind) {
    case EventKind::kNegotiationFailed: session_end(s, static_cast<guint>(e->value), e->text.c_str()); break;
    case EventKind::kGatheringComplete:
      // reply_answer moves the stage on, so a completion handled in a later stage sends no second
      // answer.
      if (s->stage == Stage::kNegotiating) reply_answer(s);
      break;
    case EventKind::kPeerState:
      if (e->value == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
        handle_connected(s);
      } else if (e->value == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
                 e->value == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
        // Set before session_end, which reads it to skip the goodbye and remove the branch
        // directly.
        s->peer_gone = true;
        session_end(s, SOUP_STATUS_SERVICE_UNAVAILABLE,
                    e->value == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ? "the viewer's connection failed"
                                                                        : "the viewer closed the connection");
      }
      // "disconnected" may recover; if it does not, RTCP stays silent.
      break;
  }
}

void post_event(ViewerSession* s, EventKind kind, int value, std::string text) {
  post_to_context(s->client->context, session_ref(s), session_unref,
                  [e = SessionEvent{s, kind, value, std::move(text)}] {
                    // Checked when the event is handled, not when it is posted: the session may
                    // have ended while the event was queued.
                    if (!e.session->ended) handle_event(&e);
                  });
}

// ---- webrtcbin's callbacks (its own threads) ----

std::string promise_error(const PeerReply& reply) { return reply.replied ? reply.error : "no reply"; }

void on_answer_created(GstPromise* promise, gpointer data) {
  ViewerSession* s = static_cast<ViewerSession*>(data);
  const PeerReply reply = peer_reply(promise);
  const std::string error = promise_error(reply);
  // The session ended while the answer was being made. Without a local description no gathering
  // starts, so the work is over here, and clearing the flag lets on_gather_poll remove the branch.
  if (s->closing.load()) {
    s->negotiation_busy.store(false);
    gst_promise_unref(promise);
    return;
  }
  // Gathering starts with the local description; its end is the signal
  // that the answer is complete (it is sent whole, not trickled).
  if (!error.empty() || !peer_set_local_from_reply(s->webrtc, reply.reply, "answer")) {
    // After a failure no gathering will clear the flag, so it is cleared here. On success it stays
    // set until on_gathering_state sees gathering complete.
    s->negotiation_busy.store(false);
    post_event(s, EventKind::kNegotiationFailed, SOUP_STATUS_NOT_ACCEPTABLE,
               "no answer can be made to this offer: " + (error.empty() ? std::string("none came") : error));
  }
  gst_promise_unref(promise);
}

void on_ice_candidate(GstElement* /*webrtc*/, guint mline, gchar* candidate, gpointer data) {
  ViewerSession* s = static_cast<ViewerSession*>(data);
  // Stored directly from webrtcbin's thread instead of being posted; reply_answer takes a snapshot
  // once gathering is done.
  s->candidates.add(mline, candidate);
}

void on_gathering_state(GObject* webrtc, GParamSpec* /*spec*/, gpointer data) {
  ViewerSession* s = static_cast<ViewerSession*>(data);
  // The exchange lets the first completion through and no later one, so a repeated notification
  // posts nothing.
  if (peer_gathering_state(webrtc) == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE &&
      !s->gathering_posted.exchange(true)) {
    s->negotiation_busy.store(false);
    post_event(s, EventKind::kGatheringComplete, 0, "");
  }
}

void on_connection_state(GObject* webrtc, GParamSpec* /*spec*/, gpointer data) {
  ViewerSession* s = static_cast<ViewerSession*>(data);
  post_event(s, EventKind::kPeerState, peer_connection_state(webrtc), "");
}

}  // namespace

void on_offer_applied(GstPromise* promise, gpointer data) {
  ViewerSession* s = static_cast<ViewerSession*>(data);
  const std::string error = promise_error(peer_reply(promise));
  gst_promise_unref(promise);
  if (s->closing.load() || !error.empty()) s->negotiation_busy.store(false);
  if (s->closing.load()) return;
  if (!error.empty()) {
    post_event(s, EventKind::kNegotiationFailed, SOUP_STATUS_BAD_REQUEST,
               "webrtcbin refused the offer: " + error);
    return;
  }
  // This promise takes a session reference of its own, because the offer's promise, released
  // above, held a separate one. negotiation_busy stays set across the step.
  GstPromise* answered = gst_promise_new_with_change_func(on_answer_created, session_ref(s), session_unref);
  g_signal_emit_by_name(s->webrtc, "create-answer", nullptr, answered);
}

// These handlers hold references to the session while the session holds webrtcbin, a cycle that
// on_branch_removed breaks by disconnecting them.
void events_connect(ViewerSession* s) {
  connect_signal(s->webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), s);
  connect_signal(s->webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), s);
  connect_signal(s->webrtc, "notify::connection-state", G_CALLBACK(on_connection_state), s);
}
