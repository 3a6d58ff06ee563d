// The congestion estimate against a simulated link: a sender that sends
// what the estimate allows, 30 frames a second; a bottleneck of a given
// capacity with a drop-tail queue; random loss; transport-wide feedback
// every 100 ms. The estimate must find the link's rate from below and
// above, keep the queue short, follow a change of capacity, and react to
// loss only when there is a lot of it.
#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "congestion/bandwidth_estimator.h"
#include "congestion/loss_based_control.h"
#include "congestion/media_target.h"
#include "congestion/overuse_detector.h"
#include "congestion/probe_sender.h"

namespace {

constexpr double kMin = 300e3;
constexpr double kMax = 4000e3;
constexpr int64_t kFrameUs = 33333;
constexpr int64_t kFeedbackUs = 100000;
constexpr int kMtu = 1200;
constexpr int64_t kBaseDelayUs = 20000;
constexpr int64_t kMaxQueueUs = 400000;  // a generous router buffer: what a delay-blind sender fills
// The viewer's clock runs far from the sender's: only differences count.
constexpr int64_t kViewerClockOffsetUs = 987654321;

struct Phase {
  double seconds;
  double capacity_bps;  // 0: no bottleneck
  double loss;          // random loss on top, 0..1
  // A policer rather than a queue: what exceeds the capacity (beyond a
  // burst of 32 kB) is dropped at once, so the delay never rises.
  bool policer = false;
  // The policer's bucket, when not 32 kB (nftables keeps a second of its
  // rate on top).
  double bucket_bytes = 0;
};

// How the sender follows the estimate: at once, or the way an encoder
// does, with what the target was this long ago.
struct Sender {
  int64_t lag_us = 0;
  // Whether it sends the probes the estimate asks for (resends of what
  // the viewer has, right behind each frame).
  bool probes = false;
  // The least it is ever told (a viewer's floor is a quarter of the
  // encoder's).
  double min_bps = kMin;
  // It says it can probe, but its probes never reach the link.
  bool probes_vanish = false;
};
constexpr double kPolicerBurstBytes = 32000;

struct Trace {
  std::vector<double> target_bps;   // per feedback
  std::vector<double> queue_ms;     // per feedback, the bottleneck's queue delay
  std::vector<double> phase_end_s;  // when each phase ended
  int keyframes = 0;                // asked for because a flood was over
  std::vector<int> media_lost;      // per feedback, the stream's own packets lost
  int probes_sent = 0;
  int probes_lost = 0;
  double at(double second) const { return target_bps[static_cast<size_t>(second * 1e6 / kFeedbackUs) - 1]; }
  // The mean over [from, to) seconds of a per-feedback figure.
  // The share of [from, to) seconds that a per-feedback figure spent above a line.
  static double share_above(const std::vector<double>& v, double line, double from, double to) {
    int above = 0;
    int n = 0;
    for (size_t i = static_cast<size_t>(from * 10); i < static_cast<size_t>(to * 10) && i < v.size();
         ++i, ++n) {
      above += v[i] > line;
    }
    return n > 0 ? static_cast<double>(above) / n : 0;
  }
  static double mean(const std::vector<double>& v, double from, double to) {
    double sum = 0;
    int n = 0;
    for (size_t i = static_cast<size_t>(from * 10); i < static_cast<size_t>(to * 10) && i < v.size();
         ++i, ++n) {
      sum += v[i];
    }
    return n > 0 ? sum / n : 0;
  }
};

struct InFlight {
  int64_t send_us;
  int64_t resolved_us;  // when the viewer has it, or would have had it when lost
  bool received;
  int size;
  bool media;
};

Trace simulate(double start_bps, const std::vector<Phase>& phases, uint32_t seed = 1, Sender sender = {}) {
  BandwidthEstimator e;
  std::deque<std::pair<int64_t, double>> targets;  // (when, target) for a lagging sender
  double policer_tokens = kPolicerBurstBytes;
  int64_t policer_at = 0;
  estimator_init(&e, start_bps, sender.min_bps, kMax);
  estimator_set_can_probe(&e, sender.probes || sender.probes_vanish);
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(0, 1);
  std::deque<InFlight> pending;
  int64_t link_free_us = 0;  // when the bottleneck finishes what it holds
  int64_t now = 0, next_frame = 0, next_feedback = kFeedbackUs, end = 0;
  Trace trace;
  for (const Phase& phase : phases) {
    end += static_cast<int64_t>(phase.seconds * 1e6);
    for (; now <= end; now = std::min(next_frame, next_feedback)) {
      if (now == next_frame) {
        targets.emplace_back(now, estimator_target_bps(&e));
        while (targets.size() > 1 && targets[1].first <= now - sender.lag_us) targets.pop_front();
        const int media_bytes = static_cast<int>(targets.front().second / 8 / 30);
        const double probe_bps = sender.probes ? estimator_probe_bps(&e) : 0;
        int probe_bytes = std::max(0, static_cast<int>(probe_bps / 8 / 30) - media_bytes);
        int bytes = media_bytes;
        for (int64_t at = now; bytes > 0 || probe_bytes > 0; at += 50) {
          const bool media = bytes > 0;
          const int size = std::min(media ? bytes : probe_bytes, kMtu);
          (media ? bytes : probe_bytes) -= size;
          InFlight p{at, at + kBaseDelayUs, true, size, media};
          if (phase.capacity_bps > 0 && phase.policer) {
            const double bucket = phase.bucket_bytes > 0 ? phase.bucket_bytes : kPolicerBurstBytes;
            policer_tokens =
                std::min(bucket, policer_tokens + phase.capacity_bps / 8 * (at - policer_at) / 1e6);
            policer_at = at;
            if (policer_tokens >= size) {
              policer_tokens -= size;
            } else {
              p.received = false;
            }
          } else if (phase.capacity_bps > 0) {
            const int64_t start = std::max(at, link_free_us);
            if (start - at > kMaxQueueUs) {
              p.received = false;  // the queue is full
            } else {
              link_free_us = start + static_cast<int64_t>(size * 8 * 1e6 / phase.capacity_bps);
              p.resolved_us = link_free_us + kBaseDelayUs;
            }
          }
          if (uniform(random) < phase.loss) p.received = false;
          if (!media) {
            ++trace.probes_sent;
            trace.probes_lost += p.received ? 0 : 1;
          }
          pending.push_back(p);
        }
        next_frame += kFrameUs;
      }
      if (now == next_feedback) {
        std::vector<PacketFeedback> report;
        int media_lost = 0;
        while (!pending.empty() && pending.front().resolved_us <= now) {
          const InFlight& p = pending.front();
          report.push_back({p.send_us, p.resolved_us + kViewerClockOffsetUs, p.received, p.size, p.media});
          media_lost += p.media && !p.received ? 1 : 0;
          pending.pop_front();
        }
        trace.media_lost.push_back(media_lost);
        estimator_on_transport_feedback(&e, now, report.data(), report.size());
        trace.target_bps.push_back(estimator_target_bps(&e));
        trace.keyframes += estimator_take_keyframe_due(&e) ? 1 : 0;
        trace.queue_ms.push_back(std::max<int64_t>(link_free_us - now, 0) / 1000.0);
        next_feedback += kFeedbackUs;
      }
    }
    trace.phase_end_s.push_back(end / 1e6);
  }
  return trace;
}

TEST(CongestionEstimate, StaysWithinItsBoundsEveryStep) {
  for (const Phase& link : {Phase{40, 0, 0}, Phase{40, 100e3, 0}, Phase{40, 1e6, 0.3}}) {
    const Trace t = simulate(kMax, {link});
    for (double bps : t.target_bps) {
      ASSERT_GE(bps, kMin);
      ASSERT_LE(bps, kMax);
    }
  }
}

TEST(CongestionEstimate, ClimbsToTheMaximumOnAFreeLink) {
  const Trace t = simulate(kMin, {{60, 0, 0}});
  EXPECT_EQ(t.at(60), kMax);
}

// The link narrower than the start: the estimate comes down under the
// capacity and settles around it, and the queue it leaves stays short of
// what a sender blind to delay would keep full.
TEST(CongestionEstimate, FindsABottleneckAndKeepsItsQueueShort) {
  struct Case {
    double capacity_bps;
  };
  for (const Case& c : {Case{2.5e6}, Case{1e6}, Case{600e3}}) {
    const Trace t = simulate(kMax, {{60, c.capacity_bps, 0}});
    const double settled = Trace::mean(t.target_bps, 30, 60);
    EXPECT_LT(settled, 1.1 * c.capacity_bps) << c.capacity_bps;
    EXPECT_GT(settled, 0.5 * c.capacity_bps) << c.capacity_bps;
    EXPECT_LT(Trace::mean(t.queue_ms, 30, 60), kMaxQueueUs / 1000.0 / 2) << c.capacity_bps;
  }
}

TEST(CongestionEstimate, FollowsTheCapacityDownAndBackUp) {
  const Trace t = simulate(kMax, {{20, 0, 0}, {30, 1e6, 0}, {60, 0, 0}});
  EXPECT_EQ(t.at(20), kMax);
  EXPECT_LT(t.at(50), 1.1e6);
  EXPECT_EQ(t.at(110), kMax);
}

// Loss alone, on a link with no queue: the delay sees nothing, the loss
// decides. Up to a few per cent is what links show anyway: the rate does
// not come down for it (at 5 % a window now and then shows more than 10 %
// and one shows less than 2 %, so it wanders, but not down), nor is it
// taken for a flood that broke the picture; more than a tenth brings it
// down to the floor.
TEST(CongestionEstimate, ComesDownForHeavyLossOnly) {
  struct Case {
    double loss;
    double start_bps;
    double lowest_bps;
    double highest_bps;
    int most_keyframes;
  };
  for (const Case& c : {Case{0.01, kMin, kMax, kMax, 0}, Case{0.05, 1e6, 0.8e6, kMax, 0},
                        Case{0.25, kMax, kMin, kMin, 1000}}) {
    for (uint32_t seed = 1; seed <= 5; ++seed) {
      const Trace t = simulate(c.start_bps, {{40, 0, c.loss}}, seed);
      EXPECT_GE(t.at(40), c.lowest_bps) << "loss " << c.loss << " seed " << seed;
      EXPECT_LE(t.at(40), c.highest_bps) << "loss " << c.loss << " seed " << seed;
      EXPECT_LE(t.keyframes, c.most_keyframes) << "loss " << c.loss << " seed " << seed;
    }
  }
}

// A policer on the link, and a sender that takes a second to follow: the
// link goes on losing for that second, though the estimate has already
// come down. It must come down to the policer's rate, not far below it
// for the loss it already reacted to, stay under it most of the time
// rather than flood it again and again, and be back at the maximum within
// 30 s of the policer going. Each flood, once over, asks for a keyframe:
// the frames lost in it are past mending.
TEST(CongestionEstimate, UnderAPolicerComesDownToItsRateNotBelowAndBackWhenItGoes) {
  for (const double capacity_bps : {3e6, 1.5e6, 0.8e6, 0.3e6}) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      const Trace t =
          simulate(kMax, {{10, 0, 0}, {30, capacity_bps, 0, true}, {30, 0, 0}}, seed, Sender{1000000});
      // A flood that a narrow link makes of the maximum shows within two
      // reports, before a full loss window (wider links let the
      // policer's burst through first).
      if (capacity_bps <= 1.5e6) {
        EXPECT_LT(t.at(10.2), kMax) << capacity_bps << " seed " << seed;
      }
      for (double second = 12; second <= 40; second += 0.5) {
        ASSERT_GE(t.at(second), std::max(0.6 * capacity_bps, kMin))
            << capacity_bps << " at " << second << " s, seed " << seed;
      }
      // Around the line: it finds it by losing a little now and then.
      EXPECT_LT(Trace::mean(t.target_bps, 20, 40), 1.15 * capacity_bps) << capacity_bps << " seed " << seed;
      // After a flood it holds under the line for a while rather than
      // flooding it again at once: most of the time it is below.
      EXPECT_LT(Trace::share_above(t.target_bps, capacity_bps, 15, 40), 0.45)
          << capacity_bps << " seed " << seed;
      EXPECT_GT(Trace::mean(t.target_bps, 20, 40), 0.75 * capacity_bps) << capacity_bps << " seed " << seed;
      EXPECT_GE(t.keyframes, 1) << capacity_bps << " seed " << seed;
      EXPECT_EQ(t.at(70), kMax) << capacity_bps << " seed " << seed;
    }
  }
}

