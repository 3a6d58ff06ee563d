// A peer's estimate as its webrtcbin feeds it: the aux sender that
// webrtcbin asks for carries rtpsession's transport-wide feedback event
// (RTPTWCCPackets) past the estimate on its way upstream. The events are
// made here, as rtpsession would send them: a viewer that sends such
// feedback needs the header extension negotiated, which the answer does
// not yet offer.
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <atomic>

#include "rate/viewer_rate.h"

namespace {

constexpr RateLimits kLimits = {300, 4000};

// One feedback report of `count` packets from `first` on, 1200 bytes each,
// sent 10/3 ms apart (30 in the 100 ms between reports) and received with
// a steady 20 ms delay; every
// `lose_every`-th lost (0: none).
GstEvent* feedback_event(int first, int count, int lose_every) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray* array = g_value_array_new(count);
  for (int i = first; i < first + count; ++i) {
    const bool lost = lose_every > 0 && i % lose_every == 0;
    const guint64 sent = static_cast<guint64>(i) * 10 * GST_MSECOND / 3;
    GstStructure* packet = gst_structure_new("RTPTWCCPacket", "seqnum", G_TYPE_UINT, static_cast<guint>(i),
                                             "local-ts", G_TYPE_UINT64, sent, "remote-ts", G_TYPE_UINT64,
                                             lost ? GST_CLOCK_TIME_NONE : sent + 20 * GST_MSECOND,
                                             "payload-type", G_TYPE_UCHAR, static_cast<guchar>(96), "size",
                                             G_TYPE_UINT, 1200u, "lost", G_TYPE_BOOLEAN, lost, nullptr);
    GValue value = G_VALUE_INIT;
    g_value_init(&value, GST_TYPE_STRUCTURE);
    gst_value_set_structure(&value, packet);
    gst_structure_free(packet);
    g_value_array_append(array, &value);
    g_value_unset(&value);
  }
  GValue list = G_VALUE_INIT;
  g_value_init(&list, g_value_array_get_type());
  g_value_take_boxed(&list, array);
  G_GNUC_END_IGNORE_DEPRECATIONS
  GstStructure* s = gst_structure_new_empty("RTPTWCCPackets");
  gst_structure_take_value(s, "packets", &list);
  return gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s);
}

class ViewerRateFeedback : public ::testing::Test {
 protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    webrtc_ = GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("webrtcbin", nullptr)));
    ASSERT_NE(webrtc_, nullptr);
    rate_ = viewer_rate_new(kLimits, 1234);
    viewer_rate_attach(rate_, webrtc_, nullptr);
    // What webrtcbin does when it makes the transport: ask for an aux sender.
    GstElement* aux = nullptr;
    g_signal_emit_by_name(webrtc_, "request-aux-sender", nullptr, &aux);
    ASSERT_NE(aux, nullptr);
    aux_ = GST_ELEMENT(gst_object_ref_sink(aux));
    src_ = gst_element_get_static_pad(aux_, "src");
    // An inactive pad drops every event before its probes see it.
    ASSERT_NE(gst_element_set_state(aux_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  }
  void TearDown() override {
    if (src_ != nullptr) gst_object_unref(src_);
    if (aux_ != nullptr) {
      gst_element_set_state(aux_, GST_STATE_NULL);
      gst_object_unref(aux_);
    }
    if (webrtc_ != nullptr) gst_object_unref(webrtc_);
    viewer_rate_unref(rate_);
  }

  // Feedback for `seconds` of a 30-packet report every 100 ms (about
  // 2.9 Mbit/s), paced in real time: the estimate keeps its own clock.
  void feed(double seconds, int lose_every) {
    const int reports = static_cast<int>(seconds * 10);
    for (int r = 0; r < reports; ++r, next_ += 30) {
      gst_pad_send_event(src_, feedback_event(next_, 30, lose_every));
      g_usleep(100 * 1000);
    }
  }

  GstElement* webrtc_ = nullptr;
  GstElement* aux_ = nullptr;
  GstPad* src_ = nullptr;
  ViewerRate* rate_ = nullptr;
  int next_ = 0;
};

TEST_F(ViewerRateFeedback, StartsAtTheMaximumWithNoFeedback) {
  EXPECT_EQ(viewer_rate_estimate_kbps(rate_), kLimits.max_kbps);
  EXPECT_STREQ(viewer_rate_feedback(rate_), "none");
}

TEST_F(ViewerRateFeedback, ReadsTransportWideFeedbackAndComesDownForHeavyLoss) {
  feed(1.0, 0);
  EXPECT_STREQ(viewer_rate_feedback(rate_), "twcc");
  EXPECT_EQ(viewer_rate_estimate_kbps(rate_), kLimits.max_kbps);
  feed(2.0, 3);  // a third lost
  EXPECT_LT(viewer_rate_estimate_kbps(rate_), kLimits.max_kbps * 0.8);
}

// Keyframe requests that leave the tap upstream, towards the viewer's
// branch.
std::atomic<int> g_keyframe_requests{0};

