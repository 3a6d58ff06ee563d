// The sessions' entry points: a viewer's start from its offer, its
// DELETE, the ends of all or of one whose element failed, and /stats.
#include "viewers/viewer_session.h"

#include <gst/gst.h>

#include <string>

#include "client/client_log.h"
#include "http/http_reply.h"
#include "media/fanout.h"
#include "media/media_path.h"
#include "rate/rate_control.h"
#include "viewers/peer_negotiation.h"
#include "viewers/peer_setup.h"
#include "viewers/peer_stats.h"
#include "viewers/viewer_session_state.h"

namespace {

// Runs from the start of the session and covers applying the offer, making the answer and
// gathering. When it expires the waiting POST gets a 504.
constexpr guint kGatheringTimeoutS = 10;

const char* stage_name(Stage stage) {
  switch (stage) {
    case Stage::kNegotiating: return "negotiating";
    case Stage::kConnecting: return "connecting";
    case Stage::kConnected: return "connected";
  }
  // Reached by no named stage; it covers a value outside the enumerators.
  return "unknown";
}

}  // namespace

void viewer_session_start(ReferenceClient* client, SoupServerMessage* msg, ViewerOffer* offer) {
  MediaPath* media = client->media;
  g_autoptr(GstCaps) codec = media_path_rtp_caps(media);
  // The shared stream's caps are rewritten with this viewer's numbers. An offer with VP8 under 120
  // and the extension under ID 3 gives payload=120 and a field extmap-3 holding the URI.
  gst_caps_set_simple(codec, "payload", G_TYPE_INT, offer->vp8_payload, nullptr);
  if (offer->twcc_extension_id != 0) {
    g_autofree gchar* extmap = g_strdup_printf("extmap-%d", offer->twcc_extension_id);
    gst_caps_set_simple(codec, extmap, G_TYPE_STRING, kTwccExtensionUri, nullptr);
  }
  PeerSettings settings;
  settings.codec = codec;
  settings.ice_addresses = client->network.ice_addresses;
  settings.stun_server = client->network.stun_server;
  settings.turn_server = client->network.turn_server;
  settings.retransmit = true;
  settings.fec_percent = client->fec_percent;
  settings.bitrate_kbps = client->bitrate_kbps;
  settings.max_fps = client->max_fps;

  // Born with one reference, which becomes the client's once the session is listed and is passed
  // on to the branch's removal when the session ends.
  ViewerSession* s = new ViewerSession;
  s->client = client;
  s->number = ++client->last_viewer_number;
  g_autofree gchar* uuid = g_uuid_string_random();
  s->id = uuid;
  s->ssrc.ssrc = media->ssrc;
  s->ssrc.cname = "cvchat";
  s->ssrc.stream = "cvchat";
  s->ssrc.track = "video";
  g_autofree gchar* name = g_strdup_printf("viewer%" G_GUINT64_FORMAT, s->number);
  std::string why;
  g_autoptr(GstPad) sink = nullptr;
  GstElement* webrtc = peer_new_sender(name, settings, &sink, &why);
  if (webrtc == nullptr) {
    CLIENT_LOG("viewer %" G_GUINT64_FORMAT " cannot start: %s", s->number, why.c_str());
    // The session is not listed and the message not yet paused, so this replies directly instead
    // of going through session_end; dropping the one reference then frees the session.
    reply_text(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, why.c_str());
    session_unref(s);
    viewer_offer_clear(offer);
    return;
  }
  // The session's own reference keeps the element valid for late promise callbacks, even after the
  // branch is removed.
  s->webrtc = GST_ELEMENT(gst_object_ref_sink(webrtc));
  s->sink = GST_PAD(gst_object_ref(sink));
  // Returns a new reference, or null when no element has that name, which is why the users of
  // rtpbin check it.
  s->rtpbin = gst_bin_get_by_name(GST_BIN(s->webrtc), "rtpbin");
  // Connected before the offer is applied, so that no candidate or state change is missed.
  events_connect(s);
  liveness_watch(s);
  s->rate = rate_control_add(client->rate, s->webrtc, s->rtpbin);

  client->viewers[s->id] = s;  // the client's reference
  client->counters.viewers.store(static_cast<int>(client->viewers.size()));
  client->counters.sessions_started.fetch_add(1);
  // Must precede adding the branch: if that fails, session_end answers the POST through pending.
  set_pending(s, msg);
  set_deadline(s, kGatheringTimeoutS);

  // Both are set before fanout_add_branch, because prepare_branch reads them to retag the packets.
  s->vp8_payload = offer->vp8_payload;
  s->twcc_extension_id = offer->twcc_extension_id;
  s->branch = fanout_add_branch(media, s->webrtc, sink, prepare_branch, s);
  if (s->branch == nullptr) {
    // With no branch, session_end can drop the client's reference at once and free the session, so
    // s is not used after it.
    session_end(s, SOUP_STATUS_INTERNAL_SERVER_ERROR, "the viewer's branch does not start");
    viewer_offer_clear(offer);
    return;
  }
  rate_control_follow_branch(client->rate, s->rate, s->branch);
  CLIENT_DEBUG("viewer %" G_GUINT64_FORMAT " (%s): answering its offer", s->number, s->id.c_str());

  if (client->network.loopback_only) keep_loopback_candidates(offer->sdp);
  GstSDPMessage* sdp = offer->sdp;  // taken by the description
  // Cleared so that a later viewer_offer_clear does not free a message the description now owns.
  offer->sdp = nullptr;
  // Set before the call, since the promise's callback may run on another thread and clear it
  // first. Setting it afterwards could leave it stuck, and an ending would then wait out the full
  // 3 s.
  s->negotiation_busy.store(true);
  peer_set_remote_description(
      s->webrtc, GST_WEBRTC_SDP_TYPE_OFFER, sdp,
      gst_promise_new_with_change_func(on_offer_applied, session_ref(s), session_unref));
}

