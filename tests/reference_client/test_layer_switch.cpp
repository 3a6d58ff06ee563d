// A viewer's switch between the two layers, on the packets of two real
// vp8enc ! rtpvp8pay encodes of one picture at two sizes (the payloaders
// set up as the media path sets up its two), and what a real depayloader
// and decoder make of the viewer's stream.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gtest/gtest.h>

#include <vector>

#include "media/layer_switch.h"

namespace {

constexpr int kFrames = 40;

struct Packet {
  GstBuffer* buffer;
  int frame;
};

// The packets of one encode, each with the number of its frame. Small
// packets, so that a frame spans several.
std::vector<Packet> encode(int width, int height) {
  g_autofree gchar* launch = g_strdup_printf(
      "videotestsrc pattern=ball num-buffers=%d ! video/x-raw,width=%d,height=%d,framerate=30/1"
      " ! vp8enc deadline=1 keyframe-max-dist=8 target-bitrate=400000"
      " ! rtpvp8pay mtu=300 pt=96 picture-id-mode=15-bit ssrc=1234 timestamp-offset=5678"
      " ! appsink name=out sync=false",
      kFrames, width, height);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GstElement) pipeline = gst_parse_launch(launch, &error);
  EXPECT_EQ(error, nullptr);
  g_autoptr(GstElement) sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::vector<Packet> packets;
  int frame = 0;
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstBuffer* buffer = gst_buffer_ref(gst_sample_get_buffer(sample));
    gst_sample_unref(sample);
    packets.push_back({buffer, frame});
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp);
    if (gst_rtp_buffer_get_marker(&rtp)) ++frame;
    gst_rtp_buffer_unmap(&rtp);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  EXPECT_EQ(frame, kFrames);
  return packets;
}

void release(std::vector<Packet>* packets) {
  for (Packet& p : *packets) gst_buffer_unref(p.buffer);
}

// What a viewer makes of the stream: the sizes of the pictures it decodes.
struct Viewer {
  GstElement* pipeline;
  GstElement* src;
  GstElement* sink;

  Viewer() {
    pipeline = gst_parse_launch(
        "appsrc name=in format=time "
        "caps=application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=96"
        " ! rtpvp8depay wait-for-keyframe=true request-keyframe=false ! vp8dec ! appsink name=out sync=false",
        nullptr);
    src = gst_bin_get_by_name(GST_BIN(pipeline), "in");
    sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }
  ~Viewer() {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
  }
  void take(GstBuffer* buffer) { gst_app_src_push_buffer(GST_APP_SRC(src), gst_buffer_ref(buffer)); }
  std::vector<int> widths() {
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    std::vector<int> out;
    while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
      int width = 0;
      gst_structure_get_int(gst_caps_get_structure(gst_sample_get_caps(sample), 0), "width", &width);
      out.push_back(width);
      gst_sample_unref(sample);
    }
    return out;
  }
};

class LayerSwitchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
  void SetUp() override {
    full_ = encode(320, 240);
    low_ = encode(160, 120);
  }
  void TearDown() override {
    release(&full_);
    release(&low_);
  }

  // Offers the viewer both layers' packets frame by frame, as the two
  // streaming threads hand them on (a frame's packets at once), the one
  // layer first in even frames and the other in odd ones; at frame `at`
  // the target becomes `to`. What passes goes to the viewer and is
  // checked for unbroken numbering.
  void play(LayerSwitch* sw, int at, Layer to, Viewer* viewer, int* switched_at_frame) {
    bool have_last = false;
    Vp8PacketInfo last;
    *switched_at_frame = -1;
    for (int frame = 0; frame < kFrames; ++frame) {
      if (frame == at) layer_switch_set_target(sw, to);
      const Layer order[2][2] = {{Layer::kFull, Layer::kLow}, {Layer::kLow, Layer::kFull}};
      for (Layer layer : order[frame % 2]) {
        for (const Packet& p : layer == Layer::kFull ? full_ : low_) {
          if (p.frame != frame) continue;
          GstBuffer* buffer = gst_buffer_ref(p.buffer);
          const Layer before = layer_switch_current(sw);
          if (layer_switch_pass(sw, layer, &buffer)) {
            const Vp8PacketInfo info = vp8_packet_info(buffer);
            if (before != layer_switch_current(sw)) {
              *switched_at_frame = p.frame;
              EXPECT_TRUE(info.keyframe) << "a switch starts on a keyframe";
              EXPECT_TRUE(last.marker) << "and after the last frame's end";
            }
            if (have_last) {
              EXPECT_EQ(info.seq, static_cast<uint16_t>(last.seq + 1));
              const uint16_t step = (info.picture_id - last.picture_id) & 0x7fff;
              EXPECT_EQ(step, last.marker ? 1 : 0) << "picture IDs run on by one a frame";
            }
            last = info;
            have_last = true;
            viewer->take(buffer);
          }
          gst_buffer_unref(buffer);
        }
      }
    }
  }

  std::vector<Packet> full_;
  std::vector<Packet> low_;
};

