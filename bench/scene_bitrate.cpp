// cvchat-scene-bitrate: what the demo scene costs in VP8, and whether its
// counter and strips survive the encoder at a given target.
//   cvchat-scene-bitrate [--scene flat|grain] [--seconds N] [--target-kbps N] [--max-intra-pct N]
//                        [--layer full|low]
// Renders the scene (1280 x 960, 30 fps of stream time, as fast as the
// machine draws), encodes it with the reference client's encoder settings
// at the target, decodes it again and prints one line of JSON: the
// encoded kbit/s over all but the first second (the encoder's start-up),
// and how many decoded frames had a readable counter and strips of the
// right colour. With a target above what the scene needs, the kbit/s is
// that need: the encoder sits at its finest quantizer and spends no more.
// Besides: the first keyframe, the largest after it and the median delta
// frame, in kbit, with the keyframe bound given (vp8enc's
// max-intra-bitrate, per cent of a frame's share; 0: none). --layer low
// encodes at half the width and height with the low layer's settings, and
// scales the decoded pictures back up for the checks; the frames the
// encoder puts out per second of stream time are given too, since the low
// layer may leave frames out to hold its target.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "host_harness.h"
#include "media/encoder_settings.h"
#include "scene.h"
#include "scene_layout.h"

namespace {

constexpr int kFps = 30;

struct Options {
  SceneStyle style = SceneStyle::kGrain;
  int seconds = 6;
  int target_kbps = 20000;
  int max_intra_pct = 0;
  bool low = false;
};

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--scene") == 0) {
      if (!scene_style_from_name(argv[i + 1], &o->style)) return false;
    } else if (strcmp(argv[i], "--seconds") == 0) {
      o->seconds = atoi(argv[i + 1]);
    } else if (strcmp(argv[i], "--target-kbps") == 0) {
      o->target_kbps = atoi(argv[i + 1]);
    } else if (strcmp(argv[i], "--layer") == 0) {
      if (strcmp(argv[i + 1], "low") != 0 && strcmp(argv[i + 1], "full") != 0) return false;
      o->low = strcmp(argv[i + 1], "low") == 0;
    } else if (strcmp(argv[i], "--max-intra-pct") == 0) {
      o->max_intra_pct = atoi(argv[i + 1]);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && o->seconds >= 2 && o->target_kbps > 0;
}

struct Bytes {
  guint64 after_first_second = 0;
  int frames_after_first_second = 0;
  int keyframes = 0;
  gsize first_keyframe = 0;
  gsize largest_keyframe = 0;  // after the first
  std::vector<gsize> deltas;
};

GstPadProbeReturn count_bytes(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  Bytes* bytes = static_cast<Bytes*>(data);
  const gsize size = gst_buffer_get_size(buffer);
  if (GST_BUFFER_PTS(buffer) >= GST_SECOND) {
    bytes->after_first_second += size;
    ++bytes->frames_after_first_second;
  }
  if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
    bytes->deltas.push_back(size);
  } else if (bytes->keyframes++ == 0) {
    bytes->first_keyframe = size;
  } else if (size > bytes->largest_keyframe) {
    bytes->largest_keyframe = size;
  }
  return GST_PAD_PROBE_OK;
}