// A sender that can probe: once a flood has found a policer's line, the
// line is tested by probes behind each frame, never by the media. The
// policer drops the probes, not the frames, so after the flood at the cap
// no packet of the stream is lost, with a policer's usual burst or with
// nftables' second of saved-up rate (probes that passed it for long enough
// would pass for a widened link, and the media would flood it). Once the
// policer goes, the probes find that out and the rate is back at the
// maximum.
TEST(CongestionEstimate, ProbesTestAPolicersLineAndTheMediaLosesNothing) {
  for (const double capacity_bps : {3e6, 1.5e6, 0.8e6, 0.3e6}) {
    for (const double bucket_bytes : {kPolicerBurstBytes, capacity_bps / 8 + kPolicerBurstBytes}) {
      const Phase capped{60, capacity_bps, 0, true, bucket_bytes};
      const Trace t = simulate(kMax, {{10, 0, 0}, capped, {40, 0, 0}}, 1, Sender{300000, true, kMin / 4});
      const std::string where = std::to_string(static_cast<int>(capacity_bps / 1e3)) + " kbit/s, bucket " +
                                std::to_string(static_cast<int>(bucket_bytes));
      int lost_after_onset = 0;
      for (size_t i = 150; i < 700; ++i) lost_after_onset += t.media_lost[i];
      EXPECT_EQ(lost_after_onset, 0) << where;
      EXPECT_LT(Trace::share_above(t.target_bps, capacity_bps, 15, 70), 0.01) << where;
      EXPECT_GT(Trace::mean(t.target_bps, 20, 70), 0.75 * capacity_bps) << where;
      EXPECT_GT(t.probes_lost, 0) << where;
      EXPECT_EQ(t.at(110), kMax) << where;
    }
  }
}

