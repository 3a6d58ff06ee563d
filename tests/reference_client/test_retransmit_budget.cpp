// Which retransmission requests are answered: each packet at most once a
// round trip, and all resends within what the viewer's estimate leaves
// beside the media (at least a tenth of it), with a tenth of a second of
// that as a burst.
#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>

#include "congestion/retransmit_budget.h"

namespace {

constexpr int64_t kMs = 1000;
constexpr int kPacket = 1200;

// Asks for `count` distinct packets from `first` at `now`, and sends each
// that is answered; how many were.
int ask(RetransmitBudget* b, int first, int count, int64_t now, double estimate_bps, double media_bps) {
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    if (retransmit_budget_allow(b, static_cast<uint16_t>(first + i), now, estimate_bps, media_bps, 5)) {
      retransmit_budget_spent(b, kPacket, now);
      ++answered;
    }
  }
  return answered;
}

TEST(RetransmitBudget, ResendsAPacketAtMostOnceARoundTrip) {
  struct Case {
    int64_t rtt_ms;
    int64_t again_after_ms;
    bool answered;
  };
  for (const Case& c : {Case{5, 1, false}, Case{5, 14, false}, Case{5, 16, true}, Case{100, 80, false},
                        Case{100, 111, true}}) {
    RetransmitBudget b;
    ASSERT_TRUE(retransmit_budget_allow(&b, 7, 1000 * kMs, 4e6, 0, c.rtt_ms));
    EXPECT_EQ(retransmit_budget_allow(&b, 7, (1000 + c.again_after_ms) * kMs, 4e6, 0, c.rtt_ms), c.answered)
        << "rtt " << c.rtt_ms << " ms, again after " << c.again_after_ms << " ms";
    // Another packet is not held back by the first one's resend.
    EXPECT_TRUE(retransmit_budget_allow(&b, 8, (1000 + c.again_after_ms) * kMs, 4e6, 0, c.rtt_ms));
  }
  // A packet whose slot a later one has taken (2048 on) counts as not
  // resent: nothing is known of it.
  RetransmitBudget b;
  ASSERT_TRUE(retransmit_budget_allow(&b, 65535, 0, 4e6, 0, 5));
  EXPECT_TRUE(retransmit_budget_allow(&b, 65535 + 2048 - 65536, 1 * kMs, 4e6, 0, 5));
  EXPECT_TRUE(retransmit_budget_allow(&b, 65535, 2 * kMs, 4e6, 0, 5));
}

// Over a second of requests for more than the link could carry, the
// resends come to the budget: the estimate less the media, or a tenth of
// the estimate when the media takes it all; one burst of a tenth of a
// second's budget at the start.
TEST(RetransmitBudget, ResendsStayWithinWhatTheEstimateLeaves) {
  struct Case {
    double estimate_bps;
    double media_bps;
    double budget_bps;
  };
  for (const Case& c :
       {Case{3e6, 2e6, 1e6}, Case{3e6, 3.5e6, 0.3e6}, Case{1e6, 0, 1e6}, Case{300e3, 290e3, 30e3}}) {
    RetransmitBudget b;
    int answered = 0;
    // 100 requests every 10 ms, each for new packets: far more than any budget.
    for (int step = 0; step < 100; ++step) {
      answered += ask(&b, step * 100, 100, step * 10 * kMs, c.estimate_bps, c.media_bps);
    }
    const double sent_bits = answered * kPacket * 8.0;
    const double allowed_bits = c.budget_bps * 1.0 + std::max(4.0 * 1250 * 8, c.budget_bps * 0.1);
    EXPECT_LE(sent_bits, allowed_bits + kPacket * 8) << c.estimate_bps << " / " << c.media_bps;
    EXPECT_GE(sent_bits, 0.8 * c.budget_bps) << c.estimate_bps << " / " << c.media_bps;
    // The rate it reports is what went out.
    EXPECT_NEAR(retransmit_budget_rate_bps(&b, 990 * kMs + 1), sent_bits / 0.99, 0.25 * sent_bits)
        << c.estimate_bps << " / " << c.media_bps;
  }
}

TEST(RetransmitBudget, ASingleLossIsAlwaysAnsweredAndTheRateFadesWhenResendsStop) {
  RetransmitBudget b;
  // A full link: the media takes the whole estimate, and more.
  EXPECT_EQ(ask(&b, 0, 3, 0, 300e3, 400e3), 3);
  EXPECT_EQ(ask(&b, 10, 1, 1500 * kMs, 300e3, 400e3), 1);
  EXPECT_GT(retransmit_budget_rate_bps(&b, 1500 * kMs), 0);
  EXPECT_EQ(retransmit_budget_rate_bps(&b, 4000 * kMs), 0);
}

}  // namespace
