#include "rate/viewer_rate.h"

#include <gst/rtp/rtp.h>
#include <gst/video/video.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "congestion/bandwidth_estimator.h"
#include "congestion/media_target.h"
#include "congestion/probe_sender.h"
#include "congestion/retransmit_budget.h"

struct ViewerRate {
  std::atomic<int> refs{1};
  uint32_t media_ssrc = 0;
  std::mutex mutex;
  BandwidthEstimator estimator;   // under mutex
  const char* feedback = "none";  // under mutex
  // The receiver reports already counted: a report arrives with every
  // RTCP packet of the viewer's, and only a new one says anything.
  uint32_t last_report_seq = 0;  // under mutex
  // What was sent to the viewer over the last second or more: bytes and
  // when, at the start of the window, and the rate over the last one.
  guint64 sent_octets = 0;     // under mutex
  int64_t sent_since_us = -1;  // under mutex
  double sent_bps = 0;         // under mutex
  RetransmitBudget resends;    // under mutex
  std::atomic<bool> feedback_connected{false};
  // The stream's payload type, once a packet of it has passed (-1 before):
  // what else the feedback reports is resends and probes.
  std::atomic<int> media_pt{-1};
  ProbeSender probes;  // under mutex
};

namespace {

void rate_unref(gpointer data) { viewer_rate_unref(static_cast<ViewerRate*>(data)); }
void rate_closure_unref(gpointer data, GClosure* /*closure*/) { rate_unref(data); }

void connect_signal(gpointer instance, const char* signal, GCallback callback, ViewerRate* r) {
  g_signal_connect_data(instance, signal, callback, viewer_rate_ref(r), rate_closure_unref,
                        static_cast<GConnectFlags>(0));
}

// ---- transport-wide feedback ----

bool read_packet(const GstStructure* s, int media_pt, PacketFeedback* p) {
  guint64 local = GST_CLOCK_TIME_NONE;
  guint64 remote = GST_CLOCK_TIME_NONE;
  guint size = 0;
  gboolean lost = FALSE;
  if (!gst_structure_get_uint64(s, "local-ts", &local) || !GST_CLOCK_TIME_IS_VALID(local)) return false;
  gst_structure_get_uint64(s, "remote-ts", &remote);
  gst_structure_get_uint(s, "size", &size);
  gst_structure_get_boolean(s, "lost", &lost);
  const GValue* pt = gst_structure_get_value(s, "payload-type");
  p->media = pt == nullptr || !G_VALUE_HOLDS_UCHAR(pt) || media_pt < 0 || g_value_get_uchar(pt) == media_pt;
  p->send_us = static_cast<int64_t>(local / 1000);
  p->received = !lost && GST_CLOCK_TIME_IS_VALID(remote);
  p->arrival_us = p->received ? static_cast<int64_t>(remote / 1000) : 0;
  p->size_bytes = static_cast<int>(size);
  return true;
}

GstPadProbeReturn on_upstream_event(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM) return GST_PAD_PROBE_OK;
  const GstStructure* s = gst_event_get_structure(event);
  if (s == nullptr || !gst_structure_has_name(s, "RTPTWCCPackets")) return GST_PAD_PROBE_OK;
  const GValue* list = gst_structure_get_value(s, "packets");
  // rtpsession hands the packets over as a GValueArray, deprecated or not.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (list == nullptr || !G_VALUE_HOLDS(list, g_value_array_get_type())) return GST_PAD_PROBE_OK;
  GValueArray* array = static_cast<GValueArray*>(g_value_get_boxed(list));
  ViewerRate* r = static_cast<ViewerRate*>(data);
  const int media_pt = r->media_pt.load(std::memory_order_relaxed);
  std::vector<PacketFeedback> packets;
  packets.reserve(array->n_values);
  for (guint i = 0; i < array->n_values; ++i) {
    const GValue* v = g_value_array_get_nth(array, i);
    PacketFeedback p;
    if (GST_VALUE_HOLDS_STRUCTURE(v) && read_packet(gst_value_get_structure(v), media_pt, &p))
      packets.push_back(p);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (packets.empty()) return GST_PAD_PROBE_OK;
  bool keyframe = false;
  {
    std::lock_guard<std::mutex> lock(r->mutex);
    estimator_on_transport_feedback(&r->estimator, g_get_monotonic_time(), packets.data(), packets.size());
    r->feedback = "twcc";
    keyframe = estimator_take_keyframe_due(&r->estimator);
  }
  // Upstream from the tap, the request reaches the viewer's branch like
  // the viewer's own PLI.
  if (keyframe) {
    g_autoptr(GstElement) tap = gst_pad_get_parent_element(pad);
    g_autoptr(GstPad) sink = tap != nullptr ? gst_element_get_static_pad(tap, "sink") : nullptr;
    if (sink != nullptr)
      gst_pad_push_event(sink, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  }
  return GST_PAD_PROBE_OK;
}

// webrtcbin places this element between its input and the RTP session:
// the session's feedback event passes its source pad on the way up.
GstElement* on_request_aux_sender(GstElement* /*webrtc*/, GObject* /*transport*/, gpointer data) {
  GstElement* tap = gst_element_factory_make("identity", nullptr);
  if (tap == nullptr) return nullptr;
  g_object_set(tap, "silent", TRUE, nullptr);
  g_autoptr(GstPad) src = gst_element_get_static_pad(tap, "src");
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event,
                    viewer_rate_ref(static_cast<ViewerRate*>(data)), rate_unref);
  return tap;
}

// ---- REMB ----

// REMB (draft-alvestrand-rmcat-remb): "REMB", the number of SSRCs, then a
// 6-bit exponent and an 18-bit mantissa.
void on_feedback_rtcp(GObject* /*session*/, guint type, guint fbtype, guint /*sender*/, guint /*media*/,
                      GstBuffer* fci, gpointer data) {
  if (type != GST_RTCP_TYPE_PSFB || fbtype != GST_RTCP_PSFB_TYPE_AFB || fci == nullptr) return;
  GstMapInfo map;
  if (!gst_buffer_map(fci, &map, GST_MAP_READ)) return;
  if (map.size >= 8 && memcmp(map.data, "REMB", 4) == 0) {
    const guint exponent = map.data[5] >> 2;
    const guint64 mantissa =
        (static_cast<guint64>(map.data[5] & 0x3) << 16) | (map.data[6] << 8) | map.data[7];
    ViewerRate* r = static_cast<ViewerRate*>(data);
    std::lock_guard<std::mutex> lock(r->mutex);
    estimator_on_receiver_estimate(&r->estimator, static_cast<double>(mantissa << exponent), r->sent_bps);
    if (strcmp(r->feedback, "twcc") != 0) r->feedback = "remb";
  }
  gst_buffer_unmap(fci, &map);
}

// ---- receiver reports ----

// What the session has sent of our stream, as a rate over a second or more.
void note_sent(ViewerRate* r, GObject* session) {
  g_autoptr(GObject) source = nullptr;
  g_signal_emit_by_name(session, "get-source-by-ssrc", r->media_ssrc, &source);
  if (source == nullptr) return;
  GstStructure* stats = nullptr;
  g_object_get(source, "stats", &stats, nullptr);
  if (stats == nullptr) return;
  guint64 octets = 0;
  gst_structure_get_uint64(stats, "octets-sent", &octets);
  gst_structure_free(stats);
  const int64_t now = g_get_monotonic_time();
  std::lock_guard<std::mutex> lock(r->mutex);
  if (r->sent_since_us < 0 || octets < r->sent_octets) {
    r->sent_since_us = now;
    r->sent_octets = octets;
  } else if (now - r->sent_since_us >= G_USEC_PER_SEC) {
    r->sent_bps =
        (octets - r->sent_octets) * 8.0 * G_USEC_PER_SEC / static_cast<double>(now - r->sent_since_us);
    r->sent_since_us = now;
    r->sent_octets = octets;
  }
}

// What the viewer last reported about our stream: the session keeps the
// latest report block on the record of the source that sent it.
void read_report(ViewerRate* r, GObject* session, guint reporter) {
  g_autoptr(GObject) source = nullptr;
  g_signal_emit_by_name(session, "get-source-by-ssrc", reporter, &source);
  if (source == nullptr) return;
  GstStructure* stats = nullptr;
  g_object_get(source, "stats", &stats, nullptr);
  if (stats == nullptr) return;
  gboolean have = FALSE;
  guint about = 0, fraction = 0, round_trip = 0, highest = 0;
  gst_structure_get_boolean(stats, "have-rb", &have);
  gst_structure_get_uint(stats, "rb-ssrc", &about);
  gst_structure_get_uint(stats, "rb-fractionlost", &fraction);
  gst_structure_get_uint(stats, "rb-round-trip", &round_trip);
  gst_structure_get_uint(stats, "rb-exthighestseq", &highest);
  gst_structure_free(stats);
  if (!have || about != r->media_ssrc) return;
  std::lock_guard<std::mutex> lock(r->mutex);
  // The round trip in 1/65536 s.
  if (round_trip > 0) estimator_on_rtt(&r->estimator, static_cast<int64_t>(round_trip) * 1000 / 65536);
  if (highest == r->last_report_seq) return;
  r->last_report_seq = highest;
  estimator_on_loss_report(&r->estimator, g_get_monotonic_time(), fraction / 256.0);
  if (strcmp(r->feedback, "none") == 0) r->feedback = "loss";
}

// The viewer's RTCP has come in (any packet of it).
void on_ssrc_active(GstElement* rtpbin, guint session_id, guint ssrc, gpointer data) {
  ViewerRate* r = static_cast<ViewerRate*>(data);
  g_autoptr(GObject) session = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", session_id, &session);
  if (session == nullptr) return;
  if (!r->feedback_connected.exchange(true)) {
    connect_signal(session, "on-feedback-rtcp", G_CALLBACK(on_feedback_rtcp), r);
  }
  note_sent(r, session);
  read_report(r, session, ssrc);
}

// ---- retransmissions and probes ----

// Marks our own resend requests, the probes.
constexpr const char* kProbeField = "cvchat-probe";

// A NACK on its way up to rtprtxsend: answered only within the budget.
// rtprtxsend counts only the requests that reach it.
GstPadProbeReturn on_resend_request(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM ||
      !gst_event_has_name(event, "GstRTPRetransmissionRequest"))
    return GST_PAD_PROBE_OK;
  guint seq = 0;
  if (!gst_structure_get_uint(gst_event_get_structure(event), "seqnum", &seq)) return GST_PAD_PROBE_OK;
  if (gst_structure_has_field(gst_event_get_structure(event), kProbeField)) return GST_PAD_PROBE_OK;
  ViewerRate* r = static_cast<ViewerRate*>(data);
  std::lock_guard<std::mutex> lock(r->mutex);
  const bool allow =
      retransmit_budget_allow(&r->resends, static_cast<uint16_t>(seq), g_get_monotonic_time(),
                              estimator_target_bps(&r->estimator), r->sent_bps, r->estimator.rtt_ms);
  return allow ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

// After each frame, while the estimate probes: the probes, upstream to
// rtprtxsend as requests of our own (not the viewer's, so outside its
// budget).
void send_probes(ViewerRate* r, GstPad* pad) {
  uint16_t seqs[32];
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(r->mutex);
    n = probe_sender_on_frame_end(&r->probes, g_get_monotonic_time(), estimator_probe_bps(&r->estimator),
                                  seqs, G_N_ELEMENTS(seqs));
  }
  for (size_t i = 0; i < n; ++i) {
    GstStructure* s =
        gst_structure_new("GstRTPRetransmissionRequest", "seqnum", G_TYPE_UINT, static_cast<guint>(seqs[i]),
                          "ssrc", G_TYPE_UINT, r->media_ssrc, kProbeField, G_TYPE_BOOLEAN, TRUE, nullptr);
    gst_pad_send_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
  }
}

