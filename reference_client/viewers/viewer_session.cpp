#include "viewers/viewer_session.h"

#include <gst/rtp/rtp.h>
#include <string.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/client_log.h"
#include "client/main_context.h"
#include "http/http_reply.h"
#include "http/whep_endpoint.h"
#include "media/fanout.h"
#include "media/media_path.h"
#include "rate/rate_control.h"
#include "viewers/payload_retag.h"
#include "viewers/peer_goodbye.h"
#include "viewers/peer_negotiation.h"
#include "viewers/peer_setup.h"
#include "viewers/peer_stats.h"

namespace {

constexpr guint kGatheringTimeoutS = 10;
constexpr guint kConnectTimeoutS = 15;

// How a viewer that vanished without a DELETE (tab killed, machine gone)
// is noticed: nothing more arrives from it. Whatever it sends counts (RTCP
// of any kind, DTLS, RTP), seen as it leaves the ICE transport; the
// sender's own reports go out at least once a second (peer_setup.cpp), and
// every receiving stack answers those with its receiver reports, even
// those that send them only in reply (libdatachannel). A viewer that sends
// an RTCP BYE is gone at once.
//
// The limit: most viewers report about once a second, but a stack that
// keeps RTCP's usual 5 s minimum interval (RFC 3550 6.3: a gap of 2 to
// 6.2 s) must stay too; 8 s covers its longest gap, and with the 1 s tick
// a silent viewer is removed within 10 s. ICE consent freshness (RFC 7675)
// would notice too, but only after its fixed 30 s (and libnice's
// consent-freshness is fixed at the agent's construction, which webrtcbin
// does without it). The viewer's own consent checks cannot count: libnice
// answers STUN inside its agent and hands on only the rest, so nicesrc
// never sees them, and its signals tell only of component state and
// selected-pair changes, not of each check. A viewer that sent nothing
// else would count as silent (none does: receiving means reporting).
// webrtcbin's connection state never leaves "connected" when a peer just
// stops, so it cannot be what notices.
constexpr int64_t kSilenceLimitUs = 8 * G_USEC_PER_SEC;
constexpr guint kLivenessTickMs = 1000;

// webrtcbin's ICE object is at times never freed (it keeps a thread and
// its sockets) when its element is stopped while a description is being
// applied or candidates gathered: a session that ends then waits for that
// work to finish (on loopback, milliseconds), at most this long, before
// its branch is removed.
constexpr guint kGatherPollMs = 20;
constexpr int64_t kGatherWaitUs = 3 * G_USEC_PER_SEC;

enum class Stage { kNegotiating, kConnecting, kConnected };

const char* stage_name(Stage stage) {
  switch (stage) {
    case Stage::kNegotiating: return "negotiating";
    case Stage::kConnecting: return "connecting";
    case Stage::kConnected: return "connected";
  }
  return "unknown";
}

}  // namespace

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

