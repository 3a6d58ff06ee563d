#include "congestion/bandwidth_estimator.h"

#include <math.h>

#include <algorithm>

namespace {

constexpr int64_t kRateWindowUs = 500000;
// A loss step needs this much feedback behind it: a fraction over a few
// packets is noise (at 5 % random loss, one window of 25 packets in seven
// shows more than 10 %), and a step a report would grow the loss-based
// rate by 5 % every few tens of milliseconds.
constexpr int64_t kLossWindowUs = 250000;
constexpr int kLossWindowPackets = 50;
// Transport-wide reports this recent make the receiver reports' loss and
// the REMB figure redundant.
constexpr int64_t kTransportFeedbackFreshUs = 2000000;

double delay_based_bps(const BandwidthEstimator* e) {
  if (e->last_transport_feedback_us >= 0) return e->delay_based.rate_bps;
  if (e->receiver_estimate_bps > 0) return fmin(fmax(e->receiver_estimate_bps, e->min_bps), e->max_bps);
  return e->max_bps;
}

bool transport_feedback_fresh(const BandwidthEstimator* e, int64_t now_us) {
  return e->last_transport_feedback_us >= 0 &&
         now_us - e->last_transport_feedback_us < kTransportFeedbackFreshUs;
}

double incoming_bps(const BandwidthEstimator* e) {
  if (e->arrivals.size() < 2) return 0;
  const int64_t span = e->arrivals.back().arrival_us - e->arrivals.front().arrival_us;
  // Less than a fifth of the window says little about the rate.
  if (span < kRateWindowUs / 5) return 0;
  return e->arrival_bytes * 8.0 * 1e6 / static_cast<double>(fmax(span, kRateWindowUs / 2));
}

void note_arrival(BandwidthEstimator* e, const PacketFeedback& p) {
  if (!e->arrivals.empty() && p.arrival_us < e->arrivals.back().arrival_us) return;
  e->arrivals.push_back(p);
  e->arrival_bytes += p.size_bytes;
  while (e->arrivals.front().arrival_us < p.arrival_us - kRateWindowUs) {
    e->arrival_bytes -= e->arrivals.front().size_bytes;
    e->arrivals.pop_front();
  }
}

// What arrived over the loss window alone: the half second's rate would
// mix in what arrived before a link narrowed, and a drop would then stop
// short of what the link carries now. The half second's rate stands in
// when the window's arrivals span too little to tell.
double window_bps(const BandwidthEstimator* e) {
  const int64_t span = e->window_last_arrival_us - e->window_first_arrival_us;
  if (e->window_first_arrival_us < 0 || span < kLossWindowUs / 2) return incoming_bps(e);
  return e->window_bytes * 8.0 * 1e6 / static_cast<double>(span);
}

void loss_step(BandwidthEstimator* e, double fraction_lost, double acked_bps, double seconds) {
  loss_based_update(&e->loss_based, fraction_lost, delay_based_bps(e), e->min_bps, acked_bps, seconds);
}

}  // namespace

void estimator_init(BandwidthEstimator* e, double start_bps, double min_bps, double max_bps) {
  *e = BandwidthEstimator{};
  e->min_bps = min_bps;
  e->max_bps = max_bps;
  aimd_init(&e->delay_based, start_bps, min_bps, max_bps);
  e->loss_based.rate_bps = e->delay_based.rate_bps;
}

void estimator_on_transport_feedback(BandwidthEstimator* e, int64_t now_us, const PacketFeedback* packets,
                                     size_t count) {
  e->last_transport_feedback_us = now_us;
  BandwidthUsage usage = e->detector.state;
  for (size_t i = 0; i < count; ++i) {
    const PacketFeedback& p = packets[i];
    ++e->window_sent;
    if (!p.received) {
      ++e->window_lost;
      continue;
    }
    note_arrival(e, p);
    e->window_bytes += p.size_bytes;
    if (e->window_first_arrival_us < 0 || p.arrival_us < e->window_first_arrival_us)
      e->window_first_arrival_us = p.arrival_us;
    e->window_last_arrival_us = std::max(e->window_last_arrival_us, p.arrival_us);
    GradientSample sample;
    if (delay_gradient_add(&e->gradient, p.send_us, p.arrival_us, &sample)) {
      usage = overuse_detector_update(&e->detector, sample.estimate_ms, sample.arrival_us);
    }
  }
  aimd_update(&e->delay_based, usage, incoming_bps(e), e->rtt_ms, now_us);

  if (e->loss_window_start_us < 0) e->loss_window_start_us = now_us;
  if (now_us - e->loss_window_start_us >= kLossWindowUs && e->window_sent >= kLossWindowPackets) {
    loss_step(e, static_cast<double>(e->window_lost) / e->window_sent, window_bps(e),
              (now_us - e->loss_window_start_us) / 1e6);
    e->loss_window_start_us = now_us;
    e->window_sent = 0;
    e->window_lost = 0;
    e->window_bytes = 0;
    e->window_first_arrival_us = -1;
    e->window_last_arrival_us = -1;
  } else if (e->loss_based.rate_bps > delay_based_bps(e)) {
    e->loss_based.rate_bps = delay_based_bps(e);
  }
}

void estimator_on_receiver_estimate(BandwidthEstimator* e, double bps, double sent_bps) {
  // Under what is sent by a tenth: the viewer does not get it all.
  constexpr double kBelowSent = 0.9;
  const double limit = e->receiver_estimate_bps > 0 ? e->receiver_estimate_bps : e->max_bps;
  // Before the sent rate is known nothing can be told: a receiver's first
  // figures start low whatever the link.
  if (bps >= limit || (sent_bps > 0 && bps < kBelowSent * sent_bps)) e->receiver_estimate_bps = bps;
}

void estimator_on_loss_report(BandwidthEstimator* e, int64_t now_us, double fraction_lost) {
  if (transport_feedback_fresh(e, now_us)) return;
  // Receiver reports come about once a second.
  loss_step(e, fraction_lost, 0, 1.0);
}

void estimator_on_rtt(BandwidthEstimator* e, int64_t rtt_ms) {
  if (rtt_ms > 0) e->rtt_ms = rtt_ms;
}

double estimator_target_bps(const BandwidthEstimator* e) {
  return fmin(fmax(fmin(delay_based_bps(e), e->loss_based.rate_bps), e->min_bps), e->max_bps);
}
