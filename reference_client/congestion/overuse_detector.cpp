#include "congestion/overuse_detector.h"

#include <math.h>

namespace {

// The estimate must stay above the threshold this long, and still be
// rising, before the link counts as over-used: one late group is noise.
constexpr int64_t kOveruseTimeUs = 10000;
// The threshold follows |m| up fast and down slowly.
constexpr double kGainUp = 0.01;
constexpr double kGainDown = 0.00018;
// A jump in m this far above the threshold (a delay spike, a rerouting)
// does not pull the threshold up.
constexpr double kSpikeMs = 15.0;
constexpr double kMinThresholdMs = 6.0;
constexpr double kMaxThresholdMs = 600.0;
// The update's time step is capped, so that a pause in the feedback does
// not throw the threshold to |m| in one step.
constexpr double kMaxStepMs = 100.0;

void adapt_threshold(OveruseDetector* d, double estimate_ms, int64_t arrival_us) {
  const double magnitude = fabs(estimate_ms);
  if (d->last_update_us < 0) d->last_update_us = arrival_us;
  const double step_ms = fmin(fmax((arrival_us - d->last_update_us) / 1000.0, 0.0), kMaxStepMs);
  d->last_update_us = arrival_us;
  if (magnitude - d->threshold_ms > kSpikeMs) return;
  const double gain = magnitude < d->threshold_ms ? kGainDown : kGainUp;
  d->threshold_ms += step_ms * gain * (magnitude - d->threshold_ms);
  d->threshold_ms = fmin(fmax(d->threshold_ms, kMinThresholdMs), kMaxThresholdMs);
}

}  // namespace

BandwidthUsage overuse_detector_update(OveruseDetector* d, double estimate_ms, int64_t arrival_us) {
  if (estimate_ms > d->threshold_ms) {
    if (d->over_since_us < 0) d->over_since_us = arrival_us;
    if (arrival_us - d->over_since_us >= kOveruseTimeUs && estimate_ms >= d->previous_estimate_ms) {
      d->state = BandwidthUsage::kOveruse;
    }
  } else {
    d->over_since_us = -1;
    d->state = estimate_ms < -d->threshold_ms ? BandwidthUsage::kUnderuse : BandwidthUsage::kNormal;
  }
  d->previous_estimate_ms = estimate_ms;
  adapt_threshold(d, estimate_ms, arrival_us);
  return d->state;
}
