#include "congestion/loss_based_control.h"

#include <math.h>

#include <algorithm>

namespace {

constexpr double kBelowAcked = 0.85;
constexpr double kMaxOverAcked = 1.5;
constexpr double kGrowth = 1.05;
constexpr double kGrowthNearFull = 1.02;
constexpr double kGrowthWidened = 1.25;
// For this long after a drop the rate stays just under where the link was
// full: every step over that line costs a viewer frames (a policer's
// loss comes all at once, and breaks every frame until a keyframe), so it
// is tried again only now and then.
// Only after a drop for heavy loss: a little random loss (a wireless
// link) now and then shows over a tenth in one report, and holding after
// each of those would bring the rate down step by step.
constexpr double kHoldSeconds = 8.0;
constexpr double kUnderFull = 0.9;
// At or above where the link was full, for this long without loss: it
// has widened.
constexpr double kClearSeconds = 5.0;
// Well above the line: a link read a little low carries a little more
// than the line without having widened.
constexpr double kWidenedOver = 1.1;
// A flood's own tail: the sender is still coming down, and the flood
// takes care of it.
constexpr double kFloodTailSeconds = 1.0;

// A line that a flood found is tested with probes, the media brought to
// 0.85 of it meanwhile: a policer whose bucket refills between frames
// takes each frame whole and drops only the probes behind it.
// The probes bring the whole to twice the line: a line read low (the
// link's own rate a fifth above it) is still passed by three fifths, so
// that the policer's saved-up burst is spent well within the 5 s that
// tell a widened link. nftables keeps a second of its rate and the burst
// on top: 1.85 s of a 300 kbit/s cap with 32 kB, which 1.6 times a line
// read low passed for 6 s, and the media then flooded it.
// They get there over 2 s, from the line up: over a drop-tail queue they
// fill it by what they add, and the delay that shows it (and ends them)
// takes a few reports to tell.
constexpr double kUnderProbe = 0.85;
constexpr double kProbeOver = 2.0;
constexpr double kProbeRampSeconds = 2.0;

bool probing_line(const LossBasedControl* c) {
  return c->can_probe && c->line_from_flood && c->full_at_bps >= 0;
}

bool probe_rising(const LossBasedControl* c) {
  return probing_line(c) && c->since_heavy_drop_seconds < kHoldSeconds + kProbeRampSeconds;
}

// The growths are per half second; a longer report grows by as much as
// that many half seconds would, up to two seconds' worth.
double grown(const LossBasedControl* c, double seconds) {
  const double halves = fmin(fmax(seconds, 0.0), 2.0) / 0.5;
  double growth = kGrowthNearFull;
  if (c->full_at_bps < 0) {
    growth = kGrowthWidened;
  } else if (c->rate_bps < kBelowAcked * c->full_at_bps) {
    growth = kGrowth;
  }
  const double rate = c->rate_bps * pow(growth, halves);
  // Under the hold's cap between probes (the bucket is full then, and
  // takes a frame's swings), and down to make room while they run.
  if (probing_line(c))
    return fmin(rate,
                (c->since_heavy_drop_seconds < kHoldSeconds ? kUnderFull : kUnderProbe) * c->full_at_bps);
  if (c->full_at_bps >= 0 && c->since_heavy_drop_seconds < kHoldSeconds)
    return fmin(rate, fmax(c->rate_bps, kUnderFull * c->full_at_bps));
  return rate;
}

}  // namespace

double loss_based_probe_bps(const LossBasedControl* c) {
  if (!probing_line(c) || c->since_heavy_drop_seconds < kHoldSeconds) return 0;
  const double ramp = fmin(1.0, (c->since_heavy_drop_seconds - kHoldSeconds) / kProbeRampSeconds);
  return (1 + (kProbeOver - 1) * ramp) * c->full_at_bps;
}

void loss_based_probe_failed(LossBasedControl* c) {
  if (loss_based_probe_bps(c) <= 0) return;
  c->since_heavy_drop_seconds = 0;
  c->clear_seconds = 0;
}

