// The path watchdog's rule for new viewers after a fault: refused while
// the branches that are there get no frames, taken again once frames come
// out, and taken when no branch is left to show it either way. The real
// path (videoconvert, vp8enc, the payloader) with a fakesink branch,
// frames pushed by hand, the watchdog's ticks on the test's own context.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "client/client_state.h"
#include "media/fanout.h"
#include "media/media_path.h"
#include "media/path_watchdog.h"
#include "wait_until.h"

namespace {

constexpr int kWidth = 160;
constexpr int kHeight = 120;

void note_done(gpointer data) { static_cast<std::atomic<bool>*>(data)->store(true); }

class PathWatchdogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  void SetUp() override {
    client_.context = g_main_context_new();
    g_main_context_push_thread_default(client_.context);
    std::string why;
    client_.media = media_path_new(1000, client_.context, &client_.counters, &why);
    ASSERT_NE(client_.media, nullptr) << why;
    g_autoptr(GstCaps) caps =
        gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGBA", "width", G_TYPE_INT, kWidth,
                            "height", G_TYPE_INT, kHeight, "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
    gst_app_src_set_caps(GST_APP_SRC(client_.media->appsrc), caps);
    ASSERT_TRUE(media_path_start(client_.media));
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    g_autoptr(GstPad) pad = gst_element_get_static_pad(sink, "sink");
    branch_ = fanout_add_branch(client_.media, sink, pad);
    ASSERT_NE(branch_, nullptr);
    path_watchdog_start(&client_);
  }

  void TearDown() override {
    path_watchdog_stop(&client_);
    if (client_.media != nullptr) {
      media_path_stop(client_.media);
      while (g_main_context_iteration(client_.context, FALSE)) {
      }
      media_path_free(client_.media);
    }
    g_main_context_pop_thread_default(client_.context);
    g_main_context_unref(client_.context);
  }

  // One frame in, counted as the frame intake counts it, and whatever the
  // control thread has to do.
  void step(bool push) {
    if (push) {
      GstBuffer* frame = gst_buffer_new_allocate(nullptr, kWidth * kHeight * 4, nullptr);
      gst_buffer_memset(frame, 0, static_cast<guint8>(frames_pushed_++ * 7), kWidth * kHeight * 4);
      if (gst_app_src_push_buffer(GST_APP_SRC(client_.media->appsrc), frame) == GST_FLOW_OK)
        client_.counters.frames_accepted.fetch_add(1);
    }
    while (g_main_context_iteration(client_.context, FALSE)) {
    }
  }

  template <typename Done>
  bool until(bool push, Done done) {
    return wait_until(
        [&] {
          step(push);
          return done();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(10));
  }

  ReferenceClient client_{};
  FanoutBranch* branch_ = nullptr;
  int frames_pushed_ = 0;
};

TEST_F(PathWatchdogTest, AfterAFaultRefusesViewersUntilFramesComeOutAgain) {
  ASSERT_TRUE(until(true, [&] { return client_.counters.frames_encoded.load() >= 5; }));
  EXPECT_TRUE(path_watchdog_serving(&client_));
  path_watchdog_on_error(&client_, "a fault put in by the test");
  EXPECT_FALSE(path_watchdog_serving(&client_)) << "a branch is there and nothing has come out since";
  ASSERT_TRUE(until(true, [&] { return path_watchdog_serving(&client_); }))
      << "frames came out of the rebuilt path";
}

TEST_F(PathWatchdogTest, AfterAFaultWithNoBranchLeftTakesTheNextViewer) {
  ASSERT_TRUE(until(true, [&] { return client_.counters.frames_encoded.load() >= 5; }));
  path_watchdog_on_error(&client_, "a fault put in by the test");
  ASSERT_FALSE(path_watchdog_serving(&client_));
  std::atomic<bool> removed{false};
  fanout_remove_branch(client_.media, branch_, note_done, &removed);
  branch_ = nullptr;
  ASSERT_TRUE(until(false, [&] { return removed.load(); }));
  EXPECT_TRUE(path_watchdog_serving(&client_)) << "nobody is left to bring frames out of the rebuilt path";
}

}  // namespace