TEST_F(LayerSwitchTest, ViewerMovesDownAndUpAtKeyframesWithOneUnbrokenStream) {
  struct Case {
    Layer from;
    Layer to;
    int from_width;
    int to_width;
  };
  for (const Case& c :
       {Case{Layer::kFull, Layer::kLow, 320, 160}, Case{Layer::kLow, Layer::kFull, 160, 320}}) {
    SCOPED_TRACE(layer_name(c.to));
    LayerSwitch sw;
    layer_switch_set_target(&sw, c.from);
    sw.current.store(static_cast<int>(c.from));
    Viewer viewer;
    int switched = -1;
    play(&sw, 11, c.to, &viewer, &switched);
    // The next keyframe after frame 11 (one in 8 frames, or sooner).
    EXPECT_GE(switched, 11);
    EXPECT_LE(switched, 16);
    EXPECT_EQ(layer_switch_current(&sw), c.to);
    // Every frame decodes: those before the switch at one size, the rest
    // at the other. (vp8dec hands the last picture before a change of size
    // on once more.)
    const std::vector<int> widths = viewer.widths();
    size_t change = 0;
    while (change < widths.size() && widths[change] == c.from_width) ++change;
    EXPECT_GE(change, static_cast<size_t>(switched));
    EXPECT_LE(change, static_cast<size_t>(switched) + 1);
    EXPECT_EQ(widths.size() - change, static_cast<size_t>(kFrames - switched));
    for (size_t i = change; i < widths.size(); ++i) EXPECT_EQ(widths[i], c.to_width) << i;
  }
}

TEST_F(LayerSwitchTest, NoTargetNoSwitchAndPacketsPassUntouched) {
  LayerSwitch sw;
  Viewer viewer;
  int switched = -1;
  play(&sw, 0, Layer::kFull, &viewer, &switched);
  EXPECT_EQ(switched, -1);
  EXPECT_EQ(viewer.widths().size(), static_cast<size_t>(kFrames));
  // Never switched: the shared packets themselves went on, not copies.
  GstBuffer* buffer = gst_buffer_ref(full_[3].buffer);
  ASSERT_TRUE(layer_switch_pass(&sw, Layer::kFull, &buffer));
  EXPECT_EQ(buffer, full_[3].buffer);
  gst_buffer_unref(buffer);
}

TEST_F(LayerSwitchTest, KeyframeInTheMiddleOfTheViewersFrameWaitsForTheNext) {
  LayerSwitch sw;
  // The full layer's first packet of frame 0 (which spans several) passes.
  GstBuffer* first = gst_buffer_ref(full_[0].buffer);
  ASSERT_TRUE(layer_switch_pass(&sw, Layer::kFull, &first));
  ASSERT_FALSE(vp8_packet_info(first).marker);
  gst_buffer_unref(first);
  layer_switch_set_target(&sw, Layer::kLow);
  // The low layer's keyframe comes now: not taken.
  GstBuffer* key = gst_buffer_ref(low_[0].buffer);
  ASSERT_TRUE(vp8_packet_info(key).keyframe);
  EXPECT_FALSE(layer_switch_pass(&sw, Layer::kLow, &key));
  gst_buffer_unref(key);
  EXPECT_EQ(layer_switch_current(&sw), Layer::kFull);
}

}  // namespace