double loss_based_update(LossBasedControl* c, double fraction_lost, double ceiling_bps, double min_bps,
                         double acked_bps, double seconds) {
  c->since_heavy_drop_seconds += seconds;
  if (fraction_lost > kFloodedLoss) c->since_heavy_drop_seconds = 0;
  // A flood goes on while over a tenth is lost: the sender takes a moment
  // to come down, and the link loses less as it does.
  const bool flooded =
      acked_bps > 0 && (fraction_lost > kFloodedLoss || (c->flood_reports > 0 && fraction_lost > 0.10));
  if (!flooded) c->flood_reports = 0;
  if (flooded) {
    // Straight down to what gets through, not by steps while the link
    // goes on breaking every frame. What gets through is the median of
    // the flood's last reports: a short report reads a link a fifth high
    // or low, and the least of several would stop far below it. Once
    // there are more, not the first: it reads arrivals from before the
    // flood.
    if (c->flood_reports == 0) c->before_flood_bps = c->rate_bps;
    if (c->flood_reports == 1) c->flood_readings = 0;  // the first one goes
    c->flood_acked_bps[c->flood_readings++ % kFloodReadings] = acked_bps;
    ++c->flood_reports;
    const int n = std::min(c->flood_readings, kFloodReadings);
    double sorted[kFloodReadings];
    // Sorted by insertion: GCC 12 takes std::sort on five for a read past
    // the array (-Warray-bounds).
    for (int i = 0; i < n; ++i) {
      int j = i;
      for (; j > 0 && sorted[j - 1] > c->flood_acked_bps[i]; --j) sorted[j] = sorted[j - 1];
      sorted[j] = c->flood_acked_bps[i];
    }
    const double median = n % 2 == 1 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
    c->rate_bps = fmin(c->before_flood_bps, kBelowAcked * median);
    c->full_at_bps = median;
    c->line_from_flood = true;
    c->clear_seconds = 0;
  } else if (fraction_lost >= 0.02 && c->line_from_flood && acked_bps > 0 &&
             c->since_heavy_drop_seconds >= kFloodTailSeconds && c->rate_bps >= kUnderFull * c->full_at_bps) {
    // Back at a line that a flood found, and losing there: the line
    // holds. Under it again at once and hold, rather than stay over it
    // with every report losing a little (held there, each loss breaks a
    // frame). The line only ever rises here: what arrives over a few per
    // cent of random loss is that much less than was sent, and lowering
    // the line to it each time would bring the rate down step by step.
    c->full_at_bps = fmax(c->full_at_bps, acked_bps);
    c->rate_bps = fmin(c->rate_bps, kBelowAcked * c->full_at_bps);
    c->since_heavy_drop_seconds = 0;
    c->clear_seconds = 0;
  } else if (fraction_lost > 0.10) {
    const double floor_bps = fmin(c->rate_bps, kBelowAcked * acked_bps);
    c->rate_bps = fmax(c->rate_bps * (1.0 - 0.5 * fraction_lost), floor_bps);
    if (acked_bps > 0) c->full_at_bps = acked_bps;
    c->clear_seconds = 0;
  } else if (fraction_lost >= 0.02) {
    c->clear_seconds = 0;
  } else {
    // Without a break: a reading of what arrived swings by a tenth or so
    // from report to report, and over a long enough time one above the
    // line now and then would add up to the link having widened.
    // Probes count once they have reached their full rate: on the way up
    // a line read low passes them while a policer's bucket lasts.
    if (c->full_at_bps >= 0)
      c->clear_seconds =
          acked_bps >= kWidenedOver * c->full_at_bps && !probe_rising(c) ? c->clear_seconds + seconds : 0;
    if (c->full_at_bps >= 0 && c->clear_seconds >= kClearSeconds) {
      c->full_at_bps = -1;
      c->line_from_flood = false;
      c->clear_seconds = 0;
    }
    double rate = grown(c, seconds);
    if (acked_bps > 0) rate = fmin(rate, fmax(c->rate_bps, kMaxOverAcked * acked_bps + 10000));
    c->rate_bps = rate;
  }
  c->rate_bps = fmax(fmin(c->rate_bps, ceiling_bps), min_bps);
  return c->rate_bps;
}
