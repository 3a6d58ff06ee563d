/*
 * Wraps webrtcbin's promises, description signals and state properties for one negotiation. A
 * reply read by peer_reply can go to peer_set_local_from_reply while its promise is still held;
 * the two setters only emit a request, whose outcome arrives through a promise.
 */
#include "viewers/peer_negotiation.h"

PeerReply peer_reply(GstPromise* promise) {
  PeerReply result;
  result.replied = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
  if (!result.replied) return result;
  result.reply = gst_promise_get_reply(promise);
  // A reply without an "error" field leaves error empty; one with it keeps reply set too, so
  // callers must test error as well as replied.
  if (result.reply == nullptr || !gst_structure_has_field(result.reply, "error")) return result;
  g_autoptr(GError) error = nullptr;
  gst_structure_get(result.reply, "error", G_TYPE_ERROR, &error, nullptr);
  // Copied into the string because the GError is freed on return.
  result.error = error != nullptr ? error->message : "unknown error";
  return result;
}

bool peer_set_local_from_reply(GstElement* webrtc, const GstStructure* reply, const char* field) {
  g_autoptr(GstWebRTCSessionDescription) description = nullptr;
  if (reply == nullptr ||
      !gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr) ||
      description == nullptr) {
    return false;
  }
  // A promise of its own even though nothing waits on it: webrtcbin leaks
  // its reply structure when given none.
  GstPromise* applied = gst_promise_new();
  g_signal_emit_by_name(webrtc, "set-local-description", description, applied);
  // Drops only this reference. Nobody reads the outcome, so true means requested, not applied.
  gst_promise_unref(applied);
  return true;
}

void peer_set_remote_description(GstElement* webrtc, GstWebRTCSDPType type, GstSDPMessage* sdp,
                                 GstPromise* promise) {
  // The description owns sdp from here and frees it on return, so the caller must not touch sdp
  // again.
  g_autoptr(GstWebRTCSessionDescription) description = gst_webrtc_session_description_new(type, sdp);
  g_signal_emit_by_name(webrtc, "set-remote-description", description, promise);
}

GstWebRTCICEGatheringState peer_gathering_state(GObject* webrtc) {
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  return state;
}

GstWebRTCPeerConnectionState peer_connection_state(GObject* webrtc) {
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  return state;
}