namespace {

ViewerSession* session_ref(ViewerSession* s) {
  s->refs.fetch_add(1, std::memory_order_relaxed);
  return s;
}

void session_unref(gpointer data) {
  ViewerSession* s = static_cast<ViewerSession*>(data);
  if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
}

void session_closure_unref(gpointer data, GClosure* /*closure*/) { session_unref(data); }

// ---- the request waiting for the answer ----

void on_pending_finished(SoupServerMessage* msg, gpointer data);

void set_pending(ViewerSession* s, SoupServerMessage* msg) {
  soup_server_message_pause(msg);
  s->pending = SOUP_SERVER_MESSAGE(g_object_ref(msg));
  s->pending_handler = g_signal_connect_data(msg, "finished", G_CALLBACK(on_pending_finished), session_ref(s),
                                             session_closure_unref, static_cast<GConnectFlags>(0));
}

// Hands the waiting request to the caller (with its reference), or null.
SoupServerMessage* take_pending(ViewerSession* s) {
  SoupServerMessage* msg = s->pending;
  if (msg == nullptr) return nullptr;
  g_signal_handler_disconnect(msg, s->pending_handler);
  s->pending = nullptr;
  s->pending_handler = 0;
  return msg;
}

void reply_pending_text(ViewerSession* s, guint status, const char* text) {
  g_autoptr(SoupServerMessage) msg = take_pending(s);
  if (msg == nullptr) return;
  if (status >= 400 && status < 500) s->client->counters.bad_requests.fetch_add(1);
  reply_text(msg, status, text);
  soup_server_message_unpause(msg);
}

// ---- ending ----

// The elements stay referenced by the session (a promise callback may
// still run on webrtcbin's thread); the handlers, which hold references
// to the session, go now.
void on_branch_removed(gpointer data) {
  ViewerSession* s = static_cast<ViewerSession*>(data);
  g_signal_handlers_disconnect_by_data(s->webrtc, s);
  if (s->rtpbin != nullptr) g_signal_handlers_disconnect_by_data(s->rtpbin, s);
  session_unref(s);  // the branch's reference
}

bool gathering_in_progress(const ViewerSession* s) { return s->negotiation_busy.load(); }

void remove_branch(ViewerSession* s) {
  if (s->branch != nullptr) {
    fanout_remove_branch(s->client->media, s->branch, on_branch_removed, s);  // takes the client's reference
    s->branch = nullptr;
  } else {
    on_branch_removed(s);
  }
}

gboolean on_gather_poll(gpointer data) {
  ViewerSession* s = static_cast<ViewerSession*>(data);
  if (gathering_in_progress(s) && g_get_monotonic_time() - s->ended_at_us < kGatherWaitUs)
    return G_SOURCE_CONTINUE;
  s->client->settling_viewers--;
  remove_branch(s);
  return G_SOURCE_REMOVE;
}

void on_goodbye_said(gpointer data) {
  ViewerSession* s = static_cast<ViewerSession*>(data);
  s->client->settling_viewers--;
  remove_branch(s);
}

void session_end(ViewerSession* s, guint status, const char* why) {
  if (s->ended) return;
  s->ended = true;
  s->closing.store(true);
  ReferenceClient* client = s->client;
  CLIENT_LOG("viewer %" G_GUINT64_FORMAT " left: %s", s->number, why);
  client->viewers.erase(s->id);
  client->counters.viewers.store(static_cast<int>(client->viewers.size()));
  if (s->stage == Stage::kConnected) client->counters.viewers_connected.fetch_sub(1);
  reply_pending_text(s, status, why);
  clear_source(&s->deadline);
  clear_source(&s->liveness);
  rate_control_remove(client->rate, s->rate);
  s->rate = nullptr;
  if (gathering_in_progress(s)) {
    s->ended_at_us = g_get_monotonic_time();
    client->settling_viewers++;
    attach_source(client->context, g_timeout_source_new(kGatherPollMs), on_gather_poll, s, nullptr, true);
    return;
  }
  if (s->stage == Stage::kConnected && !s->peer_gone && s->sink != nullptr) {
    // The viewer is told before its branch goes; shutdown waits for it.
    s->gate_open.store(false, std::memory_order_release);
    client->settling_viewers++;
    peer_say_goodbye(client->context, s->webrtc, s->sink, on_goodbye_said, s);
    return;
  }
  remove_branch(s);
}

void on_pending_finished(SoupServerMessage* msg, gpointer data) {
  g_autoptr(GObject) keep = G_OBJECT(g_object_ref(msg));
  ViewerSession* s = session_ref(static_cast<ViewerSession*>(data));
  if (s->pending == msg) {
    g_object_unref(take_pending(s));
    // Nobody is left to receive the answer.
    if (!s->ended)
      session_end(s, SOUP_STATUS_SERVICE_UNAVAILABLE, "the viewer hung up before its answer was ready");
  }
  session_unref(s);
}

// ---- timers ----

gboolean on_deadline(gpointer data) {
  ViewerSession* s = static_cast<ViewerSession*>(data);
  clear_source(&s->deadline);
  if (s->stage == Stage::kNegotiating) {
    session_end(s, SOUP_STATUS_GATEWAY_TIMEOUT, "ICE gathering did not complete in time");
  } else {
    session_end(s, SOUP_STATUS_SERVICE_UNAVAILABLE, "the viewer did not connect in time");
  }
  return G_SOURCE_REMOVE;
}

void set_deadline(ViewerSession* s, guint seconds) {
  clear_source(&s->deadline);
  s->deadline = attach_source(s->client->context, g_timeout_source_new_seconds(seconds), on_deadline,
                              session_ref(s), session_unref);
}

gboolean on_liveness_tick(gpointer data) {
  ViewerSession* s = static_cast<ViewerSession*>(data);
  if (s->said_bye.load()) {
    session_end(s, SOUP_STATUS_SERVICE_UNAVAILABLE, "the viewer said goodbye (RTCP BYE)");
  } else if (g_get_monotonic_time() - s->last_heard_us->load() > kSilenceLimitUs) {
    session_end(s, SOUP_STATUS_SERVICE_UNAVAILABLE, "the viewer went silent (nothing from it for 8 s)");
  }
  return G_SOURCE_CONTINUE;  // session_end destroys it
}

// ---- events from webrtcbin's threads, handled on the control thread ----

enum class EventKind { kNegotiationFailed, kGatheringComplete, kPeerState };

struct SessionEvent {
  ViewerSession* session;
  EventKind kind;
  int value;
  std::string text;
};

void reply_answer(ViewerSession* s) {
  g_autoptr(GstWebRTCSessionDescription) description = nullptr;
  g_object_get(s->webrtc, "local-description", &description, nullptr);
  if (description == nullptr) {
    session_end(s, SOUP_STATUS_INTERNAL_SERVER_ERROR, "webrtcbin has no local description");
    return;
  }
  const std::vector<GatheredCandidate> candidates = s->candidates.snapshot();
  g_autofree gchar* answer =
      complete_description_text(description->sdp, candidates, s->ssrc, s->twcc_extension_id);

  g_autoptr(SoupServerMessage) msg = take_pending(s);
  if (msg == nullptr) {
    session_end(s, SOUP_STATUS_SERVICE_UNAVAILABLE, "the viewer hung up before its answer was ready");
    return;
  }
  g_autofree gchar* location = g_strdup_printf("/whep/%s", s->id.c_str());
  reply_body(msg, SOUP_STATUS_CREATED, "application/sdp", answer, strlen(answer));
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Location", location);
  whep_add_ice_servers(s->client, msg);
  soup_server_message_unpause(msg);
  s->client->counters.viewers_total.fetch_add(1);
  s->stage = Stage::kConnecting;
  set_deadline(s, kConnectTimeoutS);
  CLIENT_DEBUG("viewer %" G_GUINT64_FORMAT ": answer sent, connecting", s->number);
}

void handle_connected(ViewerSession* s) {
  if (s->stage == Stage::kConnected) return;
  ReferenceClient* client = s->client;
  s->stage = Stage::kConnected;
  s->connected_at_us = g_get_monotonic_time();
  s->last_heard_us->store(s->connected_at_us);
  client->counters.viewers_connected.fetch_add(1);
  s->gate_open.store(true, std::memory_order_release);
  clear_source(&s->deadline);
  s->liveness = attach_source(client->context, g_timeout_source_new(kLivenessTickMs), on_liveness_tick,
                              session_ref(s), session_unref);
  // Packets sent before DTLS was up were lost: a keyframe now starts the
  // viewer's picture.
  if (s->branch != nullptr) fanout_request_branch_keyframe(client->media, s->branch);
  CLIENT_LOG("viewer %" G_GUINT64_FORMAT " connected (%d watching)", s->number,
             client->counters.viewers_connected.load());
  if (client->on_connect_success != nullptr) client->on_connect_success();
}

void handle_event(const SessionEvent* e) {
  ViewerSession* s = e->session;
  switch (e->kind) {
    case EventKind::kNegotiationFailed: session_end(s, static_cast<guint>(e->value), e->text.c_str()); break;
    case EventKind::kGatheringComplete:
      if (s->stage == Stage::kNegotiating) reply_answer(s);
      break;
    case EventKind::kPeerState:
      if (e->value == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
        handle_connected(s);
      } else if (e->value == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
                 e->value == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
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
                    if (!e.session->ended) handle_event(&e);
                  });
}

// ---- webrtcbin's callbacks (its own threads) ----

std::string promise_error(const PeerReply& reply) { return reply.replied ? reply.error : "no reply"; }

void on_answer_created(GstPromise* promise, gpointer data) {
  ViewerSession* s = static_cast<ViewerSession*>(data);
  const PeerReply reply = peer_reply(promise);
  const std::string error = promise_error(reply);
  if (s->closing.load()) {
    s->negotiation_busy.store(false);
    gst_promise_unref(promise);
    return;
  }
  // Gathering starts with the local description; its end is the signal
  // that the answer is complete (it is sent whole, not trickled).
  if (!error.empty() || !peer_set_local_from_reply(s->webrtc, reply.reply, "answer")) {
    s->negotiation_busy.store(false);
    post_event(s, EventKind::kNegotiationFailed, SOUP_STATUS_NOT_ACCEPTABLE,
               "no answer can be made to this offer: " + (error.empty() ? std::string("none came") : error));
  }
  gst_promise_unref(promise);
}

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
  GstPromise* answered = gst_promise_new_with_change_func(on_answer_created, session_ref(s), session_unref);
  g_signal_emit_by_name(s->webrtc, "create-answer", nullptr, answered);
}

