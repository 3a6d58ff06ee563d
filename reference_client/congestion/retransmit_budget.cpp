#include "congestion/retransmit_budget.h"

#include <math.h>

namespace {

// A request this soon after the packet's last resend, beyond the round
// trip, is still one the viewer sent before it could have that resend.
constexpr int64_t kJitterUs = 10000;
constexpr double kLeastShare = 0.1;
constexpr double kBurstSeconds = 0.1;
// Enough for a few packets whatever the rate: a single loss is always
// answered.
constexpr double kLeastBurstBytes = 4 * 1250;
constexpr int64_t kRateWindowUs = 1000000;

double budget_bps(double estimate_bps, double media_bps) {
  return fmax(kLeastShare * estimate_bps, estimate_bps - media_bps);
}

void refill(RetransmitBudget* b, int64_t now_us, double rate_bps) {
  const double burst = fmax(kLeastBurstBytes, rate_bps / 8 * kBurstSeconds);
  if (b->refilled_us < 0) {
    b->tokens_bytes = burst;
  } else if (now_us > b->refilled_us) {
    b->tokens_bytes = fmin(burst, b->tokens_bytes + rate_bps / 8 * (now_us - b->refilled_us) / 1e6);
  }
  b->refilled_us = now_us;
}

}  // namespace

bool retransmit_budget_allow(RetransmitBudget* b, uint16_t seq, int64_t now_us, double estimate_bps,
                             double media_bps, int64_t rtt_ms) {
  refill(b, now_us, budget_bps(estimate_bps, media_bps));
  RetransmitBudget::Resend& slot = b->resent[seq % b->resent.size()];
  if (slot.seq == seq) {
    const int64_t since = now_us - slot.at_us;
    if (since >= 0 && since < rtt_ms * 1000 + kJitterUs) return false;
  }
  if (b->tokens_bytes <= 0) return false;
  slot = {seq, now_us};
  return true;
}

void retransmit_budget_spent(RetransmitBudget* b, int bytes, int64_t now_us) {
  b->tokens_bytes -= bytes;
  if (b->window_start_us < 0) b->window_start_us = now_us;
  b->window_bytes += bytes;
  if (now_us - b->window_start_us >= kRateWindowUs) {
    b->resent_bps = b->window_bytes * 8.0 * 1e6 / static_cast<double>(now_us - b->window_start_us);
    b->window_start_us = now_us;
    b->window_bytes = 0;
  }
}

double retransmit_budget_rate_bps(const RetransmitBudget* b, int64_t now_us) {
  // A window that has run long past its second without a resend to close
  // it: nothing has been resent for a while.
  const int64_t open_us = now_us - b->window_start_us;
  if (b->window_start_us < 0 || open_us >= 2 * kRateWindowUs) return 0;
  // The window still open counts once it says something: resends that
  // set in a moment ago show before its second is over.
  if (open_us < kRateWindowUs / 4) return b->resent_bps;
  return fmax(b->resent_bps, b->window_bytes * 8.0 * 1e6 / static_cast<double>(open_us));
}
