// One peer's congestion estimate, fed from what its webrtcbin hears: the
// transport-wide feedback (rtpsession's RTPTWCCPackets event, which runs
// upstream through an aux sender placed before the session), the REMB
// figure and the receiver reports' loss and round trip. It also decides
// which of the peer's retransmission requests its rtprtxsend answers
// (congestion/retransmit_budget.h), asks it for the probes that the
// estimate wants, resends of packets the peer already has
// (congestion/probe_sender.h), and asks for a keyframe for the peer
// once a flood of its link is over (the frames lost in it cannot be
// mended by resends: far too many, on a link that is full). The feedback
// arrives on webrtcbin's threads; the estimate is read on the control
// thread. Reference counted: the signal handlers and the probe hold
// references, so that a late callback never finds it gone.
#pragma once

#include <gst/gst.h>
#include <stdint.h>

struct ViewerRate;

struct RateLimits {
  int min_kbps;
  int max_kbps;
};

// Starts at the maximum, as the stream did before it adapted.
ViewerRate* viewer_rate_new(const RateLimits& limits, uint32_t media_ssrc);
// Connects to a new webrtcbin (before its descriptions are set: the aux
// sender is asked for when its transport is made) and to its rtpbin.
void viewer_rate_attach(ViewerRate* rate, GstElement* webrtc, GstElement* rtpbin);
ViewerRate* viewer_rate_ref(ViewerRate* rate);
void viewer_rate_unref(ViewerRate* rate);

// Any thread.
int viewer_rate_estimate_kbps(ViewerRate* rate);
// What an encoder may aim at for this peer: the estimate less what the
// resends to it take and the packets' headers.
int viewer_rate_media_kbps(ViewerRate* rate);
// Which feedback the estimate stands on: "twcc", "remb", "loss" or "none".
const char* viewer_rate_feedback(ViewerRate* rate);