void on_ice_candidate(GstElement* /*webrtc*/, guint mline, gchar* candidate, gpointer data) {
  ViewerSession* s = static_cast<ViewerSession*>(data);
  s->candidates.add(mline, candidate);
}

void on_gathering_state(GObject* webrtc, GParamSpec* /*spec*/, gpointer data) {
  ViewerSession* s = static_cast<ViewerSession*>(data);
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

// Anything from the viewer, as its ICE transport hands it on (STUN stays
// inside libnice).
GstPadProbeReturn on_heard(GstPad* /*pad*/, GstPadProbeInfo* /*info*/, gpointer data) {
  static_cast<std::shared_ptr<std::atomic<int64_t>>*>(data)->get()->store(g_get_monotonic_time());
  return GST_PAD_PROBE_OK;
}

void free_heard(gpointer data) { delete static_cast<std::shared_ptr<std::atomic<int64_t>>*>(data); }

void on_deep_element_added(GstBin* /*bin*/, GstBin* /*sub*/, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr || g_strcmp0(GST_OBJECT_NAME(factory), "nicesrc") != 0) return;
  g_autoptr(GstPad) src = gst_element_get_static_pad(element, "src");
  if (src == nullptr) return;
  gst_pad_add_probe(
      src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), on_heard,
      new std::shared_ptr<std::atomic<int64_t>>(static_cast<ViewerSession*>(data)->last_heard_us),
      free_heard);
}

