// The delay-based half of the congestion estimate, first step: packets
// grouped by when they were sent, the change in one-way delay from one
// group to the next, and the trend of that delay over the last groups.
// Sender and receiver clocks are never compared, only their differences,
// so neither needs to be synchronised with the other.
//
// The trend is a least-squares slope over a window of groups, not the
// scalar Kalman filter of the original design: with one group a frame (a
// frame's packets leave together), a link 20 % too narrow adds only 6 ms
// of delay per group, below the detector's floor, so the filtered
// gradient saw a queue only once it was hundreds of milliseconds long and
// the router was dropping. The slope, scaled by the number of groups it
// stands on, shows a few per cent of over-use.
#pragma once

#include <stdint.h>

// One group: the packets sent within kBurstUs of the group's first.
struct PacketGroup {
  int64_t first_send_us = 0;
  int64_t last_send_us = 0;
  int64_t last_arrival_us = 0;
  bool open = false;
};

constexpr int kTrendWindow = 20;

struct DelayGradient {
  PacketGroup current;
  PacketGroup previous;
  // The delay added since the first group (ms), smoothed, against the
  // groups' arrival (ms since the first): the last kTrendWindow of them.
  int64_t first_arrival_us = -1;
  double accumulated_ms = 0;
  double smoothed_ms = 0;
  double points_x[kTrendWindow] = {};
  double points_y[kTrendWindow] = {};
  int point_count = 0;
  int next_point = 0;
  int deltas = 0;  // groups seen, up to a cap
  double estimate_ms = 0;
};

// What one finished group contributes: the delay variation d and the
// estimate m after it (the trend, scaled to the detector's threshold),
// and when it arrived.
struct GradientSample {
  double variation_ms;
  double estimate_ms;
  int64_t arrival_us;
};

// Adds one received packet, in the order the packets were sent. True when
// it closed a group and *sample holds that group's figures. A packet that
// arrives before the previous group's last one was reordered on the way,
// and is left out.
bool delay_gradient_add(DelayGradient* g, int64_t send_us, int64_t arrival_us, GradientSample* sample);
