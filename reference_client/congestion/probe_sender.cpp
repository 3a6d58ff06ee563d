#include "congestion/probe_sender.h"

#include <math.h>

#include <algorithm>

namespace {

// Probes are the last few packets again, in turn: those are in the
// sender's history whatever its length.
constexpr size_t kRecentPackets = 8;
// A frame that came late does not owe more than two frames' probes, nor
// a stream that paused.
constexpr double kMostCreditSeconds = 0.066;
constexpr int64_t kMostGapUs = 100000;
// A resend carries the original sequence number on top.
constexpr int kResendExtraBytes = 2;

}  // namespace

void probe_sender_on_media(ProbeSender* p, uint16_t seq, int size_bytes) {
  p->sent[p->sent_next++ % p->sent.size()] = {seq, size_bytes};
  p->frame_bytes += size_bytes;
}

size_t probe_sender_on_frame_end(ProbeSender* p, int64_t now_us, double probe_bps, uint16_t* seqs,
                                 size_t max) {
  const int64_t since = p->frame_end_us;
  const int64_t media = p->frame_bytes;
  p->frame_end_us = now_us;
  p->frame_bytes = 0;
  if (probe_bps <= 0 || since < 0 || now_us < since) {
    p->credit_bytes = 0;
    return 0;
  }
  const double seconds = static_cast<double>(std::min<int64_t>(now_us - since, kMostGapUs)) / 1e6;
  p->credit_bytes =
      fmin(p->credit_bytes + probe_bps / 8 * seconds - media, probe_bps / 8 * kMostCreditSeconds);
  const size_t recent = std::min(kRecentPackets, p->sent_next);
  size_t n = 0;
  while (recent > 0 && p->credit_bytes > 0 && n < max) {
    const size_t back = 1 + p->cursor++ % recent;
    const ProbeSender::Sent& s = p->sent[(p->sent_next - back) % p->sent.size()];
    seqs[n++] = static_cast<uint16_t>(s.seq);
    p->probed[p->probed_next++ % p->probed.size()] = s.seq;
    p->credit_bytes -= s.size + kResendExtraBytes;
  }
  return n;
}

bool probe_sender_is_probe(const ProbeSender* p, uint16_t seq) {
  for (int32_t s : p->probed)
    if (s == seq) return true;
  return false;
}
