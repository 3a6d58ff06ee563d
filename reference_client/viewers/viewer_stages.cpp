// A session's stages on the control thread: negotiating until the
// gathering is done and the answer sent, connecting until webrtcbin is
// connected, each with its deadline; then connected.
#include <string.h>

#include <vector>

#include "client/main_context.h"
#include "http/http_reply.h"
#include "http/whep_endpoint.h"
#include "media/fanout.h"
#include "viewers/viewer_session_state.h"

namespace {

// Counted from the sending of the answer, not from the POST, so it comes on top of the time spent
// gathering.
constexpr guint kConnectTimeoutS = 15;

gboolean on_deadline(gpointer data) {
  ViewerSession* s = static_cast<ViewerSession*>(data);
  clear_source(&s->deadline);
  // Both deadlines share this callback; the stage tells which one ran out. The 504 still reaches
  // the waiting POST, while in the later stage the request is already answered and the status goes
  // unsent.
  if (s->stage == Stage::kNegotiating) {
    session_end(s, SOUP_STATUS_GATEWAY_TIMEOUT, "ICE gathering did not complete in time");
  } else {
    session_end(s, SOUP_STATUS_SERVICE_UNAVAILABLE, "the viewer did not connect in time");
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void set_deadline(ViewerSession* s, guint seconds) {
  // A session has one deadline at a time: the connecting one replaces the gathering one.
  clear_source(&s->deadline);
  s->deadline = attach_source(s->client->context, g_timeout_source_new_seconds(seconds), on_deadline,
                              session_ref(s), session_unref);
}

void reply_answer(ViewerSession* s) {
  g_autoptr(GstWebRTCSessionDescription) description = nullptr;
  g_object_get(s->webrtc, "local-description", &description, nullptr);
  if (description == nullptr) {
    // The request is still pending here, so session_end answers it with this 500.
    session_end(s, SOUP_STATUS_INTERNAL_SERVER_ERROR, "webrtcbin has no local description");
    return;
  }
  const std::vector<GatheredCandidate> candidates = s->candidates.snapshot();
  g_autofree gchar* answer =
      complete_description_text(description->sdp, candidates, s->ssrc, s->twcc_extension_id);

  // Taken only once the text is ready. From here on session_end has no request to answer, so this
  // function must reply and unpause it.
  g_autoptr(SoupServerMessage) msg = take_pending(s);
  if (msg == nullptr) {
    session_end(s, SOUP_STATUS_SERVICE_UNAVAILABLE, "the viewer hung up before its answer was ready");
    return;
  }
  g_autofree gchar* location = g_strdup_printf("/whep/%s", s->id.c_str());
  reply_body(msg, SOUP_STATUS_CREATED, "application/sdp", answer, strlen(answer));
  // The path carries the session's id, the key by which viewer_session_delete finds it.
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Location", location);
  whep_add_ice_servers(s->client, msg);
  soup_server_message_unpause(msg);
  s->client->counters.viewers_total.fetch_add(1);
  s->stage = Stage::kConnecting;
  set_deadline(s, kConnectTimeoutS);
  CLIENT_DEBUG("viewer %" G_GUINT64_FORMAT ": answer sent, connecting", s->number);
}

void handle_connected(ViewerSession* s) {
  // A repeated event would count the viewer twice and start a second liveness tick.
  if (s->stage == Stage::kConnected) return;
  ReferenceClient* client = s->client;
  s->stage = Stage::kConnected;
  s->connected_at_us = g_get_monotonic_time();
  // Silence is measured from the connection. Left at its initial 0, the first tick could see far
  // more than 8 s and end the viewer.
  s->last_heard_us->store(s->connected_at_us);
  client->counters.viewers_connected.fetch_add(1);
  // Opened before the keyframe is requested below, or on_branch_packets could drop that keyframe.
  // The release pairs with the acquire load there.
  s->gate_open.store(true, std::memory_order_release);
  clear_source(&s->deadline);
  liveness_start(s);
  // Packets sent before DTLS was up were lost: a keyframe now starts the
  // viewer's picture.
  if (s->branch != nullptr) fanout_request_branch_keyframe(client->media, s->branch);
  CLIENT_LOG("viewer %" G_GUINT64_FORMAT " connected (%d watching)", s->number,
             client->counters.viewers_connected.load());
  if (client->on_connect_success != nullptr) client->on_connect_success();
}