void on_bye_ssrc(GstElement* /*rtpbin*/, guint /*session*/, guint /*ssrc*/, gpointer data) {
  static_cast<ViewerSession*>(data)->said_bye.store(true);
}

// Counts the viewer's frames: the last packet of each carries the marker.
gboolean count_frame(GstBuffer** buffer, guint /*index*/, gpointer data) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (gst_rtp_buffer_map(*buffer, GST_MAP_READ, &rtp)) {
    if (gst_rtp_buffer_get_marker(&rtp)) static_cast<ViewerSession*>(data)->frames_sent.fetch_add(1);
    gst_rtp_buffer_unmap(&rtp);
  }
  return TRUE;
}

GstPadProbeReturn on_branch_packets(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  if (!static_cast<ViewerSession*>(data)->gate_open.load(std::memory_order_acquire))
    return GST_PAD_PROBE_DROP;
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    gst_buffer_list_foreach(GST_PAD_PROBE_INFO_BUFFER_LIST(info), count_frame, data);
  } else if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
    count_frame(&buffer, 0, data);
  }
  return GST_PAD_PROBE_OK;
}

// Before the branch's first packet: its gate and frame count, then this
// viewer's payload type (probes run in the order they were added).
void prepare_branch(GstPad* output, gpointer data) {
  ViewerSession* s = static_cast<ViewerSession*>(data);
  gst_pad_add_probe(output,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    on_branch_packets, session_ref(s), session_unref);
  g_autoptr(GstCaps) shared = media_path_rtp_caps(s->client->media);
  retag_payload_type(output, shared, s->vp8_payload, s->twcc_extension_id);
}

