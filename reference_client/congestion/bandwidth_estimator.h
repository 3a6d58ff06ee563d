// A viewer's congestion estimate, after Google Congestion Control: the
// lower of a delay-based rate (from the one-way delay's trend, or the
// viewer's own figure when it sends one in REMB) and a loss-based rate.
// Plain C++, fed by whoever reads the viewer's feedback; times in
// microseconds on any monotonic clock, the same one for every call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>

#include "congestion/aimd_rate_control.h"
#include "congestion/delay_gradient.h"
#include "congestion/loss_based_control.h"
#include "congestion/overuse_detector.h"

// One packet of a transport-wide feedback report: when this side sent it
// (its own clock), when the viewer received it (the viewer's clock, only
// differences between packets matter) or that it did not, and its size.
struct PacketFeedback {
  int64_t send_us;
  int64_t arrival_us;
  bool received;
  int size_bytes;
  // A packet of the stream itself, not a resend or a probe: only its loss
  // is the stream's.
  bool media = true;
};

struct BandwidthEstimator {
  double min_bps = 0;
  double max_bps = 0;
  int64_t rtt_ms = 100;
  DelayGradient gradient;
  OveruseDetector detector;
  AimdRateControl delay_based;
  LossBasedControl loss_based;
  // Received packets of the last half second, by arrival (viewer's clock).
  std::deque<PacketFeedback> arrivals;
  int64_t arrival_bytes = 0;
  // Loss counted over the feedback since the last loss step.
  int64_t loss_window_start_us = -1;
  int window_sent = 0;
  int window_lost = 0;
  // When the first packet after the window's first loss arrived (the
  // viewer's clock; -1 before one has), and so when the flood under way
  // began.
  int64_t window_first_loss_us = -1;
  bool awaiting_after_loss = false;
  int64_t flood_from_us = -1;
  // Which feedback the viewer gives: transport-wide reports make the
  // delay-based rate here; without them, its REMB figure stands in.
  int64_t last_transport_feedback_us = -1;
  double receiver_estimate_bps = -1;
  // From a report that found the link flooded until packets get through
  // again: what the viewer lost meanwhile broke its picture, and only a
  // keyframe mends it.
  bool flooded = false;
  int flood_sent = 0;
  int flood_lost = 0;
  bool keyframe_due = false;
  // Probe packets sent and lost since the last verdict, and since when
  // probes have been asked for and none has come (-1: not so).
  int probe_sent = 0;
  int probe_lost = 0;
  int64_t probes_missing_since_us = -1;
};

void estimator_init(BandwidthEstimator* e, double start_bps, double min_bps, double max_bps);
// A transport-wide congestion control report, its packets in the order
// they were sent.
void estimator_on_transport_feedback(BandwidthEstimator* e, int64_t now_us, const PacketFeedback* packets,
                                     size_t count);
// The viewer's own estimate (REMB), and what this side sent it over the
// last second or so (0: not known). A receiver's estimate stays within
// half as much again as what arrives, so while the stream needs less than
// the link carries (a still or flat picture) REMB reads low without any
// congestion: a figure lowers the limit only when it is below what is
// being sent (so never while that is not known); any figure above the
// limit raises it.
void estimator_on_receiver_estimate(BandwidthEstimator* e, double bps, double sent_bps);
// The fraction lost from a receiver report. Transport-wide reports count
// loss themselves; a receiver report's loss counts only without them.
void estimator_on_loss_report(BandwidthEstimator* e, int64_t now_us, double fraction_lost);
void estimator_on_rtt(BandwidthEstimator* e, int64_t rtt_ms);
// Whether the viewer needs a keyframe: a flood of the link has just
// ended. True once per flood.
bool estimator_take_keyframe_due(BandwidthEstimator* e);
double estimator_target_bps(const BandwidthEstimator* e);
// Whether the sender can send probes (resends of packets the viewer has),
// marked in the feedback as not media. Asked for and not seen in the
// feedback for 2 s, the estimate does without them.
void estimator_set_can_probe(BandwidthEstimator* e, bool can);
// What the link is to carry in all, media and probes, while the estimate
// tests a line above the media's rate; 0 when it is not probing.
double estimator_probe_bps(const BandwidthEstimator* e);
