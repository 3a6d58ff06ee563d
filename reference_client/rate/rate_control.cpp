#include "rate/rate_control.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "client/client_log.h"
#include "client/main_context.h"

namespace {

// How often the encoder's target is brought to the estimates: fast enough
// that a cap bites within a fraction of the detector's own reaction, rare
// enough that the encoder's rate control has frames to act on.
constexpr guint kTickMs = 250;
// A change smaller than this is left alone: every new target restarts
// part of vp8enc's rate control, and the estimates move by a few per
// cent from step to step.
constexpr double kMinChange = 0.03;
// While a viewer holds the target below the maximum, a keyframe may take
// at most three frames' share of it (vp8enc's max-intra-bitrate, per cent
// of a frame's share): about 100 ms of what that viewer's link was
// estimated to carry, which a policer's burst or a bottleneck's queue
// takes whole, where a larger one would be lost and asked for again.
// Unconstrained there is no bound: the estimates say every link carries
// more than the maximum, and a bound would cost quality. vp8enc picks the
// first keyframe's quantizer with no history to go on, and bounded (at
// any value from 300 to 1000 per cent) it makes that keyframe of a flat
// picture visibly coarser (red comes out with a blue of 15) until the
// next one; every viewer that joins an unconstrained stream would see it.
// Nor may the encoder drop frames (dropframe-threshold): below what a
// picture needs at its coarsest quantizer (the grain scene at 1280 x 960:
// about 850 kbit/s) that would hold the target by leaving frames out, and
// at a 0.8 Mbit/s cap it gave 27 fps instead of 6; but viewers of an
// unconstrained flat stream then missed frames (a tenth of them in the
// browser test) and saw torn ones. The half-size layer is the way down
// instead.
constexpr int kMaxIntraPercent = 300;

bool read_kbps(const char* name, int fallback, int* value) {
  const char* text = getenv(name);
  if (text == nullptr || *text == '\0') {
    *value = fallback;
    return true;
  }
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 50 || v > 50000) {
    CLIENT_LOG("%s=%s is not a rate in kbit/s (50-50000)", name, text);
    return false;
  }
  *value = static_cast<int>(v);
  return true;
}

void set_encoder_target(RateControl* rc, int kbps) {
  rc->encoder_target_kbps = kbps;
  const int intra = kbps < rc->limits.max_kbps ? kMaxIntraPercent : 0;
  g_object_set(rc->encoder, "target-bitrate", kbps * 1000, "max-intra-bitrate", intra, nullptr);
}

gboolean follow_viewers(gpointer data) {
  RateControl* rc = static_cast<RateControl*>(data);
  int lowest = rc->limits.max_kbps;
  for (ViewerRate* v : rc->viewers) lowest = std::min(lowest, viewer_rate_estimate_kbps(v));
  lowest = std::max(lowest, rc->limits.min_kbps);
  const double change =
      std::abs(lowest - rc->encoder_target_kbps) / static_cast<double>(rc->encoder_target_kbps);
  // The maximum is always reached exactly, not left a few per cent short.
  if (change >= kMinChange || (lowest == rc->limits.max_kbps && lowest != rc->encoder_target_kbps)) {
    CLIENT_DEBUG("encoder target %d -> %d kbit/s", rc->encoder_target_kbps, lowest);
    set_encoder_target(rc, lowest);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

RateControl* rate_control_new(int max_kbps, GstElement* encoder, uint32_t media_ssrc) {
  RateControl* rc = new RateControl;
  rc->media_ssrc = media_ssrc;
  rc->encoder = GST_ELEMENT(gst_object_ref(encoder));
  rc->encoder_target_kbps = max_kbps;
  const char* congestion = getenv("CORVANE_CONGESTION");
  if (congestion != nullptr && strcmp(congestion, "off") == 0) {
    rc->enabled = false;
  } else if (congestion != nullptr && *congestion != '\0' && strcmp(congestion, "on") != 0) {
    CLIENT_LOG("CORVANE_CONGESTION=%s is neither on nor off", congestion);
    rate_control_free(rc);
    return nullptr;
  }
  int min_kbps = 0;
  if (!read_kbps("CORVANE_MIN_BITRATE_KBPS", 300, &min_kbps)) {
    rate_control_free(rc);
    return nullptr;
  }
  rc->limits = RateLimits{std::min(min_kbps, max_kbps), max_kbps};
  return rc;
}

void rate_control_start(RateControl* rc, GMainContext* context) {
  if (!rc->enabled) return;
  rc->tick = attach_source(context, g_timeout_source_new(kTickMs), follow_viewers, rc, nullptr);
}

void rate_control_free(RateControl* rc) {
  if (rc == nullptr) return;
  clear_source(&rc->tick);
  for (ViewerRate* v : rc->viewers) viewer_rate_unref(v);
  gst_object_unref(rc->encoder);
  delete rc;
}

ViewerRate* rate_control_add(RateControl* rc, GstElement* webrtc, GstElement* rtpbin) {
  if (rc == nullptr || !rc->enabled) return nullptr;
  ViewerRate* rate = viewer_rate_new(rc->limits, rc->media_ssrc);
  viewer_rate_attach(rate, webrtc, rtpbin);
  rc->viewers.push_back(viewer_rate_ref(rate));
  return rate;
}

void rate_control_remove(RateControl* rc, ViewerRate* rate) {
  if (rate == nullptr) return;
  auto found = rc != nullptr ? std::find(rc->viewers.begin(), rc->viewers.end(), rate) : rc->viewers.end();
  if (rc != nullptr && found != rc->viewers.end()) {
    rc->viewers.erase(found);
    viewer_rate_unref(rate);
  }
  viewer_rate_unref(rate);
}

void rate_control_announce(const RateControl* rc, GstCaps* codec) {
  if (rc != nullptr && rc->enabled)
    gst_caps_set_simple(codec, "rtcp-fb-goog-remb", G_TYPE_BOOLEAN, TRUE, nullptr);
}

void rate_control_describe_viewer(ViewerRate* rate, int max_kbps, GString* json) {
  g_string_append_printf(json, ",\"estimate_kbps\":%d,\"layer\":\"full\",\"feedback\":\"%s\"",
                         rate != nullptr ? viewer_rate_estimate_kbps(rate) : max_kbps,
                         rate != nullptr ? viewer_rate_feedback(rate) : "off");
}

void rate_control_describe(const RateControl* rc, GString* json) {
  g_string_append_printf(json, ",\"encoder_target_kbps\":%d,\"low_target_kbps\":0,\"congestion\":\"%s\"",
                         rc != nullptr ? rc->encoder_target_kbps : 0,
                         rc != nullptr && rc->enabled ? "on" : "off");
}
