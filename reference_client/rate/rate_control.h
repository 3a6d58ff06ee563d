// The encoders' bitrates and the viewers' layers, following the viewers'
// estimates, checked a few times a second on the control thread. Each
// layer's encoder gets the lowest estimate among the consumers it serves,
// between CORVANE_MIN_BITRATE_KBPS (default 300) and CORVANE_BITRATE_KBPS,
// less what resends and headers take of it (congestion/media_target.h).
// The half-size layer's encoder may go down to a quarter of that floor
// (it has a quarter of the pixels): a link narrower than the floor still
// gets a picture that fits it.
// CORVANE_CONGESTION=off keeps the constant rate of old on the full layer
// for everyone (no estimates kept at all). Control thread only, but for
// the figures.
//
// The layers: a viewer whose estimate stays below what the full layer
// needs, a fifth of the maximum, for more than 3 s moves to the half-size
// layer, and the full layer stops following it; it moves back once its
// estimate holds at that line or above for 5 s. A fifth: at its coarsest
// quantizer the full picture needs about that (the grain scene at
// 1280 x 960, about 850 kbit/s against the default 4000), and below it
// the encoder overshoots any target, so the link loses packets and the
// picture freezes. A picture that takes less than that at its target (a
// flat one: about 170 kbit/s) needs only what it sends, and a fifth more
// for its keyframes. The way back is a quarter above that line: an
// estimate just at it is one that loss holds there, and the full layer
// would flood that link. (On the half-size layer an estimate can climb
// only to about 1.5 times what arrives, and that layer carries up to
// about 1000 kbit/s of the grain scene, so a transport-wide estimate gets
// there; one that follows what arrives, Chromium's REMB, stops near 1000,
// so a viewer that sends REMB though it is not offered it may stay on the
// half-size layer.) The times keep a viewer near the line from going back
// and forth: 3 s down, 5 s up, and a viewer that falls back within 20 s
// of going up waits twice as long before its next try (up to 80 s). A
// consumer without a branch of its own (the Janus publisher) stays on the full
// layer.
#pragma once

#include <gst/gst.h>

#include <vector>

#include "media/layer_switch.h"
#include "rate/viewer_rate.h"

struct MediaPath;
struct FanoutBranch;

struct RateFollower {
  ViewerRate* rate = nullptr;  // a reference
  FanoutBranch* branch = nullptr;
  Layer layer = Layer::kFull;  // what it was given
  int64_t crossed_at_us = 0;   // when the estimate crossed the line toward the other layer, or 0
  int64_t moved_up_at_us = 0;  // when it last went back to the full layer
  int64_t up_after_us = 0;     // how long it must hold above the line for that
};

struct RateControl {
  bool enabled = true;
  RateLimits limits = {300, 4000};
  // A viewer's estimate goes down to a quarter of the floor: the low
  // layer, with a quarter of the pixels, follows it there. The full
  // layer's encoder stays at the floor's media at least.
  RateLimits viewer_limits = {75, 4000};
  int full_floor_kbps = 270;
  int down_kbps = 800;  // below this the full layer cannot be carried
  // What the full layer sent (kbit/s, smoothed; -1 until measured), and
  // where the last measurement ended.
  double full_out_kbps = -1;
  uint64_t measured_bytes = 0;
  int64_t measured_at_us = 0;
  uint32_t media_ssrc = 0;
  MediaPath* path = nullptr;
  GSource* tick = nullptr;
  std::vector<RateFollower> followers;
  int encoder_target_kbps = 0;  // what the full layer's encoder was last told
  int low_target_kbps = 0;      // the low layer's, 0 while it does not run
  bool full_drops = false;      // whether the full layer's encoder may drop frames now
};

// Reads the settings; max_kbps is CORVANE_BITRATE_KBPS. path is the media
// path whose encoders it drives (it outlives the rate control). Null (and
// a log line) for a setting that does not read.
RateControl* rate_control_new(int max_kbps, MediaPath* path);
// Starts following on the calling thread's context (the control thread's).
void rate_control_start(RateControl* rc, GMainContext* context);
void rate_control_free(RateControl* rc);

// A new peer of the main encoder: its estimate, attached to its webrtcbin
// (null with congestion control off). The caller holds a reference, which
// rate_control_remove drops.
ViewerRate* rate_control_add(RateControl* rc, GstElement* webrtc, GstElement* rtpbin);
// The peer's branch of the media path, whose layer then follows its
// estimate. Removed (before the branch goes) with rate_control_remove.
void rate_control_follow_branch(RateControl* rc, ViewerRate* rate, FanoutBranch* branch);
void rate_control_remove(RateControl* rc, ViewerRate* rate);
// What the publisher's transceiver offers beside the codec: REMB, the
// SFU's bitrate for it, when congestion control is on. Viewers are not
// offered it: Chromium's figure follows what arrives, and on a flat
// picture it sank to the floor with no congestion anywhere (and, on a
// loaded machine, below what did arrive), dragging every viewer's
// picture down with it. A viewer that sends REMB anyway is heard.
void rate_control_announce(const RateControl* rc, GstCaps* codec);

// The figures: ,"estimate_kbps":N,"layer":"full","feedback":"twcc" for a
// viewer (the layer it gets now), ,"encoder_target_kbps":N,
// "low_target_kbps":N at the top (0 while the low layer does not run).
void rate_control_describe_viewer(ViewerRate* rate, FanoutBranch* branch, int max_kbps, GString* json);
void rate_control_describe(const RateControl* rc, GString* json);
