// Which of a viewer's retransmission requests (NACKs) to answer. A link
// that is losing packets because it is full gets nothing from resends
// but more loss: every resend of a packet that is lost again is asked for
// again, and a browser asks for each missing packet up to ten times. So
// a packet is sent again at most once a round trip (a request that left
// the viewer before the last resend reached it says nothing new), and all
// resends together stay within a budget: what the viewer's estimate
// leaves beside the media, or a tenth of the estimate, whichever is more,
// with a tenth of a second of it as a burst. Plain C++; times in
// microseconds on any monotonic clock, the same one for every call.
#pragma once

#include <stdint.h>

#include <array>

struct RetransmitBudget {
  // Bytes that may still go out as resends; below 0 after a resend that
  // took more than was left (it is answered whole or not at all).
  double tokens_bytes = 0;
  int64_t refilled_us = -1;
  // The last resend of each recent packet, by sequence number.
  struct Resend {
    int32_t seq = -1;  // -1: none yet
    int64_t at_us = 0;
  };
  std::array<Resend, 2048> resent{};
  // What was resent, as a rate over about the last second.
  int64_t window_start_us = -1;
  int64_t window_bytes = 0;
  double resent_bps = 0;
};

// Whether to answer a request for packet seq now, given the viewer's
// estimate, what the media takes of it (both bit/s) and the round trip.
// An answer counts as a resend of that packet from now on.
bool retransmit_budget_allow(RetransmitBudget* b, uint16_t seq, int64_t now_us, double estimate_bps,
                             double media_bps, int64_t rtt_ms);
// A resend of this many bytes went out.
void retransmit_budget_spent(RetransmitBudget* b, int bytes, int64_t now_us);
// What went out as resends over about the last second, in bit/s (the
// more of the last whole second and the one under way).
double retransmit_budget_rate_bps(const RetransmitBudget* b, int64_t now_us);
