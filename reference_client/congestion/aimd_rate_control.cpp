#include "congestion/aimd_rate_control.h"

#include <math.h>

namespace {

constexpr double kBeta = 0.85;
constexpr double kEta = 1.08;
// Never more than this times what reached the receiver: an encoder that
// needs less than its target would otherwise let the rate climb to where
// it means nothing, and the first big frame would then flood the link.
constexpr double kMaxOverIncoming = 1.5;
constexpr double kMtuBits = 1200 * 8;
constexpr double kFps = 30;
// How much the running figures of past congestion move per decrease.
constexpr double kSmoothing = 0.95;

void change_state(AimdRateControl* c, BandwidthUsage usage) {
  switch (usage) {
    case BandwidthUsage::kOveruse: c->state = RateControlState::kDecrease; break;
    case BandwidthUsage::kNormal:
      if (c->state == RateControlState::kHold) c->state = RateControlState::kIncrease;
      break;
    case BandwidthUsage::kUnderuse:
      // The queue is draining: let it empty before sending more.
      c->state = RateControlState::kHold;
      break;
  }
}

double congestion_sigma(const AimdRateControl* c) {
  // A floor of 5 %: after a single decrease the variance is still 0, and a
  // rate that is merely close would count as a new level.
  return fmax(sqrt(c->congestion_variance), 0.05 * c->congestion_mean_bps);
}

void note_congestion(AimdRateControl* c, double incoming_bps) {
  if (c->congestion_mean_bps < 0) {
    c->congestion_mean_bps = incoming_bps;
    c->congestion_variance = 0;
    return;
  }
  const double deviation = incoming_bps - c->congestion_mean_bps;
  c->congestion_mean_bps = kSmoothing * c->congestion_mean_bps + (1 - kSmoothing) * incoming_bps;
  c->congestion_variance = kSmoothing * c->congestion_variance + (1 - kSmoothing) * deviation * deviation;
}

double increase(AimdRateControl* c, double incoming_bps, int64_t rtt_ms, double since_ms) {
  if (incoming_bps > 0 && c->congestion_mean_bps >= 0 &&
      incoming_bps > c->congestion_mean_bps + 3 * congestion_sigma(c)) {
    // Well past where congestion set in before: the path has changed.
    c->congestion_mean_bps = -1;
  }
  const bool near_congestion = incoming_bps > 0 && c->congestion_mean_bps >= 0 &&
                               fabs(incoming_bps - c->congestion_mean_bps) <= 3 * congestion_sigma(c);
  if (!near_congestion) return c->rate_bps * pow(kEta, fmin(since_ms / 1000.0, 1.0));
  const double response_ms = 100.0 + static_cast<double>(rtt_ms);
  const double alpha = 0.5 * fmin(since_ms / response_ms, 1.0);
  const double frame_bits = c->rate_bps / kFps;
  const double packets_per_frame = ceil(frame_bits / kMtuBits);
  const double packet_bits = frame_bits / packets_per_frame;
  return c->rate_bps + fmax(1000.0, alpha * packet_bits);
}

}  // namespace

void aimd_init(AimdRateControl* c, double start_bps, double min_bps, double max_bps) {
  *c = AimdRateControl{};
  c->min_bps = min_bps;
  c->max_bps = max_bps;
  c->rate_bps = fmin(fmax(start_bps, min_bps), max_bps);
}

double aimd_update(AimdRateControl* c, BandwidthUsage usage, double incoming_bps, int64_t rtt_ms,
                   int64_t now_us) {
  const double since_ms = c->last_update_us < 0 ? 0 : (now_us - c->last_update_us) / 1000.0;
  c->last_update_us = now_us;
  change_state(c, usage);
  double rate = c->rate_bps;
  switch (c->state) {
    case RateControlState::kHold: break;
    case RateControlState::kIncrease:
      rate = increase(c, incoming_bps, rtt_ms, since_ms);
      if (incoming_bps > 0) rate = fmin(rate, fmax(c->rate_bps, kMaxOverIncoming * incoming_bps + 10000));
      break;
    case RateControlState::kDecrease: {
      // Once per response time at most: the rate that arrives lags the
      // decrease by a round trip, and a second decrease on the old figure
      // would cut twice for one congestion.
      const bool recent = c->last_decrease_us >= 0 && now_us - c->last_decrease_us < (100 + rtt_ms) * 1000;
      if (!recent) {
        const double base = incoming_bps > 0 ? incoming_bps : c->rate_bps;
        rate = fmin(kBeta * base, c->rate_bps);
        if (incoming_bps > 0) note_congestion(c, incoming_bps);
        c->last_decrease_us = now_us;
      }
      c->state = RateControlState::kHold;
      break;
    }
  }
  c->rate_bps = fmin(fmax(rate, c->min_bps), c->max_bps);
  return c->rate_bps;
}