// The strips' sample points, as scene_layout_json gives them to scripts,
// within 40 of their colour on every channel.
bool strips_right(const uint8_t* rgba) {
  using namespace scene;
  struct Sample {
    int x, y;
    Rgb rgb;
  };
  const Sample samples[4] = {{kWidth / 4, kStripHeight / 2, kTopLeft},
                             {3 * kWidth / 4, kStripHeight / 2, kTopRight},
                             {kWidth / 4, kHeight - kStripHeight / 2, kBottomLeft},
                             {3 * kWidth / 4, kHeight - kStripHeight / 2, kBottomRight}};
  for (const Sample& s : samples) {
    const uint8_t* px = rgba + (static_cast<size_t>(kHeight - 1 - s.y) * kWidth + s.x) * 4;
    const uint8_t want[3] = {s.rgb.r, s.rgb.g, s.rgb.b};
    for (int c = 0; c < 3; ++c) {
      if (abs(px[c] - want[c]) > 40) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, &options)) {
    fprintf(stderr,
            "usage: cvchat-scene-bitrate [--scene flat|grain] [--seconds N>=2] [--target-kbps N]"
            " [--max-intra-pct N] [--layer full|low]\n");
    return 2;
  }
  use_surfaceless_egl();
  gst_init(nullptr, nullptr);
  // The reference client's encoder (media/media_path.cpp), with the target given here.
  g_autofree gchar* half = g_strdup_printf(" ! videoscale ! video/x-raw,width=%d,height=%d",
                                           scene::kWidth / 2, scene::kHeight / 2);
  g_autofree gchar* whole =
      g_strdup_printf(" ! videoscale ! video/x-raw,width=%d,height=%d", scene::kWidth, scene::kHeight);
  g_autofree gchar* launch = g_strdup_printf(
      "appsrc name=frames format=time caps=video/x-raw,format=RGBA,width=%d,height=%d,framerate=%d/1"
      " ! videoconvert ! video/x-raw,format=I420,colorimetry=bt601%s"
      " ! vp8enc name=encoder %s target-bitrate=%d max-intra-bitrate=%d %s"
      " ! vp8dec name=decoder%s ! videoconvert ! video/x-raw,format=RGBA"
      " ! appsink name=pictures sync=false max-buffers=4",
      scene::kWidth, scene::kHeight, kFps, options.low ? half : "", kEncoderSettings,
      options.target_kbps * 1000, options.max_intra_pct, options.low ? kLowLayerSettings : "",
      options.low ? whole : "");
  g_autoptr(GError) error = nullptr;
  g_autoptr(GstElement) pipeline = gst_parse_launch(launch, &error);
  if (pipeline == nullptr || error != nullptr) {
    fprintf(stderr, "cvchat-scene-bitrate: %s\n", error != nullptr ? error->message : "no pipeline");
    return 1;
  }
  g_autoptr(GstElement) src = gst_bin_get_by_name(GST_BIN(pipeline), "frames");
  g_autoptr(GstElement) sink = gst_bin_get_by_name(GST_BIN(pipeline), "pictures");
  g_autoptr(GstElement) decoder = gst_bin_get_by_name(GST_BIN(pipeline), "decoder");
  g_autoptr(GstPad) encoded = gst_element_get_static_pad(decoder, "sink");
  Bytes bytes;
  gst_pad_add_probe(encoded, GST_PAD_PROBE_TYPE_BUFFER, count_bytes, &bytes, nullptr);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);

  HostHarness host;
  Scene scene{};
  bool created = false;
  host.run([&] { created = scene_create(&scene, options.style); });
  if (!created) return 1;
  const size_t size = static_cast<size_t>(scene::kWidth) * scene::kHeight * 4;
  const int frames = options.seconds * kFps;
  int decoded = 0, counter_read = 0, strips_read = 0;
  auto read_back = [&](GstSample* sample) {
    GstMapInfo pm;
    if (gst_buffer_map(gst_sample_get_buffer(sample), &pm, GST_MAP_READ)) {
      ++decoded;
      if (scene_read_counter(pm.data, scene::kWidth, scene::kHeight) >= 0) ++counter_read;
      if (strips_right(pm.data)) ++strips_read;
      gst_buffer_unmap(gst_sample_get_buffer(sample), &pm);
    }
    gst_sample_unref(sample);
  };
  for (int n = 0; n < frames; ++n) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    host.run([&] {
      scene_draw(&scene, n);
      glBindFramebuffer(GL_READ_FRAMEBUFFER, scene.framebuffer);
      glReadPixels(0, 0, scene::kWidth, scene::kHeight, GL_RGBA, GL_UNSIGNED_BYTE, map.data);
      glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    });
    gst_buffer_unmap(buffer, &map);
    GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(n, GST_SECOND, kFps);
    GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(1, GST_SECOND, kFps);
    gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
    // The encoder runs one frame behind at most (lag-in-frames=0): take
    // what has come out, without waiting for it.
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 0)) read_back(sample);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND))
    read_back(sample);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  host.run([&] { scene_destroy(&scene); });
  const double kbps = bytes.after_first_second * 8.0 / 1000.0 / (options.seconds - 1);
  std::sort(bytes.deltas.begin(), bytes.deltas.end());
  const double delta_kbit = bytes.deltas.empty() ? 0 : bytes.deltas[bytes.deltas.size() / 2] * 8.0 / 1000.0;
  printf(
      "{\"scene\":\"%s\",\"layer\":\"%s\",\"encoded_fps\":%.1f,\"target_kbps\":%d,\"max_intra_pct\":%d,"
      "\"encoded_kbps\":%.0f,\"frames\":%d,"
      "\"decoded\":%d,\"counter_read\":%d,\"strips_read\":%d,\"first_keyframe_kbit\":%.0f,\"keyframe_kbit\":%"
      ".0f,\"delta_kbit\":%.0f}\n",
      options.style == SceneStyle::kGrain ? "grain" : "flat", options.low ? "low" : "full",
      bytes.frames_after_first_second / static_cast<double>(options.seconds - 1), options.target_kbps,
      options.max_intra_pct, kbps, frames, decoded, counter_read, strips_read,
      bytes.first_keyframe * 8.0 / 1000.0, bytes.largest_keyframe * 8.0 / 1000.0, delta_kbit);
  return 0;
}
