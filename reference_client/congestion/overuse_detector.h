// The delay-based half of the congestion estimate, second step: the
// filtered delay gradient against a threshold that adapts to it, so that
// the estimate neither starves beside loss-based flows (which fill queues
// and would keep a fixed threshold exceeded) nor misses a queue that
// builds.
#pragma once

#include <stdint.h>

enum class BandwidthUsage { kNormal, kOveruse, kUnderuse };

struct OveruseDetector {
  double threshold_ms = 12.5;
  int64_t last_update_us = -1;
  int64_t over_since_us = -1;  // when the estimate last went above the threshold, -1 while below
  double previous_estimate_ms = 0;
  BandwidthUsage state = BandwidthUsage::kNormal;
};

// Takes the estimate m after a group that arrived at arrival_us; returns
// the link's state as it stands.
BandwidthUsage overuse_detector_update(OveruseDetector* d, double estimate_ms, int64_t arrival_us);
