// The delay-based half of the congestion estimate, last step: a rate that
// the detector's verdicts drive up and down. It grows while the link is
// normal (by 8 % a second while far from the rate where congestion last
// set in, by about a packet per round trip near it), drops to 85 % of
// what actually arrived when the link is over-used, and holds while the
// queue drains.
#pragma once

#include <stdint.h>

#include "congestion/overuse_detector.h"

enum class RateControlState { kHold, kIncrease, kDecrease };

struct AimdRateControl {
  double rate_bps = 0;
  double min_bps = 0;
  double max_bps = 0;
  RateControlState state = RateControlState::kIncrease;
  int64_t last_update_us = -1;
  int64_t last_decrease_us = -1;
  // The incoming rate at past decreases (a running mean and variance, in
  // bit/s): where congestion set in last time. Mean -1 while unknown.
  double congestion_mean_bps = -1;
  double congestion_variance = 0;
};

void aimd_init(AimdRateControl* c, double start_bps, double min_bps, double max_bps);
// One step: the detector's verdict, the rate that reached the receiver
// over the last half second (0 when not known yet) and the round trip.
// Returns the new rate.
double aimd_update(AimdRateControl* c, BandwidthUsage usage, double incoming_bps, int64_t rtt_ms,
                   int64_t now_us);
