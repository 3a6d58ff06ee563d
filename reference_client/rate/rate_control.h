// The main encoder's bitrate, following its viewers: the lowest of their
// estimates, between CORVANE_MIN_BITRATE_KBPS (default 300) and
// CORVANE_BITRATE_KBPS, checked a few times a second on the control
// thread. CORVANE_CONGESTION=off keeps the constant rate of old (no
// estimates kept at all). Control thread only, but for the figures.
#pragma once

#include <gst/gst.h>

#include <vector>

#include "rate/viewer_rate.h"

struct RateControl {
  bool enabled = true;
  RateLimits limits = {300, 4000};
  uint32_t media_ssrc = 0;
  GstElement* encoder = nullptr;
  GSource* tick = nullptr;
  std::vector<ViewerRate*> viewers;  // a reference each
  int encoder_target_kbps = 0;       // what the encoder was last told
};

// Reads the settings; max_kbps is CORVANE_BITRATE_KBPS. The encoder is
// the media path's vp8enc (a reference is taken). Null (and a log line)
// for a setting that does not read.
RateControl* rate_control_new(int max_kbps, GstElement* encoder, uint32_t media_ssrc);
// Starts following on the calling thread's context (the control thread's).
void rate_control_start(RateControl* rc, GMainContext* context);
void rate_control_free(RateControl* rc);

// A new peer of the main encoder: its estimate, attached to its webrtcbin
// (null with congestion control off). The caller holds a reference, which
// rate_control_remove drops.
ViewerRate* rate_control_add(RateControl* rc, GstElement* webrtc, GstElement* rtpbin);
void rate_control_remove(RateControl* rc, ViewerRate* rate);
// What the publisher's transceiver offers beside the codec: REMB, the
// SFU's bitrate for it, when congestion control is on. Viewers are not
// offered it: Chromium's figure follows what arrives, and on a flat
// picture it sank to the floor with no congestion anywhere (and, on a
// loaded machine, below what did arrive), dragging every viewer's
// picture down with it. A viewer that sends REMB anyway is heard.
void rate_control_announce(const RateControl* rc, GstCaps* codec);

// The figures: ,"estimate_kbps":N,"layer":"full","feedback":"twcc" for a
// viewer, ,"encoder_target_kbps":N,"low_target_kbps":0 at the top.
void rate_control_describe_viewer(ViewerRate* rate, int max_kbps, GString* json);
void rate_control_describe(const RateControl* rc, GString* json);