// Every packet of the stream passes here, the media and the resends
// (under an SSRC of their own, the original sequence number first).
void count_resend(ViewerRate* r, GstPad* pad, GstBuffer* buffer) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
  const bool resend = gst_rtp_buffer_get_ssrc(&rtp) != r->media_ssrc;
  const uint16_t seq = gst_rtp_buffer_get_seq(&rtp);
  const bool frame_end = gst_rtp_buffer_get_marker(&rtp);
  int32_t original = -1;
  if (resend && gst_rtp_buffer_get_payload_len(&rtp) >= 2) {
    const guint8* payload = static_cast<const guint8*>(gst_rtp_buffer_get_payload(&rtp));
    original = (payload[0] << 8) | payload[1];
  }
  if (!resend) r->media_pt.store(gst_rtp_buffer_get_payload_type(&rtp), std::memory_order_relaxed);
  gst_rtp_buffer_unmap(&rtp);
  const int size = static_cast<int>(gst_buffer_get_size(buffer));
  if (!resend) {
    {
      std::lock_guard<std::mutex> lock(r->mutex);
      probe_sender_on_media(&r->probes, seq, size);
    }
    if (frame_end) send_probes(r, pad);
    return;
  }
  std::lock_guard<std::mutex> lock(r->mutex);
  if (original >= 0 && probe_sender_is_probe(&r->probes, static_cast<uint16_t>(original))) return;
  retransmit_budget_spent(&r->resends, size, g_get_monotonic_time());
}