bool viewer_session_delete(ReferenceClient* client, const char* id) {
  auto found = client->viewers.find(id);
  if (found == client->viewers.end()) return false;
  session_end(found->second, SOUP_STATUS_SERVICE_UNAVAILABLE, "the viewer left (DELETE)");
  return true;
}

void viewer_sessions_end_all(ReferenceClient* client, const char* why) {
  // session_end erases the entry, so each round starts again from begin() instead of advancing an
  // iterator that is no longer valid.
  while (!client->viewers.empty()) {
    session_end(client->viewers.begin()->second, SOUP_STATUS_SERVICE_UNAVAILABLE, why);
  }
}

bool viewer_sessions_element_failed(ReferenceClient* client, GstObject* source, const char* why) {
  for (auto& [id, s] : client->viewers) {
    // The error may come from webrtcbin itself or from an element nested at any depth inside it.
    if (source == GST_OBJECT(s->webrtc) || gst_object_has_as_ancestor(source, GST_OBJECT(s->webrtc))) {
      std::string text = std::string("the viewer's stream failed: ") + why;
      session_end(s, SOUP_STATUS_INTERNAL_SERVER_ERROR, text.c_str());
      // Returns at once: session_end has erased the entry the loop stands on, and going on would
      // use an invalid iterator.
      return true;
    }
  }
  return false;
}

void viewer_sessions_describe(const ReferenceClient* client, GString* json) {
  const int64_t now = g_get_monotonic_time();
  g_string_append_c(json, '[');
  bool first = true;
  for (const auto& [id, s] : client->viewers) {
    // Microseconds to seconds: connected at 5,000,000 and now 17,500,000 gives 12.5. Before the
    // connection connected_at_us is still 0, so the stage decides, not the field.
    const double connected =
        s->stage == Stage::kConnected ? static_cast<double>(now - s->connected_at_us) / G_USEC_PER_SEC : 0.0;
    const PeerStats repair = peer_stats(s->webrtc, s->rtpbin, s->ssrc.ssrc);
    g_string_append_printf(json,
                           "%s{\"id\":\"%s\",\"number\":%" G_GUINT64_FORMAT
                           ",\"state\":\"%s\",\"seconds_connected\":%.1f,\"frames_sent\":%" G_GUINT64_FORMAT
                           ",\"payload_type\":%d,\"rtt_ms\":%.1f,\"loss_pct\":%.1f,\"nacks\":%u"
                           ",\"retransmitted\":%u,\"plis\":%u",
                           first ? "" : ",", id.c_str(), s->number, stage_name(s->stage), connected,
                           static_cast<guint64>(s->frames_sent.load()), s->vp8_payload, repair.rtt_ms,
                           repair.loss_pct, repair.nacks, repair.retransmitted, repair.plis);
    // The object is still open here, so the rate control can append to it before the brace closes
    // it.
    rate_control_describe_viewer(s->rate, s->branch, client->bitrate_kbps, json);
    g_string_append_c(json, '}');
    first = false;
  }
  g_string_append_c(json, ']');
}

// One connected viewer is enough: of three with one connected, the word is "connected".
// "connecting" also covers viewers still negotiating.
const char* viewer_sessions_stage(const ReferenceClient* client) {
  if (client->viewers.empty()) return "idle";
  return client->counters.viewers_connected.load() > 0 ? "connected" : "connecting";
}
