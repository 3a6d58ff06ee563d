#include <memory>

#include "client/main_context.h"
#include "viewers/viewer_session_state.h"

namespace {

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

gboolean on_liveness_tick(gpointer data) {
  ViewerSession* s = static_cast<ViewerSession*>(data);
  if (s->said_bye.load()) {
    session_end(s, SOUP_STATUS_SERVICE_UNAVAILABLE, "the viewer said goodbye (RTCP BYE)");
  } else if (g_get_monotonic_time() - s->last_heard_us->load() > kSilenceLimitUs) {
    session_end(s, SOUP_STATUS_SERVICE_UNAVAILABLE, "the viewer went silent (nothing from it for 8 s)");
  }
  return G_SOURCE_CONTINUE;  // session_end destroys it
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

}  // namespace

void liveness_watch(ViewerSession* s) {
  connect_signal(s->webrtc, "deep-element-added", G_CALLBACK(on_deep_element_added), s);
  if (s->rtpbin != nullptr) {
    connect_signal(s->rtpbin, "on-bye-ssrc", G_CALLBACK(on_bye_ssrc), s);
  }
}

void liveness_start(ViewerSession* s) {
  s->liveness = attach_source(s->client->context, g_timeout_source_new(kLivenessTickMs), on_liveness_tick,
                              session_ref(s), session_unref);
}
