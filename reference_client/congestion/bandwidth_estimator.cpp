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
// A flood shows sooner: a third of 25 packets lost over a tenth of a
// second is not random loss (at 10 %, one such window in a hundred), nor
// is two fifths of one report of 20 or more (at 10 %, one in ten
// thousand). The report alone shows it before the clean packets ahead
// of it in the window have been outweighed.
constexpr int64_t kFloodWindowUs = 100000;
constexpr int kFloodWindowPackets = 25;
constexpr double kFloodWindowLoss = 1.0 / 3;
constexpr int kFloodReportPackets = 20;
constexpr double kFloodReportLoss = 0.4;
// A flood is over once this many packets in a row have come with at most
// one lost.
constexpr int kFloodOverPackets = 20;
// Probes that lose more than this, over at least this many (a tenth of a
// second of them at a 300 kbit/s line), find the line still there.
constexpr int kProbeVerdictPackets = 10;
constexpr double kProbeLoss = 0.05;
constexpr int64_t kProbesMissingUs = 2000000;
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

// What arrived over the last quarter second: the half second's rate would
// mix in more of what arrived before a link narrowed, and a drop would
// then stop short of what the link carries now. A shorter span (a report
// of a tenth of a second) reads the viewer's clock too closely: packets
// that it takes in at once look like a link several times as wide.
double window_bps(const BandwidthEstimator* e, int64_t from_us = -1) {
  if (e->arrivals.size() < 2) return 0;
  // Packets come a frame at a time: from the first frame's arrival to the
  // last's is as many frames' time as the frames before the last, so the
  // last one's packets (all that came within a few milliseconds of the
  // last) do not count.
  constexpr int64_t kBurstUs = 2000;
  const int64_t last = e->arrivals.back().arrival_us;
  int64_t bytes = 0;
  int64_t first = last;
  const int64_t since = std::max(last - kLossWindowUs, from_us);
  for (auto it = e->arrivals.rbegin(); it != e->arrivals.rend() && it->arrival_us >= since; ++it) {
    if (it->arrival_us >= last - kBurstUs) continue;
    bytes += it->size_bytes;
    first = it->arrival_us;
  }
  // A flood's own arrivals: a tenth of a second of them, not the
  // quarter's half (a report of a tenth reads the viewer's clumps, but the
  // flood's line is the median of several).
  if (from_us >= 0 && last - first < kFloodWindowUs) return window_bps(e);
  if (from_us < 0 && last - first < kLossWindowUs / 2) return incoming_bps(e);
  return bytes * 8.0 * 1e6 / static_cast<double>(last - first);
}

// Packets are getting through again after a flood.
void watch_flood(BandwidthEstimator* e, int sent, int lost) {
  if (!e->flooded) return;
  e->flood_sent += sent;
  e->flood_lost += lost;
  if (e->flood_sent < kFloodOverPackets) return;
  if (e->flood_lost <= 1) {
    e->flooded = false;
    e->keyframe_due = true;
  }
  e->flood_sent = 0;
  e->flood_lost = 0;
}

// Probes asked for that never show in the feedback (a sender whose
// resends go nowhere): the line is then tried with the media again, or
// the rate would stay under it for good.
void watch_probes_arrive(BandwidthEstimator* e, int64_t now_us, bool probes_in_report) {
  if (loss_based_probe_bps(&e->loss_based) <= 0 || probes_in_report) {
    e->probes_missing_since_us = -1;
  } else if (e->probes_missing_since_us < 0) {
    e->probes_missing_since_us = now_us;
  } else if (now_us - e->probes_missing_since_us > kProbesMissingUs) {
    e->loss_based.can_probe = false;
  }
}

