#include "viewers/rtx_history_watch.h"

#include <gst/rtp/rtp.h>
#include <gst/video/video.h>

#include <array>
#include <atomic>
#include <memory>

#include "client/client_log.h"

namespace {

// When each of the recent packets went into rtprtxsend, by sequence
// number: enough slots for several seconds at any usual bitrate, so that
// a packet still in the history is always found. A slot packs the
// sequence number (top 16 bits) with the time in microseconds of the
// monotonic clock (low 48 bits, about 8.9 years): written by the
// streaming thread, read by rtpsession's RTCP thread, without a lock.
constexpr size_t kSlots = 8192;
constexpr uint64_t kTimeMask = (uint64_t{1} << 48) - 1;

struct HistoryWatch {
  int64_t history_us = 0;
  std::array<std::atomic<uint64_t>, kSlots> sent{};
  std::atomic<uint32_t> newest{0};  // last sequence number in, plus 1 (0: none yet)
  // The newest sequence number (plus 1) when a keyframe was last asked
  // for: NACKs for packets before it are covered by that keyframe (a
  // viewer asks for the same packets again and again until it decodes).
  std::atomic<uint32_t> covered{0};
  std::atomic<int64_t> covered_at_us{0};
};

// How long one keyframe covers a viewer's repeated NACKs for what came
// before it: long enough for it to arrive, short enough that a keyframe
// lost too is asked for again.
constexpr int64_t kCoverUs = 2 * G_USEC_PER_SEC;

HistoryWatch* watch_of(gpointer data) { return static_cast<std::shared_ptr<HistoryWatch>*>(data)->get(); }

void note_sent(HistoryWatch* watch, GstBuffer* buffer, int64_t now) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
  const uint16_t seq = gst_rtp_buffer_get_seq(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  watch->sent[seq % kSlots].store(uint64_t{seq} << 48 | (static_cast<uint64_t>(now) & kTimeMask),
                                  std::memory_order_relaxed);
  watch->newest.store(uint32_t{seq} + 1, std::memory_order_release);
}

gboolean note_listed(GstBuffer** buffer, guint /*index*/, gpointer data) {
  note_sent(static_cast<HistoryWatch*>(data), *buffer, g_get_monotonic_time());
  return TRUE;
}

GstPadProbeReturn on_packets_in(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  HistoryWatch* watch = watch_of(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    gst_buffer_list_foreach(GST_PAD_PROBE_INFO_BUFFER_LIST(info), note_listed, watch);
  } else if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
    note_sent(watch, buffer, g_get_monotonic_time());
  }
  return GST_PAD_PROBE_OK;
}

// Whether the packet is gone from rtprtxsend's history: sent longer ago
// than the history holds, or so long ago that its slot was reused.
bool out_of_history(const HistoryWatch* watch, uint16_t seq, int64_t now) {
  const uint64_t slot = watch->sent[seq % kSlots].load(std::memory_order_relaxed);
  if (slot == 0 || (slot >> 48) != seq) return true;
  const int64_t age =
      (static_cast<int64_t>(static_cast<uint64_t>(now) & kTimeMask) - static_cast<int64_t>(slot & kTimeMask));
  return age >= watch->history_us;
}

// 16-bit sequence numbers compared across their wrap.
bool before(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)) < 0; }

GstPadProbeReturn on_request(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM ||
      !gst_event_has_name(event, "GstRTPRetransmissionRequest"))
    return GST_PAD_PROBE_OK;
  HistoryWatch* watch = watch_of(data);
  guint seq = 0;
  const uint32_t newest = watch->newest.load(std::memory_order_acquire);
  if (newest == 0 || !gst_structure_get_uint(gst_event_get_structure(event), "seqnum", &seq))
    return GST_PAD_PROBE_OK;
  const int64_t now = g_get_monotonic_time();
  if (now - watch->covered_at_us.load(std::memory_order_relaxed) < kCoverUs &&
      before(static_cast<uint16_t>(seq),
             static_cast<uint16_t>(watch->covered.load(std::memory_order_relaxed))))
    return GST_PAD_PROBE_OK;
  if (!out_of_history(watch, static_cast<uint16_t>(seq), now)) return GST_PAD_PROBE_OK;
  watch->covered.store(newest, std::memory_order_relaxed);
  watch->covered_at_us.store(now, std::memory_order_relaxed);
  CLIENT_TRACE(pad, "NACK for packet %u, no longer in the history: asking for a keyframe", seq);
  g_autoptr(GstElement) rtxsend = gst_pad_get_parent_element(pad);
  if (rtxsend == nullptr) return GST_PAD_PROBE_OK;
  g_autoptr(GstPad) sink = gst_element_get_static_pad(rtxsend, "sink");
  if (sink != nullptr)
    gst_pad_push_event(sink, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  return GST_PAD_PROBE_OK;  // rtprtxsend counts the request, unanswered
}

void free_watch(gpointer data) { delete static_cast<std::shared_ptr<HistoryWatch>*>(data); }

gpointer share(const std::shared_ptr<HistoryWatch>& watch) {
  return new std::shared_ptr<HistoryWatch>(watch);
}

}  // namespace

void rtx_history_watch_attach(GstElement* rtxsend, guint history_ms) {
  g_autoptr(GstPad) sink = gst_element_get_static_pad(rtxsend, "sink");
  g_autoptr(GstPad) src = gst_element_get_static_pad(rtxsend, "src");
  if (sink == nullptr || src == nullptr) return;
  auto watch = std::make_shared<HistoryWatch>();
  watch->history_us = static_cast<int64_t>(history_ms) * 1000;
  gst_pad_add_probe(sink,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    on_packets_in, share(watch), free_watch);
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_request, share(watch), free_watch);
}