struct Listed {
  ViewerRate* r;
  GstPad* pad;
};

gboolean count_listed(GstBuffer** buffer, guint /*index*/, gpointer data) {
  Listed* l = static_cast<Listed*>(data);
  count_resend(l->r, l->pad, *buffer);
  return TRUE;
}

// What rtprtxsend puts out: the media as it passes, and the resends under
// an SSRC of their own.
GstPadProbeReturn on_resend_out(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  ViewerRate* r = static_cast<ViewerRate*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    Listed l{r, pad};
    gst_buffer_list_foreach(GST_PAD_PROBE_INFO_BUFFER_LIST(info), count_listed, &l);
  } else if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
    count_resend(r, pad, buffer);
  }
  return GST_PAD_PROBE_OK;
}

void on_deep_element_added(GstBin* /*bin*/, GstBin* /*sub*/, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr || g_strcmp0(GST_OBJECT_NAME(factory), "rtprtxsend") != 0) return;
  g_autoptr(GstPad) src = gst_element_get_static_pad(element, "src");
  if (src == nullptr) return;
  ViewerRate* r = static_cast<ViewerRate*>(data);
  {
    std::lock_guard<std::mutex> lock(r->mutex);
    estimator_set_can_probe(&r->estimator, true);
  }
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_resend_request, viewer_rate_ref(r),
                    rate_unref);
  gst_pad_add_probe(src,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    on_resend_out, viewer_rate_ref(r), rate_unref);
}

}  // namespace