// A sender that says it can probe, but whose probes never show in the
// feedback: the line is tried with the media again, and the rate is back
// at the maximum once the policer has gone, not held under the line for
// good.
TEST(CongestionEstimate, ProbesThatNeverArriveAreDoneWithout) {
  const Trace t = simulate(kMax, {{10, 0, 0}, {30, 1.5e6, 0, true}, {40, 0, 0}}, 1,
                           Sender{300000, false, kMin / 4, true});
  EXPECT_LT(Trace::mean(t.target_bps, 20, 40), 1.15 * 1.5e6);
  EXPECT_EQ(t.at(80), kMax);
}

// Probes on a link with a drop-tail queue at the line, not a policer: the
// queue they build shows in the delay, and they end there, before it is
// full and drops the stream's packets with theirs.
TEST(CongestionEstimate, ProbesEndAtTheQueueTheyBuild) {
  const Trace t = simulate(kMax, {{10, 0, 0}, {20, 1.5e6, 0, true}, {40, 1.5e6, 0}}, 1, Sender{300000, true});
  int lost = 0;
  double longest_queue_ms = 0;
  for (size_t i = 310; i < 700; ++i) {
    lost += t.media_lost[i];
    longest_queue_ms = std::max(longest_queue_ms, t.queue_ms[i]);
  }
  EXPECT_GT(t.probes_sent, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_LT(longest_queue_ms, 200);
}

// Reports of 100 ms from a sender at send_bps through a link that carries
// carried_bps (packets of 400 bytes, those over what it carries lost,
// evenly).
struct SteadyLink {
  BandwidthEstimator* e;
  int64_t now = 0;
  int64_t sent = 0;
  void run(double seconds, double send_bps, double carried_bps) {
    const double keep = std::min(1.0, carried_bps / send_bps);
    const int64_t gap = static_cast<int64_t>(400 * 8 * 1e6 / send_bps);
    for (const int64_t end = now + static_cast<int64_t>(seconds * 1e6); now < end;) {
      std::vector<PacketFeedback> report;
      for (const int64_t until = now + kFeedbackUs; now < until; now += gap, ++sent) {
        const bool received = static_cast<int64_t>((sent + 1) * keep) > static_cast<int64_t>(sent * keep);
        report.push_back({now, now + kBaseDelayUs + kViewerClockOffsetUs, received, 400});
      }
      estimator_on_transport_feedback(e, now, report.data(), report.size());
    }
  }
};

// A flood that the sender ends within two reports, by coming down to a
// little over the link (the half-size encoder does that): its line is
// what arrived in it, not the quarter second that the second report's
// window still holds mostly from before it (that read a 300 kbit/s link
// at 560 in Chromium's reports, and the rate stayed over the link, losing
// a few per cent, until the next flood).
TEST(CongestionEstimate, AShortFloodsLineIsWhatArrivedInIt) {
  BandwidthEstimator e;
  estimator_init(&e, 720e3, 75e3, kMax);
  SteadyLink link{&e};
  link.run(2, 720e3, 720e3);
  link.run(0.2, 720e3, 300e3);
  link.run(1, 330e3, 300e3);
  EXPECT_LT(estimator_target_bps(&e), 0.85 * 1.1 * 300e3);
  EXPECT_GT(estimator_target_bps(&e), 0.85 * 0.9 * 300e3);
}

// Without transport-wide reports: the viewer's REMB figure stands in for
// the delay-based rate, and its receiver reports' loss drives the rest.
TEST(CongestionEstimate, WithoutTransportFeedbackFollowsRembAndReportedLoss) {
  BandwidthEstimator e;
  estimator_init(&e, kMax, kMin, kMax);
  EXPECT_EQ(estimator_target_bps(&e), kMax);  // nothing heard: the maximum, as without congestion control
  estimator_on_receiver_estimate(&e, 800e3, kMax);
  EXPECT_EQ(estimator_target_bps(&e), 800e3);
  estimator_on_receiver_estimate(&e, 50e3, 800e3);
  EXPECT_EQ(estimator_target_bps(&e), kMin);
  estimator_on_receiver_estimate(&e, 2e6, kMin);
  int64_t now = 0;
  for (int i = 0; i < 5; ++i) estimator_on_loss_report(&e, now += 1000000, 0.3);
  EXPECT_LT(estimator_target_bps(&e), 2e6 * 0.85 * 0.85);
  const double lowered = estimator_target_bps(&e);
  for (int i = 0; i < 5; ++i) estimator_on_loss_report(&e, now += 1000000, 0.05);
  EXPECT_EQ(estimator_target_bps(&e), lowered);
  for (int i = 0; i < 40; ++i) estimator_on_loss_report(&e, now += 1000000, 0.0);
  EXPECT_EQ(estimator_target_bps(&e), 2e6);  // back up, to the REMB figure and no further
}

// A stream that needs less than the link: the viewer's figure follows what
// arrives and means no congestion; below what is sent, it does.
TEST(CongestionEstimate, RembBelowTheLimitCountsOnlyBelowWhatIsSent) {
  BandwidthEstimator e;
  estimator_init(&e, kMax, kMin, kMax);
  estimator_on_receiver_estimate(&e, 300e3, 0);  // nothing known of what was sent
  EXPECT_EQ(estimator_target_bps(&e), kMax);
  estimator_on_receiver_estimate(&e, 450e3, 300e3);  // a flat picture at 300 kbit/s
  EXPECT_EQ(estimator_target_bps(&e), kMax);
  estimator_on_receiver_estimate(&e, 800e3, 4000e3);  // the full rate sent, a fifth arriving
  EXPECT_EQ(estimator_target_bps(&e), 800e3);
  estimator_on_receiver_estimate(&e, 780e3, 800e3);  // what is sent arrives: the limit holds
  EXPECT_EQ(estimator_target_bps(&e), 800e3);
  estimator_on_receiver_estimate(&e, 900e3, 800e3);  // and rises with the figure
  EXPECT_EQ(estimator_target_bps(&e), 900e3);
}

TEST(CongestionEstimate, ReceiverReportLossIsIgnoredWhileTransportFeedbackFlows) {
  BandwidthEstimator e;
  estimator_init(&e, 2e6, kMin, kMax);
  const PacketFeedback packets[2] = {{0, 5000, true, 1000}, {10000, 15000, true, 1000}};
  estimator_on_transport_feedback(&e, 100000, packets, 2);
  const double before = estimator_target_bps(&e);
  estimator_on_loss_report(&e, 200000, 0.5);
  EXPECT_EQ(estimator_target_bps(&e), before);
  estimator_on_loss_report(&e, 5000000, 0.5);  // the reports have stopped: the loss counts again
  EXPECT_LT(estimator_target_bps(&e), before);
}

// A flood's reports one by one, as a sender slow to come down makes them,
// on a link that carries 1.5 Mbit/s: what arrived reads high at first
// (arrivals from before the flood) and then up to a fifth either way, and
// the loss may fall below a fifth as the sender comes down. The rate
// lands at 0.85 of the link: not at the first reading nor at the least,
// and not held up by the smaller loss of a flood that goes on.
TEST(LossBasedControl, AFloodComesDownToWhatTheLinkCarries) {
  struct Report {
    double lost;
    double acked_bps;
  };
  const std::vector<std::vector<Report>> floods = {
      {{0.5, 3.0e6}, {0.5, 1.2e6}, {0.45, 1.8e6}, {0.4, 1.5e6}, {0.3, 1.35e6}, {0.25, 1.6e6}},
      {{0.5, 3.0e6}, {0.15, 1.5e6}, {0.15, 1.5e6}, {0.15, 1.5e6}, {0.15, 1.5e6}},
      {{0.5, 3.0e6}, {0.5, 1.5e6}},
  };
  for (size_t f = 0; f < floods.size(); ++f) {
    LossBasedControl c;
    c.rate_bps = kMax;
    for (const Report& r : floods[f]) loss_based_update(&c, r.lost, kMax, kMin, r.acked_bps, 0.1);
    EXPECT_GT(c.rate_bps, 0.85 * 1.4e6) << "flood " << f;
    EXPECT_LT(c.rate_bps, 0.85 * 1.6e6) << "flood " << f;
  }
}

// After a flood has found a policer's line, the rate comes back up to it
// now and then and loses a little there (without a queue the delay shows
// nothing). That little is the line again, not noise to sit through: the
// rate goes back under it at once and holds there, rather than staying
// over it with every report losing a few per cent. A few per cent of
// random loss on top never brings the rate down step by step.
TEST(LossBasedControl, BackUnderALineAFloodFoundAtItsFirstLoss) {
  struct Case {
    double random_loss;  // every other report, on top of the policer's
    double most_share_over;
  };
  const double line = 1.5e6;
  for (const Case& k : {Case{0, 0.05}, Case{0.03, 0.05}}) {
    LossBasedControl c;
    c.rate_bps = kMax;
    for (int i = 0; i < 3; ++i) loss_based_update(&c, 0.5, kMax, kMin, line, 0.1);
    constexpr int kReports = 600;  // a minute
    int over = 0;
    double lowest = kMax;
    for (int i = 0; i < kReports; ++i) {
      const double sent = c.rate_bps;
      const double policed = sent > line ? 1 - line / sent : 0;
      const double lost = policed + (i % 2 == 0 ? k.random_loss : 0);
      loss_based_update(&c, lost, kMax, kMin, std::min(sent, line) * (1 - lost + policed), 0.1);
      over += sent > 1.02 * line;
      lowest = std::min(lowest, c.rate_bps);
    }
    EXPECT_LT(static_cast<double>(over) / kReports, k.most_share_over) << "random loss " << k.random_loss;
    EXPECT_GT(lowest, 0.75 * line) << "random loss " << k.random_loss;
  }
}

// Probing a line that a flood read low (Chromium's reports read a
// 300 kbit/s policer at 230): the policer's bucket (nftables: a second of
// its rate and 32 kB, 1.85 s at 300 kbit/s) lets the probes through at
// first, and that must not pass for a widened link before it is spent.
// The link really widened: the probes find that out within 20 s.
TEST(LossBasedControl, ProbesOfALineReadLowOutlastThePolicersBucket) {
  const double link = 300e3;
  for (const double read : {0.7, 0.8, 1.0}) {
    for (const bool widened : {false, true}) {
      LossBasedControl c;
      c.can_probe = true;
      c.rate_bps = kMax;
      for (int i = 0; i < 3; ++i) loss_based_update(&c, 0.5, kMax, 75e3, read * link, 0.1);
      double bucket_bits = 1.85 * link;
      double widened_at = -1;
      for (int i = 0; i < 600 && widened_at < 0; ++i) {
        const double probe = loss_based_probe_bps(&c);
        const double sent = std::max(probe, c.rate_bps);
        double passed = sent;
        if (!widened) {
          bucket_bits = std::min(1.85 * link, bucket_bits + (link - sent) * 0.1);
          if (bucket_bits < 0) {
            passed = sent + bucket_bits / 0.1;
            bucket_bits = 0;
          }
        }
        // The probes lose what is over, the media nothing.
        if (probe > 0 && passed < 0.95 * sent) loss_based_probe_failed(&c);
        loss_based_update(&c, 0, kMax, 75e3, passed, 0.1);
        if (c.full_at_bps < 0) widened_at = i / 10.0;
      }
      if (widened) {
        EXPECT_GE(widened_at, 0) << "read at " << read;
        EXPECT_LT(widened_at, 20) << "read at " << read;
      } else {
        EXPECT_LT(widened_at, 0) << "read at " << read << ": widened at " << widened_at << " s";
      }
    }
  }
}

// What the encoder is given for a viewer: the estimate less its resends
// (at most a quarter) and the packets' headers, never less than the floor's
// own media; the maximum stays the maximum.
TEST(MediaTarget, LeavesRoomForResendsAndHeaders) {
  struct Case {
    double estimate_bps;
    double resent_bps;
    double lowest_bps;
    double highest_bps;
  };
  for (const Case& c :
       {Case{kMax, 0, kMax, kMax}, Case{kMax, 1e6, kMax, kMax}, Case{3e6, 0, 2.8e6, 2.95e6},
        Case{3e6, 0.5e6, 2.35e6, 2.48e6}, Case{3e6, 2.5e6, 2.1e6, 2.24e6}, Case{kMin, 0, 280e3, 295e3},
        Case{kMin, 100e3, 280e3, 295e3}, Case{100e3, 0, 280e3, 295e3}}) {
    const double target = media_target_bps(c.estimate_bps, c.resent_bps, kMin, kMax);
    EXPECT_GE(target, c.lowest_bps) << c.estimate_bps << " / " << c.resent_bps;
    EXPECT_LE(target, c.highest_bps) << c.estimate_bps << " / " << c.resent_bps;
  }
}

// Probes behind each frame: together with the frame they come to the
// probe's rate (to within a packet), they are the stream's last packets
// again, and their resends are told from the viewer's. Not probing, none;
// and a pause owes nothing afterwards.
TEST(ProbeSender, MakesUpTheProbesRateWithTheStreamsLastPackets) {
  struct Case {
    double probe_bps;
    int packets_per_frame;
    int64_t gap_us;  // between frames
  };
  for (const Case c : {Case{2 * 960e3, 4, 33333}, Case{1.6 * 300e3, 1, 33333}, Case{0, 4, 33333},
                       Case{2 * 960e3, 4, 2000000}}) {
    ProbeSender p;
    uint16_t seq = 65500;  // wraps
    int64_t now = 0;
    int64_t media_bytes = 0, probe_bytes = 0;
    std::vector<uint16_t> recent;
    for (int frame = 0; frame < 30; ++frame, now += c.gap_us) {
      for (int i = 0; i < c.packets_per_frame; ++i, ++seq) {
        probe_sender_on_media(&p, seq, 1000);
        media_bytes += frame > 0 ? 1000 : 0;  // the first frame has no interval before it
        recent.push_back(seq);
      }
      uint16_t seqs[32];
      const size_t n = probe_sender_on_frame_end(&p, now, c.probe_bps, seqs, 32);
      for (size_t i = 0; i < n; ++i) {
        probe_bytes += 1002;
        const auto last = std::find(recent.end() - std::min<size_t>(recent.size(), 8), recent.end(), seqs[i]);
        EXPECT_NE(last, recent.end()) << "probe " << seqs[i] << " is not one of the last 8 packets";
        EXPECT_TRUE(probe_sender_is_probe(&p, seqs[i]));
      }
    }
    EXPECT_FALSE(probe_sender_is_probe(&p, 1000));
    const double seconds = 29 * c.gap_us / 1e6;
    if (c.probe_bps <= 0) {
      EXPECT_EQ(probe_bytes, 0);
    } else if (c.gap_us > 100000) {
      // Each frame after a pause owes at most two frames' worth.
      EXPECT_LE(probe_bytes, 29 * (c.probe_bps / 8 * 0.066 + 1002));
    } else {
      EXPECT_NEAR(media_bytes + probe_bytes, c.probe_bps / 8 * seconds, 29 * 1002.0 / 2 + 1002)
          << c.probe_bps << " " << c.packets_per_frame;
    }
  }
}

// The detector on its own: a delay gradient above the threshold counts as
// over-use only once it has lasted and is still rising; one far below is
// under-use; and the threshold follows a gradient that stays high.
TEST(OveruseDetector, NeedsALastingRisingGradient) {
  struct Step {
    double estimate_ms;
    int64_t at_us;
    BandwidthUsage expect;
  };
  const std::vector<Step> steps = {
      {1.0, 0, BandwidthUsage::kNormal},          {20.0, 33000, BandwidthUsage::kNormal},
      {25.0, 66000, BandwidthUsage::kOveruse},    {4.0, 99000, BandwidthUsage::kNormal},
      {20.0, 132000, BandwidthUsage::kNormal},    {18.0, 165000, BandwidthUsage::kNormal},
      {-30.0, 198000, BandwidthUsage::kUnderuse}, {0.0, 231000, BandwidthUsage::kNormal},
  };
  OveruseDetector d;
  for (const Step& s : steps) {
    EXPECT_EQ(overuse_detector_update(&d, s.estimate_ms, s.at_us), s.expect) << "at " << s.at_us;
  }
}

TEST(OveruseDetector, ThresholdRisesWithASteadyGradientAndFallsBackSlowly) {
  OveruseDetector d;
  int64_t at = 0;
  for (int i = 0; i < 300; ++i) overuse_detector_update(&d, 25.0, at += 33000);
  EXPECT_GT(d.threshold_ms, 20.0);
  const double high = d.threshold_ms;
  for (int i = 0; i < 30; ++i) overuse_detector_update(&d, 0.0, at += 33000);
  EXPECT_LT(d.threshold_ms, high);
  EXPECT_GT(d.threshold_ms, high * 0.5);
  for (int i = 0; i < 30000; ++i) overuse_detector_update(&d, 0.0, at += 33000);
  EXPECT_EQ(d.threshold_ms, 6.0);  // the floor
}

}  // namespace
