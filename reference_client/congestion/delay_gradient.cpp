#include "congestion/delay_gradient.h"

#include <math.h>

namespace {

// Packets sent within this of a group's first belong to it: a frame's
// packets leave together and are one group.
constexpr int64_t kBurstUs = 5000;
// How much of each new delay the smoothed curve takes.
constexpr double kSmoothing = 0.9;
// The slope (ms of delay per ms) becomes the detector's input times the
// groups it stands on, up to kMaxDeltas, and this gain: a slope of 0.05
// (a link 5 % too narrow) over a full window is then 12 ms, the
// detector's starting threshold.
constexpr int kMaxDeltas = 60;
constexpr double kTrendGain = 4.0;

double slope(const DelayGradient* g) {
  const int n = g->point_count;
  double mean_x = 0, mean_y = 0;
  for (int i = 0; i < n; ++i) {
    mean_x += g->points_x[i];
    mean_y += g->points_y[i];
  }
  mean_x /= n;
  mean_y /= n;
  double num = 0, den = 0;
  for (int i = 0; i < n; ++i) {
    num += (g->points_x[i] - mean_x) * (g->points_y[i] - mean_y);
    den += (g->points_x[i] - mean_x) * (g->points_x[i] - mean_x);
  }
  return den > 0 ? num / den : 0;
}

void trend_update(DelayGradient* g, double variation_ms, int64_t arrival_us) {
  if (g->first_arrival_us < 0) g->first_arrival_us = arrival_us;
  g->accumulated_ms += variation_ms;
  g->smoothed_ms = kSmoothing * g->smoothed_ms + (1 - kSmoothing) * g->accumulated_ms;
  g->points_x[g->next_point] = (arrival_us - g->first_arrival_us) / 1000.0;
  g->points_y[g->next_point] = g->smoothed_ms;
  g->next_point = (g->next_point + 1) % kTrendWindow;
  if (g->point_count < kTrendWindow) ++g->point_count;
  if (g->deltas < kMaxDeltas) ++g->deltas;
  // Until the window is full the slope rests on too few points to mean
  // anything: the previous estimate stands.
  if (g->point_count == kTrendWindow) g->estimate_ms = slope(g) * g->deltas * kTrendGain;
}

}  // namespace

bool delay_gradient_add(DelayGradient* g, int64_t send_us, int64_t arrival_us, GradientSample* sample) {
  PacketGroup& cur = g->current;
  if (!cur.open) {
    cur = PacketGroup{send_us, send_us, arrival_us, true};
    return false;
  }
  if (g->previous.open && arrival_us < g->previous.last_arrival_us) return false;
  if (send_us - cur.first_send_us <= kBurstUs) {
    if (send_us > cur.last_send_us) cur.last_send_us = send_us;
    if (arrival_us > cur.last_arrival_us) cur.last_arrival_us = arrival_us;
    return false;
  }
  // A packet sent later that arrives within a burst of the group's last,
  // and earlier than the sending gap would make it, was held up with the
  // group on the way (a queue releasing several at once): it belongs to it.
  const int64_t arrival_gap = arrival_us - cur.last_arrival_us;
  const int64_t send_gap = send_us - cur.last_send_us;
  if (arrival_gap < kBurstUs && arrival_gap - send_gap < 0) {
    cur.last_send_us = send_us;
    if (arrival_us > cur.last_arrival_us) cur.last_arrival_us = arrival_us;
    return false;
  }
  bool produced = false;
  if (g->previous.open) {
    const double departure_ms = (cur.last_send_us - g->previous.last_send_us) / 1000.0;
    const double arrival_ms = (cur.last_arrival_us - g->previous.last_arrival_us) / 1000.0;
    const double variation = arrival_ms - departure_ms;
    trend_update(g, variation, cur.last_arrival_us);
    *sample = GradientSample{variation, g->estimate_ms, cur.last_arrival_us};
    produced = true;
  }
  g->previous = cur;
  cur = PacketGroup{send_us, send_us, arrival_us, true};
  return produced;
}