ViewerRate* viewer_rate_new(const RateLimits& limits, uint32_t media_ssrc) {
  ViewerRate* r = new ViewerRate;
  r->media_ssrc = media_ssrc;
  estimator_init(&r->estimator, limits.max_kbps * 1000.0, limits.min_kbps * 1000.0, limits.max_kbps * 1000.0);
  return r;
}

void viewer_rate_attach(ViewerRate* rate, GstElement* webrtc, GstElement* rtpbin) {
  connect_signal(webrtc, "request-aux-sender", G_CALLBACK(on_request_aux_sender), rate);
  connect_signal(webrtc, "deep-element-added", G_CALLBACK(on_deep_element_added), rate);
  if (rtpbin != nullptr) connect_signal(rtpbin, "on-ssrc-active", G_CALLBACK(on_ssrc_active), rate);
}

ViewerRate* viewer_rate_ref(ViewerRate* rate) {
  rate->refs.fetch_add(1, std::memory_order_relaxed);
  return rate;
}

void viewer_rate_unref(ViewerRate* rate) {
  if (rate != nullptr && rate->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete rate;
}

int viewer_rate_estimate_kbps(ViewerRate* rate) {
  std::lock_guard<std::mutex> lock(rate->mutex);
  return static_cast<int>(estimator_target_bps(&rate->estimator) / 1000.0 + 0.5);
}

int viewer_rate_media_kbps(ViewerRate* rate) {
  std::lock_guard<std::mutex> lock(rate->mutex);
  const BandwidthEstimator& e = rate->estimator;
  const double resent = retransmit_budget_rate_bps(&rate->resends, g_get_monotonic_time());
  return static_cast<int>(media_target_bps(estimator_target_bps(&e), resent, e.min_bps, e.max_bps) / 1000.0 +
                          0.5);
}

const char* viewer_rate_feedback(ViewerRate* rate) {
  std::lock_guard<std::mutex> lock(rate->mutex);
  return rate->feedback;
}