gboolean count_keyframe_request(GstPad* /*pad*/, GstObject* /*parent*/, GstEvent* event) {
  if (gst_video_event_is_force_key_unit(event)) g_keyframe_requests.fetch_add(1);
  gst_event_unref(event);
  return TRUE;
}

// A flood (half of every report lost) breaks the viewer's picture for
// good: once packets come through again, and not before, the viewer's
// branch is asked for a keyframe, once.
TEST_F(ViewerRateFeedback, AsksForOneKeyframeOnceAFloodIsOver) {
  GstPad* branch = gst_pad_new("branch", GST_PAD_SRC);
  gst_pad_set_event_function(branch, count_keyframe_request);
  gst_pad_set_active(branch, TRUE);
  GstPad* tap_sink = gst_element_get_static_pad(aux_, "sink");
  ASSERT_EQ(gst_pad_link(branch, tap_sink), GST_PAD_LINK_OK);
  g_keyframe_requests = 0;
  feed(1.0, 0);
  feed(1.0, 2);
  EXPECT_EQ(g_keyframe_requests.load(), 0);
  EXPECT_LT(viewer_rate_estimate_kbps(rate_), kLimits.max_kbps);
  feed(1.0, 0);
  EXPECT_EQ(g_keyframe_requests.load(), 1);
  gst_pad_unlink(branch, tap_sink);
  gst_object_unref(tap_sink);
  gst_object_unref(branch);
}

TEST_F(ViewerRateFeedback, IgnoresOtherUpstreamEvents) {
  GstStructure* s = gst_structure_new("something-else", "packets", G_TYPE_INT, 3, nullptr);
  gst_pad_send_event(src_, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
  EXPECT_STREQ(viewer_rate_feedback(rate_), "none");
}

// NACKs reach the viewer's rtprtxsend through the budget: each packet at
// most once a round trip (100 ms until one is measured), so a burst of
// requests for one packet is answered once, while distinct packets each
// are.
TEST_F(ViewerRateFeedback, PassesEachRequestedPacketOnceARoundTrip) {
  GstElement* rtx = GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("rtprtxsend", nullptr)));
  ASSERT_NE(rtx, nullptr);
  // What webrtcbin does when it makes the element inside its rtpbin.
  g_signal_emit_by_name(webrtc_, "deep-element-added", GST_BIN(webrtc_), rtx);
  GstElement* sink = GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("fakesink", nullptr)));
  g_object_set(sink, "async", FALSE, nullptr);
  ASSERT_TRUE(gst_element_link(rtx, sink));
  ASSERT_NE(gst_element_set_state(sink, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_NE(gst_element_set_state(rtx, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  GstPad* src = gst_element_get_static_pad(rtx, "src");
  // rtprtxsend hears only requests about a stream it has seen and resends.
  GstStructure* map = gst_structure_new("application/x-rtp-pt-map", "96", G_TYPE_UINT, 97u, nullptr);
  g_object_set(rtx, "payload-type-map", map, nullptr);
  gst_structure_free(map);
  GstPad* in = gst_element_get_static_pad(rtx, "sink");
  gst_pad_send_event(in, gst_event_new_stream_start("rtx"));
  gst_pad_send_event(in, gst_event_new_caps(gst_caps_from_string(
                             "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=96")));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_send_event(in, gst_event_new_segment(&segment));
  GstBuffer* packet = gst_rtp_buffer_new_allocate(100, 0, 0);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  ASSERT_TRUE(gst_rtp_buffer_map(packet, GST_MAP_WRITE, &rtp));
  gst_rtp_buffer_set_ssrc(&rtp, 1234);
  gst_rtp_buffer_set_payload_type(&rtp, 96);
  gst_rtp_buffer_set_seq(&rtp, 4);
  gst_rtp_buffer_unmap(&rtp);
  ASSERT_EQ(gst_pad_chain(in, packet), GST_FLOW_OK);
  gst_object_unref(in);
  auto request = [&](guint seq) {
    GstStructure* s = gst_structure_new("GstRTPRetransmissionRequest", "seqnum", G_TYPE_UINT, seq, "ssrc",
                                        G_TYPE_UINT, 1234u, nullptr);
    gst_pad_send_event(src, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
  };
  auto reached = [&] {
    guint n = 0;
    g_object_get(rtx, "num-rtx-requests", &n, nullptr);
    return n;
  };
  for (int i = 0; i < 10; ++i) request(5);
  EXPECT_EQ(reached(), 1u);
  for (guint seq = 6; seq < 11; ++seq) request(seq);
  EXPECT_EQ(reached(), 6u);
  g_usleep(150 * 1000);  // past the round trip and its margin
  request(5);
  EXPECT_EQ(reached(), 7u);
  gst_object_unref(src);
  gst_element_set_state(rtx, GST_STATE_NULL);
  gst_element_set_state(sink, GST_STATE_NULL);
  gst_object_unref(rtx);
  gst_object_unref(sink);
}

}  // namespace
