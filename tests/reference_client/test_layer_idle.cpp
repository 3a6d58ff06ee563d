// The media path's two encodes, each idle while no branch takes its layer:
// the real path (videoconvert, both vp8enc, both payloaders) with two
// fakesink branches moved between the layers, frames pushed by hand.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "client/client_state.h"
#include "media/fanout.h"
#include "media/media_path.h"
#include "wait_until.h"

namespace {

constexpr int kWidth = 160;
constexpr int kHeight = 120;

// Whether the full encoder's first frame after it was idle is a keyframe.
struct FullOutput {
  std::atomic<bool> watch{false};
  std::atomic<int> first_was_key{-1};  // -1 until one came while watched
};

GstPadProbeReturn on_full_encoded(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  FullOutput* out = static_cast<FullOutput*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (out->watch.exchange(false))
    out->first_was_key.store(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT) ? 0 : 1);
  return GST_PAD_PROBE_OK;
}

class LayerIdleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  void SetUp() override {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    std::string why;
    path_ = media_path_new(1000, context_, &counters_, &why);
    ASSERT_NE(path_, nullptr) << why;
    g_autoptr(GstCaps) caps =
        gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGBA", "width", G_TYPE_INT, kWidth,
                            "height", G_TYPE_INT, kHeight, "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
    gst_app_src_set_caps(GST_APP_SRC(path_->appsrc), caps);
    g_autoptr(GstPad) encoded = gst_element_get_static_pad(path_->layers[0].encoder, "src");
    gst_pad_add_probe(encoded, GST_PAD_PROBE_TYPE_BUFFER, on_full_encoded, &full_, nullptr);
    ASSERT_TRUE(media_path_start(path_));
    for (FanoutBranch*& b : branches_) {
      GstElement* sink = gst_element_factory_make("fakesink", nullptr);
      g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
      g_autoptr(GstPad) pad = gst_element_get_static_pad(sink, "sink");
      b = fanout_add_branch(path_, sink, pad);
      ASSERT_NE(b, nullptr);
    }
  }

  void TearDown() override {
    if (path_ != nullptr) {
      media_path_stop(path_);
      while (g_main_context_iteration(context_, FALSE)) {
      }
      media_path_free(path_);
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // One frame in (a picture that changes, so that every frame has
  // something to encode), and whatever the control thread has to do.
  void step() {
    GstBuffer* frame = gst_buffer_new_allocate(nullptr, kWidth * kHeight * 4, nullptr);
    gst_buffer_memset(frame, 0, static_cast<guint8>(frames_pushed_++ * 7), kWidth * kHeight * 4);
    gst_app_src_push_buffer(GST_APP_SRC(path_->appsrc), frame);
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }

  // Frames pushed until done() holds, for at most 20 s.
  template <typename Done>
  bool feed_until(Done done) {
    return wait_until(
        [&] {
          step();
          return done();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(10));
  }

  // Both branches asked for layer, each tick as the rate control does,
  // until both are on it.
  bool move_all(Layer layer) {
    return feed_until([&] {
      bool there = true;
      for (FanoutBranch* b : branches_) {
        fanout_set_layer(path_, b, layer);
        there &= fanout_branch_layer(b) == layer;
      }
      return there;
    });
  }

  uint64_t full_frames() const { return counters_.frames_encoded.load(); }
  uint64_t low_frames() const { return path_->low_frames_out.load(); }

  GMainContext* context_ = nullptr;
  ClientCounters counters_;
  MediaPath* path_ = nullptr;
  FanoutBranch* branches_[2] = {};
  FullOutput full_;
  int frames_pushed_ = 0;
};

TEST_F(LayerIdleTest, FullEncodeIdlesWhileEveryBranchIsOnTheLowLayerAndResumesOnAKeyframe) {
  ASSERT_TRUE(feed_until([&] { return full_frames() >= 5; }));
  EXPECT_EQ(low_frames(), 0u) << "nobody on the low layer: it is not encoded";

  ASSERT_TRUE(move_all(Layer::kLow));
  // Called again once there, the branches let go of the full layer.
  for (FanoutBranch* b : branches_) fanout_set_layer(path_, b, Layer::kLow);
  // What was in flight on the full layer has come out.
  uint64_t idle_from = full_frames();
  feed_until([&] {
    const uint64_t now = full_frames();
    const bool steady = now == idle_from;
    idle_from = now;
    return steady && low_frames() > 0;
  });
  const uint64_t low_from = low_frames();
  ASSERT_TRUE(feed_until([&] { return low_frames() >= low_from + 20; }));
  EXPECT_EQ(full_frames(), idle_from) << "every branch on the low layer: the full one is not encoded";

  // One branch moves up: the full encode runs again and starts with a
  // keyframe, at which the branch switches.
  full_.watch.store(true);
  ASSERT_TRUE(feed_until([&] {
    fanout_set_layer(path_, branches_[0], Layer::kFull);
    return fanout_branch_layer(branches_[0]) == Layer::kFull;
  }));
  EXPECT_EQ(full_.first_was_key.load(), 1) << "the resumed encode starts with a keyframe";
  const uint64_t full_from = full_frames();
  ASSERT_TRUE(feed_until([&] { return full_frames() >= full_from + 10; }));
  // The other stays on the low layer, still encoded.
  const uint64_t low_again = low_frames();
  EXPECT_TRUE(feed_until([&] { return low_frames() >= low_again + 10; }));
  EXPECT_EQ(fanout_branch_layer(branches_[1]), Layer::kLow);
}

}  // namespace
