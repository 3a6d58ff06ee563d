#include "rate/rate_control.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "client/client_log.h"
#include "client/main_context.h"
#include "congestion/media_target.h"
#include "media/encoder_settings.h"
#include "media/fanout.h"
#include "media/media_path.h"

namespace {

// How often the encoder's target is brought to the estimates: fast enough
// that a cap bites within a fraction of the detector's own reaction, rare
// enough that the encoder's rate control has frames to act on.
constexpr guint kTickMs = 100;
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
// And while constrained the full layer may drop frames like the low one
// (media/encoder_settings.h): below what a picture needs at its coarsest
// quantizer (the grain scene at 1280 x 960: about 850 kbit/s) it holds the
// target by leaving frames out, where it would overshoot and lose packets
// on a full link, so that a viewer's picture goes on for the seconds
// before it moves to the half-size layer. Only down to half of the line
// (400 kbit/s at the default maximum, whatever the picture): far below
// what a picture needs vp8enc leaves out nearly every frame
// (snow at 1280 x 960 and 300 kbit/s: one frame in three seconds), which
// the path's watchdog would take for a stall; there it overshoots
// instead, for the seconds until the viewer has moved.
constexpr int kMaxIntraPercent = 300;
constexpr double kLeastDropShare = 0.5;
// Nor for the first 5 s after the full layer resumes. Given frames again
// after it had been idle (45 s in the case seen), vp8enc put out its
// keyframe and then left out every frame for a second, so a viewer that
// had just moved up got nothing; allowed to drop again 2 s later, it
// still left out a third of a second of frames.
constexpr int64_t kNoDropAfterResumeUs = 5 * G_USEC_PER_SEC;

// How long an estimate must stay across the line before its viewer
// changes layer: down after 3 s below, up after 5 s above. A viewer that
// comes back down soon after going up (a link just about at the line)
// waits twice as long before its next try, up to a limit.
constexpr int64_t kDownAfterUs = 3 * G_USEC_PER_SEC;
constexpr int64_t kUpAfterUs = 5 * G_USEC_PER_SEC;
constexpr int64_t kMaxUpAfterUs = 80 * G_USEC_PER_SEC;
constexpr int64_t kFallBackUs = 20 * G_USEC_PER_SEC;
// Up only with a quarter to spare: an estimate just at the line is one
// that loss has held there, and the full layer would flood it.
constexpr double kUpMargin = 1.25;
// The least a viewer's estimate goes down to, whatever the floor.
constexpr int kLeastViewerKbps = 50;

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

// Brings an encoder's target to kbps, unless that is within a few per
// cent of what it was told last. The maximum is always reached exactly,
// not left a few per cent short.
void follow(RateControl* rc, GstElement* encoder, int* target_kbps, int kbps) {
  const double change =
      *target_kbps > 0 ? std::abs(kbps - *target_kbps) / static_cast<double>(*target_kbps) : 1;
  if (change >= kMinChange || (kbps == rc->limits.max_kbps && kbps != *target_kbps)) {
    CLIENT_DEBUG("%s target %d -> %d kbit/s", GST_OBJECT_NAME(encoder), *target_kbps, kbps);
    *target_kbps = kbps;
    const bool constrained = kbps < rc->limits.max_kbps;
    g_object_set(encoder, "target-bitrate", kbps * 1000, "max-intra-bitrate",
                 constrained ? kMaxIntraPercent : 0, nullptr);
  }
}

// Whether the full layer's encoder may drop frames, brought to the encoder
// whenever it changes.
void follow_dropping(RateControl* rc, int64_t now) {
  const int kbps = rc->encoder_target_kbps;
  const bool drop = kbps < rc->limits.max_kbps && kbps >= kLeastDropShare * rc->down_kbps &&
                    now - rc->path->layers[0].resumed_us.load() >= kNoDropAfterResumeUs;
  if (drop == rc->full_drops) return;
  rc->full_drops = drop;
  g_object_set(rc->path->layers[0].encoder, "dropframe-threshold", drop ? kConstrainedDropThreshold : 0,
               nullptr);
}

// A viewer changes layer once its estimate has stayed across the line for
// long enough.
void choose_layer(RateControl* rc, RateFollower* f, int estimate, int need_kbps, int64_t now) {
  const bool down = f->layer == Layer::kFull;
  const bool crossing = down ? estimate < need_kbps : estimate >= kUpMargin * need_kbps;
  if (f->up_after_us == 0) f->up_after_us = kUpAfterUs;
  if (!crossing) {
    f->crossed_at_us = 0;
  } else if (f->crossed_at_us == 0) {
    f->crossed_at_us = now;
  } else if (now - f->crossed_at_us > (down ? kDownAfterUs : f->up_after_us)) {
    if (down) {
      const bool fell_back = f->moved_up_at_us > 0 && now - f->moved_up_at_us < kFallBackUs;
      f->up_after_us = fell_back ? std::min(2 * f->up_after_us, kMaxUpAfterUs) : kUpAfterUs;
    } else {
      f->moved_up_at_us = now;
    }
    f->layer = down ? Layer::kLow : Layer::kFull;
    f->crossed_at_us = 0;
    CLIENT_LOG("a viewer at %d kbit/s moves to the %s layer", estimate, layer_name(f->layer));
  }
  // Called each time: once back on the full layer the branch lets go of
  // the low one.
  fanout_set_layer(rc->path, f->branch, f->layer);
}

// What the full layer needs: the line (a fifth of the maximum), or, for a
// picture that takes less at its target (a flat one), what it sends, with
// a fifth more for its keyframes. Measured over about a second.
int full_layer_need(RateControl* rc, int64_t now) {
  const uint64_t bytes = rc->path->bytes_out.load(std::memory_order_relaxed);
  // While every viewer is on the low layer the full one is idle and sends
  // nothing: what it needs is what it last sent, not that nothing.
  // Nor while a viewer holds its target down: then it sends what the
  // target allows (dropping frames to keep to it), not what the picture
  // needs.
  const bool idle = rc->path->full_viewers.load() == 0;
  const bool held = rc->encoder_target_kbps < rc->limits.max_kbps;
  if (!idle && !held && rc->measured_at_us > 0 && now > rc->measured_at_us) {
    const double kbps =
        (bytes - rc->measured_bytes) * 8.0 * 1000.0 / static_cast<double>(now - rc->measured_at_us);
    // A quarter weight per quarter second, whatever the tick.
    const double weight = std::min(1.0, (now - rc->measured_at_us) / static_cast<double>(G_USEC_PER_SEC));
    rc->full_out_kbps = rc->full_out_kbps < 0 ? kbps : (1 - weight) * rc->full_out_kbps + weight * kbps;
  }
  rc->measured_at_us = now;
  rc->measured_bytes = bytes;
  if (rc->full_out_kbps < 0) return rc->down_kbps;
  return std::min(rc->down_kbps, static_cast<int>(1.2 * rc->full_out_kbps));
}

gboolean follow_viewers(gpointer data) {
  RateControl* rc = static_cast<RateControl*>(data);
  const int64_t now = g_get_monotonic_time();
  const int need_kbps = full_layer_need(rc, now);
  int lowest[kLayerCount] = {rc->limits.max_kbps, rc->limits.max_kbps};
  bool low_taken = false;
  for (RateFollower& f : rc->followers) {
    const int estimate = viewer_rate_estimate_kbps(f.rate);
    if (f.branch != nullptr) choose_layer(rc, &f, estimate, need_kbps, now);
    lowest[static_cast<int>(f.layer)] =
        std::min(lowest[static_cast<int>(f.layer)], viewer_rate_media_kbps(f.rate));
    low_taken |= f.layer == Layer::kLow;
  }
  follow(rc, rc->path->layers[0].encoder, &rc->encoder_target_kbps, std::max(lowest[0], rc->full_floor_kbps));
  follow_dropping(rc, now);
  if (low_taken) {
    follow(rc, rc->path->layers[1].encoder, &rc->low_target_kbps, lowest[1]);
  } else {
    rc->low_target_kbps = 0;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

RateControl* rate_control_new(int max_kbps, MediaPath* path) {
  RateControl* rc = new RateControl;
  rc->media_ssrc = path->ssrc;
  rc->path = path;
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
  rc->viewer_limits = RateLimits{std::max(kLeastViewerKbps, rc->limits.min_kbps / 4), max_kbps};
  rc->full_floor_kbps = static_cast<int>(
      media_target_bps(rc->limits.min_kbps * 1000.0, 0, rc->limits.min_kbps * 1000.0, max_kbps * 1000.0) /
      1000.0);
  rc->down_kbps = std::max(rc->limits.min_kbps, max_kbps / 5);
  return rc;
}

void rate_control_start(RateControl* rc, GMainContext* context) {
  if (!rc->enabled) return;
  rc->tick = attach_source(context, g_timeout_source_new(kTickMs), follow_viewers, rc, nullptr);
}

void rate_control_free(RateControl* rc) {
  if (rc == nullptr) return;
  clear_source(&rc->tick);
  for (RateFollower& f : rc->followers) viewer_rate_unref(f.rate);
  delete rc;
}

ViewerRate* rate_control_add(RateControl* rc, GstElement* webrtc, GstElement* rtpbin) {
  if (rc == nullptr || !rc->enabled) return nullptr;
  ViewerRate* rate = viewer_rate_new(rc->viewer_limits, rc->media_ssrc);
  viewer_rate_attach(rate, webrtc, rtpbin);
  RateFollower f;
  f.rate = viewer_rate_ref(rate);
  rc->followers.push_back(f);
  return rate;
}

namespace {

RateFollower* find_follower(const RateControl* rc, ViewerRate* rate) {
  if (rc == nullptr || rate == nullptr) return nullptr;
  for (const RateFollower& f : rc->followers) {
    if (f.rate == rate) return const_cast<RateFollower*>(&f);
  }
  return nullptr;
}

}  // namespace

void rate_control_follow_branch(RateControl* rc, ViewerRate* rate, FanoutBranch* branch) {
  if (RateFollower* f = find_follower(rc, rate)) f->branch = branch;
}

void rate_control_remove(RateControl* rc, ViewerRate* rate) {
  if (rate == nullptr) return;
  if (RateFollower* f = find_follower(rc, rate)) {
    rc->followers.erase(rc->followers.begin() + (f - rc->followers.data()));
    viewer_rate_unref(rate);
  }
  viewer_rate_unref(rate);
}

void rate_control_announce(const RateControl* rc, GstCaps* codec) {
  if (rc != nullptr && rc->enabled)
    gst_caps_set_simple(codec, "rtcp-fb-goog-remb", G_TYPE_BOOLEAN, TRUE, nullptr);
}

void rate_control_describe_viewer(ViewerRate* rate, FanoutBranch* branch, int max_kbps, GString* json) {
  g_string_append_printf(json, ",\"estimate_kbps\":%d,\"layer\":\"%s\",\"feedback\":\"%s\"",
                         rate != nullptr ? viewer_rate_estimate_kbps(rate) : max_kbps,
                         layer_name(branch != nullptr ? fanout_branch_layer(branch) : Layer::kFull),
                         rate != nullptr ? viewer_rate_feedback(rate) : "off");
}

void rate_control_describe(const RateControl* rc, GString* json) {
  g_string_append_printf(json, ",\"encoder_target_kbps\":%d,\"low_target_kbps\":%d,\"congestion\":\"%s\"",
                         rc != nullptr ? rc->encoder_target_kbps : 0, rc != nullptr ? rc->low_target_kbps : 0,
                         rc != nullptr && rc->enabled ? "on" : "off");
}