void loss_step(BandwidthEstimator* e, double fraction_lost, double acked_bps, double seconds) {
  if (fraction_lost > kFloodedLoss) {
    e->flooded = true;
    e->flood_sent = 0;
    e->flood_lost = 0;
  }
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
  int lost = 0;
  size_t media_count = 0;
  for (size_t i = 0; i < count; ++i) {
    const PacketFeedback& p = packets[i];
    if (!p.media) {
      ++e->probe_sent;
      if (!p.received) {
        ++e->probe_lost;
        continue;
      }
      note_arrival(e, p);
      continue;
    }
    ++media_count;
    ++e->window_sent;
    if (!p.received) {
      ++e->window_lost;
      ++lost;
      if (e->window_first_loss_us < 0) e->awaiting_after_loss = true;
      continue;
    }
    note_arrival(e, p);
    if (e->awaiting_after_loss) {
      e->window_first_loss_us = p.arrival_us;
      e->awaiting_after_loss = false;
    }
    GradientSample sample;
    if (delay_gradient_add(&e->gradient, p.send_us, p.arrival_us, &sample)) {
      usage = overuse_detector_update(&e->detector, sample.estimate_ms, sample.arrival_us);
    }
  }
  aimd_update(&e->delay_based, usage, incoming_bps(e), e->rtt_ms, now_us);
  watch_flood(e, static_cast<int>(media_count), lost);
  // A queue that the probes build is a line too: they end at once, where
  // a drop-tail queue they filled would drop the media with them.
  if (usage == BandwidthUsage::kOveruse) loss_based_probe_failed(&e->loss_based);
  watch_probes_arrive(e, now_us, media_count < count);
  if (e->probe_sent >= kProbeVerdictPackets) {
    if (e->probe_lost > kProbeLoss * e->probe_sent) loss_based_probe_failed(&e->loss_based);
    e->probe_sent = 0;
    e->probe_lost = 0;
  }

  if (e->loss_window_start_us < 0) e->loss_window_start_us = now_us;
  const int64_t elapsed = now_us - e->loss_window_start_us;
  const bool full_window = elapsed >= kLossWindowUs && e->window_sent >= kLossWindowPackets;
  const bool flood_in_window = elapsed >= kFloodWindowUs && e->window_sent >= kFloodWindowPackets &&
                               e->window_lost > kFloodWindowLoss * e->window_sent;
  const bool flood_in_report =
      media_count >= kFloodReportPackets && lost > kFloodReportLoss * static_cast<double>(media_count);
  if (full_window || flood_in_window || flood_in_report) {
    double fraction = static_cast<double>(e->window_lost) / e->window_sent;
    if (flood_in_report) fraction = std::max(fraction, static_cast<double>(lost) / media_count);
    // In a flood, what arrived counts from its start, once that has gone
    // on long enough to tell: the arrivals from before it are the link as
    // it was, and a flood that the sender soon ends has only its first
    // reports, whose quarter seconds are mostly from before. (Outside a
    // flood flood_from_us is -1.)
    if (e->loss_based.flood_reports == 0 && fraction > kFloodedLoss)
      e->flood_from_us = e->window_first_loss_us;
    loss_step(e, fraction, window_bps(e, e->flood_from_us), (now_us - e->loss_window_start_us) / 1e6);
    if (e->loss_based.flood_reports == 0) e->flood_from_us = -1;
    e->loss_window_start_us = now_us;
    e->window_sent = 0;
    e->window_lost = 0;
    e->window_first_loss_us = -1;
    e->awaiting_after_loss = false;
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

bool estimator_take_keyframe_due(BandwidthEstimator* e) {
  const bool due = e->keyframe_due;
  e->keyframe_due = false;
  return due;
}

void estimator_on_rtt(BandwidthEstimator* e, int64_t rtt_ms) {
  if (rtt_ms > 0) e->rtt_ms = rtt_ms;
}

void estimator_set_can_probe(BandwidthEstimator* e, bool can) { e->loss_based.can_probe = can; }

double estimator_probe_bps(const BandwidthEstimator* e) {
  if (e->flooded) return 0;
  return loss_based_probe_bps(&e->loss_based);
}

double estimator_target_bps(const BandwidthEstimator* e) {
  return fmin(fmax(fmin(delay_based_bps(e), e->loss_based.rate_bps), e->min_bps), e->max_bps);
}