void connect_signal(gpointer instance, const char* signal, GCallback callback, ViewerSession* s) {
  g_signal_connect_data(instance, signal, callback, session_ref(s), session_closure_unref,
                        static_cast<GConnectFlags>(0));
}

}  // namespace

void viewer_session_start(ReferenceClient* client, SoupServerMessage* msg, ViewerOffer* offer) {
  MediaPath* media = client->media;
  g_autoptr(GstCaps) codec = media_path_rtp_caps(media);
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
    reply_text(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, why.c_str());
    session_unref(s);
    viewer_offer_clear(offer);
    return;
  }
  s->webrtc = GST_ELEMENT(gst_object_ref_sink(webrtc));
  s->sink = GST_PAD(gst_object_ref(sink));
  s->rtpbin = gst_bin_get_by_name(GST_BIN(s->webrtc), "rtpbin");
  connect_signal(s->webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), s);
  connect_signal(s->webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), s);
  connect_signal(s->webrtc, "notify::connection-state", G_CALLBACK(on_connection_state), s);
  connect_signal(s->webrtc, "deep-element-added", G_CALLBACK(on_deep_element_added), s);
  if (s->rtpbin != nullptr) {
    connect_signal(s->rtpbin, "on-bye-ssrc", G_CALLBACK(on_bye_ssrc), s);
  }
  s->rate = rate_control_add(client->rate, s->webrtc, s->rtpbin);

  client->viewers[s->id] = s;  // the client's reference
  client->counters.viewers.store(static_cast<int>(client->viewers.size()));
  client->counters.sessions_started.fetch_add(1);
  set_pending(s, msg);
  set_deadline(s, kGatheringTimeoutS);

  s->vp8_payload = offer->vp8_payload;
  s->twcc_extension_id = offer->twcc_extension_id;
  s->branch = fanout_add_branch(media, s->webrtc, sink, prepare_branch, s);
  if (s->branch == nullptr) {
    session_end(s, SOUP_STATUS_INTERNAL_SERVER_ERROR, "the viewer's branch does not start");
    viewer_offer_clear(offer);
    return;
  }
  rate_control_follow_branch(client->rate, s->rate, s->branch);
  CLIENT_DEBUG("viewer %" G_GUINT64_FORMAT " (%s): answering its offer", s->number, s->id.c_str());

  if (client->network.loopback_only) keep_loopback_candidates(offer->sdp);
  GstSDPMessage* sdp = offer->sdp;  // taken by the description
  offer->sdp = nullptr;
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
  while (!client->viewers.empty()) {
    session_end(client->viewers.begin()->second, SOUP_STATUS_SERVICE_UNAVAILABLE, why);
  }
}

bool viewer_sessions_element_failed(ReferenceClient* client, GstObject* source, const char* why) {
  for (auto& [id, s] : client->viewers) {
    if (source == GST_OBJECT(s->webrtc) || gst_object_has_as_ancestor(source, GST_OBJECT(s->webrtc))) {
      std::string text = std::string("the viewer's stream failed: ") + why;
      session_end(s, SOUP_STATUS_INTERNAL_SERVER_ERROR, text.c_str());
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
    rate_control_describe_viewer(s->rate, s->branch, client->bitrate_kbps, json);
    g_string_append_c(json, '}');
    first = false;
  }
  g_string_append_c(json, ']');
}

const char* viewer_sessions_stage(const ReferenceClient* client) {
  if (client->viewers.empty()) return "idle";
  return client->counters.viewers_connected.load() > 0 ? "connected" : "connecting";
}
