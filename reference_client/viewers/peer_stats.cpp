/*
 * Gathers one peer's figures from two places: feedback and report blocks out of the rtpbin
 * session's source list, and repair counts out of the rtprtxsend elements inside webrtcbin. Both
 * passes fill the one PeerStats that peer_stats returns, and a figure that cannot be read stays 0.
 */
#include "viewers/peer_stats.h"

namespace {

// rtpsession's figures: the feedback the stream's own source received,
// and the report block the peer's source sent about it.
void read_source_stats(const GstStructure* source, uint32_t ssrc, PeerStats* stats) {
  guint source_ssrc = 0;
  gboolean internal = FALSE;
  if (!gst_structure_get_uint(source, "ssrc", &source_ssrc) ||
      !gst_structure_get_boolean(source, "internal", &internal)) {
    return;
  }
  guint value = 0;
  // Feedback about the stream is counted on the local source that sends it, so the remote sources
  // are passed over here.
  if (internal && source_ssrc == ssrc) {
    if (gst_structure_get_uint(source, "recv-nack-count", &value)) stats->nacks = value;
    guint firs = 0;
    if (gst_structure_get_uint(source, "recv-pli-count", &value)) stats->plis = value;
    // Added to the PLI count, so it has to follow that assignment, which would overwrite it: 3
    // PLIs and 2 FIRs give 5.
    if (gst_structure_get_uint(source, "recv-fir-count", &firs)) stats->plis += firs;
    return;
  }
  gboolean have_rb = FALSE;
  guint about = 0;
  // A remote source counts only if its report block is about our SSRC. If several do, the last in
  // the array wins.
  if (internal || !gst_structure_get_boolean(source, "have-rb", &have_rb) || !have_rb ||
      !gst_structure_get_uint(source, "rb-ssrc", &about) || about != ssrc) {
    return;
  }
  // Round trip in 1/65536 s, fraction lost in 1/256 (RFC 3550 6.4.1).
  if (gst_structure_get_uint(source, "rb-round-trip", &value)) stats->rtt_ms = value * 1000.0 / 65536.0;
  // For example, 64 gives 25 percent.
  if (gst_structure_get_uint(source, "rb-fractionlost", &value)) stats->loss_pct = value * 100.0 / 256.0;
}

void read_session(GstElement* rtpbin, uint32_t ssrc, PeerStats* stats) {
  // One session: the stream is bundled.
  g_autoptr(GObject) session = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
  if (session == nullptr) return;
  g_autoptr(GstStructure) all = nullptr;
  g_object_get(session, "stats", &all, nullptr);
  // The list belongs to the structure in all, which must outlive the loop below.
  const GValue* list = all != nullptr ? gst_structure_get_value(all, "source-stats") : nullptr;
  if (list == nullptr) return;
  // rtpsession hands its sources over as a GValueArray.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (!G_VALUE_HOLDS(list, g_value_array_get_type())) return;
  GValueArray* sources = static_cast<GValueArray*>(g_value_get_boxed(list));
  for (guint i = 0; sources != nullptr && i < sources->n_values; ++i) {
    const GstStructure* source = gst_value_get_structure(g_value_array_get_nth(sources, i));
    if (source != nullptr) read_source_stats(source, ssrc, stats);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void add_retransmitted(const GValue* item, gpointer data) {
  GstElement* element = GST_ELEMENT(g_value_get_object(item));
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr || g_strcmp0(GST_OBJECT_NAME(factory), "rtprtxsend") != 0) return;
  guint sent = 0;
  g_object_get(element, "num-rtx-packets", &sent, nullptr);
  static_cast<PeerStats*>(data)->retransmitted += sent;
}

}  // namespace

PeerStats peer_stats(GstElement* webrtc, GstElement* rtpbin, uint32_t ssrc) {
  PeerStats stats;
  if (rtpbin != nullptr) read_session(rtpbin, ssrc, &stats);
  g_autoptr(GstIterator) it = gst_bin_iterate_recurse(GST_BIN(webrtc));
  // RESYNC means the bin's elements changed during the walk. It starts over from zero, or elements
  // already visited would be counted twice.
  while (gst_iterator_foreach(it, add_retransmitted, &stats) == GST_ITERATOR_RESYNC) {
    stats.retransmitted = 0;
    gst_iterator_resync(it);
  }
  return stats;
}
